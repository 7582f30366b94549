// CCmdProtocol: building fields and splitting a text at a separator set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rix/common/logcl_Command.h"
#include "rix/platform/text.h"

namespace rix {
namespace {

// These tests check both directions of CCmdProtocol: fields joined into one text, and a text split
// back into fields. Tokens reads a fixed number of fields and presets each to "unset", so a
// NextToken call that leaves its argument alone shows up. The parsing cases ask for at least one
// field more than the text holds, which pins down that reading past the end gives empty fields.
std::vector<std::wstring> Tokens(CCmdProtocol& parser, size_t count) {
  std::vector<std::wstring> out;
  for (size_t i = 0; i < count; ++i) {
    std::wstring token = L"unset";
    parser.NextToken(token);
    out.push_back(token);
  }
  return out;
}

TEST(CmdProtocolTest, ParsingSplitsAtAnyCharacterOfTheSeparatorSet) {
  struct Case {
    const wchar_t* text;
    const char* separator;  // null: the default TAB
    std::vector<std::wstring> tokens;
  } cases[] = {
      {L"a\t\tb", nullptr, {L"a", L"", L"b", L"", L""}},
      {L"whole text", nullptr, {L"whole text", L""}},
      {L"a\t", nullptr, {L"a", L""}},
      {L"\ta", nullptr, {L"", L"a", L""}},
      {L"x=1&y\t2&z", "&", {L"x=1", L"y\t2", L"z", L""}},
      {L"Cmd=DoInstall&SvcID=7", "&=", {L"Cmd", L"DoInstall", L"SvcID", L"7", L""}},
      {L"a\tb", "", {L"a\tb", L""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    CCmdProtocol parser(c.text, -1);
    if (c.separator != nullptr) parser.SetSeparator(c.separator);
    EXPECT_EQ(Tokens(parser, c.tokens.size()), c.tokens);
    // Further reads at the end must not move the position past the text.
    EXPECT_EQ(parser.GetReadPosition(), std::wstring(c.text).size());
  }
}

TEST(CmdProtocolTest, ParserLengthsAndEmptyText) {
  CCmdProtocol empty(L"", 0);
  std::wstring token = L"unset";
  empty.NextToken(token);
  EXPECT_EQ(token, L"");
  EXPECT_EQ(empty.GetReadPosition(), 0u);

  CCmdProtocol null(nullptr, -1);
  null.NextToken(token);
  EXPECT_EQ(token, L"");

  // The length counts two bytes a character, whatever the size of wchar_t, so "def" is never read.
  CCmdProtocol bytes(L"ab\tcdef", 8);  // 8 bytes: four characters
  EXPECT_EQ(Tokens(bytes, 3), (std::vector<std::wstring>{L"ab", L"c", L""}));
}

TEST(CmdProtocolTest, BuildingJoinsFieldsWithTheSeparator) {
  CCmdProtocol cmd;
  // The minimum is written as a subtraction because 2147483648 does not fit an int. A null field
  // still takes its place, which gives the two tabs in a row.
  cmd.Append(L"a").Append(nullptr).Append(L"b").AppendInt(-2147483647 - 1).AppendUInt(4294967295u);
  // Here the length counts characters, unlike the parser's: 2 keeps "xy".
  cmd.Append(L"xyz", 2);
  EXPECT_EQ(cmd.GetText(), L"a\t\tb\t-2147483648\t4294967295\txy");

  CCmdProtocol leadingNull;
  leadingNull.Append(nullptr).Append(L"x");
  EXPECT_EQ(leadingNull.GetText(), L"\tx");

  CCmdProtocol custom;
  // When building, the separator is inserted as a whole string, not treated as a set of
  // characters.
  custom.SetSeparator("--");
  const std::wstring big(3000, L'q');
  custom.Append(L"k").Append(big.c_str()).AppendInt(1);
  EXPECT_EQ(custom.GetText(), L"k--" + big + L"--1");
}

}  // namespace
}  // namespace rix

// The page script's encoder, run by node, against the codec the panel's
// listener decodes with: for every text the script must send exactly
// encodeURL(encodeUTF(text)).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "page_install.h"
#include "page_test_support.h"
#include "rix/codec/utf_converter.h"
#include "rix/platform/text.h"
#include "rix/platform/process.h"

namespace rix {
namespace {

using pagetest::ReadBytes;
using pagetest::TempRoot;
using pagetest::WriteBytes;
namespace fs = std::filesystem;

// Checks that two encoders agree: the page's JavaScript one and the C++ codec. The texts are
// written as hex code units, one text per line, to a file that a node harness reads together with
// the script; its output is then compared line by line with CodecEncoding. The order of the cases
// ties the two files together, so both loops must walk the same array.
std::string CodecEncoding(const std::wstring& text) {
  std::unique_ptr<char, decltype(&std::free)> utf8(UTFConverter::encodeUTF(text.c_str()),
                                                   std::free);
  std::unique_ptr<char, decltype(&std::free)> url(UTFConverter::encodeURL(utf8.get()), std::free);
  return url.get();
}

// The text's UTF-16 code units; a lone surrogate held in a wide character is
// that unit (the script's text may hold one, as any JavaScript string may).
std::string HexUnits(const std::wstring& text) {
  std::string line;
  // Four digits, a blank and the terminator take 6 of the 8 bytes.
  char unit[8];
  // U+1F600 comes out as "D83D DE00 ", and line breaks inside a text as 000A and 000D, so a text
  // still fills just one line of the input file.
  for (char16_t u : ToUtf16Units(text)) {
    std::snprintf(unit, sizeof unit, "%04X ", static_cast<unsigned>(u));
    line += unit;
  }
  return line;
}

struct EncodeCase {
  const char* name;
  std::wstring text;
};

TEST(PageScriptTest, EncoderMatchesTheCodecOnAwkwardTexts) {
  // The last two units of the lone surrogate case are a low half before a high one, so they form
  // no pair.
  const EncodeCase cases[] = {
      {"posix_path_with_spaces", L"/opt/my app/bin/service ui"},
      {"windows_path", L"C:\\Program Files\\My App\\ui.exe"},
      {"query_characters", L"a&b=c+d?e#f%20g;h/i"},
      {"marks_kept_by_other_encoders", L"-._~*'()!$,:@[]"},
      {"quotes_and_markup", L"\"quoted\" <tag> `x`"},
      {"two_byte_characters", L"caf\u00E9 na\u00EFve \u00DF \u07FF"},
      {"three_byte_characters", L"\u0800 \u4E2D\u6587 \u20AC \uFFFD"},
      {"above_u_ffff", L"\U0001F600 \U00010348 \U0010FFFF"},
      {"lone_surrogates", L"a\xD83D b\xDE00 \xDE00\xD83D"},
      {"control_characters", L"\x01\t\n\r\x7F"},
      {"empty", L""},
      {"hex_block", L"0123456789abcdef0123456789abcdef"},
  };
  TempRoot root;
  std::string input;
  // The empty text gives a blank line, which keeps the input and output lines in step with the
  // cases.
  for (const auto& c : cases) input += HexUnits(c.text) + "\n";
  WriteBytes(root.path() / "input.txt", input);

  const fs::path script = pagetest::SourcePageFolder() / "ajax.js";
  uint32_t error = 0;
  auto node = platform::Process::Spawn(
      std::vector<std::string>{
          "node", (pagetest::SourceDir() / "tests" / "page" / "encode_harness.js").string(),
          script.string(), (root.path() / "input.txt").string(),
          (root.path() / "output.txt").string()},
      {}, &error);
  ASSERT_TRUE(node) << "node could not start: " << error;
  ASSERT_EQ(node->Wait(60000), platform::kWaitObject0);
  ASSERT_EQ(node->ExitCode(), 0u);

  std::istringstream output(ReadBytes(root.path() / "output.txt"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    ASSERT_TRUE(std::getline(output, line));
    EXPECT_EQ(line, CodecEncoding(c.text));
  }
}

}  // namespace
}  // namespace rix

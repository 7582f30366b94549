// CRixMgrHTMLParser on real files: text-mode reading, token filling, the saved
// file's exact bytes, and the replacement of the saved file as a whole.
#include "rix/page/rixmgr_HTMLParser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "page_test_support.h"
#include "rix/platform/text.h"

namespace rix {
namespace {

using pagetest::FilesStartingWith;
using pagetest::ReadBytes;
using pagetest::TempRoot;
using pagetest::TraceCapture;
using pagetest::WriteBytes;
namespace fs = std::filesystem;

// Drives CRixMgrHTMLParser through its cycle and checks both its text in memory and the files on
// disk. LoadFile replaces the held text, ReplaceToken edits it, SaveFile writes it out and
// remembers the path, and RemoveSavedFile deletes the file at that path. The parser keeps its text
// between calls, so the tests set it anew before a step whose effect they measure. Failures are
// read from the return value and the trace.
std::wstring W(const fs::path& p) { return FromUtf8(p.string()); }

// The bytes of a literal, embedded zero bytes included.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  // N counts the literal's own terminator. Bytes("page\0") has N = 6 and gives 5 bytes, the last a
  // zero; building from a plain char pointer would stop after "page".
  return std::string(literal, N - 1);
}

class HtmlParserTest : public ::testing::Test {
 protected:
  TempRoot root;
  TraceCapture trace;
  CRixMgrHTMLParser parser;
};

struct LoadCase {
  const char* name;
  std::string bytes;
  std::wstring content;
};

TEST_F(HtmlParserTest, LoadFileReadsTextModeUtf8UpToTheFirstZeroByte) {
  // A missing final line break is added, but an empty file stays empty. Text ends at the zero byte
  // SaveFile appends, which adds no further line. In the last case ED A0 BD is D83D and ED B8 80
  // is DE00, and the two halves join to U+1F600.
  const LoadCase cases[] = {
      {"crlf_and_no_final_break", "<a>\r\n<b>\r\nlast", L"<a>\n<b>\nlast\n"},
      {"lf_lines", "one\ntwo\n", L"one\ntwo\n"},
      {"empty_file", "", L""},
      {"lone_cr_is_kept", "a\rb\n", L"a\rb\n"},
      {"generated_page_with_zero_byte", Bytes("<p>x</p>\n\0"), L"<p>x</p>\n"},
      {"utf8_text", "caf\xC3\xA9 \xE2\x82\xAC", L"caf\u00E9 \u20AC\n"},
      {"pair_written_per_code_unit", "\xED\xA0\xBD\xED\xB8\x80", L"\U0001F600\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root.path() / (std::string(c.name) + ".html");
    WriteBytes(file, c.bytes);
    parser.SetContent(L"previous");
    ASSERT_TRUE(parser.LoadFile(W(file)));
    EXPECT_EQ(parser.GetContent(), c.content);
  }
}

TEST_F(HtmlParserTest, LoadFileFailureLeavesContentUnchanged) {
  // F0 9F 98 80 is the usual UTF-8 form of U+1F600, but the reader refuses it and takes that
  // character as two three-byte halves instead. C3 announces one more byte, and the file ends
  // there.
  const LoadCase cases[] = {
      {"four_byte_form", "ok \xF0\x9F\x98\x80", L""},
      {"stray_continuation_byte", "a\x80z", L""},
      {"cut_sequence", "a\xC3", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root.path() / (std::string(c.name) + ".html");
    WriteBytes(file, c.bytes);
    parser.SetContent(L"kept");
    EXPECT_FALSE(parser.LoadFile(W(file)));
    EXPECT_EQ(parser.GetContent(), L"kept");
  }
  EXPECT_TRUE(trace.Has(
      4, L"[RIX HTML Parser] UTF conversion (UTF 8 (HTML) => UTF 16  (Unicode)) failed."));

  parser.SetContent(L"kept");
  EXPECT_FALSE(parser.LoadFile(W(root.path() / "missing.html")));
  EXPECT_FALSE(parser.LoadFile(W(root.path())));  // a folder is not a page
  EXPECT_EQ(parser.GetContent(), L"kept");
}

struct ReplaceCase {
  const char* name;
  std::wstring content, token, value, expected;
};

TEST_F(HtmlParserTest, ReplaceTokenFillsEveryOccurrenceOnce) {
  // The six underscores between adjacent tokens are three closing the first and three opening the
  // second, so both are found. Text put in is not searched again. An absent or empty token still
  // returns true, so the result does not tell whether anything was filled.
  const ReplaceCase cases[] = {
      {"token_twice", L"<a href=\"___CSS_FILE_PATH___\">___CSS_FILE_PATH___", kTokenCssFilePath,
       L"/x/style.css", L"<a href=\"/x/style.css\">/x/style.css"},
      {"value_holds_its_own_token", L"[___AJAX_FILE_PATH___]", kTokenAjaxFilePath,
       L"/p/___AJAX_FILE_PATH___", L"[/p/___AJAX_FILE_PATH___]"},
      {"adjacent_tokens", L"___PORTNUM______PORTNUM___", kTokenPortNum, L"5000", L"50005000"},
      {"empty_value", L"a<!--___RIX_LIST_CONTENT___-->b", kTokenListContent, L"", L"ab"},
      {"absent_token", L"nothing here", kTokenLocalIp, L"127.0.0.1", L"nothing here"},
      {"empty_token", L"abc", L"", L"x", L"abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parser.SetContent(c.content);
    EXPECT_TRUE(parser.ReplaceToken(c.token, c.value));
    EXPECT_EQ(parser.GetContent(), c.expected);
  }
}

TEST_F(HtmlParserTest, SaveFileReplacesThePageWithUtf8AndOneZeroByte) {
  const fs::path file = root.path() / "page.html";
  WriteBytes(file, std::string(4096, 'o'));  // an older, longer page
  // A mode of 0640 is set so that the check below notices a replacement file that comes with other
  // permissions.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::wstring text = L"<p>caf\u00E9 \U0001F600</p>\n";
  parser.SetContent(text);

  ASSERT_TRUE(parser.SaveFile(W(file)));
  EXPECT_EQ(ReadBytes(file), Bytes("<p>caf\xC3\xA9 \xED\xA0\xBD\xED\xB8\x80</p>\n\0"));
  EXPECT_EQ(parser.GetLastSavedPath(), W(file));
  EXPECT_EQ(FilesStartingWith(root.path(), ".page.html").size(), 0u);
  EXPECT_EQ(fs::status(file).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  CRixMgrHTMLParser reader;
  ASSERT_TRUE(reader.LoadFile(W(file)));
  EXPECT_EQ(reader.GetContent(), text);
}

// A page that did not exist gets 0666 less the umask, whatever the umask.
TEST_F(HtmlParserTest, SaveFileGivesANewPage0666LessTheUmask) {
  parser.SetContent(L"page");
  for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
    SCOPED_TRACE(mask);
    const fs::path file = root.path() / ("new-" + std::to_string(mask) + ".html");
    const mode_t before = ::umask(mask);
    const bool saved = parser.SaveFile(W(file));
    ::umask(before);
    ASSERT_TRUE(saved);
    EXPECT_EQ(static_cast<unsigned>(fs::status(file).permissions()), 0666u & ~mask);
  }
}

// The save swaps the directory entry: were the path simply opened for writing, the link would be
// followed and victim.txt overwritten.
TEST_F(HtmlParserTest, SaveFileReplacesALinkAtThePathWithoutWritingThroughIt) {
  const fs::path victim = root.path() / "victim.txt";
  const fs::path link = root.path() / "HTMLTemp - 1.HTML";
  WriteBytes(victim, "untouched");
  fs::create_symlink(victim, link);
  parser.SetContent(L"page");

  ASSERT_TRUE(parser.SaveFile(W(link)));
  EXPECT_EQ(ReadBytes(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(ReadBytes(link), Bytes("page\0"));
}

TEST_F(HtmlParserTest, SaveFileFailureLeavesFilesAndLastSavedPath) {
  const fs::path good = root.path() / "good.html";
  parser.SetContent(L"x");
  ASSERT_TRUE(parser.SaveFile(W(good)));

  EXPECT_FALSE(parser.SaveFile(W(root.path() / "no-such-folder" / "page.html")));
  EXPECT_TRUE(trace.Has(4, L"[RIX HTML Parser] Could not open file. Error code: "));
  EXPECT_FALSE(fs::exists(root.path() / "no-such-folder"));

  const fs::path folder = root.path() / "folder.html";
  fs::create_directory(folder);
  EXPECT_FALSE(parser.SaveFile(W(folder)));
  EXPECT_TRUE(fs::is_directory(folder));

  EXPECT_EQ(parser.GetLastSavedPath(), W(good));
  // The prefix "." matches a leftover temporary file whichever page it was for; the root's own
  // entries do not begin with a dot.
  EXPECT_EQ(FilesStartingWith(root.path(), ".").size(), 0u);
}

TEST_F(HtmlParserTest, RemoveSavedFileDeletesOnlyWhatWasSaved) {
  CRixMgrHTMLParser fresh;
  EXPECT_TRUE(fresh.RemoveSavedFile());  // never saved: nothing to do
  EXPECT_FALSE(trace.Has(4, L"Unable to remove"));

  const fs::path file = root.path() / "HTMLTemp - 2.HTML";
  parser.SetContent(L"copy");
  ASSERT_TRUE(parser.SaveFile(W(file)));
  EXPECT_TRUE(parser.RemoveSavedFile());
  EXPECT_FALSE(fs::exists(file));
  // The path stays remembered after the file is gone, so the second call tries again and gets
  // error 2, the system's code for no such file, yet still returns true.
  EXPECT_EQ(parser.GetLastSavedPath(), W(file));

  EXPECT_TRUE(parser.RemoveSavedFile());  // already gone
  EXPECT_TRUE(
      trace.Has(4, L"[RIX HTML Parser] Unable to remove the temporary HTML file. Error code: 2"));
}

}  // namespace
}  // namespace rix

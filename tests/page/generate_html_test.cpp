// Page generation from real catalogues: the token template filled in order,
// the stylesheet's output compared with xsltproc's, values that survive the
// trip into the page exactly, the empty catalogue, and failures that keep the
// previous page.
#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "page_install.h"
#include "page_test_support.h"
#include "rix/catalog/rixagent_SvcInfo.h"
#include "rix/page/rixmgr_HTMLParser.h"
#include "rix/codec/utf_converter.h"
#include "rix/platform/text.h"
#include "rix/platform/process.h"

namespace rix {
namespace {

using pagetest::PageInstall;
using pagetest::ReadBytes;
using pagetest::ServiceEntry;
using pagetest::TempRoot;
using pagetest::TraceCapture;
using pagetest::WriteBytes;
namespace fs = std::filesystem;

// Runs the page generator against a throw-away installation and judges the file it leaves on disk.
// A test first builds a PageInstall, which records its folder in the registry, then writes the
// catalogue and calls GenerateHTML. The result is checked as bytes, against a page filled in here
// by ReplaceAll around xsltproc's output, or as a document, which ParsePage builds and Select,
// Attr and Text query. The fixture's TempRoot has to exist before a PageInstall is built, because
// it points the registry at a private database.
std::string ReplaceAll(std::string text, const std::string& token, const std::string& value) {
  // The search resumes behind the inserted value, so a token inside a value is left alone. With
  // token "T" and value "aT", "[T]" becomes "[aT]" and the next search starts at 1 + 2 = 3, past
  // the new T.
  for (size_t p = text.find(token); p != std::string::npos; p = text.find(token, p + value.size()))
    text.replace(p, token.size(), value);
  return text;
}

// The stylesheet's output for the catalogue, by the independent xsltproc.
std::string XsltprocOutput(const PageInstall& install, const fs::path& out) {
  uint32_t error = 0;
  auto process = platform::Process::Spawn(
      std::vector<std::string>{"xsltproc", "-o", out.string(),
                               install.page("RIX_HTML_Generator.xslt").string(),
                               install.catalogue().string()},
      {}, &error);
  // A function that returns a value cannot use the ASSERT macros, so the failure is recorded and
  // an empty list handed back; the caller's search for svc.vpn then stops the test.
  if (!process) {
    ADD_FAILURE() << "xsltproc could not start: " << error;
    return {};
  }
  // The output file is complete only once the process has ended, so the wait has to come before
  // the exit code and the read.
  EXPECT_EQ(process->Wait(60000), platform::kWaitObject0);
  EXPECT_EQ(process->ExitCode(), 0u);
  return ReadBytes(out);
}

struct HtmlDocDeleter {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using HtmlDoc = std::unique_ptr<xmlDoc, HtmlDocDeleter>;

// The generated page as a browser-like HTML parser reads it.
HtmlDoc ParsePage(const std::string& bytes) {
  // The guard keeps an empty file from wrapping size() - 1 round to the largest size_t. A page
  // file of 10 bytes, the last one the zero byte, gives 9 bytes to parse.
  const size_t size = bytes.empty() ? 0 : bytes.size() - 1;  // without the zero byte
  return HtmlDoc(htmlReadMemory(bytes.data(), static_cast<int>(size), "page.html", "UTF-8",
                                HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET));
}

std::vector<xmlNode*> Select(xmlDoc* doc, const char* xpath) {
  std::vector<xmlNode*> nodes;
  std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx(xmlXPathNewContext(doc),
                                                                       xmlXPathFreeContext);
  std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath), ctx.get()),
      xmlXPathFreeObject);
  // The result is null for a malformed expression, and the node set may be null when nothing
  // matches; both give an empty vector. The nodes belong to the document, so they outlive the
  // result object freed on return.
  if (result && result->nodesetval) {
    for (int i = 0; i < result->nodesetval->nodeNr; ++i)
      nodes.push_back(result->nodesetval->nodeTab[i]);
  }
  return nodes;
}

// Returns the value with its entities already resolved; a missing attribute reads as "", the same
// as an empty one. libxml2 hands out a copy, which has to go back through xmlFree.
std::string Attr(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string text = value ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

std::string Text(xmlNode* node) {
  xmlChar* value = xmlNodeGetContent(node);
  std::string text = value ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

class GenerateHtmlTest : public ::testing::Test {
 protected:
  TempRoot root;
  TraceCapture trace;
};

// The page links its files by file URL.
std::string Url(const std::filesystem::path& path) {
  return ToUtf8(FileUrlFromPath(FromUtf8(path.string())));
}

// Escaping works on UTF-8 bytes, so the single character é becomes the two escapes %C3%A9, and a
// percent sign becomes %25 so that decoding cannot misread it.
TEST(FileUrlTest, EscapesEverythingButUnreservedAndSlash) {
  EXPECT_EQ(FileUrlFromPath(L"/opt/a b#c?d%e/Dé.css"),
            L"file:///opt/a%20b%23c%3Fd%25e/D%C3%A9.css");
  EXPECT_EQ(FileUrlFromPath(L"/opt/x-y_z~1.2/f"), L"file:///opt/x-y_z~1.2/f");
}

TEST_F(GenerateHtmlTest, PageIsTheTokenTemplateFilledInOrderWithATrailingZeroByte) {
  PageInstall install(root.path() / "app dir");
  install.WriteCatalogue({
      {L"svc.backup", L"Backup", L"Keeps copies of your files.", L"/opt/backup/ui", L"--show",
       L"/opt/app/RIXLOGO/svc.backup/logo.gif"},
      {L"svc.vpn", L"VPN", L"", L"/opt/vpn/ui", L"", L""},
  });
  CRixMgrSvcInfo catalogue;
  ASSERT_TRUE(catalogue.GenerateHTML()) << ToUtf8(trace.All());
  EXPECT_TRUE(trace.Has(8, L"[RIX Client] MSXMl version \"4\" is being used."));
  EXPECT_TRUE(trace.Has(8, L"[RIX Client] New HTML has been successfully generated"));

  const std::string list = XsltprocOutput(install, root.path() / "list.html");
  // Makes sure the expectation rests on a real list and not on the empty string XsltprocOutput
  // returns when the process does not start.
  ASSERT_NE(list.find("svc.vpn"), std::string::npos);
  std::string expected = ReadBytes(install.page("RIX_HTML_HASSVCTOKEN_Template.html"));
  // The list goes in first because it carries spacer tokens of its own, which the later
  // ___1SP_FILE_PATH___ step has to fill.
  expected = ReplaceAll(expected, "<!--___RIX_LIST_CONTENT___-->", list);
  expected = ReplaceAll(expected, "___CSS_FILE_PATH___", Url(install.page("style.css")));
  expected = ReplaceAll(expected, "___AJAX_FILE_PATH___", Url(install.page("ajax.js")));
  expected = ReplaceAll(expected, "___1SP_FILE_PATH___", Url(install.page("1space.gif")));
  expected.push_back('\0');

  const std::string page = ReadBytes(install.generated());
  EXPECT_EQ(page, expected);
  // The panel's tokens survive for the panel; the spacer inside the list was filled.
  EXPECT_NE(page.find("http://___LOCALIP___:___PORTNUM___/RIXCNT"), std::string::npos);
  EXPECT_EQ(page.find("___1SP_FILE_PATH___"), std::string::npos);
  EXPECT_EQ(page.find("<!--___RIX_LIST_CONTENT___-->"), std::string::npos);
}

TEST_F(GenerateHtmlTest, ValuesReachThePageUnchangedAndInert) {
  // The values mix characters that mean something to a layer on the way: quotes and angle brackets
  // to markup, # and ? to a URL, and %41, which would come out as A if decoded once too often.
  // U+1F600 needs two UTF-16 units.
  const ServiceEntry awkward{
      L"a'b\"c",
      L"Caf\u00E9 <b>Pro</b> & \"Co\" 'x' \U0001F600",
      L"Line <i>one</i> & two \u4E2D\u6587",
      L"/opt/my app/caf\u00E9 #1 %41 a&b=c+d '\"<x>\"' \U0001F600/run",
      L"--open=\"a b\" & <w> \\\\ 100%",
      L"/opt/app/RIXLOGO/a #1 % ?\u00E9/logo.gif",
  };
  PageInstall install(root.path() / "app");
  install.WriteCatalogue({awkward});
  CRixMgrSvcInfo catalogue;
  ASSERT_TRUE(catalogue.GenerateHTML()) << ToUtf8(trace.All());

  const HtmlDoc doc = ParsePage(ReadBytes(install.generated()));
  ASSERT_TRUE(doc);
  const auto buttons = Select(doc.get(), "//button[@class='svc-open']");
  ASSERT_EQ(buttons.size(), 1u);
  std::wstring block;
  ASSERT_EQ(GenAuthenticationBlock(block, awkward.uiPath + awkward.uiCmd), 1);
  EXPECT_EQ(Attr(buttons[0], "data-path"), ToUtf8(awkward.uiPath));
  EXPECT_EQ(Attr(buttons[0], "data-cmd"), ToUtf8(awkward.uiCmd));
  EXPECT_EQ(Attr(buttons[0], "data-auth"), ToUtf8(block));
  EXPECT_EQ(Attr(buttons[0], "data-name"), ToUtf8(awkward.name));
  EXPECT_EQ(Attr(buttons[0], "data-id"), ToUtf8(awkward.id));

  const auto names = Select(doc.get(), "//span[@class='svc-name']");
  const auto descriptions = Select(doc.get(), "//span[@class='svc-desc']");
  ASSERT_EQ(names.size(), 1u);
  ASSERT_EQ(descriptions.size(), 1u);
  EXPECT_EQ(Text(names[0]), ToUtf8(awkward.name));
  EXPECT_EQ(Text(descriptions[0]), ToUtf8(awkward.description));
  // The name and the description hold b and i tags as plain text. The query covers the whole page,
  // so the template and the stylesheet must not use those elements themselves.
  EXPECT_TRUE(Select(doc.get(), "//b | //i").empty()) << "markup in a value became markup";

  // The logo's URL names the logo file: percent-decoding gives the path back.
  const auto logos = Select(doc.get(), "//img[@class='svc-logo-img']");
  ASSERT_EQ(logos.size(), 1u);
  EXPECT_EQ(UrlDecode(Attr(logos[0], "src")), "file://" + ToUtf8(awkward.logo));
}

TEST_F(GenerateHtmlTest, EmptyCatalogueGivesTheEmptyStatePage) {
  PageInstall install(root.path() / "app");
  install.WriteCatalogue({});
  CRixMgrSvcInfo catalogue;
  ASSERT_TRUE(catalogue.GenerateHTML()) << ToUtf8(trace.All());

  const HtmlDoc doc = ParsePage(ReadBytes(install.generated()));
  ASSERT_TRUE(doc);
  EXPECT_TRUE(Select(doc.get(), "//button").empty());
  const auto heading = Select(doc.get(), "//div[@class='empty-state']/h2");
  ASSERT_EQ(heading.size(), 1u);
  EXPECT_EQ(Text(heading[0]), "No plug-in services are installed");
}

// The breaking step is a plain function pointer, so the lambdas can capture nothing and work only
// through the PageInstall they are given.
struct FailureCase {
  const char* name;
  void (*breakInstall)(const PageInstall&);
  int level;
  std::wstring line;  // "%s" stands for the token template's path
};

TEST_F(GenerateHtmlTest, FailureKeepsThePreviousPage) {
  const FailureCase cases[] = {
      {"missing_token_template",
       [](const PageInstall& i) { fs::remove(i.page("RIX_HTML_HASSVCTOKEN_Template.html")); }, 8,
       L"[RIX Client] Could not open \"%s\". New HTML could not be generated"},
      {"missing_stylesheet",
       [](const PageInstall& i) { fs::remove(i.page("RIX_HTML_Generator.xslt")); }, 2,
       L"[RIX Client] Generation of HTML Template failed. No update was made to the HTML "
       L"template."},
      {"damaged_catalogue",
       [](const PageInstall& i) { WriteBytes(i.catalogue(), "<SvcInfo><SvcGroup>"); }, 2,
       L"[RIX Client] Generation of HTML Template failed. No update was made to the HTML "
       L"template."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Building the installation moves the registry's application path to this case's folder, so
    // the generator does not see the files an earlier case broke.
    PageInstall install(root.path() / c.name);
    install.WriteCatalogue({{L"s1", L"One", L"", L"/opt/one", L"", L""}});
    WriteBytes(install.generated(), "previous page");
    c.breakInstall(install);

    // Two cases expect the same line, so one left over from the missing stylesheet would satisfy
    // the damaged catalogue as well.
    trace.Clear();
    CRixMgrSvcInfo catalogue;
    EXPECT_FALSE(catalogue.GenerateHTML());
    std::wstring line = c.line;
    const size_t at = line.find(L"%s");
    if (at != std::wstring::npos)
      line.replace(at, 2, FromUtf8(install.page("RIX_HTML_HASSVCTOKEN_Template.html").string()));
    EXPECT_TRUE(trace.Has(c.level, line)) << ToUtf8(trace.All());
    EXPECT_EQ(ReadBytes(install.generated()), "previous page");
  }
}

}  // namespace
}  // namespace rix

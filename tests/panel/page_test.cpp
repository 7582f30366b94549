// Page preparation: the choice of the page, the listener it starts (normal
// and workaround), the temporary copy and its removal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "panel_test_support.h"
#include "rix/page/rixmgr_HTMLParser.h"
#include "rix/common/trace.h"
#include "rix/panel/rixpanel_Page.h"
#include "rix/platform/error.h"
#include "rix/platform/file.h"
#include "rix/platform/tcp.h"

namespace rix {
namespace {

namespace fs = std::filesystem;

// The tests run CRixPanelPage::PrepareHTML against a private registry, application folder and
// temporary folder, then check the path it returns, the listener's port, the trace lines and the
// files left behind. PageTest builds that world in SetUp, and each of its tests adds templates and
// registry values before calling PrepareHTML, because those inputs decide the outcome. Trace lines
// reach the tests through a sink that appends to gTraces, with gLock guarding both writers and
// readers. Where a listener was started, DeinitUIMgr ends it and takes the temporary copy away.
// The last test needs no fixture and exercises platform::CreateNewFile directly.
std::mutex gLock;
std::vector<std::wstring> gTraces;

bool CaptureTrace(const TraceRecord& record, void*) {
  std::lock_guard<std::mutex> hold(gLock);
  gTraces.push_back(record.message);
  return true;
}

// Matches a substring, so the expected text may be just part of a line. The search covers
// everything captured since SetUp cleared the list.
bool Traced(const std::wstring& text) {
  std::lock_guard<std::mutex> hold(gLock);
  for (const auto& line : gTraces)
    if (line.find(text) != std::wstring::npos) return true;
  return false;
}

// Binary mode keeps every byte, including a trailing NUL. A file that can't be opened reads as an
// empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class PageTest : public ::testing::Test {
 protected:
  // MakeTestRoot must come first: it points RIX_REGISTRY into the new root, and the registry write
  // below has to land there. TMPDIR gets a folder of its own so that whatever TempPages finds was
  // put there during the test.
  void SetUp() override {
    root_ = rix_test::MakeTestRoot("panelpage");
    ASSERT_FALSE(root_.empty());
    app_ = fs::path(root_) / "app #1 ?é%";  // characters that break plain links
    tmp_ = fs::path(root_) / "tmp";
    fs::create_directories(app_ / "RIXHTML");
    fs::create_directories(tmp_);
    setenv("TMPDIR", tmp_.c_str(), 1);
    rix_test::SetRegString(kRegBaseKey, kValApplicationPath, FromUtf8(app_.string()));
    WriteFile(app_ / "RIXHTML/RIX_HTML_NOSVC_Template.html", "nosvc");
    WriteFile(app_ / "RIXHTML/RIX_HTML_REQNOTMEET_Template.html", "reqnotmeet");
    {
      std::lock_guard<std::mutex> hold(gLock);
      gTraces.clear();
    }
    SetTraceSinkForTesting(&CaptureTrace, nullptr);
  }
  // The registry connection is closed while root_ still exists, since registry.db lives inside it.
  void TearDown() override {
    SetTraceSinkForTesting(nullptr, nullptr);
    unsetenv("TMPDIR");
    platform::RegCloseThreadConnection();
    fs::remove_all(root_);
  }
  // Holds the three placeholders that preparation must replace. The é shows whether non-ASCII text
  // survives the copy.
  void WriteGenerated() {
    WriteFile(app_ / "RIXHTML/RIX_HTML_HASSVCINFO_Template.html",
              "<a data-endpoint=\"http://___LOCALIP___:___PORTNUM___/RIXCNT\" "
              "data-spacer=\"___1SP_FILE_PATH___\">é</a>\n");
  }
  std::vector<fs::path> TempPages() const {
    std::vector<fs::path> pages;
    for (const auto& entry : fs::directory_iterator(tmp_)) pages.push_back(entry.path());
    return pages;
  }

  std::string root_;
  fs::path app_, tmp_;
};

// A value of -1 leaves the registry value deleted, while 0 is really written. A null line means
// that the case expects no particular explanation in the trace.
struct ChoiceCase {
  const char* name;
  int rixNum;        // -1: missing
  int msxmlVer;      // -1: missing
  bool generated;    // the generated page exists
  const char* page;  // the page shown
  const wchar_t* line;
};

// The first four cases have a generated page, so the registry values alone turn it down. The last
// has good values, and just the file is absent.
const ChoiceCase kChoices[] = {
    {"no count", -1, 4, true, "RIX_HTML_NOSVC_Template.html",
     L"[RIX UI] Could not determine the number of installed RIX on this machine. Will use "
     L"default HTML"},
    {"no service", 0, 4, true, "RIX_HTML_NOSVC_Template.html", nullptr},
    {"old XML engine", 2, 2, true, "RIX_HTML_REQNOTMEET_Template.html", nullptr},
    {"no XML engine version", 2, -1, true, "RIX_HTML_REQNOTMEET_Template.html", nullptr},
    {"no generated page", 2, 4, false, "RIX_HTML_NOSVC_Template.html",
     L"[RIX UI] Could not find the generated HTML from: "
     L"\"RIXHTML\\RIX_HTML_HASSVCINFO_Template.html\". Will use default HTML: "
     L"\"RIXHTML\\RIX_HTML_NOSVC_Template.html\" instead."},
};

TEST_F(PageTest, FixedPagesNeedNoListener) {
  for (const ChoiceCase& c : kChoices) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the page and both values are reset each time. Otherwise "no
    // XML engine version" would still read the 2 set by the case before it.
    fs::remove(app_ / "RIXHTML/RIX_HTML_HASSVCINFO_Template.html");
    if (c.generated) WriteGenerated();
    platform::HKEY key = 0;
    platform::RegCreateKey(platform::HKEY_LOCAL_MACHINE, kRegRixKey, platform::KEY_ALL_ACCESS, &key,
                           nullptr);
    platform::RegDeleteValue(key, kValRixNum);
    platform::RegDeleteValue(key, kValRixMSXMLVer);
    platform::RegCloseKey(key);
    if (c.rixNum >= 0) rix_test::SetRegDword(kRegRixKey, kValRixNum, c.rixNum);
    if (c.msxmlVer >= 0) rix_test::SetRegDword(kRegRixKey, kValRixMSXMLVer, c.msxmlVer);

    CRixPanelPage page;
    std::shared_ptr<platform::Thread> thread;
    const std::wstring shown = page.PrepareHTML(thread);
    // A fixed page is shown from its own place in RIXHTML, not from a temporary copy.
    EXPECT_EQ(ToUtf8(shown), (app_ / "RIXHTML" / c.page).string());
    EXPECT_EQ(page.Listener(), nullptr);
    EXPECT_EQ(thread, nullptr);
    EXPECT_TRUE(TempPages().empty());
    if (c.line) {
      EXPECT_TRUE(Traced(c.line));
    }
    EXPECT_TRUE(Traced(L"[RIX UI] Load HTML from: " + shown));
  }
}

TEST_F(PageTest, GeneratedPageIsCopiedWithTheListenerFilledInAndRemovedAtTheEnd) {
  WriteGenerated();
  rix_test::SetRegDword(kRegRixKey, kValRixNum, 2);
  rix_test::SetRegDword(kRegRixKey, kValRixMSXMLVer, 4);
  CRixPanelPage page;
  std::shared_ptr<platform::Thread> thread;
  const std::wstring shown = page.PrepareHTML(thread);
  ASSERT_NE(thread, nullptr);
  const int port = page.BoundPort(30000);
  ASSERT_NE(port, 0);
  const auto pages = TempPages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(ToUtf8(shown), pages[0].string());
  EXPECT_TRUE(pages[0].filename().string().starts_with("HTMLTemp - "));
  EXPECT_TRUE(pages[0].filename().string().ends_with(".HTML"));
  struct stat st {};
  ASSERT_EQ(stat(pages[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string spacer =
      ToUtf8(FileUrlFromPath(FromUtf8((app_ / "RIXHTML/1space.gif").string())));
  // The expected URL comes from FileUrlFromPath itself, so its escaping is pinned here literally:
  // space gives %20, # gives %23, ? gives %3F, é gives %C3%A9 and % gives %25. An unescaped #
  // would start a fragment and cut the path short.
  EXPECT_NE(spacer.find("app%20%231%20%3F%C3%A9%25"), std::string::npos);
  // The copy carries one NUL byte after the template's final newline.
  EXPECT_EQ(ReadFile(pages[0]), "<a data-endpoint=\"http://127.0.0.1:" + std::to_string(port) +
                                    "/RIXCNT\" data-spacer=\"" + spacer + "\">é</a>\n" +
                                    std::string(1, '\0'));
  // The listener answers.
  EXPECT_TRUE(rix_test::CurlGet(port, "/RIXCNT?x=1").starts_with("HTTP/1.0 400 Bad Request"));

  page.DeinitUIMgr(thread);
  EXPECT_TRUE(TempPages().empty());
  EXPECT_EQ(thread, nullptr);
  EXPECT_TRUE(Traced(L"[RIX UI] Deinit RIX UI Mgr successfully!"));
  // A refused connection shows that the port is no longer being listened on.
  EXPECT_EQ(rix_test::ConnectLoopback(port), -1);
}

TEST_F(PageTest, WorkaroundUsesConfiguredPortAndRegistryAddress) {
  WriteGenerated();
  rix_test::SetRegDword(kRegRixKey, kValRixNum, 1);
  rix_test::SetRegDword(kRegRixKey, kValRixMSXMLVer, 3);
  rix_test::SetRegString(kRegBaseKey, kValIP, L"127.0.0.1");
  // A port that is free now: taken and released.
  uint32_t error = 0;
  int free = 0;
  {
    // Port 0 lets the system pick. The probe's scope has to end before PrepareHTML runs, or the
    // port would still be taken when the listener wants it.
    auto probe = platform::TcpListener::Listen("127.0.0.1", 0, &error);
    ASSERT_TRUE(probe);
    free = probe->Port();
  }
  WriteFile(app_ / "Setting.ini", "[Global Setting]\r\nFWPortNum=" + std::to_string(free) + "\r\n");
  CRixPanelPage page;
  std::shared_ptr<platform::Thread> thread;
  const std::wstring shown = page.PrepareHTML(thread);
  EXPECT_TRUE(Traced(L"[RIX UI] Using workaround for proxy redirect environment"));
  EXPECT_EQ(page.BoundPort(30000), free);
  EXPECT_NE(ReadFile(ToUtf8(shown)).find("http://127.0.0.1:" + std::to_string(free) + "/RIXCNT"),
            std::string::npos);
  page.DeinitUIMgr(thread);
}

TEST_F(PageTest, UnreadableGeneratedPageFallsBackToNoServicePage) {
  // The byte C3 opens a two-byte UTF-8 sequence, but "(" can't continue one, so the file exists
  // yet doesn't decode.
  WriteFile(app_ / "RIXHTML/RIX_HTML_HASSVCINFO_Template.html", "\xC3(broken");
  rix_test::SetRegDword(kRegRixKey, kValRixNum, 1);
  rix_test::SetRegDword(kRegRixKey, kValRixMSXMLVer, 4);
  CRixPanelPage page;
  std::shared_ptr<platform::Thread> thread;
  EXPECT_EQ(ToUtf8(page.PrepareHTML(thread)),
            (app_ / "RIXHTML/RIX_HTML_NOSVC_Template.html").string());
  EXPECT_EQ(page.Listener(), nullptr);
  EXPECT_TRUE(TempPages().empty());
}

// The planted name is a symbolic link to an existing file. Creation must fail on the link itself
// instead of following it, which is why the target's content is checked too. The second half shows
// that the same call succeeds for an unused name.
TEST(CreateNewFileTest, RefusesAPlantedName) {
  const fs::path dir = rix_test::MakeTestRoot("panelfile");
  const fs::path target = dir / "target";
  WriteFile(target, "keep");
  fs::create_symlink(target, dir / "planted");
  uint32_t error = 0;
  EXPECT_FALSE(platform::CreateNewFile((dir / "planted").string(), "evil", &error));
  EXPECT_EQ(error, platform::kErrFileExists);
  EXPECT_EQ(ReadFile(target), "keep");
  EXPECT_TRUE(platform::CreateNewFile((dir / "new").string(), "x", &error));
  EXPECT_TRUE(platform::RemoveFile((dir / "new").string(), &error));
  EXPECT_FALSE(fs::exists(dir / "new"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace rix

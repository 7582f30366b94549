// The rixpanel program: --help, and --page-only ended by SIGTERM and by the
// stop events, with a click served while it runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "panel_test_support.h"
#include "rix/codec/cntrixutil_Authentication.h"
#include "rix/codec/utf_converter.h"
#include "rix/platform/error.h"
#include "rix/platform/process.h"
#include "rix/platform/sync.h"

namespace rix {
namespace {

namespace fs = std::filesystem;

// Path of the built rixpanel binary that both the direct runs and the page-only fixture start.
std::string Program() { return rix_test::BuildDir() + "/bin/rixpanel"; }

// Copies the test's own environment for RunProgram, walking environ up to the null pointer that
// ends it.
std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

TEST(RixpanelTest, HelpAndUnknownArguments) {
  auto help = rix_test::RunProgram({Program(), "--help"}, Environment());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("Usage: rixpanel"), std::string::npos);
  // An unknown argument has to give exit status 2. WIFEXITED is tested first because WEXITSTATUS
  // means nothing for a process ended by a signal.
  auto bad = rix_test::RunProgram({Program(), "--bogus"}, Environment());
  EXPECT_TRUE(WIFEXITED(bad.status) && WEXITSTATUS(bad.status) == 2);
}

// Runs rixpanel with --page-only in a folder tree of its own: app_ holds the page template and
// tmp_ becomes the child's TMPDIR. As the fixture itself puts nothing into tmp_, any file there
// comes from the panel, which is what WaitForPagePort and TempFolderEmpty count on.
class PageOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = rix_test::MakeTestRoot("rixpanel");
    ASSERT_FALSE(root_.empty());
    app_ = fs::path(root_) / "app";
    tmp_ = fs::path(root_) / "tmp";
    fs::create_directories(app_ / "RIXHTML");
    fs::create_directories(tmp_);
    std::ofstream(app_ / "RIXHTML/RIX_HTML_HASSVCINFO_Template.html")
        << "<a data-endpoint=\"http://___LOCALIP___:___PORTNUM___/RIXCNT\"></a>\n";
    rix_test::SetRegString(kRegBaseKey, kValApplicationPath, FromUtf8(app_.string()));
    rix_test::SetRegDword(kRegRixKey, kValRixNum, 1);
    rix_test::SetRegDword(kRegRixKey, kValRixMSXMLVer, 4);
    platform::RegCloseThreadConnection();
  }
  void TearDown() override {
    // Wait(0) only polls, so a panel that has already ended is left alone and one still running
    // after a failed assertion is ended. The pointer is null when the test stopped before a start.
    if (process_ && process_->Wait(0) != platform::kWaitObject0) process_->Terminate(1);
    platform::RegCloseThreadConnection();
    fs::remove_all(root_);
  }

  void StartPanel() {
    platform::SpawnOptions options;
    options.stdinFromNull = true;
    options.environment = {"TMPDIR=" + tmp_.string()};
    uint32_t error = 0;
    process_ = platform::Process::Spawn(std::vector<std::string>{Program(), "--page-only"}, options,
                                        &error);
    ASSERT_TRUE(process_) << error;
  }

  // Waits (bounded) for the temporary page with its port filled in.
  int WaitForPagePort() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // Every file is read anew in each round, since the page may not exist yet or may be only
      // partly written.
      for (const auto& entry : fs::directory_iterator(tmp_)) {
        std::ifstream in(entry.path());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::smatch m;
        if (std::regex_search(text, m, std::regex("127\\.0\\.0\\.1:(\\d+)/RIXCNT"))) {
          page_ = entry.path();
          return std::stoi(m[1]);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Zero stands for a timeout, so callers must check it before they use the port.
    return 0;
  }

  bool TempFolderEmpty() const { return fs::is_empty(tmp_); }

  std::string root_;
  fs::path app_, tmp_, page_;
  std::shared_ptr<platform::Process> process_;
};

TEST_F(PageOnlyTest, ServesClicksAndEndsOnSigtermRemovingThePage) {
  StartPanel();
  const int port = WaitForPagePort();
  ASSERT_NE(port, 0);
  // A click: the listener may still be binding, so the first tries may find
  // nothing; curl's own retry covers that.
  const std::string out = root_ + "/argv.txt";
  const std::wstring path = FromUtf8(rix_test::RecorderPath());
  const std::wstring cmd = FromUtf8(out);
  std::wstring block;
  // The block is made over path and command joined together, so the request below has to carry the
  // same two strings.
  GenAuthenticationBlock(block, path + cmd);
  const std::string target = "/RIXCNT?SvcUIPath=" + UrlEncode(EncodeUtf8PerUnit(path)) +
                             "&Cmd=" + UrlEncode(EncodeUtf8PerUnit(cmd)) + "&AUTH=" + ToUtf8(block);
  std::string reply;
  // Up to 100 tries with 100 ms between them, about ten seconds plus the requests' own time; the
  // first non-empty reply ends the loop.
  for (int i = 0; i < 100 && reply.empty(); ++i) {
    reply = rix_test::CurlGet(port, target);
    if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  // The recorder writes its own name and then its one argument, the output path, hence two lines.
  EXPECT_EQ(rix_test::WaitForArgv(out).size(), 2u);

  ASSERT_EQ(kill(static_cast<pid_t>(process_->Pid()), SIGTERM), 0);
  ASSERT_EQ(process_->Wait(30000), platform::kWaitObject0);
  EXPECT_EQ(process_->ExitCode(), 0u);
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(PageOnlyTest, EndsOnTheStopAndUninstallEvents) {
  // Both rounds share tmp_, so the second depends on the first panel having removed its page;
  // otherwise WaitForPagePort could match the old one.
  for (const char* name :
       {"Global\\HalvikSentrelClientStopEvent", "Global\\HalvikSentrelClientUninstEvent"}) {
    SCOPED_TRACE(name);
    StartPanel();
    ASSERT_NE(WaitForPagePort(), 0);
    uint32_t error = 0;
    auto event = platform::Event::Create(name, true, false, &error);
    ASSERT_TRUE(event);
    // The panel may not have opened the event yet: a manual-reset event stays
    // set, so it is seen whenever the panel starts watching.
    event->Set();
    ASSERT_EQ(process_->Wait(30000), platform::kWaitObject0);
    EXPECT_EQ(process_->ExitCode(), 0u);
    EXPECT_TRUE(TempFolderEmpty());
  }
}

TEST_F(PageOnlyTest, AStopEventSetBeforeTheStartEndsItAtOnce) {
  uint32_t error = 0;
  // Here the event is created already set, and it stays in scope until the test ends so that the
  // panel can find it. The page is not waited for, since the panel may end before one can be seen.
  auto event = platform::Event::Create("Global\\HalvikSentrelClientStopEvent", true, true, &error);
  ASSERT_TRUE(event);
  StartPanel();
  ASSERT_EQ(process_->Wait(30000), platform::kWaitObject0);
  EXPECT_EQ(process_->ExitCode(), 0u);
  EXPECT_TRUE(TempFolderEmpty());
}

}  // namespace
}  // namespace rix

// The panel's window under Xvfb: it opens with the page, a second start shows
// it and ends, "E_xit" and the stop event end it, and the temporary page is
// gone afterwards. The screenshot is kept in $RIX_BUILD_DIR/panel-shots/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "panel_test_support.h"
#include "rix/platform/error.h"
#include "rix/platform/process.h"
#include "rix/platform/sync.h"

namespace rix {
namespace {

namespace fs = std::filesystem;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = rix_test::MakeTestRoot("panelwin");
    ASSERT_FALSE(root_.empty());
    app_ = fs::path(root_) / "app";
    tmp_ = fs::path(root_) / "tmp";
    fs::create_directories(tmp_);
    fs::create_directories(app_);
    fs::copy(fs::path(getenv("RIX_SOURCE_DIR")) / "data/RIXHTML", app_ / "RIXHTML",
             fs::copy_options::recursive);
    std::ofstream(app_ / "RIXHTML/RIX_HTML_HASSVCINFO_Template.html")
        << "<html><body><h1>Services</h1><ul><li>Backup</li><li>VPN</li></ul>"
           "<p>___LOCALIP___:___PORTNUM___</p></body></html>\n";
    rix_test::SetRegString(kRegBaseKey, kValApplicationPath, FromUtf8(app_.string()));
    rix_test::SetRegDword(kRegRixKey, kValRixNum, 2);
    rix_test::SetRegDword(kRegRixKey, kValRixMSXMLVer, 4);
    platform::RegCloseThreadConnection();
    // A display number no other X server holds (its lock file is absent).
    int number = 200 + getpid() % 700;
    while (fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) ++number;
    display_ = ":" + std::to_string(number);
    platform::SpawnOptions options;
    options.stdinFromNull = true;
    uint32_t error = 0;
    xvfb_ = platform::Process::Spawn(std::vector<std::string>{"Xvfb", display_, "-screen", "0",
                                                              "1024x768x24", "-nolisten", "tcp"},
                                     options, &error);
    ASSERT_TRUE(xvfb_);
    const std::string socket = "/tmp/.X11-unix/X" + display_.substr(1);
    for (int i = 0; i < 600 && !fs::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(socket));
  }
  void TearDown() override {
    if (panel_ && panel_->Wait(0) != platform::kWaitObject0) panel_->Terminate(1);
    if (xvfb_) {
      xvfb_->Terminate(1);
      xvfb_->Wait(30000);
    }
    platform::RegCloseThreadConnection();
    fs::remove_all(root_);
  }

  std::vector<std::string> Env() const {
    return {"DISPLAY=" + display_, "TMPDIR=" + tmp_.string(),
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
            "LIBGL_ALWAYS_SOFTWARE=1"};
  }
  std::shared_ptr<platform::Process> StartPanel() {
    platform::SpawnOptions options;
    options.stdinFromNull = true;
    options.environment = Env();
    uint32_t error = 0;
    return platform::Process::Spawn(
        std::vector<std::string>{rix_test::BuildDir() + "/bin/rixpanel"}, options, &error);
  }
  std::string Run(std::vector<std::string> argv) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("DISPLAY=" + display_);
    return rix_test::RunProgram(argv, env, std::chrono::seconds(60)).output;
  }
  // The window id, waited for (bounded).
  std::string WaitForWindow() {
    for (int i = 0; i < 120; ++i) {
      std::string id =
          Run({"xdotool", "search", "--onlyvisible", "--name", "Sentrel Plug-in Services"});
      if (!id.empty()) return id.substr(0, id.find('\n'));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return {};
  }

  std::string root_, display_;
  fs::path app_, tmp_;
  std::shared_ptr<platform::Process> xvfb_, panel_;
};

TEST_F(WindowTest, OpensShowsOnSecondStartAndEndsOnExitAndOnTheStopEvent) {
  panel_ = StartPanel();
  ASSERT_TRUE(panel_);
  const std::string id = WaitForWindow();
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(fs::is_empty(tmp_));  // the temporary page
  // Give the page time to render, then keep a screenshot.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const fs::path shots = fs::path(rix_test::BuildDir()) / "panel-shots";
  fs::create_directories(shots);
  Run({"import", "-display", display_, "-window", id, (shots / "window.png").string()});
  EXPECT_TRUE(fs::exists(shots / "window.png"));

  // The console button starts the configured main user interface.
  {
    const std::string out = root_ + "/console.txt";
    rix_test::SetRegString(kRegRixKey, L"MainUICommand",
                           FromUtf8("\"" + rix_test::RecorderPath() + "\" " + out));
    platform::RegCloseThreadConnection();
    // The window is centred on the 1024 x 768 screen; the button lies at
    // 0.7 of its width on the 56-pixel banner.
    const std::string geometry = Run({"xdotool", "getwindowgeometry", "--shell", id});
    std::smatch x, y;
    ASSERT_TRUE(std::regex_search(geometry, x, std::regex("X=(\\d+)")));
    ASSERT_TRUE(std::regex_search(geometry, y, std::regex("Y=(\\d+)")));
    const int cx = std::stoi(x[1]) + static_cast<int>(0.7 * 802) + 30;
    const int cy = std::stoi(y[1]) + 28;
    Run({"xdotool", "mousemove", "--sync", std::to_string(cx), std::to_string(cy), "click", "1"});
    EXPECT_EQ(rix_test::WaitForArgv(out).size(), 2u);
  }

  // A second start shows the running panel and ends.
  auto second = StartPanel();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Wait(60000), platform::kWaitObject0);
  EXPECT_EQ(second->ExitCode(), 0u);
  EXPECT_EQ(panel_->Wait(0), platform::kWaitTimeout);

  // "E_xit" by its mnemonic.
  // A key may get lost while the window is still taking the focus: retried.
  for (int i = 0; i < 5 && panel_->Wait(0) != platform::kWaitObject0; ++i) {
    Run({"xdotool", "windowfocus", "--sync", id});
    Run({"xdotool", "key", "--window", id, "alt+x"});
    panel_->Wait(15000);
  }
  ASSERT_EQ(panel_->Wait(0), platform::kWaitObject0);
  EXPECT_EQ(panel_->ExitCode(), 0u);
  EXPECT_TRUE(fs::is_empty(tmp_));

  // The stop event ends it too.
  panel_ = StartPanel();
  ASSERT_FALSE(WaitForWindow().empty());
  uint32_t error = 0;
  auto stop = platform::Event::Create("Global\\HalvikSentrelClientStopEvent", true, false, &error);
  ASSERT_TRUE(stop);
  stop->Set();
  ASSERT_EQ(panel_->Wait(60000), platform::kWaitObject0);
  EXPECT_EQ(panel_->ExitCode(), 0u);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

}  // namespace
}  // namespace rix

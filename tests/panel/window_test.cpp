// The panel's window under Xvfb: it opens with the page (centred, or in the
// main user interface's place, which it gives back), the console button shows
// its pictures and hands over to the main user interface (started when it is
// missing), a second start shows it and ends, "E_xit" and the stop event end
// it, and the temporary page is gone afterwards. The screenshots are kept in
// <build>/panel-shots/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <iterator>
#include <regex>

#include "../page/page_install.h"
#include "panel_test_support.h"
#include "rix/platform/error.h"
#include "rix/platform/process.h"
#include "rix/platform/sync.h"
#include "xvfb_support.h"

namespace rix {
namespace {

namespace fs = std::filesystem;

constexpr char kPanelTitle[] = "Sentrel Plug-in Services";
constexpr char kMainClass[] = "VUVERAvariVuva";

struct Place {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Place&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Place& p) {
  return out << p.x << "," << p.y << " " << p.width << "x" << p.height;
}

// Waits (bounded) until `done` holds.
bool WaitUntil(const std::function<bool()>& done, int seconds = 60) {
  for (int i = 0; i < seconds * 4; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return done();
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // GLib, GTK and WebKit are not built with ThreadSanitizer: their own
    // locking reads to it as races and lock misuse, in every run. The window's
    // behaviour is checked by the default and ASan builds.
    GTEST_SKIP() << "the window's libraries are not instrumented for ThreadSanitizer";
#endif
    ASSERT_TRUE(xvfb_.ready());
    root_ = rix_test::MakeTestRoot("panelwin");
    ASSERT_FALSE(root_.empty());
    app_ = fs::path(root_) / "app";
    tmp_ = fs::path(root_) / "tmp";
    shots_ = fs::path(rix_test::BuildDir()) / "panel-shots";
    fs::create_directories(tmp_);
    fs::create_directories(app_);
    fs::create_directories(shots_);
    fs::copy(fs::path(rix_test::SourceDir()) / "data/RIXHTML", app_ / "RIXHTML",
             fs::copy_options::recursive);
    std::ofstream(app_ / "RIXHTML/RIX_HTML_HASSVCINFO_Template.html")
        << "<html><body><h1>Services</h1><ul><li>Backup</li><li>VPN</li></ul>"
           "<p>___LOCALIP___:___PORTNUM___</p></body></html>\n";
    rix_test::SetRegString(kRegBaseKey, kValApplicationPath, FromUtf8(app_.string()));
    rix_test::SetRegDword(kRegRixKey, kValRixNum, 2);
    rix_test::SetRegDword(kRegRixKey, kValRixMSXMLVer, 4);
    platform::RegCloseThreadConnection();
  }
  void TearDown() override {
    if (panel_ && panel_->Wait(0) != platform::kWaitObject0) panel_->Terminate(1);
    if (mainUi_ && mainUi_->Wait(0) != platform::kWaitObject0) {
      mainUi_->Terminate(1);
      mainUi_->Wait(30000);
    }
    platform::RegCloseThreadConnection();
    fs::remove_all(root_);
  }

  std::shared_ptr<platform::Process> Start(const std::vector<std::string>& argv) {
    platform::SpawnOptions options;
    options.stdinFromNull = true;
    options.environment = {"DISPLAY=" + xvfb_.display(),
                           "TMPDIR=" + tmp_.string(),
                           "GDK_BACKEND=x11",
                           "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
                           "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                           "LIBGL_ALWAYS_SOFTWARE=1"};
    // Under ASan the leak check is left out: its tracer cannot stop WebKit's
    // threads at exit (it crashes); memory errors are still caught.
    // (Also when the test runs without ASAN_OPTIONS: the check is on by default.)
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* value = getenv(name);
      const bool asan = std::string(name) == "ASAN_OPTIONS";
      if (value == nullptr && !asan) continue;
      std::string setting = std::string(name) + "=" + (value != nullptr ? value : "");
      if (asan) setting += ":detect_leaks=0";
      options.environment.push_back(setting);
    }
    uint32_t error = 0;
    return platform::Process::Spawn(argv, options, &error);
  }
  std::shared_ptr<platform::Process> StartPanel() {
    return Start({rix_test::BuildDir() + "/bin/rixpanel"});
  }
  static std::string MainUiPath() { return rix_test::BuildDir() + "/tests/panel_main_ui"; }
  void SetMainUiCommand(const std::string& command) {
    rix_test::SetRegString(kRegRixKey, L"MainUICommand", FromUtf8(command));
    platform::RegCloseThreadConnection();
  }

  std::string Run(std::vector<std::string> argv) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("DISPLAY=" + xvfb_.display());
    return rix_test::RunProgram(argv, env, std::chrono::seconds(60)).output;
  }
  // The first window xdotool finds with `what` (e.g. {"--name", title}); "" for none.
  std::string Find(std::vector<std::string> what, bool visibleOnly = true) {
    std::vector<std::string> argv{"xdotool", "search"};
    if (visibleOnly) argv.push_back("--onlyvisible");
    argv.insert(argv.end(), what.begin(), what.end());
    const std::string ids = Run(argv);
    return ids.empty() ? std::string() : ids.substr(0, ids.find('\n'));
  }
  std::string PanelWindow(bool visibleOnly = true) {
    return Find({"--name", kPanelTitle}, visibleOnly);
  }
  std::string MainWindow(bool visibleOnly = true) {
    return Find({"--class", kMainClass}, visibleOnly);
  }
  // The panel's window, waited for (bounded).
  std::string WaitForWindow() {
    std::string id;
    WaitUntil([&] { return !(id = PanelWindow()).empty(); });
    return id;
  }
  Place Geometry(const std::string& id) {
    const std::string text = Run({"xdotool", "getwindowgeometry", "--shell", id});
    Place p;
    std::smatch m;
    if (std::regex_search(text, m, std::regex("X=(-?\\d+)"))) p.x = std::stoi(m[1]);
    if (std::regex_search(text, m, std::regex("Y=(-?\\d+)"))) p.y = std::stoi(m[1]);
    if (std::regex_search(text, m, std::regex("WIDTH=(\\d+)"))) p.width = std::stoi(m[1]);
    if (std::regex_search(text, m, std::regex("HEIGHT=(\\d+)"))) p.height = std::stoi(m[1]);
    return p;
  }
  // Waits (bounded) until window `id` is at `place`; where it is then.
  Place WaitForPlace(const std::string& id, const Place& place) {
    WaitUntil([&] { return Geometry(id) == place; });
    return Geometry(id);
  }
  // The screen (or one window) as a PNG in panel-shots/.
  fs::path Shot(const std::string& name, const std::string& window = "root") {
    const fs::path file = shots_ / name;
    Run({"import", "-display", xvfb_.display(), "-window", window, file.string()});
    return file;
  }
  // Takes shots of `window` into `name` until the picture has more than one
  // colour and two shots 250 ms apart are the same (the page has painted and
  // stopped changing); false after 60 s.
  bool ShotSettled(const std::string& name, const std::string& window = "root") {
    std::string last;
    return WaitUntil([&] {
      const std::string seen = Run({"identify", "-format", "%k %#", Shot(name, window).string()});
      const bool painted = !seen.empty() && std::isdigit(static_cast<unsigned char>(seen[0])) &&
                           std::stol(seen) > 1;
      const bool settled = painted && seen == last;
      last = seen;
      return settled;
    });
  }
  // The colour of one pixel of a PNG as "#RRGGBB".
  std::string Pixel(const fs::path& file, int x, int y) {
    const std::string text =
        Run({"convert", file.string(), "-crop",
             "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"});
    std::smatch m;
    return std::regex_search(text, m, std::regex("#[0-9A-Fa-f]{6}")) ? m[0].str() : text;
  }
  // Clicks the console button of the panel at `panel` (0.7 of the width, on
  // the 56-pixel banner; the caption starts 30 pixels into the button).
  void ClickConsole(const Place& panel) {
    Run({"xdotool", "mousemove", "--sync", std::to_string(panel.x + panel.width * 7 / 10 + 40),
         std::to_string(panel.y + 28), "click", "1"});
  }
  // Sets the client's stop event: the panel ends and its page is gone.
  void StopByEvent() {
    uint32_t error = 0;
    auto stop =
        platform::Event::Create("Global\\HalvikSentrelClientStopEvent", true, false, &error);
    ASSERT_TRUE(stop);
    stop->Set();
    ASSERT_EQ(panel_->Wait(60000), platform::kWaitObject0);
    EXPECT_EQ(panel_->ExitCode(), 0u);
    EXPECT_TRUE(fs::is_empty(tmp_));
  }
  void PressExit(const std::string& id) {
    // A key may get lost while the window is still taking the focus: retried.
    for (int i = 0; i < 5 && panel_->Wait(0) != platform::kWaitObject0; ++i) {
      Run({"xdotool", "windowfocus", "--sync", id});
      Run({"xdotool", "key", "--window", id, "alt+x"});
      panel_->Wait(15000);
    }
  }

  rix_test::XvfbServer xvfb_;
  std::string root_;
  fs::path app_, tmp_, shots_;
  std::shared_ptr<platform::Process> panel_, mainUi_;
};

double Channel(const std::string& colour, int index) {
  return std::stoi(colour.substr(1 + 2 * index, 2), nullptr, 16);
}

TEST_F(WindowTest, OpensCentredShowsOnSecondStartAndEndsOnExitAndOnTheStopEvent) {
  panel_ = StartPanel();
  ASSERT_TRUE(panel_);
  const std::string id = WaitForWindow();
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(fs::is_empty(tmp_));  // the temporary page
  // Without a main user interface the panel is centred on the 1024 x 768 screen.
  const Place panel = WaitForPlace(id, {111, 121, 802, 526});
  EXPECT_EQ(panel, (Place{111, 121, 802, 526}));
  // Once the page has rendered, keep a screenshot.
  Run({"xdotool", "mousemove", "0", "0"});
  ASSERT_TRUE(ShotSettled("window.png", id));
  const fs::path normal = shots_ / "window.png";
  ASSERT_TRUE(fs::exists(normal));

  // The console button's picture: normal, then hover with the pointer on it.
  // Sampled between the glyph and the caption (26, 14 into the 164 x 28
  // button at 0.7 W on the banner).
  const int sampleX = panel.width * 7 / 10 + 26, sampleY = 14 + 14;
  const std::string normalColour = Pixel(normal, sampleX, sampleY);
  Run({"xdotool", "mousemove", "--sync", std::to_string(panel.x + sampleX + 20),
       std::to_string(panel.y + sampleY)});
  std::string hoverColour;
  WaitUntil(
      [&] {
        hoverColour = Pixel(Shot("window-hover.png", id), sampleX, sampleY);
        return hoverColour != normalColour;
      },
      20);
  // Both blue; the hover picture is the lighter one.
  ASSERT_EQ(normalColour.size(), 7u) << normalColour;
  ASSERT_EQ(hoverColour.size(), 7u) << hoverColour;
  EXPECT_NEAR(Channel(normalColour, 0), 0x21, 16) << normalColour;
  EXPECT_NEAR(Channel(normalColour, 1), 0x65, 16) << normalColour;
  EXPECT_NEAR(Channel(normalColour, 2), 0xa0, 16) << normalColour;
  EXPECT_GT(Channel(hoverColour, 2), Channel(normalColour, 2) + 40) << hoverColour;
  EXPECT_GT(Channel(hoverColour, 1), Channel(normalColour, 1) + 30) << hoverColour;

  // Without a main user interface the console button starts it, once per click.
  const std::string out = root_ + "/console.txt";
  SetMainUiCommand("\"" + rix_test::RecorderPath() + "\" " + out);
  ClickConsole(panel);
  EXPECT_EQ(rix_test::WaitForArgv(out).size(), 2u);
  fs::remove(out);
  ClickConsole(panel);
  EXPECT_EQ(rix_test::WaitForArgv(out).size(), 2u);
  EXPECT_FALSE(PanelWindow().empty());  // nothing to hand over to

  // A second start shows the running panel and ends.
  auto second = StartPanel();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Wait(60000), platform::kWaitObject0);
  EXPECT_EQ(second->ExitCode(), 0u);
  EXPECT_EQ(panel_->Wait(0), platform::kWaitTimeout);

  // "E_xit" by its mnemonic.
  PressExit(id);
  ASSERT_EQ(panel_->Wait(0), platform::kWaitObject0);
  EXPECT_EQ(panel_->ExitCode(), 0u);
  EXPECT_TRUE(fs::is_empty(tmp_));

  // The stop event ends it too.
  panel_ = StartPanel();
  ASSERT_FALSE(WaitForWindow().empty());
  StopByEvent();
}

// The main user interface's window is there: the panel takes its place and
// hides it, hands over with the console button, takes it again on a second
// start, and on "E_xit" gives it back in its place with the close command.
TEST_F(WindowTest, TakesTheMainWindowsPlaceAndGivesItBack) {
  const Place home{100, 80, 700, 500};
  const std::string log = root_ + "/commands.txt";
  mainUi_ = Start({MainUiPath(), "100", "80", "700", "500", log});
  ASSERT_TRUE(mainUi_);
  std::string main;
  ASSERT_TRUE(WaitUntil([&] { return !(main = MainWindow()).empty(); }));
  ASSERT_EQ(WaitForPlace(main, home), home);

  panel_ = StartPanel();
  ASSERT_TRUE(panel_);
  const std::string id = WaitForWindow();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(WaitForPlace(id, home), home);
  EXPECT_TRUE(WaitUntil([&] { return MainWindow().empty(); }));  // hidden
  EXPECT_EQ(MainWindow(false), main);                            // not gone
  EXPECT_TRUE(ShotSettled("handover-panel.png"));

  // The console button: the main window shows in the panel's place, the panel hides.
  ClickConsole(home);
  EXPECT_TRUE(WaitUntil([&] { return PanelWindow().empty() && !MainWindow().empty(); }));
  EXPECT_EQ(Geometry(main), home);
  EXPECT_EQ(panel_->Wait(0), platform::kWaitTimeout);  // runs on, hidden
  Shot("handover-main.png");

  // A second start: the panel is back in the main window's place, which hides.
  auto second = StartPanel();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Wait(60000), platform::kWaitObject0);
  EXPECT_TRUE(WaitUntil([&] { return !PanelWindow().empty() && MainWindow().empty(); }));
  EXPECT_EQ(WaitForPlace(id, home), home);

  // "E_xit": the main window is shown again in its place and got the command.
  EXPECT_FALSE(fs::exists(log));
  PressExit(id);
  ASSERT_EQ(panel_->Wait(0), platform::kWaitObject0);
  EXPECT_EQ(panel_->ExitCode(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return !MainWindow().empty(); }));
  EXPECT_EQ(WaitForPlace(main, home), home);
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(log); }));
  EXPECT_EQ(rix_test::WaitForArgv(log), std::vector<std::string>{"command 32824"});
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// No main window at the start: the console button starts the main user
// interface and, once its window shows, hands the panel's place over to it.
// The stop event then ends the hidden panel and leaves the main window shown.
TEST_F(WindowTest, ConsoleButtonStartsTheMainUserInterfaceAndHandsOver) {
  SetMainUiCommand("\"" + MainUiPath() + "\" 0 0 300 200");
  panel_ = StartPanel();
  ASSERT_TRUE(panel_);
  const std::string id = WaitForWindow();
  ASSERT_FALSE(id.empty());
  const Place centred{111, 121, 802, 526};
  ASSERT_EQ(WaitForPlace(id, centred), centred);

  ClickConsole(centred);
  std::string main;
  ASSERT_TRUE(WaitUntil([&] { return !(main = MainWindow()).empty(); }));
  EXPECT_TRUE(WaitUntil([&] { return PanelWindow().empty(); }));
  EXPECT_EQ(WaitForPlace(main, centred), centred);

  StopByEvent();
  EXPECT_FALSE(MainWindow().empty());
  // The main user interface the panel started ends with the display.
}

// The real page of a catalogue whose service's program records its
// arguments, in the normal mode and in the workaround mode: a click on the
// service in the window's web view reaches the panel's listener from the
// panel's own process (WebKit's network process), and the program starts
// with its command.
class WindowClickTest : public WindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WindowClickTest, ClickOnAServiceStartsItsProgram) {
  pagetest::PageInstall install(app_);
  const std::string out = root_ + "/clicked.txt";
  install.WriteCatalogue({{L"svc.click", L"Click Me", L"Records its arguments",
                           FromUtf8(rix_test::RecorderPath()), FromUtf8(out) + L" --show", L""}});
  {
    CRixMgrSvcInfo catalogue;
    ASSERT_TRUE(catalogue.GenerateHTML());
  }
  rix_test::SetRegDword(kRegRixKey, kValRixNum, 1);
  const std::string address = rix_test::UseListenerMode(GetParam(), app_);
  ASSERT_FALSE(address.empty());
  platform::RegCloseThreadConnection();

  panel_ = StartPanel();
  ASSERT_TRUE(panel_);
  const std::string id = WaitForWindow();
  ASSERT_FALSE(id.empty());
  const Place panel = WaitForPlace(id, {111, 121, 802, 526});
  // The page in the temporary folder names the listener's address.
  bool named = false;
  for (const auto& entry : fs::directory_iterator(tmp_)) {
    std::ifstream in(entry.path());
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    named = named || text.find("http://" + address + ":") != std::string::npos;
  }
  EXPECT_TRUE(named);
  // The service's row in the page as the 802 x 526 window shows it (see
  // window-clicked.png): the only service, below the page's heading. A click
  // may come before the page has loaded: retried.
  const std::string x = std::to_string(panel.x + panel.width / 2);
  const std::string y = std::to_string(panel.y + 215);
  for (int attempt = 0; attempt < 10 && !fs::exists(out); ++attempt) {
    Run({"xdotool", "mousemove", "--sync", x, y, "click", "1"});
    WaitUntil([&] { return fs::exists(out); }, 6);
  }
  Shot(GetParam() ? "window-clicked-workaround.png" : "window-clicked.png", id);
  EXPECT_EQ(rix_test::WaitForArgv(out),
            (std::vector<std::string>{rix_test::RecorderPath(), out, "--show"}));
  StopByEvent();
}

INSTANTIATE_TEST_SUITE_P(Modes, WindowClickTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Workaround" : "Normal"; });

}  // namespace
}  // namespace rix

// rixpanel: shows the plug-in services of this machine and starts a service's
// own program when it is clicked in the page.
//
// --page-only prepares the page and runs the command listener without a
// window, until SIGTERM/SIGINT or the suite's stop or uninstall event; the
// page can then be opened in any browser.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "rix/page/rixmgr_HTMLParser.h"
#include "rix/build_info.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/install_dirs.h"
#include "rix/panel/rixpanel_Page.h"
#include "rix/platform/dynlib.h"
#include "rix/platform/error.h"
#include "rix/platform/process.h"
#include "rix/platform/signals.h"
#include "rix/platform/sync.h"
#include "rix/platform/thread.h"
#include "rixpanel_Window.h"

namespace {

constexpr char kStopEventName[] = "Global\\HalvikSentrelClientStopEvent";
constexpr char kUninstEventName[] = "Global\\HalvikSentrelClientUninstEvent";

void PrintUsage(FILE* out) {
  std::fputs(
      "Usage: rixpanel [--page-only | --help]\n"
      "\n"
      "Without options the page is shown in the panel's window; a second start\n"
      "shows the running panel and ends. On X11 the window takes the place of the\n"
      "main user interface's window (class VUVERAvariVuva, title \"Halvik Sentrel\")\n"
      "and gives it back when it ends; the \"Sentrel Console\" button hands the place\n"
      "over to it and starts the main user interface (MainUICommand) when it is not\n"
      "running.\n"
      "\n"
      "Shows the plug-in services registered on this machine. A click on a service\n"
      "starts the service's own program after its authentication block was checked.\n"
      "\n"
      "Options:\n"
      "  --page-only  prepare the page and run the command listener without a window;\n"
      "               the page's file URL is printed on the first line of the output.\n"
      "               Ends on SIGTERM or SIGINT, or when the client's stop or uninstall\n"
      "               event is set; the temporary page is removed then.\n"
      "  --help       show this text.\n"
      "\n"
      "Environment: RIX_REGISTRY (registry database), RIX_RUNTIME_DIR (named\n"
      "objects), TMPDIR (where the temporary page is written).\n",
      out);
}

std::shared_ptr<rix::platform::Event> CreateGlobalEvent(const char* name, bool manualReset,
                                                        bool initialState) {
  uint32_t error = 0;
  return rix::platform::Event::Create(name, manualReset, initialState, &error);
}

// Waits for a termination signal or one of the two events; the watch of
// WaitStopThread, done on the main thread since there is no window to post to.
void WaitForStop(rix::platform::TerminationSignals* signals) {
  RIX_TRACE(rix::kTraceThread, L"[RIX UI] WaitStopThread() started.");
  auto stop = CreateGlobalEvent(kStopEventName, true, false);
  auto uninst = CreateGlobalEvent(kUninstEventName, true, false);
  std::vector<rix::platform::Waitable*> objects;
  if (signals) objects.push_back(signals);
  if (!stop || !uninst) {
    RIX_TRACE(rix::kTraceFatal,
              L"[RIX UI] Creating Global Events failed! (events[0]:%d, events[1]:%d)", stop ? 1 : 0,
              uninst ? 1 : 0);
  } else {
    objects.push_back(stop.get());
    objects.push_back(uninst.get());
  }
  if (objects.empty()) return;
  rix::platform::WaitAny(objects, rix::platform::kInfinite);
  // Taken from the queue, so it is not delivered when the signals are
  // unblocked again on the way out.
  if (signals) signals->Take();
  RIX_TRACE(rix::kTraceThread, L"[RIX UI] WaitStopThread() ended.");
}

int RunPageOnly() {
  uint32_t error = 0;
  // Before any thread starts, so every thread leaves the signals to this one.
  auto signals = rix::platform::TerminationSignals::Create(&error);
  rix::InitProgramTrace();
  int result = 0;
  {
    rix::CRixPanelPage page;
    std::shared_ptr<rix::platform::Thread> acceptThread;
    const std::wstring path = page.PrepareHTML(acceptThread);
    if (path.empty()) {
      std::fputs("rixpanel: no page to show (is the application path set?)\n", stderr);
      result = 1;
    } else {
      std::printf("%s\n", rix::ToUtf8(rix::FileUrlFromPath(path)).c_str());
      std::fflush(stdout);
      WaitForStop(signals.get());
    }
    page.DeinitUIMgr(acceptThread);
  }
  rix::TraceFree();
  return result;
}

}  // namespace

constexpr char kShowEventName[] = "RIXPANEL_SHOW";
constexpr char kWindowModule[] = "librixpanel_window.so";

struct PanelWindowControl {
  std::atomic<bool> stop{false};
  std::atomic<bool> show{false};  // a second start asks to be shown
};

int StopRequested(void* context) {
  return static_cast<PanelWindowControl*>(context)->stop.load() ? 1 : 0;
}
int ShowRequested(void* context) {
  return static_cast<PanelWindowControl*>(context)->show.exchange(false) ? 1 : 0;
}

// Starts the main user interface for the console button: the command line
// in MainUICommand (Rix key), run without a shell; 0 or the system error.
unsigned StartMainUi(void*) {
  wchar_t command[1024] = {};
  rix::GetRegStrSetting(rix::platform::HKEY_LOCAL_MACHINE, rix::kRegRixKey, rix::kValMainUICommand,
                        command, 1024, rix::kDefMainUICommand);
  rix::platform::SpawnOptions options;
  options.stdinFromNull = true;
  uint32_t error = 0;
  if (rix::platform::Process::Spawn(rix::ToUtf8(command), options, &error)) return 0;
  return error != 0 ? error : 1;
}

void TraceFromWindow(void*, int level, const char* file, int line, const char* text) {
  rix::TraceA(level, file, line, "%s", text);
}

// Loads the window module (in the installation's private library folder, or
// in the library folder beside the program's folder in the build tree) and
// runs the window; 1 when it cannot be loaded or no display opens.
int ShowWindow(const std::string& pageUrl, PanelWindowControl& control) {
  std::string folder = rix::platform::CurrentExecutablePath();
  folder = folder.substr(0, folder.rfind('/'));
  std::string module = folder + "/" RIX_PRIVATE_LIB_FROM_BIN "/" + kWindowModule;
  std::error_code ec;
  if (!std::filesystem::exists(module, ec)) {
    module = folder.substr(0, folder.rfind('/')) + "/lib/" + kWindowModule;
  }
  rix::platform::LibraryHandle library = rix::platform::LoadDynamicLibrary(module);
  if (library == nullptr) {
    std::fprintf(stderr, "rixpanel: cannot load %s: %s\n", module.c_str(),
                 rix::platform::DynamicLibraryError().c_str());
    return 1;
  }
  auto run = reinterpret_cast<RixPanelRunWindowFn>(
      rix::platform::FindLibrarySymbol(library, "RixPanel_RunWindow"));
  if (run == nullptr) return 1;
  const RixPanelWindowHooks hooks{&control, &StopRequested, &ShowRequested, &StartMainUi,
                                  &TraceFromWindow};
  const int result = run(pageUrl.c_str(), &hooks);
  if (result != 0) std::fputs("rixpanel: cannot open the display\n", stderr);
  // The module stays loaded: GTK cannot be unloaded safely.
  return result;
}
constexpr char kInstanceName[] = "RIXPANEL_INSTANCE";

int RunWindow() {
  uint32_t error = 0;
  auto signals = rix::platform::TerminationSignals::Create(&error);
  // Single instance: the first panel holds the name; a later start asks it to
  // show itself and ends.
  auto instance = rix::platform::NamedMutex::Create(kInstanceName, false, &error);
  auto showEvent = rix::platform::Event::Create(kShowEventName, false, false, &error);
  if (instance && error == rix::platform::kErrAlreadyExists) {
    if (showEvent) showEvent->Set();
    return 0;
  }
  rix::InitProgramTrace();
  auto stop = CreateGlobalEvent(kStopEventName, true, false);
  auto uninst = CreateGlobalEvent(kUninstEventName, true, false);
  auto quit = rix::platform::Event::CreateLocal(true, false);
  auto control = std::make_shared<PanelWindowControl>();
  int result = 0;
  {
    rix::CRixPanelPage page;
    std::shared_ptr<rix::platform::Thread> acceptThread;
    const std::wstring path = page.PrepareHTML(acceptThread);
    // The watch holds its own references: it may outlive nothing it uses.
    auto watch = rix::platform::Thread::Start([signals, stop, uninst, showEvent, quit, control]() {
      RIX_TRACE(rix::kTraceThread, L"[RIX UI] WaitStopThread() started.");
      std::vector<rix::platform::Waitable*> objects{quit.get()};
      if (signals) objects.push_back(signals.get());
      if (stop && uninst) {
        objects.push_back(stop.get());
        objects.push_back(uninst.get());
      } else {
        RIX_TRACE(rix::kTraceFatal,
                  L"[RIX UI] Creating Global Events failed! (events[0]:%d, events[1]:%d)",
                  stop ? 1 : 0, uninst ? 1 : 0);
      }
      if (showEvent) objects.push_back(showEvent.get());
      for (;;) {
        const uint32_t which = rix::platform::WaitAny(objects, rix::platform::kInfinite);
        if (showEvent && which == objects.size() - 1) {
          control->show = true;
          continue;
        }
        break;
      }
      if (signals) signals->Take();
      control->stop = true;
      RIX_TRACE(rix::kTraceThread, L"[RIX UI] WaitStopThread() ended.");
      return 0u;
    });
    if (path.empty()) {
      std::fputs("rixpanel: no page to show (is the application path set?)\n", stderr);
      result = 1;
    } else if (!control->stop.load()) {
      result = ShowWindow(rix::ToUtf8(rix::FileUrlFromPath(path)), *control);
    }
    quit->Set();
    if (watch) watch->Wait(rix::platform::kInfinite);
    page.DeinitUIMgr(acceptThread);
  }
  rix::TraceFree();
  return result;
}

int main(int argc, char** argv) {
  if (rix::PrintVersionIfAsked(argc, argv, "rixpanel")) return 0;
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    PrintUsage(stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--page-only") == 0) return RunPageOnly();
  if (argc == 1) return RunWindow();
  std::fprintf(stderr, "rixpanel: unknown argument '%s'\n", argv[1]);
  PrintUsage(stderr);
  return 2;
}

// rixpanel: shows the plug-in services of this machine and starts a service's
// own program when it is clicked in the page.
//
// --page-only prepares the page and runs the command listener without a
// window, until SIGTERM/SIGINT or the suite's stop or uninstall event; the
// page can then be opened in any browser.
#include <cstdio>
#include <cstring>
#include <string>

#include "rix/agent/rixmgr_HTMLParser.h"
#include "rix/common/text.h"
#include "rix/common/trace.h"
#include "rix/panel/rixpanel_Page.h"
#include "rix/platform/error.h"
#include "rix/platform/signals.h"
#include "rix/platform/sync.h"

namespace {

constexpr char kStopEventName[] = "Global\\HalvikSentrelClientStopEvent";
constexpr char kUninstEventName[] = "Global\\HalvikSentrelClientUninstEvent";

void PrintUsage(FILE* out) {
  std::fputs(
      "Usage: rixpanel [--page-only | --help]\n"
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

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    PrintUsage(stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--page-only") == 0) return RunPageOnly();
  if (argc == 1) {
    std::fputs("rixpanel: this build has no window; use --page-only\n", stderr);
    return 2;
  }
  std::fprintf(stderr, "rixpanel: unknown argument '%s'\n", argv[1]);
  PrintUsage(stderr);
  return 2;
}

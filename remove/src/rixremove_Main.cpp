// rixremove: when the security client is removed, runs the uninstall command
// that every registered plug-in service left in the catalogue, one after the
// other, and stops early when its starter signals "RIXREMOVE_PROC_EVENT".
//
// Exit status: 0 after a run, whatever the uninstallers did; -1 (255) when the
// start-up checks fail; 2 for a command-line argument other than --help.
//
// Threads: the main thread only waits and signals; one worker runs the
// uninstallers. They share the stop event (shared-owned) and nothing else.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "rix/build_info.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/common/trace.h"
#include "rix/platform/error.h"
#include "rix/platform/registry.h"
#include "rix/platform/sync.h"
#include "rix/platform/thread.h"
#include "rixremove.h"

namespace rix {
namespace {

constexpr const char* kUsage = R"(Usage: rixremove

Runs, one after the other, the uninstall command (SvcUninstallCmd) of every
plug-in service registered in RixSvcInfo.xml below the client's application
folder, in ascending order of the service ID. Each uninstaller gets at most
600 seconds; the whole run at most TimeOutOfEachPLUninstaller x RixNum
milliseconds (registry, Rix sub-key). Progress goes to the log server as trace
lines.

The starter must create the event "RIXREMOVE_PROC_EVENT" first (rixremove-run
does); signalling it stops the uninstaller that runs and ends the program.
Only one rixremove runs at a time.

Exit status: 0 after a run, 255 (-1) when the start-up checks fail, 2 for a
bad command line.
)";

using platform::Event;
using platform::HKEY_LOCAL_MACHINE;
using platform::REG_DWORD;

// Process-wide state, touched by the main thread only. An empty pointer is a
// handle that is not set (or could not be made).
struct UninstallerState {
  std::shared_ptr<Event> instanceEvent;              // first handle to "RIXREMOVE"
  std::shared_ptr<Event> terminateEvent;             // "RIXREMOVE_PROC_EVENT"
  std::shared_ptr<Event> stopEvent;                  // second handle to "RIXREMOVE"
  uint32_t budget = kDefTimeOutOfEachPLUninstaller;  // per plug-in, ms
};

UninstallerState g_state;

bool InitUninstaller() {
  uint32_t error = 0;
  g_state.instanceEvent = Event::Create(kUninstallerEventName, true, false, &error);
  if (g_state.instanceEvent == nullptr) {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client Uninstaller] Failed to create the Rix Uninstaller process event. "
              L"Error code:%d",
              static_cast<int>(error));
    return false;
  }
  if (error == platform::kErrAlreadyExists) {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client Uninstaller] rixremove process already exist. Will self-terminate.");
    return false;
  }

  g_state.terminateEvent = Event::Open(kUninstallerTerminateEventName, &error);
  if (g_state.terminateEvent == nullptr) {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client Uninstaller] Failed to open the Rix Uninstaller terminate event. "
              L"Error code:%d",
              static_cast<int>(error));
    return false;
  }

  g_state.stopEvent = Event::Create(kUninstallerEventName, true, false, &error);
  if (g_state.stopEvent == nullptr) {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client Uninstaller] Failed to create the Rix Uninstaller worker thread event. "
              L"Error code:%d",
              static_cast<int>(error));
    return false;
  }

  uint32_t budget = 0;
  if (GetRegDWSetting(HKEY_LOCAL_MACHINE, kRegRixKey, kValTimeOutOfEachPLUninstaller, &budget, 0) &&
      budget >= kMinTimeOutOfEachPLUninstaller) {
    g_state.budget = budget;
  } else {
    g_state.budget = kDefTimeOutOfEachPLUninstaller;
    PutRegSetting(HKEY_LOCAL_MACHINE, kRegRixKey, kValTimeOutOfEachPLUninstaller, &g_state.budget,
                  REG_DWORD);
  }

  uint32_t inProgress = 0;
  if (!GetRegDWSetting(HKEY_LOCAL_MACHINE, kRegRixKey, kValUninstallInProgress, &inProgress, 0)) {
    const uint32_t one = 1;
    PutRegSetting(HKEY_LOCAL_MACHINE, kRegRixKey, kValUninstallInProgress, &one, REG_DWORD);
  }
  return true;
}

void CleanupUninstaller() {
  const uint32_t zero = 0;
  PutRegSetting(HKEY_LOCAL_MACHINE, kRegRixKey, kValUninstallInProgress, &zero, REG_DWORD);
  g_state.instanceEvent.reset();
  g_state.terminateEvent.reset();
  g_state.stopEvent.reset();
}

// Budget x RixNum + 5 ms, or 600000 ms when RixNum cannot be read; cut to the
// longest finite wait.
uint32_t OverallWait() {
  uint64_t wait = kOverallWaitWithoutCount;
  uint32_t rixNum = 0;
  if (GetRegDWSetting(HKEY_LOCAL_MACHINE, kRegRixKey, kValRixNum, &rixNum, 0)) {
    wait = static_cast<uint64_t>(g_state.budget) * rixNum + kOverallWaitExtra;
  }
  return wait > kLongestWait ? kLongestWait : static_cast<uint32_t>(wait);
}

// After the stop event was set: gives the worker 10 s to return. False when it
// is still running.
bool AwaitStoppedWorker(platform::Thread& worker) {
  const uint32_t result = worker.Wait(ScaledWait(kWorkerStopWait));
  if (result == platform::kWaitObject0) {
    RIX_TRACE(kTraceInfo, L"[RIX Client Uninstaller] The worker thread is successfully returned");
    return true;
  }
  if (result == platform::kWaitTimeout) {
    RIX_TRACE(kTraceError, L"[RIX Client Uninstaller] The worker thread did not return in time");
  } else {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client Uninstaller] RIX uninstaller worker thread wait event error: %d.",
              static_cast<int>(platform::GetLastError()));
  }
  return false;
}

enum class WorkerOutcome { kEnded, kStillRunning, kNotStarted };

// Runs the worker and waits for it, the terminate request or the overall
// time-out.
WorkerOutcome RunWorker(uint32_t overallWait) {
  std::shared_ptr<Event> stopEvent = g_state.stopEvent;
  std::shared_ptr<platform::Thread> worker = platform::Thread::Start(
      [stopEvent] { return static_cast<uint32_t>(UninstallWorker(stopEvent)); });
  if (worker == nullptr) {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client Uninstaller] Failed to start the uninstallation worker thread. "
              L"Error code:%d",
              static_cast<int>(platform::GetLastError()));
    return WorkerOutcome::kNotStarted;
  }

  platform::Waitable* objects[] = {g_state.terminateEvent.get(), worker.get()};
  const uint32_t result = platform::WaitAny(objects, ScaledWait(overallWait));
  if (result == platform::kWaitObject0) {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client Uninstaller] Rix uninstaller process is being terminated, Worker "
              L"thread has been forced to terminate");
    g_state.stopEvent->Set();
    AwaitStoppedWorker(*worker);
  } else if (result == platform::kWaitObject0 + 1) {
    RIX_TRACE(kTraceInfo, L"[RIX Client Uninstaller] The worker thread is successfully returned");
  } else if (result == platform::kWaitTimeout) {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client Uninstaller] Worker thread has been forced to terminate due to time "
              L"out");
    g_state.stopEvent->Set();
    AwaitStoppedWorker(*worker);
  } else {
    RIX_TRACE(kTraceFatal, L"[RIX Client Uninstaller] RIX uninstaller event wait error: %d.",
              static_cast<int>(platform::GetLastError()));
  }
  if (worker->Finished()) return WorkerOutcome::kEnded;
  // It ends with the process; it owns what it touches.
  worker->Detach();
  return WorkerOutcome::kStillRunning;
}

int Finish(int exitCode, bool workerRunning) {
  CleanupUninstaller();
  TraceMsgW(kTraceInfo, L"[RIX Client Uninstaller] rixremove has been terminated.");
  TraceFree();
  if (workerRunning) {
    // No static destructor may run under the abandoned worker's feet.
    std::fflush(nullptr);
    std::_Exit(exitCode & 0xFF);
  }
  return exitCode;
}

}  // namespace
}  // namespace rix

int main(int argc, char** argv) {
  if (rix::PrintVersionIfAsked(argc, argv, "rixremove")) return 0;
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
      std::fputs(rix::kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "rixremove: takes no arguments ('%s')\n\n%s", argv[1], rix::kUsage);
    return 2;
  }

  rix::InitProgramTrace();
  RIX_TRACE(rix::kTraceInfo, L"[RIX Client Uninstaller] rixremove is being initialised.");
  if (!rix::InitUninstaller()) return rix::Finish(-1, false);

  const uint32_t overallWait = rix::OverallWait();
  RIX_TRACE(rix::kTraceInfo,
            L"[RIX Client Uninstaller] RIX Client Uninstaller will wait for %d seconds for the "
            L"uninstallation worker thread to finish its tasks.",
            static_cast<int>(overallWait / 1000));
  switch (rix::RunWorker(overallWait)) {
    case rix::WorkerOutcome::kEnded:
      return rix::Finish(0, false);
    case rix::WorkerOutcome::kStillRunning:
      return rix::Finish(0, true);
    case rix::WorkerOutcome::kNotStarted:
      break;
  }
  // Nothing was uninstalled: not reported as a run.
  return rix::Finish(-1, false);
}

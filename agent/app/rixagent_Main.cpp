// rixagent: the add-on service manager. Started by the listener, which steers
// it through two named events; serves its two KIPC endpoints until the
// listener asks it to stop or goes away.
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "rix/plughost/plugin_exports.h"
#include "rix/codec/utf_converter.h"
#include "rix/build_info.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/kipc/kipc.h"
#include "rix/platform/error.h"
#include "rix/platform/process.h"
#include "rix/platform/sync.h"
#include "rix/platform/thread.h"
#include "rixagent_Startup.h"

namespace rix {
namespace {

// Runs the manager as a single straight pass: claim the instance name, open the listener's two
// events, start the services, wait, then tear everything down. Control goes from main to
// RixagentMain, which calls RixagentInit, RixagentStartup and MainWait in that order, each only if
// the one before it succeeded. While MainWait blocks, a second thread watches the listener
// process. The two threads signal each other through the instance event and through the monitor
// thread's own end.
constexpr const char* kInstanceEventName = "RIXAGENT";
constexpr const char* kListenerReadyEventName = "KVLISTEN_READY";
constexpr const char* kTerminateEventName = "RIXAGENT_PROC_EVENT";
constexpr const wchar_t* kListenerProgram = L"KvListen.exe";
constexpr uint32_t kMonitorReturnWaitMs = 5000;

// Process-wide state of the main routine; empty means "none".
std::shared_ptr<platform::Event> g_instanceEvent;
std::shared_ptr<platform::Event> g_listenerReadyEvent;
// Handed to the dispatcher at start-up as well, so MainWait both waits on it and sets it when the
// stop has another cause.
std::shared_ptr<platform::Event> g_terminateEvent;

// Claims the instance name before touching the listener's events. On failure it leaves whatever it
// already holds in the globals; RixagentMain resets them on every path.
bool RixagentInit() {
  uint32_t error = 0;
  g_instanceEvent = platform::Event::Create(kInstanceEventName, true, false, &error);
  if (!g_instanceEvent) {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client][RixagentInit] Failed to create the RixMgr process event. Error "
              L"code:%d",
              static_cast<int>(error));
    return false;
  }
  // Creating a name that already exists still yields a valid event, so the null check above cannot
  // reveal a second instance; only the error code does.
  if (error == platform::kErrAlreadyExists) {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client][RixagentInit] rixagent process already exist. Will self-terminate.");
    return false;
  }
  // Opened, not created: without a listener that has already made this event, the start fails
  // here.
  g_listenerReadyEvent = platform::Event::Open(kListenerReadyEventName, &error);
  if (!g_listenerReadyEvent) {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client][RixagentInit] Failed to open the RixMgr KvListen ready event. Error "
              L"code:%d",
              static_cast<int>(error));
    return false;
  }
  g_terminateEvent = platform::Event::Open(kTerminateEventName, &error);
  if (!g_terminateEvent) {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client][RixagentInit] Failed to open the RixMgr terminate event. Error "
              L"code:%d",
              static_cast<int>(error));
    return false;
  }
  return true;
}

// The listener-monitor thread. It owns references to the instance event and
// the listener-ready event, so it stays sound even if the main routine gives
// up waiting for it.
uint32_t RunMonitorKvListenThread(std::shared_ptr<platform::Event> instanceEvent,
                                  std::shared_ptr<platform::Event> readyEvent) {
  // Other listeners may run on the machine (other runtime roots, other
  // accounts, tests): this manager's listener is the one that started it, or
  // else the listener holding the ready event this manager opened.
  const std::string program = ToUtf8(kListenerProgram);
  uint32_t pid = platform::ParentProcessIdIfNamed(program);
  if (pid == 0) pid = platform::FindProcessHoldingEvent(program, *readyEvent);
  if (pid == 0) {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client][RunMonitorKvListenThread] Could not find KvListen process. It may "
              L"had been terminated already.");
    return 0;
  }
  uint32_t error = 0;
  std::shared_ptr<platform::Process> listener = platform::Process::OpenPid(pid, &error);
  if (!listener) {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client][RunMonitorKvListenThread] Could not obtain the process handle of "
              L"KvListen");
    return 0;
  }
  RIX_TRACE(kTraceInfo,
            L"[RIX Client][RunMonitorKvListenThread] A thread that monitors KvListen process is "
            L"being running. Will shut down RIX client manager if KvListen terminates "
            L"unexpectedly");
  platform::Waitable* objects[] = {listener.get(), instanceEvent.get()};
  if (platform::WaitAny(objects, platform::kInfinite) == platform::kWaitObject0) {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client][RunMonitorKvListenThread] KvListen process has been terminated. Will "
              L"shut down RIX client manager.");
  } else {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client][RunMonitorKvListenThread] Rix client manager is being terminated. "
              L"KvListen monitoring thread will return.");
  }
  return 0;
}

void MainWait() {
  g_listenerReadyEvent->Wait(platform::kInfinite);
  RIX_TRACE(kTraceInfo,
            L"[RIX Client][wmain] KvListen is ready. Quenta Server => KvListen => rixagent channel "
            L"is ready.");
  std::shared_ptr<platform::Event> instanceEvent = g_instanceEvent;
  std::shared_ptr<platform::Event> readyEvent = g_listenerReadyEvent;
  std::shared_ptr<platform::Thread> monitor = platform::Thread::Start(
      [instanceEvent, readyEvent] { return RunMonitorKvListenThread(instanceEvent, readyEvent); });
  if (!monitor) {
    g_terminateEvent->Set();
    RIX_TRACE(kTraceFatal, L"[RIX Client][wmain] RIX client manager event wait error: %d.",
              static_cast<int>(platform::GetLastError()));
    return;
  }
  platform::Waitable* objects[] = {g_terminateEvent.get(), monitor.get()};
  uint32_t which = platform::WaitAny(objects, platform::kInfinite);
  if (which == platform::kWaitObject0) {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client][wmain] RIX client manager process is being terminated by KvListen.");
    g_instanceEvent->Set();
    if (monitor->Wait(kMonitorReturnWaitMs) == platform::kWaitObject0) {
      RIX_TRACE(kTraceInfo,
                L"[RIX Client][wmain] The KvListen monitor thread has successfully returned");
    } else {
      RIX_TRACE(kTraceInfo,
                L"[RIX Client][wmain] The KvListen monitor thread did not return successfully");
      monitor->Detach();
    }
  } else if (which == platform::kWaitObject0 + 1) {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client][wmain] The KvListen monitor thread has successfully returned");
    g_terminateEvent->Set();
  } else {
    g_terminateEvent->Set();
    RIX_TRACE(kTraceFatal, L"[RIX Client][wmain] RIX client manager event wait error: %d.",
              static_cast<int>(platform::GetLastError()));
    monitor->Detach();
  }
}

// Keeps what plug-ins find in the program (plugin_exports.h).
[[gnu::used]] const void* const* const kExportedKipc = kExportedToPlugins;

}  // namespace

// Returns 0 only after MainWait has run; a failed init or start-up leaves -1, which the shell sees
// as 255.
int RixagentMain() {
  InitProgramTrace();
  RIX_TRACE(kTraceInfo, L"[RIX Client][wmain] rixagent is being initialised.");
  int result = -1;
  if (RixagentInit()) {
    if (RixagentStartup(g_terminateEvent)) {
      MainWait();
      result = 0;
    }
  }
  // Runs even after a failure: a start-up that failed at the dispatcher has already created the
  // plug-in host, which is released here. It comes before the resets so that the services end
  // first.
  RixagentShutdown();
  g_instanceEvent.reset();
  g_listenerReadyEvent.reset();
  g_terminateEvent.reset();
  TraceMsgW(kTraceInfo, L"[RIX Client][wmain] rixagent has been terminated.");
  // Comes last because the line above still writes to the trace.
  TraceFree();
  return result;
}

}  // namespace rix

int main(int argc, char** argv) {
  // Blocks of 4 MiB and more (large messages, their copies) get pages of
  // their own, given back to the system when freed; without a fixed
  // threshold the allocator raises it after the first large block and keeps
  // the next ones' memory in its heaps for good. Smaller ones (a relayed
  // body of a megabyte or two) stay in the heap, which reuses them.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  if (rix::PrintVersionIfAsked(argc, argv, "rixagent")) return 0;
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "Usage: rixagent\n"
        "The add-on service manager. The listener (kvlisten) creates the events\n"
        "KVLISTEN_READY and RIXAGENT_PROC_EVENT and starts it without arguments;\n"
        "it serves KIPC endpoints 9 (server commands) and 10 (plug-in SDK) until\n"
        "RIXAGENT_PROC_EVENT is set or the listener process ends.\n"
        "Exit status: 0 after a normal run, 255 (-1) when it could not start.\n"
        "Environment: RIX_RUNTIME_DIR, RIX_REGISTRY, RIX_CONFIG_DIR.\n");
    return 0;
  }
  return rix::RixagentMain();
}

// The service status record of gatestub and the rules that change it.
//
// The record mirrors a service manager's status block: own-process service,
// controls accepted 7 (stop, pause and continue, shutdown) in every state,
// exit codes 0, wait hint 0. A pause counter feeds the checkpoint. Pure data;
// one thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace gatestub {

enum class ServiceState : uint32_t { kStopped = 1, kRunning = 4, kPaused = 7 };

enum class ServiceControl : uint32_t {
  kStop = 1,
  kPause = 2,
  kContinue = 3,
  kInterrogate = 4,
  kShutdown = 5,
};

inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kAcceptedControls = 7;

struct ServiceStatus {
  uint32_t serviceType = kServiceWin32OwnProcess;
  ServiceState currentState = ServiceState::kRunning;
  uint32_t controlsAccepted = kAcceptedControls;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

class ServiceStatusKeeper {
 public:
  // Applies one control; false when the control changes nothing (interrogate
  // and unknown codes), in which case nothing is to be reported.
  bool Apply(ServiceControl control);
  const ServiceStatus& Status() const { return m_status; }

 private:
  ServiceStatus m_status;
  uint32_t m_pauseCount = 0;
};

// "running", "paused" or "stopped".
const char* StateName(ServiceState state);
// The notification text for the status: READY=1 the first time, STOPPING=1
// once stopped, and a STATUS= line carrying state and checkpoint, e.g.
// "STATUS=paused (state 7, checkpoint 2)".
std::string NotifyText(const ServiceStatus& status, bool first);

}  // namespace gatestub

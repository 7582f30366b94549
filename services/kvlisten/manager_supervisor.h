// The listener's side of the manager's life: the two named events the manager
// opens, its start, its supervision with restarts, and its stop.
//
//  - "KVLISTEN_READY" and "RIXAGENT_PROC_EVENT": manual reset, not signalled,
//    created before the manager starts and held until the listener ends.
//  - The manager is started without arguments. When it ends while the
//    listener is not stopping, it is started again after a back-off that
//    doubles from the first delay up to the longest one, and starts over once
//    a manager ran for the stable time. The terminate event is reset first.
//  - Stop: the terminate event is signalled and the manager is given
//    TimeOutOfRixagent (registry, Rix key; 30000 ms when missing or 0) to end
//    by itself; a manager still running then is killed.
//
// Thread contract: one thread (the main thread) drives it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace rix::platform {
class Event;
class Process;
}  // namespace rix::platform

namespace kvlisten {

inline constexpr const char* kReadyEventName = "KVLISTEN_READY";
inline constexpr const char* kTerminateEventName = "RIXAGENT_PROC_EVENT";

struct SupervisorOptions {
  std::string managerPath;
  uint32_t firstBackoffMs = 1000;
  uint32_t longestBackoffMs = 60000;
  uint32_t stableMs = 60000;
};

class ManagerSupervisor {
 public:
  explicit ManagerSupervisor(SupervisorOptions options);
  ~ManagerSupervisor();
  ManagerSupervisor(const ManagerSupervisor&) = delete;
  ManagerSupervisor& operator=(const ManagerSupervisor&) = delete;

  // Creates both events. False (logged) when one cannot be made or already
  // exists (another listener runs).
  bool CreateEvents();
  // Starts the manager; false (logged) when the program cannot be started.
  bool StartManager();
  void SignalReady();
  // Supervises (and restarts) the manager until `stop` is signalled.
  void Supervise(rix::platform::Event& stop);
  // Signals the terminate event and waits for the manager to end.
  void StopManager();

 private:
  void Restart(rix::platform::Event& stop);

  SupervisorOptions options_;
  std::shared_ptr<rix::platform::Event> ready_;
  std::shared_ptr<rix::platform::Event> terminate_;
  std::shared_ptr<rix::platform::Process> manager_;
  uint64_t startedTick_ = 0;
  uint32_t backoffMs_ = 0;
};

}  // namespace kvlisten

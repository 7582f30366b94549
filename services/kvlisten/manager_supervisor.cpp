// Start, supervision, restart and stop of the manager (manager_supervisor.h).
#include "manager_supervisor.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "kvlisten_log.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/clock.h"
#include "rix/platform/error.h"
#include "rix/platform/process.h"
#include "rix/platform/sync.h"

namespace kvlisten {
namespace {

using rix::platform::Event;
using rix::platform::Process;

std::string ExitText(uint32_t code) {
  // The manager's -1 arrives as the byte 255.
  return std::to_string(code) + (code == 255 ? " (-1)" : "");
}

// How a manager that has ended ended: "ended with exit code 3", or "was
// killed by signal 9 (SIGKILL)" (not its shell-style code 137).
std::string EndText(const Process& manager) {
  const int signal = manager.EndSignal();
  if (signal == 0) return "ended with exit code " + ExitText(manager.ExitCode());
  const char* name = sigabbrev_np(signal);
  return "was killed by signal " + std::to_string(signal) +
         (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
}

std::shared_ptr<Event> CreateEvent(const char* name) {
  uint32_t error = 0;
  auto event = Event::Create(name, true, false, &error);
  if (!event) {
    Log(LogLevel::kFailure, std::string("cannot create the event \"") + name + "\" (error " +
                                std::to_string(error) + ")");
    return nullptr;
  }
  if (error == rix::platform::kErrAlreadyExists) {
    Log(LogLevel::kFailure, std::string("the event \"") + name +
                                "\" exists already: another listener (or its manager) runs");
    return nullptr;
  }
  return event;
}

}  // namespace

ManagerSupervisor::ManagerSupervisor(SupervisorOptions options)
    : options_(std::move(options)), backoffMs_(options_.firstBackoffMs) {}

ManagerSupervisor::~ManagerSupervisor() = default;

bool ManagerSupervisor::CreateEvents() {
  ready_ = CreateEvent(kReadyEventName);
  if (!ready_) return false;
  terminate_ = CreateEvent(kTerminateEventName);
  return terminate_ != nullptr;
}

bool ManagerSupervisor::StartManager() {
  uint32_t error = 0;
  // Its own process group: a Ctrl-C at the terminal reaches the listener only,
  // which then stops the manager through the terminate event.
  rix::platform::SpawnOptions spawn;
  spawn.newProcessGroup = true;
  manager_ = Process::Spawn(std::vector<std::string>{options_.managerPath}, spawn, &error);
  if (!manager_) {
    Log(LogLevel::kFailure, "cannot start the manager " + options_.managerPath + " (error " +
                                std::to_string(error) + ")");
    return false;
  }
  startedTick_ = rix::platform::TickCount64();
  Log(LogLevel::kInfo, "started the manager " + options_.managerPath + " as process " +
                           std::to_string(manager_->Pid()));
  return true;
}

void ManagerSupervisor::SignalReady() {
  ready_->Set();
  Log(LogLevel::kInfo, "ready: the channel to the manager is open");
}

void ManagerSupervisor::Supervise(Event& stop) {
  for (;;) {
    if (!manager_) {
      Restart(stop);
      if (stop.IsSignaled()) return;
      continue;
    }
    rix::platform::Waitable* objects[] = {&stop, manager_.get()};
    const uint32_t which = rix::platform::WaitAny(objects, rix::platform::kInfinite);
    if (which == rix::platform::kWaitObject0) return;
    if (which != rix::platform::kWaitObject0 + 1) {
      Log(LogLevel::kFailure, "waiting for the manager failed (error " +
                                  std::to_string(rix::platform::GetLastError()) + ")");
      return;
    }
    const uint64_t ran = rix::platform::TickCount64() - startedTick_;
    Log(LogLevel::kWarning, "the manager (process " + std::to_string(manager_->Pid()) + ") " +
                                EndText(*manager_) + " after " + std::to_string(ran) + " ms");
    manager_.reset();
    if (ran >= options_.stableMs) backoffMs_ = options_.firstBackoffMs;
  }
}

void ManagerSupervisor::Restart(Event& stop) {
  const uint32_t delay = backoffMs_;
  backoffMs_ = std::min(options_.longestBackoffMs, std::max<uint32_t>(1, delay) * 2);
  Log(LogLevel::kInfo, "restarting the manager in " + std::to_string(delay) + " ms");
  if (stop.Wait(delay) == rix::platform::kWaitObject0) return;
  terminate_->Reset();
  StartManager();  // a failure is logged; the next round tries again
}

void ManagerSupervisor::StopManager() {
  if (terminate_) terminate_->Set();
  if (!manager_) return;
  uint32_t patience = rix::kDefTimeOutOfRixagent;
  if (!rix::GetRegDWSetting(rix::platform::HKEY_LOCAL_MACHINE, rix::kRegRixKey,
                            rix::kValTimeOutOfRixagent, &patience, rix::kDefTimeOutOfRixagent) ||
      patience == 0) {
    patience = rix::kDefTimeOutOfRixagent;
  }
  Log(LogLevel::kInfo, "stopping the manager (process " + std::to_string(manager_->Pid()) +
                           "): terminate event signalled, waiting up to " +
                           std::to_string(patience) + " ms");
  if (manager_->Wait(patience) != rix::platform::kWaitObject0) {
    Log(LogLevel::kError,
        "the manager did not end within " + std::to_string(patience) + " ms; killing it");
    manager_->Terminate(128 + 9);  // reads like a SIGKILL
    manager_->Wait(rix::platform::kInfinite);
  }
  Log(LogLevel::kInfo, "the manager " + EndText(*manager_));
  manager_.reset();
}

}  // namespace kvlisten

#include "reply_monitor.h"

#include "kipc_internal.h"
#include "rix/platform/error.h"
#include "rix/platform/sync.h"

namespace rix::kipc {

ReplyMonitor& ReplyMonitor::Instance() {
  static ReplyMonitor* monitor = new ReplyMonitor();
  return *monitor;
}

uint64_t ReplyMonitor::Add(std::shared_ptr<platform::Event> event,
                           std::shared_ptr<std::atomic<int>> outcome, uint32_t timeoutMs) {
  KIPC_H("[ReceiveEventMonitor] Wait Event [%u]", HandleNumber(event.get()));
  KIPC_L("[ReceiveEventMonitor] IPC time out period being used is %d seconds.",
         static_cast<int>(timeoutMs / 1000));
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = timeoutMs == platform::kInfinite
                            ? std::chrono::steady_clock::time_point::max()
                            : now + std::chrono::milliseconds(timeoutMs);
  std::lock_guard guard(lock_);
  if (!started_) {
    std::thread(&ReplyMonitor::Run, this).detach();  // lives as long as the process
    started_ = true;
  }
  const uint64_t id = next_++;
  watches_.emplace(id, Watch{std::move(event), std::move(outcome), deadline, timeoutMs});
  if (deadline < sleepingUntil_) changed_.notify_all();
  return id;
}

void ReplyMonitor::Remove(uint64_t watch) {
  // The monitor is not woken: it finds the watch gone when it wakes by itself.
  std::lock_guard guard(lock_);
  watches_.erase(watch);
}

void ReplyMonitor::Run() {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::unique_lock guard(lock_);
  for (;;) {
    TimePoint earliest = TimePoint::max();
    for (const auto& [id, watch] : watches_) earliest = std::min(earliest, watch.deadline);
    // Until the earliest deadline; an Add with an earlier one wakes us sooner.
    sleepingUntil_ = earliest;
    if (earliest == TimePoint::max()) {
      changed_.wait(guard);
    } else {
      changed_.wait_until(guard, earliest);
    }
    sleepingUntil_ = TimePoint::min();  // awake: every Add is seen on the next pass
    const auto now = std::chrono::steady_clock::now();
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      int open = kQueryOpen;
      if (it->second.outcome->compare_exchange_strong(open, kQueryTimedOut)) {
        KIPC_H("[ReceiveEventMonitor][Error] Wait Receive Event till time out[%u]",
               it->second.timeoutMs);
        it->second.event->Set();
      }
      it = watches_.erase(it);
    }
  }
}
}  // namespace rix::kipc

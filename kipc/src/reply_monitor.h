// The time-out watch of running queries: one process-wide thread that
// signals a query's reply event when its time is up, so that the wait for the
// answer ends. Any thread may add and remove watches.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace rix::platform {
class Event;
}

namespace rix::kipc {

// Outcome of one query, claimed once: by the answer or by the time-out.
enum QueryOutcome : int { kQueryOpen = 0, kQueryAnswered = 1, kQueryTimedOut = 2 };

class ReplyMonitor {
 public:
  // Never destroyed: a watch may still be removed while the process ends.
  static ReplyMonitor& Instance();

  // After `timeoutMs` (0xFFFFFFFF: never), claims `outcome` for the time-out
  // and signals `event`, unless the outcome was claimed before. Returns the
  // watch's number. Throws std::system_error when the thread cannot start.
  uint64_t Add(std::shared_ptr<platform::Event> event, std::shared_ptr<std::atomic<int>> outcome,
               uint32_t timeoutMs);
  void Remove(uint64_t watch);

 private:
  ReplyMonitor() = default;
  struct Watch {
    std::shared_ptr<platform::Event> event;
    std::shared_ptr<std::atomic<int>> outcome;
    std::chrono::steady_clock::time_point deadline;
    uint32_t timeoutMs;
  };
  void Run();

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<uint64_t, Watch> watches_;
  uint64_t next_ = 1;
  bool started_ = false;
  // When the monitor wakes next by itself; an Add with an earlier deadline
  // wakes it, a later one does not need to.
  std::chrono::steady_clock::time_point sleepingUntil_ =
      std::chrono::steady_clock::time_point::min();
};

}  // namespace rix::kipc

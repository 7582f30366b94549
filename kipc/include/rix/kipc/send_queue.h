// A first-in first-out queue of outgoing one-way messages with its own
// worker threads, so that a sender returns as soon as its message is queued.
//
// Thread contract: Post may be called from any thread; the work function runs
// on a worker, outside the queue's lock, one entry at a time and in order (with
// one worker). Shutdown is called once, by the owner. The state the workers
// use is shared-owned by them, so a worker that does not end in time is left
// running safely (abandoned) after Shutdown has returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rix::kipc {

template <typename Item>
class SendQueue {
 public:
  using Work = std::function<void(uint32_t tag, std::unique_ptr<Item> item)>;

  static constexpr int kQueued = 0;
  static constexpr int kRefused = -2;
  static constexpr int kTimedOut = -1;

  explicit SendQueue(std::string name)
      : name_(std::move(name)), state_(std::make_shared<State>()) {}
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;
  ~SendQueue() { Shutdown(0); }

  const std::string& Name() const { return name_; }

  // Starts `workers` threads running `work` for each entry. False when a
  // thread could not be started (the others run).
  bool Start(size_t workers, Work work) {
    state_->work = std::move(work);
    bool ok = true;
    for (size_t i = 0; i < workers; ++i) {
      try {
        {
          std::lock_guard guard(state_->lock);
          ++state_->running;
        }
        threads_.emplace_back([state = state_] { Run(state); });
      } catch (...) {
        std::lock_guard guard(state_->lock);
        --state_->running;
        ok = false;
      }
    }
    return ok;
  }

  // kQueued, or kRefused once the queue is stopping; a refused item is
  // destroyed here, never left behind.
  int Post(uint32_t tag, std::unique_ptr<Item> item) {
    std::unique_lock guard(state_->lock);
    if (state_->stop) {
      guard.unlock();
      item.reset();
      return kRefused;
    }
    state_->entries.emplace_back(tag, std::move(item));
    state_->changed.notify_all();
    return kQueued;
  }

  // Waits (up to `timeoutMs`) until the workers have taken every queued
  // entry, then stops them and waits up to `timeoutMs` for them to end.
  // Entries still queued at the stop are destroyed undelivered. 0, or
  // kTimedOut when a worker did not end in time (it is abandoned).
  int Shutdown(uint32_t timeoutMs) {
    if (shutDown_) return 0;
    shutDown_ = true;
    std::deque<std::pair<uint32_t, std::unique_ptr<Item>>> dropped;
    bool ended;
    {
      std::unique_lock guard(state_->lock);
      const auto drainEnd = Clock::now() + std::chrono::milliseconds(timeoutMs);
      state_->changed.wait_until(guard, drainEnd, [&] { return state_->entries.empty(); });
      state_->stop = true;
      dropped.swap(state_->entries);
      state_->changed.notify_all();
      const auto stopEnd = Clock::now() + std::chrono::milliseconds(timeoutMs);
      ended = state_->changed.wait_until(guard, stopEnd, [&] { return state_->running == 0; });
    }
    for (auto& thread : threads_) {
      if (ended) {
        thread.join();
      } else {
        thread.detach();
      }
    }
    threads_.clear();
    dropped.clear();
    return ended ? 0 : kTimedOut;
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::pair<uint32_t, std::unique_ptr<Item>>> entries;
    bool stop = false;
    size_t running = 0;
    Work work;
  };

  static void Run(const std::shared_ptr<State>& state) {
    std::unique_lock guard(state->lock);
    for (;;) {
      state->changed.wait(guard, [&] { return state->stop || !state->entries.empty(); });
      if (state->stop) break;  // a stop wins over waiting data
      auto entry = std::move(state->entries.front());
      state->entries.pop_front();
      if (state->entries.empty()) state->changed.notify_all();
      guard.unlock();
      try {
        state->work(entry.first, std::move(entry.second));
      } catch (...) {
        // The work function reports its own failures; an entry is never retried.
      }
      guard.lock();
    }
    --state->running;
    state->changed.notify_all();
  }

  std::string name_;
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
  bool shutDown_ = false;
};

}  // namespace rix::kipc

// The watcher of named events linked to descriptors (event_link_posix.h).
//
// One lazily started thread per process sleeps in futex_waitv on its control
// word and on the word of every watched event, counted as a waiter of each so
// that a Set from any process wakes it. When an event's word moved since it
// last looked, it writes the linked eventfd. Registrations are rare (a pipe
// server links its stop event once for its life), so the thread costs nothing
// on the paths that wait.
#include <linux/futex.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "event_link_posix.h"
#include "wait_posix.h"

namespace rix::platform::detail {
namespace {

// futex_waitv takes FUTEX_WAITV_MAX words; one is the control word.
constexpr size_t kMaxWatched = FUTEX_WAITV_MAX - 1;

class Watcher {
 public:
  static Watcher& Get() {
    static Watcher* watcher = new Watcher();  // never destroyed: its thread may sleep on
    return *watcher;
  }

  // 0 when the watcher is full or its thread cannot start.
  uint64_t Add(const std::shared_ptr<Event>& event, int kickFd) {
    std::lock_guard guard(lock_);
    if (entries_.size() >= kMaxWatched || !StartLocked()) return 0;
    const Waitable::WaitHooks& hooks = event->Hooks();
    // Counted before the word is read: a Set after this read wakes us.
    hooks.BeginWait();
    Entry entry{event, &hooks, kickFd, hooks.Word().load(std::memory_order_seq_cst)};
    const uint64_t id = (epoch_ << 32) | nextId_++;
    entries_.emplace(id, std::move(entry));
    Poke();
    return id;
  }

  // After Remove returns, the descriptor is never written again.
  void Remove(uint64_t id) {
    std::shared_ptr<Event> release;
    {
      std::lock_guard guard(lock_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return;  // registered before a fork
      it->second.hooks->EndWait();
      release = std::move(it->second.event);
      entries_.erase(it);
      Poke();
    }
    // `release` may close the event's last handle: outside the lock.
  }

 private:
  struct Entry {
    std::shared_ptr<Event> event;
    const Waitable::WaitHooks* hooks;
    int kickFd;
    uint32_t seen;  // the word as last looked at
  };

  Watcher() {
    pthread_atfork([] { Get().lock_.lock(); }, [] { Get().lock_.unlock(); },
                   [] { Get().AfterFork(); });
  }

  void Poke() {
    control_.fetch_add(1, std::memory_order_seq_cst);
    FutexWakeAll(control_, false);
  }

  bool StartLocked() {
    if (running_) return true;
    try {
      std::thread(&Watcher::Loop, this, epoch_).detach();
    } catch (const std::system_error&) {
      return false;
    }
    running_ = true;
    return true;
  }

  // The events are not held while the thread sleeps: Remove closes an
  // event at once (its name must be free when the owner's stop returns).
  // Remove moves the control word before it lets the event go, so a sleep
  // that began earlier is woken and a later one returns at once; a word
  // unmapped meanwhile only makes the sleep fail, and the loop looks again.
  void Loop(uint64_t epoch) {
    std::vector<FutexWaitEntry> sleep;
    std::unique_lock guard(lock_);
    for (;;) {
      if (epoch != epoch_) return;  // forked: this copy of the state is not ours
      sleep.clear();
      sleep.push_back({&control_, control_.load(std::memory_order_seq_cst), false});
      for (auto& [id, entry] : entries_) {
        const uint32_t word = entry.hooks->Word().load(std::memory_order_seq_cst);
        if (word != entry.seen) {
          entry.seen = word;
          Kick(entry.kickFd);
        }
        sleep.push_back({&entry.hooks->Word(), entry.seen, entry.hooks->ProcessShared()});
      }
      guard.unlock();
      FutexWaitMany(sleep.data(), sleep.size(), nullptr);
      guard.lock();
    }
  }

  // The child of a fork has no watcher thread, and the entries (with their
  // waiter counts) belong to the parent's links: the child forgets them
  // without touching them and starts afresh on its next link.
  void AfterFork() {
    ++epoch_;
    nextId_ = 1;
    running_ = false;
    auto* orphaned = new std::map<uint64_t, Entry>();  // never freed: closing would unlink names
    orphaned->swap(entries_);
    lock_.unlock();
  }

  std::mutex lock_;  // guards everything below
  std::atomic<uint32_t> control_{0};
  std::map<uint64_t, Entry> entries_;
  uint64_t epoch_ = 1;
  uint32_t nextId_ = 1;
  bool running_ = false;
};

class NamedLink final : public EventLink {
 public:
  explicit NamedLink(uint64_t id) : id_(id) {}
  ~NamedLink() override { Watcher::Get().Remove(id_); }

 private:
  uint64_t id_;
};

}  // namespace

std::unique_ptr<EventLink> WatchNamedEvent(const std::shared_ptr<Event>& event, int kickFd) {
  const uint64_t id = Watcher::Get().Add(event, kickFd);
  if (id == 0) return nullptr;
  return std::make_unique<NamedLink>(id);
}

}  // namespace rix::platform::detail

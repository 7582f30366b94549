// FdEventWait: poll() on a descriptor and on an eventfd that the event kicks.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "event_link_posix.h"
#include "rix/platform/sync.h"
#include "rix/platform/unique_fd.h"

namespace rix::platform {
namespace {

// Eventfds of ended waits, kept for the next ones (a querying thread makes a
// pipe server, and so a wait, per query). A kept descriptor may still count
// a kick of its last link: that only wakes its next wait once for nothing.
class KickFdPool {
 public:
  static KickFdPool& Get() {
    static KickFdPool* pool = new KickFdPool();  // never destroyed
    return *pool;
  }
  UniqueFd Take() {
    {
      std::lock_guard guard(lock_);
      if (!free_.empty()) {
        UniqueFd fd = std::move(free_.back());
        free_.pop_back();
        return fd;
      }
    }
    return UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }
  // Keeps `fd` for a later wait, or closes it when enough are kept.
  void Give(UniqueFd fd) {
    std::lock_guard guard(lock_);
    if (free_.size() < kKept) free_.push_back(std::move(fd));
  }

 private:
  static constexpr size_t kKept = 8;
  KickFdPool() {
    pthread_atfork([] { Get().lock_.lock(); }, [] { Get().lock_.unlock(); },
                   [] {
                     // The parent's kept descriptors are the parent's: the
                     // child must not drain its kicks.
                     KickFdPool& pool = Get();
                     pool.free_.clear();
                     pool.lock_.unlock();
                   });
  }
  std::mutex lock_;
  std::vector<UniqueFd> free_;
};

}  // namespace

struct FdEventWait::Impl {
  explicit Impl(std::shared_ptr<Event> e) : event(std::move(e)) {}
  ~Impl() {
    link.reset();  // first: the watcher may write the descriptor until then
    if (kickFd) KickFdPool::Get().Give(std::move(kickFd));
  }

  bool Signalled() const {
    // seq_cst pairs with the link's count: a Set either is seen here or kicks.
    return event != nullptr && (event->Hooks().Word().load(std::memory_order_seq_cst) & 1u) != 0;
  }

  // Links the event to a fresh eventfd; false when it cannot be linked.
  bool Link() {
    if (linkFailed) return false;
    kickFd = KickFdPool::Get().Take();
    if (kickFd) link = detail::LinkEvent(event, kickFd.get());
    if (link == nullptr) {
      if (kickFd) KickFdPool::Get().Give(std::move(kickFd));
      linkFailed = true;
      return false;
    }
    return true;
  }

  // The way without a link: WaitAny on the event and the descriptor's
  // readiness (which is still polled first).
  uint32_t WaitThroughWaitAny(int fd, short pollEvents, uint32_t timeoutMs) {
    auto ready = FdWaitable::Create(fd, pollEvents);
    if (ready == nullptr) return kWaitFailed;
    const auto start = std::chrono::steady_clock::now();
    uint32_t left = timeoutMs;
    for (;;) {
      Waitable* objects[2] = {event.get(), ready.get()};
      const uint32_t rc = WaitAny(std::span<Waitable* const>(objects, 2), left);
      if (rc == kWaitObject0 + 1) return kWaitObject0;
      if (rc != kWaitObject0) return rc;
      if (!detail::EventIsManualReset(*event)) {
        // WaitAny took the signal; this wait only looks at it.
        event->Set();
        return kWaitObject0 + 1;
      }
      if (Signalled()) return kWaitObject0 + 1;
      // A manual-reset event whose generation moved without the signal
      // staying (a pulse, a set and reset) is no reason to stop waiting.
      if (timeoutMs != kInfinite) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
        if (spent >= timeoutMs) return kWaitTimeout;
        left = timeoutMs - static_cast<uint32_t>(spent);
      }
    }
  }

  std::shared_ptr<Event> event;
  UniqueFd kickFd;
  std::unique_ptr<detail::EventLink> link;
  bool linkFailed = false;
};

FdEventWait::FdEventWait(std::shared_ptr<Event> event)
    : impl_(std::make_unique<Impl>(std::move(event))) {}

FdEventWait::~FdEventWait() = default;

int FdEventWait::PollFd() {
  Impl& impl = *impl_;
  if (impl.event == nullptr) return -1;
  if (impl.link == nullptr && !impl.Link()) return -1;
  return impl.kickFd.get();
}

void FdEventWait::Drain() {
  if (!impl_->kickFd) return;
  uint64_t count = 0;
  while (read(impl_->kickFd.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

bool FdEventWait::EventSignalled() const { return impl_->Signalled(); }

uint32_t FdEventWait::Wait(int fd, short pollEvents, uint32_t timeoutMs) {
  Impl& impl = *impl_;
  if (fd < 0) {
    SetLastError(kErrInvalidHandle);
    return kWaitFailed;
  }
  if (impl.Signalled()) return kWaitObject0 + 1;
  if (impl.event != nullptr && impl.link == nullptr && !impl.Link()) {
    return impl.WaitThroughWaitAny(fd, pollEvents, timeoutMs);
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Also after linking: a Set just before the link kicks nobody.
    if (impl.Signalled()) return kWaitObject0 + 1;
    int pollMs = -1;
    if (timeoutMs != kInfinite) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollMs = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd polled[2] = {{fd, pollEvents, 0}, {impl.kickFd.get(), POLLIN, 0}};
    const int rc = poll(polled, impl.kickFd ? 2 : 1, pollMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno(errno);
      return kWaitFailed;
    }
    if (impl.kickFd && (polled[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      while (read(impl.kickFd.get(), &count, sizeof count) < 0 && errno == EINTR) {
      }
      continue;  // the event changed: look at it first
    }
    if (polled[0].revents != 0) {
      if ((polled[0].revents & POLLNVAL) != 0) {
        SetLastError(kErrInvalidHandle);
        return kWaitFailed;
      }
      return kWaitObject0;
    }
    if (rc == 0 && pollMs == 0) return kWaitTimeout;
  }
}

}  // namespace rix::platform

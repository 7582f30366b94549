// FdWaitable: a descriptor's readiness as a futex word.
//
// A wait first asks poll(fd, 0), which is all the hot path costs when data is
// already there. Otherwise it arms a one-shot registration in the process's
// single epoll instance; a lazily started thread blocks in epoll_wait and, when
// the descriptor becomes ready, bumps the waitable's private futex word and
// wakes its sleepers, who then poll again.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "rix/platform/sync.h"
#include "rix/platform/unique_fd.h"
#include "wait_posix.h"

namespace rix::platform {
namespace {

using Probe = Waitable::WaitHooks::Probe;

struct Bridge {
  std::atomic<uint32_t> word{0};
  std::atomic<bool> armed{false};
  int fd = -1;
  short events = 0;
  uint64_t id = 0;
  std::mutex armLock;  // guards the fields below
  int watchedFd = -1;  // fd registered in epoll (a private dup when fd was taken)
  UniqueFd dup;        // that private dup
  bool registered = false;
  uint64_t epollEpoch = 0;  // the epoll instance the registration belongs to
};

// The process's epoll instance and its thread. Never destroyed: the thread
// may block in epoll_wait until the process ends.
class EpollService {
 public:
  static EpollService& Get() {
    static EpollService* service = new EpollService();
    return *service;
  }

  // Makes sure the bridge's one-shot registration is armed. False with errno.
  bool Arm(Bridge& bridge) {
    std::lock_guard<std::mutex> armGuard(bridge.armLock);
    if (bridge.armed.load(std::memory_order_acquire)) return true;
    int epfd;
    uint64_t epoch;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!StartLocked()) return false;
      epfd = epfd_.get();
      epoch = epoch_;
      bridges_.try_emplace(bridge.id, &bridge);
    }
    epoll_event ev{};
    ev.events = static_cast<uint16_t>(bridge.events) | EPOLLONESHOT;
    ev.data.u64 = bridge.id;
    bridge.armed.store(true, std::memory_order_release);
    if (bridge.registered && bridge.epollEpoch == epoch) {
      if (epoll_ctl(epfd, EPOLL_CTL_MOD, bridge.watchedFd, &ev) == 0) return true;
      if (errno != ENOENT) return Disarm(bridge);
    }
    if (bridge.watchedFd < 0) bridge.watchedFd = bridge.fd;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, bridge.watchedFd, &ev) != 0) {
      if (errno != EEXIST || bridge.watchedFd != bridge.fd) return Disarm(bridge);
      // Another waitable watches the same descriptor: epoll keys on the
      // descriptor number, so this one watches a private duplicate.
      bridge.dup.reset(fcntl(bridge.fd, F_DUPFD_CLOEXEC, 0));
      if (!bridge.dup) return Disarm(bridge);
      bridge.watchedFd = bridge.dup.get();
      if (epoll_ctl(epfd, EPOLL_CTL_ADD, bridge.watchedFd, &ev) != 0) return Disarm(bridge);
    }
    bridge.registered = true;
    bridge.epollEpoch = epoch;
    return true;
  }

  void Remove(Bridge& bridge) {
    std::lock_guard<std::mutex> armGuard(bridge.armLock);
    std::lock_guard<std::mutex> guard(lock_);
    bridges_.erase(bridge.id);
    if (bridge.registered && bridge.epollEpoch == epoch_ && epfd_) {
      epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, bridge.watchedFd, nullptr);
    }
    bridge.dup.reset();
  }

  uint64_t NextId() { return nextId_.fetch_add(1, std::memory_order_relaxed); }

 private:
  EpollService() {
    pthread_atfork([] { Get().lock_.lock(); }, [] { Get().lock_.unlock(); },
                   [] { Get().AfterFork(); });
  }

  static bool Disarm(Bridge& bridge) {
    const int saved = errno;
    bridge.armed.store(false, std::memory_order_release);
    errno = saved;
    return false;
  }

  bool StartLocked() {
    if (epfd_) return true;
    epfd_.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!epfd_) return false;
    ++epoch_;
    try {
      std::thread(&EpollService::Loop, this, epfd_.get(), epoch_).detach();
    } catch (const std::system_error&) {
      epfd_.reset();
      errno = EAGAIN;
      return false;
    }
    return true;
  }

  void Loop(int epfd, uint64_t epoch) {
    epoll_event events[32];
    for (;;) {
      const int n = epoll_wait(epfd, events, 32, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard<std::mutex> guard(lock_);
      if (epoch != epoch_) return;
      for (int i = 0; i < n; ++i) {
        auto it = bridges_.find(events[i].data.u64);
        if (it == bridges_.end()) continue;
        Bridge& bridge = *it->second;
        // Disarm before the bump: a waiter that still saw "armed" is woken by
        // the bump and re-arms on its next probe.
        bridge.armed.store(false, std::memory_order_seq_cst);
        bridge.word.fetch_add(1, std::memory_order_seq_cst);
        detail::FutexWakeAll(bridge.word, false);
      }
    }
  }

  // The child of a fork shares the parent's epoll instance but not its
  // thread: it starts its own on first use.
  void AfterFork() {
    epfd_.reset();
    ++epoch_;
    for (auto& [id, bridge] : bridges_) bridge->armed.store(false, std::memory_order_relaxed);
    lock_.unlock();
  }

  std::mutex lock_;  // guards everything below
  UniqueFd epfd_;
  uint64_t epoch_ = 0;
  std::unordered_map<uint64_t, Bridge*> bridges_;
  std::atomic<uint64_t> nextId_{1};
};

class FdHooks final : public Waitable::WaitHooks {
 public:
  explicit FdHooks(Bridge* bridge) : bridge_(bridge) {}
  std::atomic<uint32_t>& Word() const override { return bridge_->word; }
  bool ProcessShared() const override { return false; }

  Probe TryAcquire(uint32_t /*begin*/, uint32_t* sleepOn) const override {
    const uint32_t v = bridge_->word.load(std::memory_order_seq_cst);
    pollfd p{bridge_->fd, bridge_->events, 0};
    int rc;
    do {
      rc = poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      SetLastErrorFromErrno(errno);
      return Probe::kFailed;
    }
    if (rc > 0) {
      if ((p.revents & POLLNVAL) != 0) {
        SetLastError(kErrInvalidHandle);
        return Probe::kFailed;
      }
      return Probe::kSignaled;
    }
    if (!bridge_->armed.load(std::memory_order_seq_cst) && !EpollService::Get().Arm(*bridge_)) {
      SetLastErrorFromErrno(errno);
      return Probe::kFailed;
    }
    *sleepOn = v;
    return Probe::kNotSignaled;
  }

 private:
  Bridge* bridge_;
};

}  // namespace

struct FdWaitable::Impl {
  Impl(int fd, short events) : hooks(&bridge) {
    bridge.fd = fd;
    bridge.events = events;
    bridge.id = EpollService::Get().NextId();
  }
  ~Impl() { EpollService::Get().Remove(bridge); }

  Bridge bridge;
  FdHooks hooks;
};

FdWaitable::FdWaitable(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FdWaitable::~FdWaitable() = default;

std::shared_ptr<FdWaitable> FdWaitable::Create(int fd, short pollEvents) {
  if (fd < 0) {
    SetLastError(kErrInvalidHandle);
    return nullptr;
  }
  return std::make_shared<FdWaitable>(std::make_unique<Impl>(fd, pollEvents));
}

const Waitable::WaitHooks& FdWaitable::Hooks() const { return impl_->hooks; }

}  // namespace rix::platform

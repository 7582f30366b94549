/*
 * Blocks threads on Linux futexes until one of several waitable objects is signalled or a time-out
 * passes. A relative time-out is turned once into an absolute monotonic deadline, so repeated
 * sleeps share one end point. WaitAny probes the objects in index order, sleeps on their words
 * with the values those probes stored, and probes again after a wake. The sleep helpers only
 * report why they returned; whether an object is signalled is decided by its TryAcquire.
 */
#include "wait_posix.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "rix/platform/sync.h"

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace rix::platform {
namespace detail {

std::optional<timespec> DeadlineAfter(uint32_t timeoutMs) {
  if (timeoutMs == kInfinite) return std::nullopt;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  now.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  now.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  // One carry is enough, since both parts are below one second. At 10.7 s with 1500 ms, the sum is
  // 11 s and 1200000000 ns, which becomes 12 s and 200000000 ns.
  if (now.tv_nsec >= 1000000000L) {
    now.tv_sec += 1;
    now.tv_nsec -= 1000000000L;
  }
  return now;
}

namespace {

uint32_t* Address(const std::atomic<uint32_t>& word) {
  // The kernel only reads the word; the futex calls take a plain pointer.
  return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&word));
}

}  // namespace

int FutexWait(const std::atomic<uint32_t>& word, uint32_t expected, bool processShared,
              const timespec* deadline) {
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time.
  const int op = FUTEX_WAIT_BITSET | (processShared ? 0 : FUTEX_PRIVATE_FLAG);
  if (syscall(SYS_futex, Address(word), op, expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY) ==
      0) {
    return 0;
  }
  // EAGAIN means the word no longer held `expected` when the kernel checked it, so a change made
  // just before the sleep is not missed.
  return errno == EAGAIN ? 0 : errno;
}

void FutexWakeAll(const std::atomic<uint32_t>& word, bool processShared) {
  const int op = FUTEX_WAKE | (processShared ? 0 : FUTEX_PRIVATE_FLAG);
  syscall(SYS_futex, Address(word), op, INT_MAX, nullptr, nullptr, 0);
}

int FutexWaitMany(const FutexWaitEntry* entries, size_t count, const timespec* deadline) {
  // One word needs no futex_waitv, so single waits also work on kernels that lack that call.
  if (count == 1) {
    return FutexWait(*entries[0].word, entries[0].expected, entries[0].processShared, deadline);
  }
  futex_waitv waiters[FUTEX_WAITV_MAX] = {};
  if (count > FUTEX_WAITV_MAX) return EINVAL;
  for (size_t i = 0; i < count; ++i) {
    waiters[i].val = entries[i].expected;
    waiters[i].uaddr = reinterpret_cast<uintptr_t>(Address(*entries[i].word));
    waiters[i].flags = FUTEX_32 | (entries[i].processShared ? 0 : FUTEX_PRIVATE_FLAG);
  }
  // Success returns the index of a woken entry, so any value from 0 up counts; the index is
  // dropped because WaitAny probes its objects again.
  if (syscall(SYS_futex_waitv, waiters, static_cast<unsigned>(count), 0u, deadline,
              CLOCK_MONOTONIC) >= 0) {
    return 0;
  }
  return errno == EAGAIN ? 0 : errno;
}

}  // namespace detail

namespace {

constexpr size_t kMaxWaitObjects = 64;
using Probe = Waitable::WaitHooks::Probe;

// Calls EndWait on every object whose BeginWait ran, on every way out.
class WaitBracket {
 public:
  WaitBracket(const Waitable::WaitHooks* const* hooks, size_t count)
      : hooks_(hooks), count_(count) {
    for (size_t i = 0; i < count_; ++i) hooks_[i]->BeginWait();
  }
  ~WaitBracket() {
    for (size_t i = 0; i < count_; ++i) hooks_[i]->EndWait();
  }
  WaitBracket(const WaitBracket&) = delete;
  WaitBracket& operator=(const WaitBracket&) = delete;

 private:
  const Waitable::WaitHooks* const* hooks_;
  size_t count_;
};

}  // namespace

uint32_t WaitAny(std::span<Waitable* const> objects, uint32_t timeoutMs) {
  const size_t count = objects.size();
  if (count == 0 || count > kMaxWaitObjects) {
    SetLastError(kErrInvalidParameter);
    return kWaitFailed;
  }
  const Waitable::WaitHooks* hooks[kMaxWaitObjects];
  uint32_t begin[kMaxWaitObjects];
  detail::FutexWaitEntry sleep[kMaxWaitObjects];
  for (size_t i = 0; i < count; ++i) {
    if (objects[i] == nullptr) {
      SetLastError(kErrInvalidHandle);
      return kWaitFailed;
    }
    hooks[i] = &objects[i]->Hooks();
    begin[i] = hooks[i]->Word().load(std::memory_order_acquire);
    // The expected value is filled in by scan before any sleep uses it.
    sleep[i] = {&hooks[i]->Word(), 0, hooks[i]->ProcessShared()};
  }

  // Lowest signalled index wins; otherwise every entry gets the value to sleep on.
  auto scan = [&](uint32_t* result) {
    for (size_t i = 0; i < count; ++i) {
      switch (hooks[i]->TryAcquire(begin[i], &sleep[i].expected)) {
        case Probe::kSignaled:
          *result = kWaitObject0 + static_cast<uint32_t>(i);
          return true;
        case Probe::kFailed:
          *result = kWaitFailed;
          return true;
        case Probe::kNotSignaled:
          break;
      }
    }
    return false;
  };

  uint32_t result = kWaitTimeout;
  // A zero time-out probes once and never sleeps, so no BeginWait or EndWait runs.
  if (timeoutMs == 0) {
    scan(&result);
    return result;
  }
  const std::optional<timespec> deadline = detail::DeadlineAfter(timeoutMs);
  WaitBracket bracket(hooks, count);
  for (;;) {
    if (scan(&result)) return result;
    const int err = detail::FutexWaitMany(sleep, count, deadline ? &*deadline : nullptr);
    if (err == ETIMEDOUT) {
      // A signal that arrived right at the deadline still counts.
      if (scan(&result)) return result;
      return kWaitTimeout;
    }
    // EINTR and 0 both lead back to the scan. The deadline is absolute, so early wakes do not
    // lengthen the total wait.
    if (err != 0 && err != EINTR) {
      SetLastErrorFromErrno(err);
      return kWaitFailed;
    }
  }
}

}  // namespace rix::platform

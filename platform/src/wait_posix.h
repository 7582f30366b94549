// Futex helpers shared by the waitable objects of this library.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <optional>

namespace rix::platform::detail {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "futex words must be plain 32-bit atomics");

// Absolute CLOCK_MONOTONIC deadline for a time-out in milliseconds; none for kInfinite.
std::optional<timespec> DeadlineAfter(uint32_t timeoutMs);

// Sleeps while `word` still reads `expected`, until a wake or the deadline.
// Returns 0 after a wake (or when the value differed), ETIMEDOUT, EINTR or
// another errno; the caller re-checks its condition in every case.
int FutexWait(const std::atomic<uint32_t>& word, uint32_t expected, bool processShared,
              const timespec* deadline);

// Wakes every sleeper on `word`.
void FutexWakeAll(const std::atomic<uint32_t>& word, bool processShared);

struct FutexWaitEntry {
  const std::atomic<uint32_t>* word;
  uint32_t expected;
  bool processShared;
};

// Sleeps until any of the words no longer reads its expected value, a wake, or
// the deadline (futex_waitv). Same results as FutexWait.
int FutexWaitMany(const FutexWaitEntry* entries, size_t count, const timespec* deadline);

}  // namespace rix::platform::detail

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "rix/platform/clock.h"

namespace rix::platform {

uint64_t TickCount64() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t TickCount() { return static_cast<uint32_t>(TickCount64()); }

int64_t UnixTimeSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

namespace {

// The calling thread's id, asked of the kernel once per thread (KIPC names
// its pipes and stamps its records with it on every send).
thread_local uint32_t t_threadId = 0;

}  // namespace

uint32_t CurrentThreadId() {
  if (t_threadId == 0) {
    // The child of a fork runs on a new thread id; the forking thread's copy
    // of the cache must not follow it there.
    static const bool forgetAfterFork = [] {
      pthread_atfork(nullptr, nullptr, [] { t_threadId = 0; });
      return true;
    }();
    (void)forgetAfterFork;
    t_threadId = static_cast<uint32_t>(syscall(SYS_gettid));
  }
  return t_threadId;
}

void SleepMs(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace rix::platform

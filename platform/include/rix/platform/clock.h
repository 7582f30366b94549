// Time sources.
#pragma once

#include <cstdint>

namespace rix::platform {

// Milliseconds since an arbitrary start (CLOCK_MONOTONIC), wrapping like GetTickCount.
uint32_t TickCount();
// Milliseconds on the same monotonic clock, without wrapping.
uint64_t TickCount64();
// Seconds since 1970-01-01 UTC.
int64_t UnixTimeSeconds();
// Current process and kernel thread ids.
uint32_t CurrentProcessId();
uint32_t CurrentThreadId();
void SleepMs(uint32_t ms);

}  // namespace rix::platform

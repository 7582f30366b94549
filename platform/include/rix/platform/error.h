// Windows-compatible error codes and the per-thread "last error".
//
// The platform layer reports failures with the codes that callers written
// against Windows semantics expect (2 = not found, 183 = already exists,
// 258 = wait timed out, ...). errno values are mapped in one place
// (ErrorFromErrno) and the original errno is kept for messages.
#pragma once

#include <cstdint>
#include <string>

namespace rix::platform {

enum ErrorCode : uint32_t {
  kErrSuccess = 0,
  kErrInvalidFunction = 1,
  kErrFileNotFound = 2,
  kErrPathNotFound = 3,
  kErrTooManyOpenFiles = 4,
  kErrAccessDenied = 5,
  kErrInvalidHandle = 6,
  kErrNotEnoughMemory = 8,
  kErrInvalidData = 13,
  kErrOutOfMemory = 14,
  kErrHandleEof = 38,
  kErrNotSupported = 50,
  kErrFileExists = 80,
  kErrInvalidParameter = 87,
  kErrBrokenPipe = 109,
  kErrInsufficientBuffer = 122,
  kErrInvalidName = 123,
  kErrModNotFound = 126,
  kErrProcNotFound = 127,
  kErrBadPathname = 161,
  kErrAlreadyExists = 183,
  kErrFilenameExcedRange = 206,
  kErrBadPipe = 230,
  kErrPipeBusy = 231,
  kErrNoData = 232,
  kErrPipeNotConnected = 233,
  kErrMoreData = 234,
  kErrWaitTimeout = 258,
  kErrNoMoreItems = 259,
  kErrNotOwner = 288,
  kErrPartialCopy = 299,
  kErrIoPending = 997,
  kErrKeyDeleted = 1018,
  kErrPipeConnected = 535,
  kErrBadFormat = 11,
  kErrNoSystemResources = 1450,
  kErrTimeout = 1460,
  kErrConnectionRefused = 1225,
  kErrBadExeFormat = 193,
};

// Results of the wait functions, as on Windows.
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitAbandoned0 = 0x80;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Maps an errno value to the closest Windows error code.
uint32_t ErrorFromErrno(int err);

// Per-thread last error, set by every platform call that fails.
uint32_t GetLastError();
void SetLastError(uint32_t code);
// Sets the last error from errno and returns the mapped code.
uint32_t SetLastErrorFromErrno(int err);

// A human-readable text for a Windows-compatible code, ending with "\r\n" as the
// system message table does; empty when the code is unknown.
std::string ErrorMessage(uint32_t code);

}  // namespace rix::platform

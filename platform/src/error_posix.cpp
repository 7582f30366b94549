/*
 * Keeps one Windows-style error code per thread and translates in two directions: errno values
 * become such codes, and codes become English text. A failing call typically passes its errno to
 * SetLastErrorFromErrno, which maps it through ErrorFromErrno and stores the result for
 * GetLastError on the same thread. ErrorMessage works from its argument alone and leaves the
 * stored code untouched.
 */
#include <cerrno>
#include <cstring>

#include "rix/platform/error.h"

namespace rix::platform {
namespace {
// Starts at 0 in each new thread, so a code set on one thread is not visible to another and must
// be handed over explicitly.
thread_local uint32_t t_lastError = 0;
}  // namespace

// Several errno values share one code, so the mapping cannot be reversed: EACCES, EPERM and EROFS
// all come back as kErrAccessDenied.
uint32_t ErrorFromErrno(int err) {
  switch (err) {
    case 0: return kErrSuccess;
    case ENOENT: return kErrFileNotFound;
    case ENOTDIR: return kErrPathNotFound;
    case EMFILE:
    case ENFILE: return kErrTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS: return kErrAccessDenied;
    case EBADF: return kErrInvalidHandle;
    case ENOMEM: return kErrNotEnoughMemory;
    case EEXIST: return kErrAlreadyExists;
    case EINVAL: return kErrInvalidParameter;
    case EPIPE: return kErrBrokenPipe;
    case ENAMETOOLONG: return kErrFilenameExcedRange;
    case ENOEXEC: return kErrBadExeFormat;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so it lands here too; a separate case for
    // it would not compile.
    case EAGAIN: return kErrNoSystemResources;
    case ENOBUFS: return kErrNoSystemResources;
    case ETIMEDOUT: return kErrTimeout;
    case ECONNREFUSED: return kErrFileNotFound;  // nobody serves the pipe name
    case ECONNRESET:
    case ENOTCONN: return kErrPipeNotConnected;
    case ENOSYS:
    case EOPNOTSUPP: return kErrNotSupported;
    case ESRCH: return kErrInvalidParameter;
    // An errno without a case still yields a failure code, not kErrSuccess.
    default: return kErrInvalidFunction;
  }
}

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t code) { t_lastError = code; }

// Takes the errno as an argument, so the caller can save it before cleanup calls overwrite it.
// Passing 0 stores kErrSuccess and so clears an earlier error.
uint32_t SetLastErrorFromErrno(int err) {
  t_lastError = ErrorFromErrno(err);
  return t_lastError;
}

std::string ErrorMessage(uint32_t code) {
  const char* text = nullptr;
  switch (code) {
    case kErrSuccess: text = "The operation completed successfully."; break;
    case kErrInvalidFunction: text = "Incorrect function."; break;
    case kErrFileNotFound: text = "The system cannot find the file specified."; break;
    case kErrPathNotFound: text = "The system cannot find the path specified."; break;
    case kErrTooManyOpenFiles: text = "The system cannot open the file."; break;
    case kErrAccessDenied: text = "Access is denied."; break;
    case kErrInvalidHandle: text = "The handle is invalid."; break;
    case kErrNotEnoughMemory: text = "Not enough memory resources are available to process this command."; break;
    case kErrInvalidData: text = "The data is invalid."; break;
    case kErrHandleEof: text = "Reached the end of the file."; break;
    case kErrNotSupported: text = "The request is not supported."; break;
    case kErrInvalidParameter: text = "The parameter is incorrect."; break;
    case kErrBrokenPipe: text = "The pipe has been ended."; break;
    case kErrInsufficientBuffer: text = "The data area passed to a system call is too small."; break;
    case kErrInvalidName: text = "The filename, directory name, or volume label syntax is incorrect."; break;
    case kErrModNotFound: text = "The specified module could not be found."; break;
    case kErrProcNotFound: text = "The specified procedure could not be found."; break;
    case kErrAlreadyExists: text = "Cannot create a file when that file already exists."; break;
    case kErrBadExeFormat: text = "The file is not a valid application."; break;
    case kErrFilenameExcedRange: text = "The filename or extension is too long."; break;
    case kErrPipeBusy: text = "All pipe instances are busy."; break;
    case kErrNoData: text = "The pipe is being closed."; break;
    case kErrPipeNotConnected: text = "No process is on the other end of the pipe."; break;
    case kErrMoreData: text = "More data is available."; break;
    case kErrWaitTimeout: text = "The wait operation timed out."; break;
    case kErrNoMoreItems: text = "No more data is available."; break;
    case kErrNotOwner: text = "Attempt to release mutex not owned by caller."; break;
    case kErrNoSystemResources: text = "Insufficient system resources exist to complete the requested service."; break;
    case kErrTimeout: text = "This operation returned because the timeout period expired."; break;
    // Unknown codes leave here with an empty string, before the null `text` could reach the
    // std::string constructor below.
    default: return std::string();
  }
  // Known texts end in a line break: kErrAccessDenied gives 17 characters plus these two, 19 in
  // all.
  return std::string(text) + "\r\n";
}

}  // namespace rix::platform

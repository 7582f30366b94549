// The owner of one file descriptor: it closes the descriptor when it goes.
//
// Header-only; nothing here allocates or throws, and every member is
// async-signal-safe, so a fatal-signal handler may own descriptors with it.
// Closing keeps errno as it was: a caller may read errno after an owner has
// gone out of scope. Close() is the one member that reports the close itself.
//
// Thread contract: like an int; one owner at a time, moved, never copied.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace rix::platform {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { CloseQuietly(fd_); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, or -1 when none is held.
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it (-1 when none is held).
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1) noexcept {
    CloseQuietly(fd_);
    fd_ = fd;
  }
  // Closes the held descriptor now: 0, or the errno of a failed close() (the
  // descriptor is gone either way); 0 when none is held.
  int Close() noexcept {
    const int fd = release();
    if (fd < 0 || ::close(fd) == 0) return 0;
    return errno;
  }

 private:
  static void CloseQuietly(int fd) noexcept {
    if (fd < 0) return;
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }

  int fd_ = -1;
};

}  // namespace rix::platform

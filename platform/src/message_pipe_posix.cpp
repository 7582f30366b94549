// Message pipes on Unix-domain SOCK_SEQPACKET sockets.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rix/platform/error.h"
#include "rix/platform/message_pipe.h"
#include "rix/platform/sync.h"

namespace rix::platform {
namespace {

// Escaped names longer than this keep their start and get a hash of the whole
// name, so that "/proc/self/fd/<n>/<file>" always fits a socket address.
constexpr size_t kMaxFileStem = 64;
constexpr size_t kKeptPrefix = kMaxFileStem - 17;

uint32_t Fail(uint32_t* error, uint32_t code) {
  SetLastError(code);
  if (error != nullptr) *error = code;
  return code;
}

uint32_t FailErrno(uint32_t* error, int err) { return Fail(error, ErrorFromErrno(err)); }

// The same, for functions that answer false on failure.
bool FalseWith(uint32_t* error, uint32_t code) {
  Fail(error, code);
  return false;
}
bool FalseWithErrno(uint32_t* error, int err) { return FalseWith(error, ErrorFromErrno(err)); }

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

std::string FileStem(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string stem;
  for (size_t i = 0; i < folded.size(); ++i) {
    const auto c = static_cast<unsigned char>(folded[i]);
    if (Unreserved(c) && !(i == 0 && c == '.')) {
      stem.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      stem += hex;
    }
  }
  if (stem.empty()) stem = "%00";
  if (stem.size() > kMaxFileStem) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a over the folded name
    for (unsigned char c : folded) {
      hash ^= c;
      hash *= 1099511628211ull;
    }
    char tail[18];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
    stem.resize(kKeptPrefix);
    stem += tail;
  }
  return stem;
}

std::string PipeDir() { return RuntimeDir() + "/pipe"; }

// The pipe folder: world-writable with the sticky bit, so that every account
// can serve its own names (reply pipes) but not remove another's.
bool EnsurePipeDir(const std::string& dir, uint32_t* error) {
  if (mkdir(dir.c_str(), 01777) == 0) {
    if (chmod(dir.c_str(), 01777) != 0) return FalseWithErrno(error, errno);
    return true;
  }
  if (errno != EEXIST) return FalseWithErrno(error, errno);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return FalseWithErrno(error, errno);
  if (!S_ISDIR(st.st_mode)) return FalseWith(error, kErrPathNotFound);
  return true;
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A socket address for `dir`/`file`. When the whole path does not fit, the
// address goes through the folder's descriptor ("/proc/self/fd/<n>/<file>"),
// which `dirFd` keeps open until the call is done.
bool MakeAddress(const std::string& dir, const std::string& file, sockaddr_un* addr,
                 UniqueFd* dirFd, uint32_t* error) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::string path = dir + "/" + file;
  if (path.size() >= sizeof addr->sun_path) {
    dirFd->reset(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dirFd->get() < 0) return FalseWithErrno(error, errno);
    path = "/proc/self/fd/" + std::to_string(dirFd->get()) + "/" + file;
    if (path.size() >= sizeof addr->sun_path) return FalseWith(error, kErrFilenameExcedRange);
  }
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

void PeerCredentials(int fd, uint32_t* uid, uint32_t* pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    *uid = cred.uid;
    *pid = static_cast<uint32_t>(cred.pid);
  } else {
    *uid = static_cast<uint32_t>(-1);
    *pid = 0;
  }
}

// Opens the lock file without creating it over a file of another account
// (which the kernel refuses in sticky folders); creates it when missing.
int OpenLockFile(const std::string& path, uint32_t* error) {
  for (;;) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != ENOENT) {
      FailErrno(error, errno);
      return -1;
    }
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      fchmod(fd, 0666);
      return fd;
    }
    if (errno != EEXIST && errno != EINTR) {
      FailErrno(error, errno);
      return -1;
    }
  }
}

// Takes the name's lock. A lock file that its owner removed while we waited
// for it is no lock at all: check that the path still names the locked file.
int LockName(const std::string& path, uint32_t* error) {
  for (;;) {
    UniqueFd fd(OpenLockFile(path, error));
    if (fd.get() < 0) return -1;
    int rc;
    do {
      rc = flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) {
        Fail(error, kErrPipeBusy);
      } else {
        FailErrno(error, errno);
      }
      return -1;
    }
    struct stat held {};
    struct stat named {};
    if (fstat(fd.get(), &held) != 0) {
      FailErrno(error, errno);
      return -1;
    }
    if (lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return fd.release();
    }
  }
}

}  // namespace

std::string MessagePipePath(std::string_view name) {
  return PipeDir() + "/" + FileStem(name) + ".sock";
}

// ---------------------------------------------------------------- connection

std::unique_ptr<MessagePipeConnection> MessagePipeConnection::Connect(std::string_view name,
                                                                      uint32_t busyWaitMs,
                                                                      uint32_t* error) {
  const std::string dir = PipeDir();
  const std::string file = FileStem(name) + ".sock";
  for (;;) {
    sockaddr_un addr{};
    UniqueFd dirFd;
    if (!MakeAddress(dir, file, &addr, &dirFd, error)) return nullptr;
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      FailErrno(error, errno);
      return nullptr;
    }
    // The send time-out bounds how long connect waits for a free slot.
    timeval wait{static_cast<time_t>(busyWaitMs / 1000),
                 static_cast<suseconds_t>((busyWaitMs % 1000) * 1000)};
    if (busyWaitMs == 0) {
      fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    } else {
      setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    }
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const int err = errno;
      if (err == EINTR) continue;  // the attempt was abandoned; start over
      if (err == ENOENT || err == ECONNREFUSED) {
        Fail(error, kErrFileNotFound);
      } else if (err == EAGAIN || err == EINPROGRESS) {
        Fail(error, kErrPipeBusy);
      } else {
        FailErrno(error, err);
      }
      return nullptr;
    }
    if (busyWaitMs == 0) {
      fcntl(fd.get(), F_SETFL, 0);
    } else {
      const timeval none{};
      setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    }
    uint32_t uid = 0;
    uint32_t pid = 0;
    PeerCredentials(fd.get(), &uid, &pid);
    if (error != nullptr) *error = 0;
    return std::make_unique<MessagePipeConnection>(fd.release(), uid, pid);
  }
}

MessagePipeConnection::~MessagePipeConnection() {
  if (fd_ >= 0) close(fd_);
}

bool MessagePipeConnection::SendPiece(const void* data, size_t size, uint32_t* error) {
  if (size > kPipePieceMax) return FalseWith(error, kErrInvalidParameter);
  if (size == 0) return true;  // an empty piece would read as the end
  for (;;) {
    const ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
    if (n >= 0) return true;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EPIPE || err == ECONNRESET || err == ENOTCONN)
      return FalseWith(error, kErrBrokenPipe);
    if (err == ENOBUFS || err == ENOMEM) return FalseWith(error, kErrNoSystemResources);
    return FalseWithErrno(error, err);
  }
}

MessagePipeConnection::ReceiveStatus MessagePipeConnection::ReceivePiece(uint8_t* buffer,
                                                                         size_t* size,
                                                                         uint32_t* error) {
  *size = 0;
  for (;;) {
    const ssize_t n = recv(fd_, buffer, kPipePieceMax + 1, MSG_TRUNC | MSG_DONTWAIT);
    if (n > static_cast<ssize_t>(kPipePieceMax)) {
      *size = kPipePieceMax + 1;
      Fail(error, kErrMoreData);
      return ReceiveStatus::kTooLarge;
    }
    if (n > 0) {
      *size = static_cast<size_t>(n);
      return ReceiveStatus::kPiece;
    }
    if (n == 0) return ReceiveStatus::kEnd;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) return ReceiveStatus::kWouldBlock;
    // A client that vanished mid-message: what arrived is all there is.
    if (err == ECONNRESET) return ReceiveStatus::kEnd;
    FailErrno(error, err);
    return ReceiveStatus::kError;
  }
}

void MessagePipeConnection::ShutdownRead() { shutdown(fd_, SHUT_RD); }

// ---------------------------------------------------------------- listener

std::unique_ptr<MessagePipeListener> MessagePipeListener::Listen(std::string_view name, int backlog,
                                                                 uint32_t* error) {
  const std::string dir = PipeDir();
  if (!EnsurePipeDir(dir, error)) return nullptr;
  const std::string stem = FileStem(name);
  const std::string lockPath = dir + "/" + stem + ".lock";
  const std::string file = stem + ".sock";
  const std::string path = dir + "/" + file;

  UniqueFd lockFd(LockName(lockPath, error));
  if (lockFd.get() < 0) return nullptr;

  // We own the name: whatever socket file is there was left by a crash.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    FailErrno(error, errno);
    return nullptr;
  }
  sockaddr_un addr{};
  UniqueFd dirFd;
  if (!MakeAddress(dir, file, &addr, &dirFd, error)) return nullptr;
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) {
    FailErrno(error, errno);
    return nullptr;
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    FailErrno(error, errno);
    return nullptr;
  }
  auto listener =
      std::make_unique<MessagePipeListener>(fd.release(), lockFd.release(), path, lockPath);
  // Every local account may connect; receivers check the peer's uid.
  if (chmod(addr.sun_path, 0666) != 0 || listen(listener->fd_, backlog < 1 ? 1 : backlog) != 0) {
    FailErrno(error, errno);
    return nullptr;
  }
  if (error != nullptr) *error = 0;
  return listener;
}

MessagePipeListener::~MessagePipeListener() {
  if (fd_ >= 0) close(fd_);
  // Still under the lock: nobody else can have bound the name meanwhile.
  unlink(path_.c_str());
  unlink(lockPath_.c_str());
  if (lockFd_ >= 0) close(lockFd_);
}

std::unique_ptr<MessagePipeConnection> MessagePipeListener::Accept(uint32_t* error) {
  for (;;) {
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      uint32_t uid = 0;
      uint32_t pid = 0;
      PeerCredentials(fd, &uid, &pid);
      if (error != nullptr) *error = 0;
      return std::make_unique<MessagePipeConnection>(fd, uid, pid);
    }
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN) {
      Fail(error, kErrNoData);
    } else {
      FailErrno(error, err);
    }
    return nullptr;
  }
}

void MessagePipeListener::Shutdown() { shutdown(fd_, SHUT_RDWR); }

}  // namespace rix::platform

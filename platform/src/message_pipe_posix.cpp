// Message pipes on Unix-domain SOCK_SEQPACKET sockets.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>  // renameat2, RENAME_NOREPLACE

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>

#include "rix/platform/error.h"
#include "rix/platform/message_pipe.h"
#include "rix/platform/sync.h"
#include "rix/platform/text.h"
#include "rix/platform/unique_fd.h"
#include "runtime_dir_posix.h"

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
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string folded = AsciiLower(name);
  std::string stem;
  stem.reserve(folded.size() + 8);
  for (size_t i = 0; i < folded.size(); ++i) {
    const auto c = static_cast<unsigned char>(folded[i]);
    if (Unreserved(c) && !(i == 0 && c == '.')) {
      stem.push_back(static_cast<char>(c));
    } else {
      const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      stem.append(escaped, 3);
    }
  }
  if (stem.empty()) stem = "%00";
  if (stem.size() > kMaxFileStem) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a over the folded name
    for (char c : folded) {
      hash ^= static_cast<unsigned char>(c);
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
std::string PipeDirOf(uint32_t owner) { return NamespaceDir(owner) + "/pipe"; }

// The pipe folder of this account's namespace: only the account may add a
// name (mode 0755); every account may connect to the sockets in it. A folder
// that belongs to another account or that others may write is refused.
bool MakePipeDir(const std::string& dir, uint32_t* error) {
  if (mkdir(dir.c_str(), 0755) == 0) {
    if (chmod(dir.c_str(), 0755) != 0) return FalseWithErrno(error, errno);
  } else if (errno != EEXIST) {
    return FalseWithErrno(error, errno);
  }
  const auto trusted = [](const struct stat& st) {
    return (st.st_uid == CurrentEffectiveUid() || st.st_uid == 0) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return FalseWithErrno(error, errno);
  if (!S_ISDIR(st.st_mode)) return FalseWith(error, kErrPathNotFound);
  if (!trusted(st)) return FalseWith(error, kErrAccessDenied);
  // The namespace above it, and the runtime root above that, too.
  UniqueFd ns(open((dir + "/..").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (ns.get() < 0 || fstat(ns.get(), &st) != 0) return FalseWithErrno(error, errno);
  if (!trusted(st) || !detail::RuntimeRootIsSafe(ns.get())) {
    return FalseWith(error, kErrAccessDenied);
  }
  return true;
}

// The pipe folder made sure of last: a listener does not look again while the
// runtime root stays the same. A folder removed later is noticed when the
// lock file cannot be made (ENOENT); the listener then makes it again.
struct PipeDirCache {
  std::mutex lock;
  std::string ensured;
};

PipeDirCache& ThePipeDirCache() {
  static PipeDirCache* cache = new PipeDirCache();  // never destroyed
  return *cache;
}

bool EnsurePipeDir(const std::string& dir, uint32_t* error) {
  PipeDirCache& cache = ThePipeDirCache();
  {
    std::lock_guard guard(cache.lock);
    if (cache.ensured == dir) return true;
  }
  if (!MakePipeDir(dir, error)) return false;
  std::lock_guard guard(cache.lock);
  cache.ensured = dir;
  return true;
}

void ForgetPipeDir() {
  {
    PipeDirCache& cache = ThePipeDirCache();
    std::lock_guard guard(cache.lock);
    cache.ensured.clear();
  }
  detail::ForgetRuntimeDir();
}

// A socket address for `dir`/`file`. When the whole path does not fit, the
// address goes through the folder's descriptor ("/proc/self/fd/<n>/<file>"),
// which `dirFd` keeps open until the call is done.
bool MakeAddress(const std::string& dir, const std::string& file, sockaddr_un* addr,
                 UniqueFd* dirFd, uint32_t* error) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (dir.size() + 1 + file.size() < sizeof addr->sun_path) {
    std::memcpy(addr->sun_path, dir.data(), dir.size());
    addr->sun_path[dir.size()] = '/';
    std::memcpy(addr->sun_path + dir.size() + 1, file.data(), file.size());
    return true;
  }
  dirFd->reset(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirFd->get() < 0) return FalseWithErrno(error, errno);
  const std::string path = "/proc/self/fd/" + std::to_string(dirFd->get()) + "/" + file;
  if (path.size() >= sizeof addr->sun_path) return FalseWith(error, kErrFilenameExcedRange);
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Read-only is all flock needs; O_NONBLOCK keeps a FIFO planted at the
// path from blocking the open (the file type is checked after locking).
constexpr int kLockOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;

// Opens the lock file, creating it when missing (the usual case: a lock file
// goes with its server). Mode 0600: no other account can open it, so none
// can take or hold the name's lock.
// *sysErr is the errno of a failure.
int OpenLockFile(const std::string& path, bool* created, uint32_t* error, int* sysErr) {
  for (;;) {
    int fd = open(path.c_str(), kLockOpenFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      *created = true;
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno == EEXIST) {
      fd = open(path.c_str(), kLockOpenFlags);
      if (fd >= 0) {
        *created = false;
        return fd;
      }
      if (errno == EINTR || errno == ENOENT) continue;  // removed meanwhile
    }
    *sysErr = errno;
    FailErrno(error, errno);
    return -1;
  }
}

// Takes the name's lock. A lock file that its owner removed while we waited
// for it is no lock at all: check that the path still names the locked file.
int LockName(const std::string& path, uint32_t* error, int* sysErr) {
  *sysErr = 0;
  for (;;) {
    bool created = false;  // (a lock file of a crashed server is used again)
    UniqueFd fd(OpenLockFile(path, &created, error, sysErr));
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
    if (!S_ISREG(held.st_mode)) {
      // Something else sits where the lock file goes: the name cannot be served.
      FailErrno(error, S_ISDIR(held.st_mode) ? EISDIR : EACCES);
      return -1;
    }
    (void)created;
    if (lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return fd.release();
    }
  }
}

// Whether a server listens on the socket at `addr` now. A socket file whose
// server has gone refuses connections (ECONNREFUSED); anything else (a live
// or busy server, a file we may not use) counts as taken. A live server sees
// the probe as a connection that carries nothing.
bool SomeoneListens(const sockaddr_un& addr) {
  UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.get() < 0) return true;
  if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  return errno != ECONNREFUSED && errno != ENOENT;
}

bool SameFile(const std::string& path, uint64_t dev, uint64_t ino) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

std::string MessagePipePath(std::string_view name) {
  return PipeDir() + "/" + FileStem(name) + ".sock";
}

// ---------------------------------------------------------------- connection

namespace {

uint32_t ConnectFailure(int err, uint32_t* error) {
  if (err == ENOENT || err == ECONNREFUSED) return Fail(error, kErrFileNotFound);
  if (err == EAGAIN || err == EINPROGRESS) return Fail(error, kErrPipeBusy);
  return FailErrno(error, err);
}

}  // namespace

namespace {

// A connection whose server is the namespace's account or root; any other
// server (a socket that should not be there) gets nothing: 5.
std::unique_ptr<MessagePipeConnection> Checked(int fd, uint32_t owner, uint32_t* error) {
  auto connection = std::make_unique<MessagePipeConnection>(fd);
  const uint32_t server = connection->PeerUid();
  if (server != owner && server != 0) {
    Fail(error, kErrAccessDenied);
    return nullptr;
  }
  if (error != nullptr) *error = 0;
  return connection;
}

}  // namespace

std::unique_ptr<MessagePipeConnection> MessagePipeConnection::Connect(std::string_view name,
                                                                      uint32_t busyWaitMs,
                                                                      uint32_t* error) {
  const uint32_t self = CurrentEffectiveUid();
  const uint32_t owners[] = {self, 0};
  return ConnectFirst(std::span<const uint32_t>(owners, self == 0 ? 1 : 2), name, busyWaitMs,
                      error);
}

std::unique_ptr<MessagePipeConnection> MessagePipeConnection::ConnectFirst(
    std::span<const uint32_t> owners, std::string_view name, uint32_t busyWaitMs, uint32_t* error) {
  uint32_t worst = kErrFileNotFound;
  for (const uint32_t owner : owners) {
    uint32_t code = 0;
    auto connection = ConnectTo(owner, name, busyWaitMs, &code);
    if (connection) {
      if (error != nullptr) *error = 0;
      return connection;
    }
    // A busy server says more than an untrusted one, which says more than none.
    if (code == kErrPipeBusy || (code != kErrFileNotFound && worst == kErrFileNotFound)) {
      worst = code;
    }
  }
  Fail(error, worst);
  return nullptr;
}

std::unique_ptr<MessagePipeConnection> MessagePipeConnection::ConnectTo(uint32_t owner,
                                                                        std::string_view name,
                                                                        uint32_t busyWaitMs,
                                                                        uint32_t* error) {
  const std::string dir = PipeDirOf(owner);
  const std::string file = FileStem(name) + ".sock";
  for (;;) {
    sockaddr_un addr{};
    UniqueFd dirFd;
    if (!MakeAddress(dir, file, &addr, &dirFd, error)) return nullptr;
    // First without waiting: a server with a free slot takes the connection
    // at once, which is the usual case.
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
      FailErrno(error, errno);
      return nullptr;
    }
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      return Checked(fd.release(), owner, error);
    }
    int err = errno;
    if (err == EINTR) continue;  // the attempt was abandoned; start over
    if (err != EAGAIN || busyWaitMs == 0) {
      ConnectFailure(err, error);
      return nullptr;
    }
    // Every slot is taken: wait for one, bounded by the send time-out, on a
    // blocking socket (a non-blocking connect cannot wait).
    fd.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      FailErrno(error, errno);
      return nullptr;
    }
    const timeval wait{static_cast<time_t>(busyWaitMs / 1000),
                       static_cast<suseconds_t>((busyWaitMs % 1000) * 1000)};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      err = errno;
      if (err == EINTR) continue;
      ConnectFailure(err, error);
      return nullptr;
    }
    // Sends wait for room by themselves (SendPiece).
    fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    return Checked(fd.release(), owner, error);
  }
}

MessagePipeConnection::~MessagePipeConnection() = default;

bool MessagePipeConnection::SendPiece(const void* data, size_t size, uint32_t* error) {
  if (size > kPipePieceMax) return FalseWith(error, kErrInvalidParameter);
  if (size == 0) return true;  // an empty piece would read as the end
  for (;;) {
    const ssize_t n = send(fd_.get(), data, size, MSG_NOSIGNAL);
    if (n >= 0) return true;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // The receiver's buffer is full: wait for room.
      pollfd p{fd_.get(), POLLOUT, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return FalseWithErrno(error, errno);
      continue;
    }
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
  // A non-blocking receive looks at the queue first and at the peer's close
  // second, without holding one lock over both: when the client's last send
  // and its close fall between the two looks, it answers 0 while that piece
  // sits in the queue. The close is recorded after every piece the client
  // sent, so once a 0 (or a reset) has been seen, a second look at the queue
  // finds whatever was sent: only an empty queue then is the end.
  bool closeSeen = false;
  for (;;) {
    const ssize_t n = recv(fd_.get(), buffer, kPipePieceMax + 1, MSG_TRUNC | MSG_DONTWAIT);
    if (n > static_cast<ssize_t>(kPipePieceMax)) {
      *size = kPipePieceMax + 1;
      Fail(error, kErrMoreData);
      return ReceiveStatus::kTooLarge;
    }
    if (n > 0) {
      *size = static_cast<size_t>(n);
      return ReceiveStatus::kPiece;
    }
    const int err = n == 0 ? 0 : errno;
    if (err == EINTR) continue;
    // A client that vanished mid-message (a reset) ends it like a close:
    // what arrived is all there is.
    if (err == 0 || err == ECONNRESET) {
      if (closeSeen) return ReceiveStatus::kEnd;
      closeSeen = true;
      continue;
    }
    if (err == EAGAIN) return closeSeen ? ReceiveStatus::kEnd : ReceiveStatus::kWouldBlock;
    FailErrno(error, err);
    return ReceiveStatus::kError;
  }
}

void MessagePipeConnection::ShutdownRead() { shutdown(fd_.get(), SHUT_RD); }

void MessagePipeConnection::LoadCredentials() const {
  if (credentialsKnown_) return;
  credentialsKnown_ = true;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    peerUid_ = cred.uid;
    peerPid_ = static_cast<uint32_t>(cred.pid);
  }
}

// ---------------------------------------------------------------- listener

std::unique_ptr<MessagePipeListener> MessagePipeListener::Listen(std::string_view name, int backlog,
                                                                 uint32_t* error) {
  const std::string stem = FileStem(name);
  const std::string file = stem + ".sock";
  for (int attempt = 0;; ++attempt) {
    const std::string dir = PipeDir();
    if (!EnsurePipeDir(dir, error)) return nullptr;
    const std::string lockPath = dir + "/" + stem + ".lock";
    const std::string path = dir + "/" + file;

    int sysErr = 0;
    UniqueFd lockFd(LockName(lockPath, error, &sysErr));
    if (lockFd.get() < 0) {
      // The folder (or the whole root) went away since we made it.
      if (sysErr == ENOENT && attempt == 0) {
        ForgetPipeDir();
        continue;
      }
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
    const auto* address = reinterpret_cast<const sockaddr*>(&addr);
    if (bind(fd.get(), address, sizeof addr) != 0) {
      // We own the name's lock, so the file there was left by a crash, unless
      // a short-lived server (which takes no lock) listens on it.
      const int err = errno;
      if (err == EADDRINUSE && SomeoneListens(addr)) {
        Fail(error, kErrPipeBusy);
        return nullptr;
      }
      errno = err;
      if (err != EADDRINUSE || (unlink(path.c_str()) != 0 && errno != ENOENT) ||
          bind(fd.get(), address, sizeof addr) != 0) {
        FailErrno(error, errno);
        return nullptr;
      }
    }
    auto listener =
        std::make_unique<MessagePipeListener>(fd.release(), lockFd.release(), path, lockPath);
    // Every local account may connect; receivers check the peer's uid.
    if (chmod(addr.sun_path, 0666) != 0 ||
        listen(listener->fd_.get(), backlog < 1 ? 1 : backlog) != 0) {
      FailErrno(error, errno);
      return nullptr;
    }
    if (error != nullptr) *error = 0;
    return listener;
  }
}

// A short-lived server binds and listens under a private temporary name,
// then renames the socket onto its name without replacing anything: the name
// appears only once a server listens on it, and no lock file is made. A name
// taken already is replaced only when nobody listens on it (a crash left it),
// under the name's lock so that two servers never replace it at once.
std::unique_ptr<MessagePipeListener> MessagePipeListener::ListenShortLived(std::string_view name,
                                                                           int backlog,
                                                                           uint32_t* error) {
  static std::atomic<uint64_t> serial{0};
  const std::string stem = FileStem(name);
  for (int attempt = 0;; ++attempt) {
    const std::string dir = PipeDir();
    if (!EnsurePipeDir(dir, error)) return nullptr;
    const std::string path = dir + "/" + stem + ".sock";
    // A leading "." never starts an escaped name, so this cannot be one.
    const std::string tempFile =
        "." + std::to_string(getpid()) + "-" + std::to_string(serial.fetch_add(1) + 1) + ".sock";
    const std::string tempPath = dir + "/" + tempFile;

    sockaddr_un tempAddr{};
    UniqueFd dirFd;
    if (!MakeAddress(dir, tempFile, &tempAddr, &dirFd, error)) return nullptr;
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
      FailErrno(error, errno);
      return nullptr;
    }
    const auto* address = reinterpret_cast<const sockaddr*>(&tempAddr);
    if (bind(fd.get(), address, sizeof tempAddr) != 0) {
      const int err = errno;
      // Left by a crashed process that had our pid; or the folder went away.
      if (err == EADDRINUSE && unlink(tempPath.c_str()) == 0) continue;
      if (err == ENOENT && attempt == 0) {
        ForgetPipeDir();
        continue;
      }
      FailErrno(error, err);
      return nullptr;
    }
    struct stat st {};
    if (chmod(tempPath.c_str(), 0666) != 0 || listen(fd.get(), backlog < 1 ? 1 : backlog) != 0 ||
        lstat(tempPath.c_str(), &st) != 0) {
      const int err = errno;
      unlink(tempPath.c_str());
      FailErrno(error, err);
      return nullptr;
    }
    if (renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      bool placed = false;
      if (err == EEXIST) {
        sockaddr_un addr{};
        UniqueFd nameDirFd;
        int sysErr = 0;
        uint32_t lockError = 0;
        const std::string lockPath = dir + "/" + stem + ".lock";
        UniqueFd lockFd;
        if (MakeAddress(dir, stem + ".sock", &addr, &nameDirFd, error)) {
          lockFd.reset(LockName(lockPath, &lockError, &sysErr));
        }
        if (lockFd.get() >= 0) {
          placed = !SomeoneListens(addr) && rename(tempPath.c_str(), path.c_str()) == 0;
          unlink(lockPath.c_str());
        }
      }
      if (!placed) {
        unlink(tempPath.c_str());
        if (err == EEXIST) {
          Fail(error, kErrPipeBusy);
        } else {
          FailErrno(error, err);
        }
        return nullptr;
      }
    }
    auto listener = std::make_unique<MessagePipeListener>(fd.release(), -1, path, std::string());
    listener->dev_ = st.st_dev;
    listener->ino_ = st.st_ino;
    if (error != nullptr) *error = 0;
    return listener;
  }
}

MessagePipeListener::~MessagePipeListener() {
  if (!lockFd_) {
    // No lock guards the name: remove it while we still listen on it (so no
    // other server can have replaced it), and only if it is still ours.
    if (!path_.empty() && SameFile(path_, dev_, ino_)) unlink(path_.c_str());
    fd_.reset();
    return;
  }
  fd_.reset();
  // Still under the lock: nobody else can have bound the name meanwhile.
  unlink(path_.c_str());
  unlink(lockPath_.c_str());
  lockFd_.reset();
}

std::unique_ptr<MessagePipeConnection> MessagePipeListener::Accept(uint32_t* error) {
  for (;;) {
    const int fd = accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      if (error != nullptr) *error = 0;
      return std::make_unique<MessagePipeConnection>(fd);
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

void MessagePipeListener::Shutdown() {
  if (!lockFd_ && !path_.empty()) {
    // A shut listener refuses connections, so the name could be taken over
    // from now on: give it up first.
    if (SameFile(path_, dev_, ino_)) unlink(path_.c_str());
  }
  shutdown(fd_.get(), SHUT_RDWR);
}

std::string MessagePipeLockPath(std::string_view name) {
  return PipeDir() + "/" + FileStem(name) + ".lock";
}

bool MessagePipeServed(std::string_view name) {
  const std::string lockPath = MessagePipeLockPath(name);
  UniqueFd fd(open(lockPath.c_str(), kLockOpenFlags));
  if (fd.get() < 0) return errno != ENOENT && errno != ENOTDIR;  // unreadable: assume served
  int rc;
  do {
    rc = flock(fd.get(), LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc != 0;  // a server holds its name's lock exclusively
}

}  // namespace rix::platform

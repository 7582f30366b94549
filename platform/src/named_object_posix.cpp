#include "named_object_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "rix/platform/error.h"
#include "rix/platform/sync.h"
#include "rix/platform/text.h"
#include "rix/platform/unique_fd.h"
#include "runtime_dir_posix.h"

namespace rix::platform::detail {
namespace {

constexpr uint32_t kMagic = 0x4f584952;  // "RIXO"
constexpr size_t kHeaderSize = 64;
constexpr long kNfsSuperMagic = 0x6969;
// Keeps object files apart from the other files of the root (pipe sockets, lock files).
constexpr std::string_view kSuffix = ".obj";

struct FileHeader {
  std::atomic<uint32_t> magic;  // written last: a reader never sees a half-made header
  uint32_t kind;
  uint64_t payloadSize;
};
static_assert(sizeof(FileHeader) <= kHeaderSize);

using Fd = UniqueFd;

int FlockRetry(int fd, int op) {
  int rc;
  do {
    rc = flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Exclusive lock for the duration of one create, open or close: flock on a
// fresh descriptor of the namespace's lock file ".lock" (mode 0600). Only the
// namespace's account (and root) can open it, so no other account can hold
// the lock and stall this one; the directory itself, which every account may
// open, is never locked.
class DirLock {
 public:
  explicit DirLock(const std::string& root) {
    fd_.reset(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd_.get() < 0) {
      openErrno_ = errno;
      error_ = ErrorFromErrno(errno);
      return;
    }
    // Names are only as trustworthy as the directory holding them.
    struct stat st {};
    struct statfs sfs {};
    if (fstat(fd_.get(), &st) != 0 || fstatfs(fd_.get(), &sfs) != 0 ||
        (st.st_uid != CurrentEffectiveUid() && st.st_uid != 0) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || sfs.f_type == kNfsSuperMagic ||
        !RuntimeRootIsSafe(fd_.get())) {
      error_ = kErrAccessDenied;
      fd_.reset();
      return;
    }
    lockFd_.reset(openat(fd_.get(), ".lock", O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    struct stat lockSt {};
    if (lockFd_.get() < 0 || fstat(lockFd_.get(), &lockSt) != 0 || !S_ISREG(lockSt.st_mode)) {
      error_ = lockFd_.get() < 0 ? ErrorFromErrno(errno) : kErrAccessDenied;
      fd_.reset();
      return;
    }
    if (FlockRetry(lockFd_.get(), LOCK_EX) != 0) {
      error_ = ErrorFromErrno(errno);
      fd_.reset();
    }
  }
  bool ok() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }
  uint32_t error() const { return error_; }
  // errno of a failed open of the directory, else 0.
  int openErrno() const { return openErrno_; }

 private:
  Fd fd_;
  Fd lockFd_;
  uint32_t error_ = kErrSuccess;
  int openErrno_ = 0;
};

// The root directory, locked in *lock. A root removed since RuntimeDir()
// last made it is made again.
std::string LockRoot(std::optional<DirLock>* lock) {
  std::string root = RuntimeDir();
  lock->emplace(root);
  if (!(*lock)->ok() && (*lock)->openErrno() == ENOENT) {
    ForgetRuntimeDir();
    root = RuntimeDir();
    lock->emplace(root);
  }
  return root;
}

bool StripPrefix(std::string_view& name, std::string_view prefix) {
  if (name.size() < prefix.size() || !EqualsIgnoreAsciiCase(name.substr(0, prefix.size()), prefix))
    return false;
  name.remove_prefix(prefix.size());
  return true;
}

uint32_t Fail(uint32_t code, uint32_t* error) {
  SetLastError(code);
  if (error != nullptr) *error = code;
  return code;
}

}  // namespace

std::string ObjectFileName(std::string_view name, uint32_t* error) {
  if (!StripPrefix(name, "Global\\")) StripPrefix(name, "Local\\");
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
    *error = kErrInvalidName;
    return {};
  }
  std::string file;
  file.reserve(name.size() + kSuffix.size());
  for (char c : name) {
    if (c == '/') {
      file += "%2F";
    } else if (c == '%') {
      file += "%25";
    } else {
      file += c;
    }
  }
  file += kSuffix;
  if (file.size() > NAME_MAX) {
    *error = kErrFilenameExcedRange;
    return {};
  }
  *error = kErrSuccess;
  return file;
}

NamedObject::NamedObject(std::string root, std::string file, int fd, void* map, size_t mapSize,
                         size_t payloadSize)
    : root_(std::move(root)),
      file_(std::move(file)),
      fd_(fd),
      map_(map),
      mapSize_(mapSize),
      payload_(static_cast<char*>(map) + kHeaderSize),
      payloadSize_(payloadSize),
      owner_(getpid()) {}

NamedObject::~NamedObject() {
  if (getpid() != owner_) {
    // A copy inherited through fork(): its descriptor shares the opener's
    // open file description and with it the flock. Converting or dropping
    // that lock would act for the opener, so the copy just closes its
    // descriptor and leaves the name alone.
    fd_.reset();
    if (!keepMapped_) munmap(map_, mapSize_);
    return;
  }
  {
    DirLock lock(root_);
    // Converting our shared lock to an exclusive one only succeeds when no
    // other handle on the machine holds the name: then it goes with us.
    if (lock.ok() && FlockRetry(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
      unlinkat(lock.fd(), file_.c_str(), 0);
    }
    fd_.reset();  // still under the folder's lock
  }
  if (!keepMapped_) munmap(map_, mapSize_);
}

namespace {

// A handle's lock lives on a descriptor that is never mapped; the mapping is
// made through a second open of the same file, closed once mapped. The kernel
// may drop a dead process's mappings (and with them their reference to the
// open file) well after the process has been reaped, notably when it ran
// several threads; a lock on a mapped open file would keep the name alive for
// that long, and a holder restarted at once would find its own dead instance.
// An unmapped descriptor is closed with the process, and its lock with it.
// `dirFd` is the directory the object was opened in; `lockFd` the handle's
// descriptor of that file (both still under the caller's checks).
int OpenForMapping(int dirFd, const std::string& file, int lockFd, uint32_t* error) {
  Fd fd(openat(dirFd, file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    Fail(ErrorFromErrno(errno), error);
    return -1;
  }
  struct stat mapped {};
  struct stat locked {};
  if (fstat(fd.get(), &mapped) != 0 || fstat(lockFd, &locked) != 0) {
    Fail(ErrorFromErrno(errno), error);
    return -1;
  }
  if (mapped.st_dev != locked.st_dev || mapped.st_ino != locked.st_ino) {
    Fail(kErrInvalidHandle, error);  // replaced under us: not the object we hold
    return -1;
  }
  return fd.release();
}

// Maps `size` bytes of the object `file` of `dirFd` that `lockFd` holds
// (see OpenForMapping); nullptr with *error on failure.
void* MapHeld(int dirFd, const std::string& file, int lockFd, size_t size, uint32_t* error) {
  Fd fd(OpenForMapping(dirFd, file, lockFd, error));
  if (fd.get() < 0) return nullptr;
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) {
    Fail(ErrorFromErrno(errno), error);
    return nullptr;
  }
  return map;
}

// Maps an existing, initialised object file held through `lockFd` and checks
// its kind and size.
void* MapExisting(int dirFd, const std::string& file, int lockFd, ObjectKind kind,
                  size_t* payloadSize, size_t* mapSize, uint32_t* error) {
  struct stat st {};
  if (fstat(lockFd, &st) != 0) {
    Fail(ErrorFromErrno(errno), error);
    return nullptr;
  }
  if (static_cast<size_t>(st.st_size) < kHeaderSize) {
    Fail(kErrInvalidHandle, error);
    return nullptr;
  }
  void* map = MapHeld(dirFd, file, lockFd, static_cast<size_t>(st.st_size), error);
  if (map == nullptr) return nullptr;
  const auto* header = static_cast<const FileHeader*>(map);
  const size_t available = static_cast<size_t>(st.st_size) - kHeaderSize;
  uint32_t code = kErrSuccess;
  if (header->magic.load(std::memory_order_acquire) != kMagic ||
      header->kind != static_cast<uint32_t>(kind) || header->payloadSize > available) {
    code = kErrInvalidHandle;  // the name belongs to another kind of object
  } else if (*payloadSize > header->payloadSize) {
    code = kErrInvalidParameter;
  }
  if (code != kErrSuccess) {
    munmap(map, static_cast<size_t>(st.st_size));
    Fail(code, error);
    return nullptr;
  }
  if (*payloadSize == 0) *payloadSize = header->payloadSize;
  *mapSize = static_cast<size_t>(st.st_size);
  return map;
}

}  // namespace

std::unique_ptr<NamedObject> NamedObject::Create(std::string_view name, ObjectKind kind,
                                                 size_t payloadSize,
                                                 const std::function<void(void*)>& init,
                                                 bool* created, uint32_t* error,
                                                 ObjectAccess access) {
  uint32_t code = kErrSuccess;
  std::string file = ObjectFileName(name, &code);
  if (file.empty()) {
    Fail(code, error);
    return nullptr;
  }
  std::optional<DirLock> locked;
  std::string root = LockRoot(&locked);
  DirLock& lock = *locked;
  if (!lock.ok()) {
    Fail(lock.error(), error);
    return nullptr;
  }
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  Fd fd;
  for (int attempt = 0; attempt < 2 && fd.get() < 0; ++attempt) {
    fd.reset(openat(lock.fd(), file.c_str(), flags | O_CREAT | O_EXCL, 0600));
    if (fd.get() >= 0) {
      // fchmod, not the open mode: the umask must not narrow a shared object.
      if (access == ObjectAccess::kEveryone) fchmod(fd.get(), 0666);
      if (access == ObjectAccess::kEveryoneReads) fchmod(fd.get(), 0644);
      break;
    }
    if (errno != EEXIST) {
      Fail(ErrorFromErrno(errno), error);
      return nullptr;
    }
    fd.reset(openat(lock.fd(), file.c_str(), flags));
    if (fd.get() < 0) {
      Fail(ErrorFromErrno(errno), error);
      return nullptr;
    }
    if (FlockRetry(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        Fail(ErrorFromErrno(errno), error);
        return nullptr;
      }
      // A live handle holds it: open the existing object.
      if (FlockRetry(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        Fail(ErrorFromErrno(errno), error);
        return nullptr;
      }
      size_t mapSize = 0;
      void* map = MapExisting(lock.fd(), file, fd.get(), kind, &payloadSize, &mapSize, error);
      if (map == nullptr) return nullptr;
      *created = false;
      return std::unique_ptr<NamedObject>(new NamedObject(std::move(root), std::move(file),
                                                          fd.release(), map, mapSize, payloadSize));
    }
    // Stale: left by handles that all died. A new file (not a truncation)
    // keeps any old mapping still in use valid.
    unlinkat(lock.fd(), file.c_str(), 0);
    fd.reset();
  }
  if (fd.get() < 0) {
    Fail(kErrAlreadyExists, error);
    return nullptr;
  }
  const size_t mapSize = kHeaderSize + payloadSize;
  void* map = nullptr;
  if (FlockRetry(fd.get(), LOCK_SH) != 0 || ftruncate(fd.get(), static_cast<off_t>(mapSize)) != 0) {
    Fail(ErrorFromErrno(errno), error);
  } else {
    map = MapHeld(lock.fd(), file, fd.get(), mapSize, error);
  }
  if (map == nullptr) {
    unlinkat(lock.fd(), file.c_str(), 0);
    return nullptr;
  }
  auto* header = static_cast<FileHeader*>(map);
  header->kind = static_cast<uint32_t>(kind);
  header->payloadSize = payloadSize;
  if (init) init(static_cast<char*>(map) + kHeaderSize);
  header->magic.store(kMagic, std::memory_order_release);
  *created = true;
  return std::unique_ptr<NamedObject>(
      new NamedObject(std::move(root), std::move(file), fd.release(), map, mapSize, payloadSize));
}

namespace {

// Opens an object of root's namespace from another account. Root's lock
// file is not ours to take: the file is opened as it is (its mode decides),
// an object nobody holds is stale and not found, and the handle never
// removes the file (its close cannot take root's lock either).
std::unique_ptr<NamedObject> OpenInRootNamespace(const std::string& file, ObjectKind kind,
                                                 size_t payloadSize, uint32_t* error,
                                                 NamedObject* (*make)(std::string, std::string, int,
                                                                      void*, size_t, size_t)) {
  const std::string root = NamespaceDir(0);
  Fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (dir.get() < 0 || fstat(dir.get(), &st) != 0 || st.st_uid != 0) {
    Fail(kErrFileNotFound, error);
    return nullptr;
  }
  Fd fd(openat(dir.get(), file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    Fail(ErrorFromErrno(errno), error);
    return nullptr;
  }
  if (fstat(fd.get(), &st) != 0 || st.st_uid != 0 || !S_ISREG(st.st_mode)) {
    Fail(kErrAccessDenied, error);
    return nullptr;
  }
  if (FlockRetry(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    Fail(kErrFileNotFound, error);
    return nullptr;
  }
  if (errno != EWOULDBLOCK || FlockRetry(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    Fail(ErrorFromErrno(errno), error);
    return nullptr;
  }
  size_t mapSize = 0;
  void* map = MapExisting(dir.get(), file, fd.get(), kind, &payloadSize, &mapSize, error);
  if (map == nullptr) return nullptr;
  return std::unique_ptr<NamedObject>(make(root, file, fd.release(), map, mapSize, payloadSize));
}

}  // namespace

NamedObject* NamedObject::Make(std::string root, std::string file, int fd, void* map,
                               size_t mapSize, size_t payloadSize) {
  return new NamedObject(std::move(root), std::move(file), fd, map, mapSize, payloadSize);
}

std::unique_ptr<NamedObject> NamedObject::Open(std::string_view name, ObjectKind kind,
                                               size_t payloadSize, uint32_t* error) {
  uint32_t code = kErrSuccess;
  std::string file = ObjectFileName(name, &code);
  if (file.empty()) {
    Fail(code, error);
    return nullptr;
  }
  auto object = OpenOwn(file, kind, payloadSize, error);
  if (object || CurrentEffectiveUid() == 0 || GetLastError() != kErrFileNotFound) return object;
  return OpenInRootNamespace(file, kind, payloadSize, error, &NamedObject::Make);
}

std::unique_ptr<NamedObject> NamedObject::OpenOwn(std::string file, ObjectKind kind,
                                                  size_t payloadSize, uint32_t* error) {
  std::optional<DirLock> locked;
  std::string root = LockRoot(&locked);
  DirLock& lock = *locked;
  if (!lock.ok()) {
    Fail(lock.error(), error);
    return nullptr;
  }
  Fd fd(openat(lock.fd(), file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    Fail(ErrorFromErrno(errno), error);
    return nullptr;
  }
  if (FlockRetry(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: what is left is stale.
    unlinkat(lock.fd(), file.c_str(), 0);
    Fail(kErrFileNotFound, error);
    return nullptr;
  }
  if (errno != EWOULDBLOCK || FlockRetry(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    Fail(ErrorFromErrno(errno), error);
    return nullptr;
  }
  size_t mapSize = 0;
  void* map = MapExisting(lock.fd(), file, fd.get(), kind, &payloadSize, &mapSize, error);
  if (map == nullptr) return nullptr;
  return std::unique_ptr<NamedObject>(
      new NamedObject(std::move(root), std::move(file), fd.release(), map, mapSize, payloadSize));
}

uint32_t NamedObject::ReadPayload(uint32_t owner, std::string_view name, ObjectKind kind,
                                  void* buffer, size_t size) {
  uint32_t code = kErrSuccess;
  const std::string file = ObjectFileName(name, &code);
  if (file.empty()) return code;
  const std::string path = NamespaceDir(owner) + "/" + file;
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0)
    return errno == ENOENT || errno == ENOTDIR ? kErrFileNotFound : ErrorFromErrno(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return ErrorFromErrno(errno);
  // Only the account (or root) can have made a file in its namespace; a file
  // of anyone else, or one that others may write, is not believed.
  if (!S_ISREG(st.st_mode) || (st.st_uid != owner && st.st_uid != 0) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return kErrAccessDenied;
  }
  FileHeader header{};
  if (pread(fd.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      header.magic.load(std::memory_order_relaxed) != kMagic ||
      header.kind != static_cast<uint32_t>(kind)) {
    return kErrFileNotFound;  // not made yet, or another kind of object
  }
  if (header.payloadSize < size) return kErrInvalidParameter;
  auto* out = static_cast<char*>(buffer);
  std::unique_ptr<char[]> again(new char[size]);
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (pread(fd.get(), out, size, kHeaderSize) != static_cast<ssize_t>(size) ||
        pread(fd.get(), again.get(), size, kHeaderSize) != static_cast<ssize_t>(size)) {
      return kErrInvalidData;
    }
    if (std::memcmp(out, again.get(), size) == 0) return kErrSuccess;
  }
  return kErrInvalidData;
}

}  // namespace rix::platform::detail

namespace rix::platform {

std::string NamedObjectPath(std::string_view name) {
  uint32_t code = kErrSuccess;
  const std::string file = detail::ObjectFileName(name, &code);
  return file.empty() ? std::string() : RuntimeDir() + "/" + file;
}

}  // namespace rix::platform

#include <fcntl.h>
#include <stdio.h>   // renameat2
#include <stdlib.h>  // mkdtemp
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "rix/install_dirs.h"
#include "rix/platform/sync.h"
#include "rix/platform/unique_fd.h"
#include "runtime_dir_posix.h"

namespace rix::platform {
namespace {

// mkdir -p; the last component gets `mode` exactly (the umask must not
// narrow a root that other accounts share). False when the last component
// could not be made.
bool MakeDirs(const std::string& path, mode_t mode) {
  for (size_t pos = 1; pos != std::string::npos && pos < path.size();) {
    pos = path.find('/', pos);
    const std::string part = path.substr(0, pos);
    const bool last = pos == std::string::npos;
    if (mkdir(part.c_str(), last ? mode : 0755) != 0) {
      if (errno != EEXIST) return false;
    } else if (last) {
      chmod(part.c_str(), mode);
    }
    if (!last) ++pos;
  }
  return true;
}

// What the root depends on: the variables and the effective uid.
struct Key {
  std::string runtimeDir;  // RIX_RUNTIME_DIR, empty when unset
  std::string xdg;         // XDG_RUNTIME_DIR, empty when unset
  uid_t euid = 0;
};

// The parts of the key as they are now, without copying them.
struct KeyView {
  std::string_view runtimeDir;
  std::string_view xdg;
  uid_t euid = 0;

  static KeyView Current() {
    KeyView view;
    if (const char* env = std::getenv("RIX_RUNTIME_DIR"); env != nullptr) view.runtimeDir = env;
    if (view.runtimeDir.empty()) {
      if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr) view.xdg = xdg;
    }
    view.euid = CurrentEffectiveUid();
    return view;
  }
  bool Matches(const Key& key) const {
    return key.runtimeDir == runtimeDir && key.xdg == xdg && key.euid == euid;
  }
  Key Copy() const { return Key{std::string(runtimeDir), std::string(xdg), euid}; }
};

std::string Trimmed(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// A root every account meets in: made sticky and world-writable (like /tmp),
// so that each account can make its own namespace and none can remove
// another's.
constexpr mode_t kSharedRootMode = 01777;

// The private root of an account that cannot use the machine-wide one.
std::string PrivateRoot(const Key& key) {
  if (!key.xdg.empty()) return Trimmed(key.xdg + "/rix");
  return "/tmp/rix-" + std::to_string(key.euid);
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsNamespaceOf(const struct stat& st, uid_t uid) {
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Root's way to the namespace `root`/`uid` (root's own or another account's):
// a fresh folder, made under a name nobody can foresee (mkdtemp) and given to
// `uid` (mode 0755) before anyone can see it, is moved into place without
// replacing anything, or exchanged in one step with whatever sits there (a
// folder, a file or a link planted by another account). What was planted
// stays under the fresh folder's name, never entered. Another account cannot
// win a race against either step; it can only make the place change between
// them, and the attempts are bounded. False when the folder could not be made.
bool TakeNamespace(const std::string& root, uid_t uid) {
  const std::string dir = root + "/" + std::to_string(uid);
  for (int attempt = 0; attempt < 16; ++attempt) {
    struct stat st {};
    const bool present = lstat(dir.c_str(), &st) == 0;
    if (!present && errno != ENOENT) return false;
    if (present && IsNamespaceOf(st, uid)) return true;
    std::string fresh = root + "/.refused-" + std::to_string(uid) + "-XXXXXX";
    if (mkdtemp(fresh.data()) == nullptr) return false;
    UniqueFd fd(open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const bool ready = fd && (uid == 0 || fchown(fd.get(), uid, static_cast<gid_t>(-1)) == 0) &&
                       fchmod(fd.get(), 0755) == 0;
    fd.reset();
    if (!ready) {
      rmdir(fresh.c_str());
      return false;
    }
    if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(),
                  present ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0) {
      // What went aside may have become a true namespace of `uid` just before
      // the exchange (made by a process of that account, or by another root
      // process taking the place at the same time): that one stays.
      struct stat aside {};
      if (present && lstat(fresh.c_str(), &aside) == 0 && IsNamespaceOf(aside, uid) &&
          renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
        rmdir(fresh.c_str());
      }
      return true;
    }
    const int err = errno;
    rmdir(fresh.c_str());  // still the fresh folder: the step did not happen
    if (err == EINVAL && present) {
      // A file system without exchange: move the planted thing aside to a
      // name nobody can foresee, then make the folder again.
      std::string aside = root + "/.refused-" + std::to_string(uid) + "-XXXXXX";
      if (mkdtemp(aside.data()) == nullptr) return false;
      rmdir(aside.c_str());
      if (renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0 &&
          errno != ENOENT) {
        return false;
      }
      continue;
    }
    if (err != EEXIST && err != ENOENT) return false;
  }
  return false;
}

// Makes sure the namespace `root`/`uid` is a folder of `uid` that nobody
// else may write. Root replaces anything else found there (TakeNamespace).
// Another account leaves it, and the operations in it are refused (5). False
// when the folder could not be made.
bool EnsureNamespace(const std::string& root, uid_t uid) {
  if (uid == 0) return TakeNamespace(root, uid);
  const std::string dir = root + "/" + std::to_string(uid);
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      if (mkdir(dir.c_str(), 0755) == 0) {
        chmod(dir.c_str(), 0755);
        return true;
      }
      if (errno == EEXIST) continue;
      return false;
    }
    return true;  // another account's folder is refused where it is used
  }
  return false;
}

// The machine-wide root for `key` and the account's namespace in it.
void Resolve(const Key& key, std::string* root, std::string* dir) {
  if (!key.runtimeDir.empty()) {
    *root = Trimmed(key.runtimeDir);
    if (!IsDir(*root)) MakeDirs(*root, kSharedRootMode);
    EnsureNamespace(*root, key.euid);
  } else {
    *root = RIX_DEFAULT_RUNTIME_DIR;
    if (!IsDir(*root)) MakeDirs(*root, kSharedRootMode);
    struct stat st {};
    if (key.euid == 0 && lstat(root->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
        (st.st_mode & 07777) != kSharedRootMode) {
      chmod(root->c_str(), kSharedRootMode);  // made by an older version: open it to all accounts
    }
    // An account that can neither find nor make the machine-wide root (no
    // service runs, /run is root's) keeps to a private one.
    if (key.euid != 0 && (!IsDir(*root) || !EnsureNamespace(*root, key.euid))) {
      *root = PrivateRoot(key);
      if (!IsDir(*root)) MakeDirs(*root, 0700);
      EnsureNamespace(*root, key.euid);
    } else {
      EnsureNamespace(*root, key.euid);
    }
  }
  *dir = *root + "/" + std::to_string(key.euid);
}

// The root last looked up, so that the hot paths (every pipe operation, every
// named object) do not stat it again: per thread without a lock, and behind
// that one cache for the process. Keyed by what the root depends on (tests
// change RIX_RUNTIME_DIR between cases); ForgetRuntimeDir moves the
// generation, which empties every thread's copy.
struct Cache {
  std::mutex lock;
  bool valid = false;  // guarded by lock, like key, root and dir
  Key key;
  std::string root;
  std::string dir;
  std::atomic<uint64_t> generation{1};
};

Cache& TheCache() {
  static Cache* cache = new Cache();  // never destroyed: used until the process ends
  return *cache;
}

struct ThreadCache {
  uint64_t generation = 0;  // 0: nothing cached
  Key key;
  std::string root;
  std::string dir;
};
thread_local ThreadCache t_last;

// The thread's copy of the root and namespace, looked up when stale.
const ThreadCache& Current() {
  const KeyView view = KeyView::Current();
  Cache& cache = TheCache();
  const uint64_t generation = cache.generation.load(std::memory_order_acquire);
  if (t_last.generation == generation && view.Matches(t_last.key)) return t_last;
  std::string root;
  std::string dir;
  bool known = false;
  {
    std::lock_guard guard(cache.lock);
    if (cache.valid && view.Matches(cache.key)) {
      root = cache.root;
      dir = cache.dir;
      known = true;
    }
  }
  Key key = view.Copy();
  if (!known) {
    Resolve(key, &root, &dir);
    std::lock_guard guard(cache.lock);
    cache.key = key;
    cache.root = root;
    cache.dir = dir;
    cache.valid = true;
  }
  t_last.generation = generation;
  t_last.key = std::move(key);
  t_last.root = std::move(root);
  t_last.dir = std::move(dir);
  return t_last;
}

}  // namespace

uint32_t CurrentEffectiveUid() {
  // Every thread of the process reads the same value: a benign race at most
  // stores it twice. A forked child keeps its parent's uid, so the value stays
  // right across fork.
  static std::atomic<int64_t> cached{-1};
  int64_t uid = cached.load(std::memory_order_relaxed);
  if (uid < 0) {
    uid = static_cast<int64_t>(geteuid());
    cached.store(uid, std::memory_order_relaxed);
  }
  return static_cast<uint32_t>(uid);
}

std::string RuntimeDir() { return Current().dir; }

std::string RuntimeRoot() { return Current().root; }

std::string NamespaceDir(uint32_t uid) { return Current().root + "/" + std::to_string(uid); }

bool PrepareNamespaceOf(uint32_t uid) {
  if (CurrentEffectiveUid() != 0 || uid == 0) return false;
  return TakeNamespace(Current().root, uid);
}

namespace detail {

bool RuntimeRootIsSafe(int namespaceFd) {
  struct stat st {};
  if (fstatat(namespaceFd, "..", &st, 0) != 0) return false;
  const bool owner = st.st_uid == CurrentEffectiveUid() || st.st_uid == 0;
  const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return owner && (!shared || (st.st_mode & S_ISVTX) != 0);
}

void ForgetRuntimeDir() {
  Cache& cache = TheCache();
  std::lock_guard guard(cache.lock);
  cache.valid = false;
  cache.generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace detail
}  // namespace rix::platform

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "rix/platform/sync.h"
#include "runtime_dir_posix.h"

namespace rix::platform {
namespace {

// mkdir -p with the given mode for the last component.
void MakeDirs(const std::string& path, mode_t mode) {
  for (size_t pos = 1; pos != std::string::npos && pos < path.size();) {
    pos = path.find('/', pos);
    const std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), pos == std::string::npos ? mode : 0755) != 0 && errno != EEXIST) return;
    if (pos != std::string::npos) ++pos;
  }
}

// What the root depends on: the variables and the effective uid.
struct Key {
  std::string runtimeDir;  // RIX_RUNTIME_DIR, empty when unset
  std::string xdg;         // XDG_RUNTIME_DIR, empty when unset
  uid_t euid = 0;          // only when neither variable names the root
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
      view.euid = geteuid();
    }
    return view;
  }
  bool Matches(const Key& key) const {
    return key.runtimeDir == runtimeDir && key.xdg == xdg && key.euid == euid;
  }
  Key Copy() const { return Key{std::string(runtimeDir), std::string(xdg), euid}; }
};

std::string RootFor(const Key& key) {
  std::string dir;
  if (!key.runtimeDir.empty()) {
    dir = key.runtimeDir;
  } else if (key.euid == 0) {
    dir = "/run/rix";
  } else if (!key.xdg.empty()) {
    dir = key.xdg + "/rix";
  } else {
    dir = "/tmp/rix-" + std::to_string(key.euid);
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The root last looked up, so that the hot paths (every pipe operation, every
// named object) do not stat it again: per thread without a lock, and behind
// that one cache for the process. Keyed by what the root depends on (tests
// change RIX_RUNTIME_DIR between cases); ForgetRuntimeDir moves the
// generation, which empties every thread's copy.
struct Cache {
  std::mutex lock;
  bool valid = false;  // guarded by lock, like key and dir
  Key key;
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
  std::string dir;
};
thread_local ThreadCache t_last;

}  // namespace

std::string RuntimeDir() {
  const KeyView view = KeyView::Current();
  Cache& cache = TheCache();
  const uint64_t generation = cache.generation.load(std::memory_order_acquire);
  if (t_last.generation == generation && view.Matches(t_last.key)) return t_last.dir;
  std::string dir;
  bool known = false;
  {
    std::lock_guard guard(cache.lock);
    if (cache.valid && view.Matches(cache.key)) {
      dir = cache.dir;
      known = true;
    }
  }
  Key key = view.Copy();
  if (!known) {
    dir = RootFor(key);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) MakeDirs(dir, geteuid() == 0 ? 0755 : 0700);
    std::lock_guard guard(cache.lock);
    cache.key = key;
    cache.dir = dir;
    cache.valid = true;
  }
  t_last.generation = generation;
  t_last.key = std::move(key);
  t_last.dir = dir;
  return dir;
}

namespace detail {

void ForgetRuntimeDir() {
  Cache& cache = TheCache();
  std::lock_guard guard(cache.lock);
  cache.valid = false;
  cache.generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace detail
}  // namespace rix::platform

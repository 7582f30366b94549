// Run-time binding of the update engine: loader lock, reference count, entry
// points and the wrappers the update manager calls.
#include "rix/agent/rixagent_UpdateEngine.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "rix/platform/clock.h"
#include "rix/platform/dynlib.h"
#include "rix/platform/error.h"
#include "rix/platform/process.h"
#include "rix/platform/sync.h"

namespace rix {
namespace {

namespace platform = rix::platform;

// Includes the terminator, so LoadUpdateEngine accepts folders of at most 1023 characters.
constexpr size_t kPathCapacity = 1024;

using SetPropertyFn = int (*)(const char*, const char*);
using CreateContextFn = KvuContext (*)(int);
using ReleaseContextFn = void (*)(KvuContext);
using UpdateExFn = int (*)(KvuUpdateItem*, int, KvuServerInfo*, int, KvuCallback, void*,
                           KvuContext);
using MakeVersionBuildFn = KvuVersionBuild* (*)(KvuVersionBuild*, const char*);
using MakeVersionBuildStringFn = int (*)(int, int, int, char*, int);
using RollbackFn = int (*)(const char*, int);

enum Entry : size_t {
  kSetProperty = 0,
  kCreateContext,
  kReleaseContext,
  kUpdateEx,
  kMakeVersionBuild,
  kMakeVersionBuildString,
  kRollback = 26,
};
static_assert(std::string_view(kvu::kEntryNames[kRollback]) == "KvuRollback");

// Process-wide binding state. Changed only under the loader lock; the entry
// points are atomics because KvuCreateContext/KvuReleaseContext read them
// without it.
struct Binding {
  // A null module means that nothing is bound; LoadUpdateEngine decides by it whether to load or
  // just to count.
  platform::LibraryHandle module = nullptr;
  std::array<std::atomic<void*>, kvu::kEntryCount> entries{};
  // Counts the successful loads that have not been undone yet. The library is freed when the last
  // of them is given back.
  std::atomic<int32_t> refCount{0};
};

Binding& State() {
  static Binding* binding = new Binding();  // never destroyed: abandoned threads may use it
  return *binding;
}

// The caller must name the function type that belongs to the entry, because the cast checks
// nothing. The result is null while the engine is unbound, and the acquire load pairs with the
// release stores in BindEntries and FreeUpdateEngine.
template <typename Fn>
Fn EntryAs(Entry entry) {
  return reinterpret_cast<Fn>(State().entries[entry].load(std::memory_order_acquire));
}

// The named mutex that serialises loads and unloads inside this process.
class LoaderLock {
 public:
  LoaderLock() {
    // The process ID in the name gives each process its own lock. For process 0x1a2b the name is
    // "KV_SL_///LOADER_1a2b".
    char name[64];
    std::snprintf(name, sizeof(name), "KV_SL_%s_%x", "///LOADER",
                  static_cast<unsigned>(platform::CurrentProcessId()));
    for (char* p = name; *p != '\0'; ++p) {
      if (*p == '\\') *p = '/';
    }
    uint32_t error = 0;
    mutex_ = platform::NamedMutex::Create(name, true, &error);
    // A mutex created here is owned from the start. One that already existed still has to be
    // waited for.
    if (mutex_ && error == platform::kErrAlreadyExists) {
      const uint32_t result = mutex_->Lock(platform::kInfinite);
      // An abandoned mutex counts as acquired, since its wait also hands over ownership. After any
      // other result the pointer is dropped, so Held is false and the destructor does not release
      // a lock it never had.
      if (result != platform::kWaitObject0 && result != platform::kWaitAbandoned0) mutex_.reset();
    }
  }
  ~LoaderLock() {
    if (mutex_) mutex_->Unlock();
  }
  LoaderLock(const LoaderLock&) = delete;
  LoaderLock& operator=(const LoaderLock&) = delete;
  bool Held() const { return mutex_ != nullptr; }

 private:
  std::shared_ptr<platform::NamedMutex> mutex_;
};

// The entries are cleared before the library goes, so nobody can pick up an address from here once
// the code behind it is gone.
void FreeUpdateEngine(Binding& binding) {
  for (auto& entry : binding.entries) entry.store(nullptr, std::memory_order_release);
  if (binding.module != nullptr) platform::FreeDynamicLibrary(binding.module);
  binding.module = nullptr;
}

bool BindEntries(Binding& binding) {
  for (size_t i = 0; i < kvu::kEntryCount; ++i) {
    void* address = platform::FindLibrarySymbol(binding.module, kvu::kEntryNames[i]);
    // Stops at the first missing required entry and leaves the earlier ones stored;
    // LoadUpdateEngine then clears them through FreeUpdateEngine. The optional entry may be stored
    // as null, which is why wrappers test their pointer.
    if (address == nullptr && i != kvu::kOptionalEntry) return false;
    binding.entries[i].store(address, std::memory_order_release);
  }
  return true;
}

}  // namespace

// Puts exactly one separator between a folder without a trailing one and the name, then turns
// backslashes into slashes. "a\b" and "\c.so" give "a/b/c.so"; a null or empty folder gives
// "/c.so".
void JoinPath(char* buffer, size_t capacity, const char* folder, const char* fileName) {
  if (buffer == nullptr || capacity == 0) return;
  std::string dir = folder != nullptr ? folder : "";
  std::string file = fileName != nullptr ? fileName : "";
  if (!file.empty() && (file.front() == '\\' || file.front() == '/')) file.erase(0, 1);
  std::string joined = dir;
  if (joined.empty() || (joined.back() != '\\' && joined.back() != '/')) joined += '/';
  joined += file;
  for (char& ch : joined) {
    if (ch == '\\') ch = '/';
  }
  // A result that is too long is cut without notice: with capacity 4, "a/bc" becomes "a/b". The
  // terminator is always written.
  const size_t length = joined.size() < capacity ? joined.size() : capacity - 1;
  std::memcpy(buffer, joined.data(), length);
  buffer[length] = '\0';
}

// Each call that returns true must be matched by one UnloadUpdateEngine. The folder matters only
// for the call that really loads; once the engine is bound, further calls just raise the count.
bool LoadUpdateEngine(const char* folder) {
  // Null and an empty string both mean the current directory, which is made absolute before the
  // lock is taken.
  std::string dir = folder != nullptr && folder[0] != '\0' ? folder : "./";
  std::error_code ec;
  std::string full = std::filesystem::absolute(dir, ec).string();
  if (ec || full.size() >= kPathCapacity) return false;

  char path[kPathCapacity];
  JoinPath(path, sizeof(path), full.c_str(), kvu::kEngineFileName);

  LoaderLock lock;
  if (!lock.Held()) return false;
  Binding& binding = State();
  if (binding.module != nullptr) {
    binding.refCount.fetch_add(1);
    return true;
  }
  binding.module = platform::LoadDynamicLibrary(path);
  if (binding.module == nullptr && full.size() <= kPathCapacity - 1) {
    full += '/';
    JoinPath(path, sizeof(path), full.c_str(), kvu::kEngineFileName);
    binding.module = platform::LoadDynamicLibrary(path);
  }
  if (binding.module == nullptr) return false;
  // A library that lacks a required entry is unloaded again, so a later call starts from the
  // unbound state.
  if (!BindEntries(binding)) {
    FreeUpdateEngine(binding);
    return false;
  }
  EntryAs<SetPropertyFn>(kSetProperty)(kvu::kLoaderPathProperty, full.c_str());
  binding.refCount.store(1);
  return true;
}

// Only for a caller whose load succeeded. fetch_sub returns the count before the decrement, so 1
// marks the last reference.
void UnloadUpdateEngine() {
  LoaderLock lock;
  if (!lock.Held()) return;
  Binding& binding = State();
  if (binding.refCount.fetch_sub(1) == 1) FreeUpdateEngine(binding);
}

// Takes a reference for the length of the call, so the engine cannot be unloaded while its
// function runs. The version stays 0.0.0 when the engine, the entry or its result is missing.
KvuVersionBuild KvuMakeVersionBuild(const char* text) {
  KvuVersionBuild version{0, 0, 0};
  if (!LoadUpdateEngine(nullptr)) return version;
  if (auto fn = EntryAs<MakeVersionBuildFn>(kMakeVersionBuild)) {
    KvuVersionBuild out{0, 0, 0};
    // The value is copied before the reference is given back, as the returned pointer need not be
    // the local struct.
    if (const KvuVersionBuild* result = fn(&out, text)) version = *result;
  }
  UnloadUpdateEngine();
  return version;
}

// The buffer stays untouched when the engine or the entry is missing, so the caller should hand in
// one that already holds an empty string.
void KvuMakeVersionBuildString(int major, int minor, int build, char* buffer, int size) {
  if (!LoadUpdateEngine(nullptr)) return;
  if (auto fn = EntryAs<MakeVersionBuildStringFn>(kMakeVersionBuildString))
    fn(major, minor, build, buffer, size);
  UnloadUpdateEngine();
}

int KvuUpdateEx(KvuUpdateItem* items, int count, KvuServerInfo* server, int flags,
                KvuCallback callback, void* userValue, KvuContext context) {
  if (!LoadUpdateEngine(nullptr)) return kvu::kEngineNotLoaded;
  // The same code is returned for an engine that could not be loaded and for one without this
  // entry.
  int result = kvu::kEngineNotLoaded;
  if (auto fn = EntryAs<UpdateExFn>(kUpdateEx))
    result = fn(items, count, server, flags, callback, userValue, context);
  UnloadUpdateEngine();
  return result;
}

int KvuRollback(const char* destination, int component) {
  if (!LoadUpdateEngine(nullptr)) return kvu::kEngineNotLoaded;
  int result = kvu::kEngineNotLoaded;
  if (auto fn = EntryAs<RollbackFn>(kRollback)) result = fn(destination, component);
  UnloadUpdateEngine();
  return result;
}

// Loads nothing by itself, unlike the wrappers above, so the caller must hold a reference for as
// long as the context is in use. Without a bound engine the result is null.
KvuContext KvuCreateContext(int reserved) {
  auto fn = EntryAs<CreateContextFn>(kCreateContext);
  return fn != nullptr ? fn(reserved) : nullptr;
}

void KvuReleaseContext(KvuContext context) {
  if (auto fn = EntryAs<ReleaseContextFn>(kReleaseContext)) fn(context);
}

int UpdateEngineReferenceCountForTesting() { return State().refCount.load(); }

// One required entry can stand for the rest, because they are bound and cleared together.
bool UpdateEngineBoundForTesting() {
  return State().entries[kUpdateEx].load(std::memory_order_acquire) != nullptr;
}

}  // namespace rix

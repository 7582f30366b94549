// Run-time binding of the update engine (libVuVavezu.so).
//
// The engine is loaded from a folder by path, its 45 entry points are looked
// up by name, and a process-wide reference count keeps it loaded while anyone
// uses it. Loads and unloads run under the loader lock, a named mutex private
// to the process ("KV_SL_///LOADER_<pid in hex>").
//
// Thread contract: every function may be called from any thread. The
// wrappers take their own reference for the length of the engine call, so a
// call never runs on an unloaded library; KvuCreateContext and
// KvuReleaseContext rely on a reference their caller holds.
#pragma once

#include <cstdint>
#include <string>

#include "rix/contracts/update_engine_abi.h"

namespace rix {

// Takes one reference; loads the library first when none is loaded. A null or
// empty folder means "./". A library missing a required entry point is freed
// and the load fails.
bool LoadUpdateEngine(const char* folder);
// Gives back one reference; frees the library when the count reaches 0.
void UnloadUpdateEngine();

// Wrappers: each takes a reference (LoadUpdateEngine(nullptr)) for its call.
KvuVersionBuild KvuMakeVersionBuild(const char* text);  // {0,0,0} when nothing loads
// Leaves the buffer untouched when nothing loads.
void KvuMakeVersionBuildString(int major, int minor, int build, char* buffer, int size);
// 53 when nothing loads.
int KvuUpdateEx(KvuUpdateItem* items, int count, KvuServerInfo* server, int flags,
                KvuCallback callback, void* userValue, KvuContext context);
// Settles what an interrupted install of `component` below `destination`
// left (the engine's KvuRollback): 0 undone, kvu::kInstallCompleted completed,
// 4 nothing left; 53 when nothing loads.
int KvuRollback(const char* destination, int component);
// Without a bound entry point: nullptr, and nothing.
KvuContext KvuCreateContext(int reserved);
void KvuReleaseContext(KvuContext context);

// Joins folder and file name into buffer (capacity in bytes, NUL included):
// one leading "/" or "\" is dropped from the file name, exactly one "/"
// separates the parts, and every "\" becomes "/" (this system's paths and
// URLs both use "/"). A result that does not fit is cut to the capacity.
void JoinPath(char* buffer, size_t capacity, const char* folder, const char* fileName);

// One reference held for the life of the object (taken at construction when
// the load succeeds). Shared by the update manager and its thread, so an
// abandoned update run keeps the engine loaded until it ends.
class UpdateEngineReference {
 public:
  explicit UpdateEngineReference(const std::string& folder)
      : loaded_(LoadUpdateEngine(folder.c_str())) {}
  ~UpdateEngineReference() {
    if (loaded_) UnloadUpdateEngine();
  }
  UpdateEngineReference(const UpdateEngineReference&) = delete;
  UpdateEngineReference& operator=(const UpdateEngineReference&) = delete;
  bool Loaded() const { return loaded_; }

 private:
  bool loaded_;
};

// For tests: the reference count and whether entry points are bound.
int UpdateEngineReferenceCountForTesting();
bool UpdateEngineBoundForTesting();

}  // namespace rix

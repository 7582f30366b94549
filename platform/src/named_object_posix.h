// A machine-wide named object: a file under RuntimeDir() mapped into memory.
//
// Lifetime protocol: every handle opens its own descriptor of the file and
// holds flock(LOCK_SH) on it for its life; that descriptor is never mapped
// (the mapping goes through a second open of the file), so the lock ends
// with the holder's process and not with its mappings. Create, open and close run under
// flock(LOCK_EX) on a freshly opened descriptor of the root directory, which
// excludes other processes and other threads alike. Inside that section a
// successful flock(LOCK_EX | LOCK_NB) on the object's file proves that no live
// handle exists: create then re-initialises it (new or stale), open treats it
// as missing (and unlinks it), close unlinks it (last handle). The kernel drops
// flock locks when a process dies, so a crash never leaves a live-looking name.
// A handle closed in a fork child (which shares the opener's flock through the
// inherited descriptor) only closes its descriptor: the name stays.
//
// Thread contract: the object is immutable after construction; its payload is
// shared memory whose users synchronise themselves.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rix/platform/sync.h"
#include "rix/platform/unique_fd.h"

namespace rix::platform::detail {

enum class ObjectKind : uint32_t { kEvent = 1, kMutex = 2, kSection = 3 };

// File name (inside the root directory) for an object name: the "Global\" and
// "Local\" prefixes are dropped, '%' and '/' are escaped. Empty when the name
// cannot be used (empty, ".", "..", NUL inside); *error says why.
std::string ObjectFileName(std::string_view name, uint32_t* error);

class NamedObject {
 public:
  // Creates or opens `name`. A new (or stale) object gets a zero-filled payload
  // of `payloadSize` bytes and `init` runs on it before anyone else can open
  // it; *created tells which happened. An existing object of another kind fails
  // with 6; an existing payload smaller than `payloadSize` fails with 87.
  static std::unique_ptr<NamedObject> Create(std::string_view name, ObjectKind kind,
                                             size_t payloadSize,
                                             const std::function<void(void*)>& init, bool* created,
                                             uint32_t* error,
                                             ObjectAccess access = ObjectAccess::kOwner);
  // Opens an existing object; 2 when there is none. `payloadSize` 0 maps the
  // whole payload.
  static std::unique_ptr<NamedObject> Open(std::string_view name, ObjectKind kind,
                                           size_t payloadSize, uint32_t* error);
  // Copies the payload of the object `name` of the account `owner` without
  // mapping or locking it (see ReadSharedMemoryOf).
  static uint32_t ReadPayload(uint32_t owner, std::string_view name, ObjectKind kind, void* buffer,
                              size_t size);

  ~NamedObject();
  NamedObject(const NamedObject&) = delete;
  NamedObject& operator=(const NamedObject&) = delete;

  void* Payload() const { return payload_; }
  // The descriptor of the object's file, held open for the handle's life:
  // every process that holds the name has this file open.
  int FileDescriptor() const { return fd_.get(); }
  size_t PayloadSize() const { return payloadSize_; }
  // Keeps the mapping when the handle closes (a mutex still owned by a thread
  // of this process must stay mapped: the kernel's robust list points into it).
  void KeepMappedOnClose() { keepMapped_ = true; }

 private:
  static std::unique_ptr<NamedObject> OpenOwn(std::string file, ObjectKind kind, size_t payloadSize,
                                              uint32_t* error);
  static NamedObject* Make(std::string root, std::string file, int fd, void* map, size_t mapSize,
                           size_t payloadSize);
  NamedObject(std::string root, std::string file, int fd, void* map, size_t mapSize,
              size_t payloadSize);

  std::string root_;
  std::string file_;
  UniqueFd fd_;
  void* map_ = nullptr;
  size_t mapSize_ = 0;
  void* payload_ = nullptr;
  size_t payloadSize_ = 0;
  bool keepMapped_ = false;
  // The process that opened the handle; a fork child's copy never unlinks.
  pid_t owner_ = 0;
};

// Device and inode of the file behind a named event (what every process that
// holds the event has open); false for a process-local event. Defined with
// the event (event_posix.cpp).
bool NamedEventFileId(const Event& event, dev_t* device, ino_t* inode);

}  // namespace rix::platform::detail

// Kernel-object stand-ins: events, mutexes and shared memory, local or named,
// plus one wait over any mix of waitable objects.
//
// Named objects live as files under RuntimeDir(); the "Global\" and "Local\"
// prefixes of a name are ignored (ASCII case-insensitively). Events, mutexes
// and shared memory share one namespace: a name held by another kind answers 6.
// Names may hold any byte but NUL ("/" is an ordinary character); "", "." and
// ".." answer 123, names too long for a file name 206. A name exists only while
// some process holds a handle to it: a process that dies (even by SIGKILL)
// never leaves an object that makes the next Create answer "already exists" or
// the next Open succeed. Objects are private to the user that created them
// (files of mode 0600), and a root directory that others may write, or that
// belongs to another user, is refused with 5. Each account has its own
// namespace (RuntimeDir()); Open of a name this account does not hold looks
// next in root's namespace, so that objects which services make for every
// account are found.
//
// Handles are shared_ptr: closing the last reference closes the handle; a
// waiter must keep its own reference for the length of its wait. Every call
// that fails sets the per-thread last error (error.h); Create and Open also
// set it to their *error on success (0 or 183). After fork() without exec,
// the child opens its own handles (a handle's lock is shared with the parent).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "rix/platform/error.h"

namespace rix::platform {

// The machine-wide runtime root where the programs of every account meet:
// $RIX_RUNTIME_DIR, else /run/rix whatever the account. Made on first use
// with mode 1777 (each account makes its own namespace in it; none can
// remove another's). An account other than root that can neither find nor
// make /run/rix keeps to a private root ($XDG_RUNTIME_DIR/rix or
// /tmp/rix-<uid>, mode 0700).
std::string RuntimeRoot();

// The namespace of the account `uid`: <RuntimeRoot()>/<uid>, a folder of
// that account (mode 0755) holding its named objects and its pipe folder.
// Readable by every account, writable only by its owner. Not made here.
std::string NamespaceDir(uint32_t uid);

// The effective uid of this process (whose namespace it uses). Read from the
// kernel once per process and kept: rix programs never change their effective
// uid, and every connection and name look-up asks for it. A process that does
// change it (a child dropping privileges before it execs) must not rely on
// this layer until it has exec'd.
uint32_t CurrentEffectiveUid();

// This process's own namespace (NamespaceDir(geteuid())), made when missing.
// Names are created here. A folder at that place that belongs to another
// account, or that others may write, is replaced when the process is root,
// and refused (5) otherwise.
std::string RuntimeDir();

// Root only: makes sure the namespace of the account `uid` in the runtime
// root is a folder of that account (mode 0755), making it when missing and
// replacing whatever another account planted there. An account can make its
// own namespace, but in the shared root another account could make it
// first; root makes it beforehand for the accounts it serves. False when not
// root, for uid 0 (RuntimeDir() makes root's own) or when it failed.
bool PrepareNamespaceOf(uint32_t uid);

// The file that stands for the named object `name` (an event, a mutex or
// shared memory) of this account, whether or not it exists now; empty for a
// name no object can have. Looking at it (stat) neither holds nor makes the
// object.
std::string NamedObjectPath(std::string_view name);

// Who may open a named object. kOwner: the creating user only (mode 0600).
// kEveryone: processes of every local account (mode 0666), for objects that
// programs running under different accounts must share. kEveryoneReads:
// every account may read, only the owner may write (mode 0644).
enum class ObjectAccess { kOwner, kEveryone, kEveryoneReads };

// Copies the payload of the shared memory `name` made by the account `owner`
// (in its namespace) into `buffer` without mapping or locking it: a reader
// needs only read access. The copy is taken again until two reads agree, so
// that a writer's update in progress is not mixed in. 0, 2 when there is no
// such object, 5 when the file is not that account's, 87 when it is smaller
// than `size`.
uint32_t ReadSharedMemoryOf(uint32_t owner, std::string_view name, void* buffer, size_t size);

// Something WaitAny can wait on. The hooks are the platform's own business.
class Waitable {
 public:
  virtual ~Waitable() = default;
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  // Implementation hooks used by WaitAny (defined below).
  struct WaitHooks;
  // The hooks live as long as the object; a wrapper may hand out another
  // object's hooks (a process end seen through an FdWaitable on its pidfd).
  virtual const WaitHooks& Hooks() const = 0;
};

// How WaitAny sees an object: a 32-bit futex word that changes, followed by a
// wake of all its sleepers, whenever the object may have become signalled.
// Thread contract: every member may be called from any thread at any time.
struct Waitable::WaitHooks {
  enum class Probe { kNotSignaled, kSignaled, kFailed };

  virtual ~WaitHooks() = default;
  virtual std::atomic<uint32_t>& Word() const = 0;
  // True when the word is shared between processes (futex without the private flag).
  virtual bool ProcessShared() const = 0;
  // For a wait that began when Word() read `begin`: kSignaled takes the signal
  // (consumes an auto-reset event's); kNotSignaled stores in *sleepOn the word
  // value to sleep on; kFailed sets the last error.
  virtual Probe TryAcquire(uint32_t begin, uint32_t* sleepOn) const = 0;
  // Bracket a wait that may block (waiter counts).
  virtual void BeginWait() const {}
  virtual void EndWait() const {}
};

namespace detail {
struct EventAccess;
}  // namespace detail

// Event with Windows semantics. Thread contract: every operation from any
// thread or process; a Set happens before the return of the wait it releases.
//  - Set: signals. Manual reset: stays signalled and releases every waiter,
//    including those whose wait began before a Reset that follows at once.
//    Auto reset: releases exactly one waiter (or the next one to arrive).
//    Setting a signalled event changes nothing.
//  - Reset: clears the signal.
//  - Pulse: releases the current waiters (all for manual reset, one for auto
//    reset) without leaving the event signalled. As on Windows it is a weak
//    tool: an auto-reset waiter that is in the middle of a multi-object wait
//    that another object ends may leave the pulse's signal set.
//  - Wait(0) polls; kInfinite waits without limit; a named event's signal and
//    waiters survive as long as any process holds a handle.
class Event final : public Waitable {
 public:
  // A process-local event.
  static std::shared_ptr<Event> CreateLocal(bool manualReset, bool initialState);
  // Creates or opens a named event. When it existed already, the existing event
  // is returned (its reset mode and state unchanged) and *error = 183; on
  // success *error = 0. On failure returns nullptr with *error set.
  static std::shared_ptr<Event> Create(std::string_view name, bool manualReset, bool initialState,
                                       uint32_t* error, ObjectAccess access = ObjectAccess::kOwner);
  // Opens an existing named event; nullptr with *error = 2 when there is none.
  static std::shared_ptr<Event> Open(std::string_view name, uint32_t* error);

  bool Set();
  bool Reset();
  bool Pulse();
  // kWaitObject0, kWaitTimeout or kWaitFailed.
  uint32_t Wait(uint32_t timeoutMs);
  bool IsSignaled() const;

  ~Event() override;
  const WaitHooks& Hooks() const override;

  struct Impl;
  explicit Event(std::unique_ptr<Impl> impl);

 private:
  friend struct detail::EventAccess;
  std::unique_ptr<Impl> impl_;
};

// Recursive, robust mutex shared between processes. Not usable with WaitAny.
// Create with initialOwner takes a new mutex only (an existing one is opened
// untaken, as on Windows). Closing the last handle while a thread still owns
// the mutex keeps its memory mapped, so the owner's death is still seen.
// Thread contract: any thread; ownership is per thread.
class NamedMutex final {
 public:
  static std::shared_ptr<NamedMutex> Create(std::string_view name, bool initialOwner,
                                            uint32_t* error,
                                            ObjectAccess access = ObjectAccess::kOwner);
  static std::shared_ptr<NamedMutex> Open(std::string_view name, uint32_t* error);
  // kWaitObject0, kWaitAbandoned0 (the previous owner died; the caller owns it
  // now), kWaitTimeout or kWaitFailed.
  uint32_t Lock(uint32_t timeoutMs);
  // False with 288 when the caller does not own it.
  bool Unlock();
  ~NamedMutex();

  struct Impl;
  explicit NamedMutex(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Named shared memory, zero-filled when new. Create of an existing object
// maps the existing one (87 when it is smaller than `size`); Open with size 0
// maps all of it. The memory stays valid while the handle lives; users
// synchronise their access themselves.
class SharedMemory final {
 public:
  // Creates (zero-filled) or opens; *error = 183 when it existed already.
  static std::shared_ptr<SharedMemory> Create(std::string_view name, size_t size, uint32_t* error,
                                              ObjectAccess access = ObjectAccess::kOwner);
  static std::shared_ptr<SharedMemory> Open(std::string_view name, size_t size, uint32_t* error);
  void* Data() const;
  size_t Size() const;
  ~SharedMemory();

  struct Impl;
  explicit SharedMemory(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A file descriptor seen as a waitable object: signalled while the descriptor
// has any of `pollEvents` (POLLIN, ...) pending, or a hang-up or error (a
// pidfd is readable once its process ended). Level-triggered: nothing is
// consumed by a wait. A closed descriptor fails the wait with 6. The
// descriptor stays the caller's; it must outlive this object. A wait that
// finds it ready costs one poll(); otherwise one process-wide epoll thread
// wakes the waiter. Thread contract: any thread, any number of waiters.
class FdWaitable final : public Waitable {
 public:
  static std::shared_ptr<FdWaitable> Create(int fd, short pollEvents);
  ~FdWaitable() override;
  const WaitHooks& Hooks() const override;

  struct Impl;
  explicit FdWaitable(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A wait on a descriptor and an event together that blocks in poll() on the
// descriptor itself, so that readiness wakes the waiting thread directly (an
// FdWaitable in WaitAny is woken through the process's epoll thread). The
// event is seen when it is set or pulsed through any handle, in any process;
// its signal is looked at (IsSignaled), never taken. Made for a thread that
// waits on the same event again and again (a pipe server): the first wait
// that blocks links the event to a private eventfd, and the link lasts as
// long as this object. A named auto-reset event, or more named events than
// the process's watcher takes (127), are waited for through WaitAny instead.
// Thread contract: one thread at a time waits.
class FdEventWait final {
 public:
  // `event` may be null: Wait then sees the descriptor only.
  explicit FdEventWait(std::shared_ptr<Event> event);
  ~FdEventWait();
  FdEventWait(const FdEventWait&) = delete;
  FdEventWait& operator=(const FdEventWait&) = delete;

  // kWaitObject0 + 1 when the event is signalled (looked at first),
  // kWaitObject0 when `fd` has any of `pollEvents` or a hang-up or error
  // pending, kWaitTimeout, or kWaitFailed (6 for a closed descriptor).
  uint32_t Wait(int fd, short pollEvents, uint32_t timeoutMs);

  // For a thread that blocks in another library's poll loop instead of Wait
  // (libcurl's): a descriptor to poll for reading along with its own, which
  // turns readable whenever the event may have changed. -1 when there is no
  // event or it cannot be linked; the loop then looks at EventSignalled()
  // every so often. After it turned readable, Drain() it and look again.
  int PollFd();
  void Drain();
  // The event's signal, looked at, never taken; false when there is no event.
  bool EventSignalled() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Waits until one object is signalled. Returns kWaitObject0 + index of the
// lowest signalled object (consuming an auto-reset event's signal), kWaitTimeout,
// or kWaitFailed. Wakes within a millisecond of the signal; never sleep-polls.
// At most 64 objects.
uint32_t WaitAny(std::span<Waitable* const> objects, uint32_t timeoutMs);
inline uint32_t WaitOne(Waitable& object, uint32_t timeoutMs) {
  Waitable* one[] = {&object};
  return WaitAny(one, timeoutMs);
}

}  // namespace rix::platform

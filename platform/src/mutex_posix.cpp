#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "named_object_posix.h"
#include "rix/platform/sync.h"
#include "wait_posix.h"

#include "rix/platform/clock.h"

namespace rix::platform {
namespace {

// Shared state: the mutex and who holds it. The owner fields are written only
// by the thread holding the mutex; they let Unlock refuse a caller that does
// not own it before the system mutex sees a foreign unlock (the mutex itself
// still checks).
struct MutexState {
  pthread_mutex_t mutex;
  std::atomic<uint32_t> ownerTid;
  uint32_t depth;
};

bool InitMutex(void* where) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  auto* state = new (where) MutexState;
  const int rc = pthread_mutex_init(&state->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  state->ownerTid.store(0, std::memory_order_relaxed);
  state->depth = 0;
  return rc == 0;
}

int TimedLock(pthread_mutex_t* mutex, uint32_t timeoutMs) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer does not see pthread_mutex_clocklock, nor an
  // abandoned mutex taken by pthread_mutex_timedlock: in such builds try
  // first, then use the wall-clock variant it knows.
  if (const int rc = pthread_mutex_trylock(mutex); rc != EBUSY) return rc;
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return pthread_mutex_timedlock(mutex, &deadline);
#else
  const timespec deadline = *detail::DeadlineAfter(timeoutMs);
  return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

void NoteLocked(MutexState* state) {
  state->ownerTid.store(CurrentThreadId(), std::memory_order_relaxed);
  ++state->depth;
}

}  // namespace

struct NamedMutex::Impl {
  explicit Impl(std::unique_ptr<detail::NamedObject> o)
      : object(std::move(o)), state(static_cast<MutexState*>(object->Payload())) {}
  ~Impl() {
    // An owner that closes its handle keeps the mutex owned (as it would be
    // on Windows) until it unlocks or dies; the memory must stay mapped.
    if (held.load() > 0) object->KeepMappedOnClose();
  }

  std::unique_ptr<detail::NamedObject> object;
  MutexState* state;
  std::atomic<int> held{0};  // locks taken through this handle and not yet released
};

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedMutex::~NamedMutex() = default;

std::shared_ptr<NamedMutex> NamedMutex::Create(std::string_view name, bool initialOwner,
                                               uint32_t* error, ObjectAccess access) {
  bool created = false;
  bool initOk = true;
  auto object = detail::NamedObject::Create(
      name, detail::ObjectKind::kMutex, sizeof(MutexState),
      [&](void* payload) {
        initOk = InitMutex(payload);
        // Taken before anyone else can open it. An existing mutex is never
        // taken here: the initial-owner request only applies to a new one.
        auto* state = static_cast<MutexState*>(payload);
        if (initOk && initialOwner && pthread_mutex_lock(&state->mutex) == 0) NoteLocked(state);
      },
      &created, error, access);
  if (!object) return nullptr;
  if (!initOk) {
    SetLastError(kErrNoSystemResources);
    if (error != nullptr) *error = kErrNoSystemResources;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(std::move(object));
  if (created && initialOwner) impl->held.store(1);
  const uint32_t code = created ? kErrSuccess : kErrAlreadyExists;
  SetLastError(code);
  if (error != nullptr) *error = code;
  return std::make_shared<NamedMutex>(std::move(impl));
}

std::shared_ptr<NamedMutex> NamedMutex::Open(std::string_view name, uint32_t* error) {
  auto object =
      detail::NamedObject::Open(name, detail::ObjectKind::kMutex, sizeof(MutexState), error);
  if (!object) return nullptr;
  SetLastError(kErrSuccess);
  if (error != nullptr) *error = kErrSuccess;
  return std::make_shared<NamedMutex>(std::make_unique<Impl>(std::move(object)));
}

uint32_t NamedMutex::Lock(uint32_t timeoutMs) {
  pthread_mutex_t* mutex = &impl_->state->mutex;
  int rc;
  if (timeoutMs == 0) {
    rc = pthread_mutex_trylock(mutex);
    if (rc == EBUSY) rc = ETIMEDOUT;
  } else if (timeoutMs == kInfinite) {
    rc = pthread_mutex_lock(mutex);
  } else {
    rc = TimedLock(mutex, timeoutMs);
  }
  switch (rc) {
    case 0:
      NoteLocked(impl_->state);
      impl_->held.fetch_add(1);
      return kWaitObject0;
    case EOWNERDEAD:
      // The owner died holding it: the caller owns it now (once), and must be told.
      pthread_mutex_consistent(mutex);
      impl_->state->depth = 0;
      NoteLocked(impl_->state);
      impl_->held.fetch_add(1);
      return kWaitAbandoned0;
    case ETIMEDOUT:
      return kWaitTimeout;
    default:
      SetLastErrorFromErrno(rc);
      return kWaitFailed;
  }
}

bool NamedMutex::Unlock() {
  MutexState* state = impl_->state;
  if (state->ownerTid.load(std::memory_order_relaxed) != CurrentThreadId() || state->depth == 0) {
    SetLastError(kErrNotOwner);
    return false;
  }
  if (--state->depth == 0) state->ownerTid.store(0, std::memory_order_relaxed);
  const int rc = pthread_mutex_unlock(&state->mutex);
  if (rc != 0) {
    SetLastError(rc == EPERM ? kErrNotOwner : ErrorFromErrno(rc));
    return false;
  }
  impl_->held.fetch_sub(1);
  return true;
}

}  // namespace rix::platform

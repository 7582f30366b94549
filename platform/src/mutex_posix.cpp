#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "named_object_posix.h"
#include "rix/platform/sync.h"
#include "wait_posix.h"

namespace rix::platform {
namespace {

bool InitMutex(void* where) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int rc = pthread_mutex_init(static_cast<pthread_mutex_t*>(where), &attr);
  pthread_mutexattr_destroy(&attr);
  return rc == 0;
}

}  // namespace

struct NamedMutex::Impl {
  explicit Impl(std::unique_ptr<detail::NamedObject> o)
      : object(std::move(o)), mutex(static_cast<pthread_mutex_t*>(object->Payload())) {}
  ~Impl() {
    // An owner that closes its handle keeps the mutex owned (as it would be
    // on Windows) until it unlocks or dies; the memory must stay mapped.
    if (held.load() > 0) object->KeepMappedOnClose();
  }

  std::unique_ptr<detail::NamedObject> object;
  pthread_mutex_t* mutex;
  std::atomic<int> held{0};  // locks taken through this handle and not yet released
};

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedMutex::~NamedMutex() = default;

std::shared_ptr<NamedMutex> NamedMutex::Create(std::string_view name, bool initialOwner,
                                               uint32_t* error) {
  bool created = false;
  bool initOk = true;
  auto object = detail::NamedObject::Create(
      name, detail::ObjectKind::kMutex, sizeof(pthread_mutex_t),
      [&](void* payload) {
        initOk = InitMutex(payload);
        // Taken before anyone else can open it. An existing mutex is never
        // taken here: the initial-owner request only applies to a new one.
        if (initOk && initialOwner) pthread_mutex_lock(static_cast<pthread_mutex_t*>(payload));
      },
      &created, error);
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
      detail::NamedObject::Open(name, detail::ObjectKind::kMutex, sizeof(pthread_mutex_t), error);
  if (!object) return nullptr;
  SetLastError(kErrSuccess);
  if (error != nullptr) *error = kErrSuccess;
  return std::make_shared<NamedMutex>(std::make_unique<Impl>(std::move(object)));
}

uint32_t NamedMutex::Lock(uint32_t timeoutMs) {
  int rc;
  if (timeoutMs == 0) {
    rc = pthread_mutex_trylock(impl_->mutex);
    if (rc == EBUSY) rc = ETIMEDOUT;
  } else if (timeoutMs == kInfinite) {
    rc = pthread_mutex_lock(impl_->mutex);
  } else {
    const timespec deadline = *detail::DeadlineAfter(timeoutMs);
    rc = pthread_mutex_clocklock(impl_->mutex, CLOCK_MONOTONIC, &deadline);
  }
  switch (rc) {
    case 0:
      impl_->held.fetch_add(1);
      return kWaitObject0;
    case EOWNERDEAD:
      // The owner died holding it: the caller owns it now, and must be told.
      pthread_mutex_consistent(impl_->mutex);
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
  const int rc = pthread_mutex_unlock(impl_->mutex);
  if (rc != 0) {
    SetLastError(rc == EPERM ? kErrNotOwner : ErrorFromErrno(rc));
    return false;
  }
  impl_->held.fetch_sub(1);
  return true;
}

}  // namespace rix::platform

#include "rix/common/ut_CThreadImp.h"

#include <cstdint>
#include <mutex>
#include <new>

#include "rix/platform/error.h"
#include "rix/platform/thread.h"

namespace UTIL {

namespace platform = rix::platform;

namespace {

constexpr const wchar_t* kFile = L"ut_CThreadImp.cpp";

// What the implementation object shares with the threads it started. A thread
// touches only this after its Run returned, so an abandoned thread never uses
// a destroyed CThread or CThreadImp.
struct ThreadShared {
  std::mutex lock;
  std::shared_ptr<platform::Thread> handle;  // guarded by lock; none while no thread is held
  uint64_t run = 0;                          // guarded by lock; number of the latest Start
  uint64_t entered = 0;    // guarded by lock; latest run whose thread went into Run
  uint64_t cancelled = 0;  // guarded by lock; a run abandoned before it went into Run
  CEvent started{nullptr, true};             // set once the new thread runs
};

}  // namespace

class CThreadImp {
 public:
  explicit CThreadImp(CThread* owner)
      : m_pThread(owner), m_shared(std::make_shared<ThreadShared>()) {}

  virtual ~CThreadImp() {
    std::shared_ptr<platform::Thread> handle;
    {
      std::lock_guard<std::mutex> guard(m_shared->lock);
      handle = m_shared->handle;
    }
    // A thread destroying its own object cannot wait for itself.
    if (handle && !handle->IsCurrent()) handle->Wait(platform::kInfinite);
    try {
      m_shared->started.Set();
    } catch (const CException&) {
    }
  }

  virtual void Start() {
    std::unique_lock<std::mutex> guard(m_shared->lock);
    if (m_shared->handle)
      throw CException(kFile, __LINE__, 0, L"The thread had already been created");
    m_shared->started.Reset();
    const uint64_t run = ++m_shared->run;
    auto handle = platform::Thread::Start(
        [owner = m_pThread, shared = m_shared, run] { return ThreadMain(owner, shared, run); });
    if (!handle) {
      throw CException(kFile, __LINE__, static_cast<int>(platform::GetLastError()),
                       L"Could not create the required thread");
    }
    // Stored under the lock: the new thread cannot forget it before it is stored.
    m_shared->handle = std::move(handle);
    guard.unlock();
    m_shared->started.Wait(0);
  }

  virtual void Wait(int timeoutMs) {
    std::shared_ptr<platform::Thread> handle;
    {
      std::lock_guard<std::mutex> guard(m_shared->lock);
      handle = m_shared->handle;  // our own reference: never used after close
    }
    if (!handle) return;
    const uint32_t result =
        handle->Wait(timeoutMs <= 0 ? platform::kInfinite : static_cast<uint32_t>(timeoutMs));
    if (result == platform::kWaitTimeout) {
      throw CException(kFile, __LINE__, static_cast<int>(result),
                       L"Timeout occurred when waiting for thread to end");
    }
    if (result != platform::kWaitObject0) {
      throw CException(kFile, __LINE__, static_cast<int>(result),
                       L"The thread did not ended successfully");
    }
  }

  // Abandons the thread: it runs on detached and the object reads as not created.
  virtual void Terminate() {
    std::shared_ptr<platform::Thread> handle;
    {
      std::lock_guard<std::mutex> guard(m_shared->lock);
      handle = std::move(m_shared->handle);
      // A thread that has not gone into Run yet never will: the object may be
      // gone by the time it gets there.
      if (handle && m_shared->entered != m_shared->run) m_shared->cancelled = m_shared->run;
    }
    if (!handle) {
      throw CException(kFile, __LINE__, static_cast<int>(platform::kErrInvalidHandle),
                       L"The thread could not be terminated successfully");
    }
    handle->Detach();
  }

  virtual bool IsCreated() {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    return m_shared->handle != nullptr;
  }

 private:
  // Runs on the new thread.
  static uint32_t ThreadMain(CThread* owner, const std::shared_ptr<ThreadShared>& shared,
                             uint64_t run) {
    if (owner == nullptr) return 0;
    try {
      shared->started.Set();
    } catch (const CException&) {
    }
    {
      std::lock_guard<std::mutex> guard(shared->lock);
      // Abandoned before it began (exit code 0): cancelled by Terminate, or
      // superseded by a later Start, which only follows once the handle of
      // this run was let go, and so, before Run, only after a Terminate whose
      // mark a later Terminate may have overwritten.
      if (shared->cancelled == run || shared->run != run) return 0;
      shared->entered = run;
    }
    const int result = owner->Run();
    // Forget the handle unless it was abandoned (and maybe replaced by a new
    // Start) meanwhile; the object then reads as not created.
    std::shared_ptr<platform::Thread> mine;
    {
      std::lock_guard<std::mutex> guard(shared->lock);
      if (shared->run == run) mine = std::move(shared->handle);
    }
    mine.reset();  // the last reference, when it is, detaches this thread
    return static_cast<uint32_t>(result);
  }

  CThread* m_pThread;
  std::shared_ptr<ThreadShared> m_shared;
};

CThread::CThread() : m_pImp(nullptr) {
  try {
    m_pImp = new CThreadImp(this);
  } catch (const std::bad_alloc&) {
  }
}

CThread::~CThread() { delete m_pImp; }

void CThread::Start() {
  if (m_pImp != nullptr) m_pImp->Start();
}

void CThread::Wait(int timeoutMs) {
  if (m_pImp != nullptr) m_pImp->Wait(timeoutMs);
}

void CThread::Terminate() {
  if (m_pImp != nullptr) m_pImp->Terminate();
}

bool CThread::IsCreated() { return m_pImp != nullptr && m_pImp->IsCreated(); }

}  // namespace UTIL

// The worker side of one SDK exchange (sdk_call.h).
#include "sdk_call.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rix/common/trace.h"
#include "rix/kipc/KIPCObj.h"
#include "rix/kipc/kipc.h"
#include "rix/platform/dynlib.h"
#include "rixsdk/rixsdk.h"

namespace rix::sdk {
namespace {

// How long a one-way request may take to be delivered when the caller sets no
// limit: the manager's default IPC time-out.
constexpr uint32_t kDefaultDeliveryMs = 240000;
constexpr const char* kModuleName = "RIX SDK";

// KIPC endpoints kept open between calls: making and closing one costs far
// more than a query. A call takes an idle one (or makes one) and gives it back
// when its exchange is over, also when the caller gave up on it earlier. The
// idle ones follow the runtime root: a change of RIX_RUNTIME_DIR (tests)
// closes them. Never destroyed: abandoned exchanges may still give back.
class EndpointPool {
 public:
  static EndpointPool& Instance() {
    static EndpointPool* pool = new EndpointPool();
    return *pool;
  }
  KIPC_HANDLE Take() {
    std::vector<KIPC_HANDLE> stale;
    KIPC_HANDLE handle = nullptr;
    {
      std::lock_guard guard(lock_);
      if (RootChanged()) stale.swap(idle_);
      if (!idle_.empty()) {
        handle = idle_.back();
        idle_.pop_back();
      }
    }
    for (KIPC_HANDLE old : stale) KIPC_DeInit(&old);
    return handle != nullptr ? handle : KIPC_Init(nullptr, 0, kModuleName);
  }
  void Give(KIPC_HANDLE handle) {
    {
      std::lock_guard guard(lock_);
      if (!RootChanged() && idle_.size() < kMaxIdle) {
        idle_.push_back(handle);
        return;
      }
    }
    KIPC_DeInit(&handle);
  }

 private:
  static constexpr size_t kMaxIdle = 4;
  // Under lock_.
  bool RootChanged() {
    const char* value = std::getenv("RIX_RUNTIME_DIR");
    std::string root = value ? value : "";
    if (root == root_) return false;
    root_ = std::move(root);
    return true;
  }
  std::mutex lock_;
  std::vector<KIPC_HANDLE> idle_;
  std::string root_;
};

// Threads that run exchanges: starting a thread per call costs more than the
// query itself. A job goes to an idle worker or, when none is idle, to a new
// one; a worker idle for a minute ends. Never destroyed (see EndpointPool).
class WorkerPool {
 public:
  static WorkerPool& Instance() {
    static WorkerPool* pool = new WorkerPool();
    return *pool;
  }
  // Throws std::system_error when no thread can be started.
  void Post(std::function<void()> job) {
    std::unique_lock guard(lock_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
      wake_.notify_one();
      return;
    }
    guard.unlock();
    try {
      std::thread([this] { Loop(); }).detach();
    } catch (...) {
      guard.lock();
      jobs_.pop_back();
      throw;
    }
  }

 private:
  void Loop() {
    std::unique_lock guard(lock_);
    for (;;) {
      ++idle_;
      const bool work = wake_.wait_for(guard, kIdleLife, [&] { return !jobs_.empty(); });
      --idle_;
      if (!work) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      guard.unlock();
      job();
      guard.lock();
    }
  }
  static constexpr auto kIdleLife = std::chrono::seconds(60);
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;  // workers waiting for a job
};

// What the caller and the worker share. The worker writes `outcome` and then
// sets `finished` under the lock; the caller reads `outcome` only after it saw
// `finished`.
struct SharedExchange {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  CallResult outcome;
};

CallResult Fail(int result, uint32_t ipcError = 0) {
  CallResult failed;
  failed.result = result;
  failed.ipcError = ipcError;
  return failed;
}

// Whether the calling thread is the one that serves the manager's SDK endpoint
// (the manager exports the question; anywhere else nobody answers it). A call
// from there would wait for the endpoint it holds.
bool OnSdkServingThread() {
  using ServesFn = int (*)();
  static const auto serves =
      reinterpret_cast<ServesFn>(platform::FindProgramSymbol("RixAgent_ServesSdkRequest"));
  return serves != nullptr && serves() != 0;
}

// Runs the whole exchange; everything it allocates it releases.
CallResult Run(uint32_t commandId, bool query, const std::vector<uint8_t>& payload,
               uint32_t deliveryMs) {
  EndpointPool& pool = EndpointPool::Instance();
  KIPC_HANDLE handle = pool.Take();
  if (handle == nullptr) return Fail(RIXSDK_E_IPC, KIPC_RC_NO_HANDLE);
  KIPC_COMMAND record{};
  const auto size = static_cast<uint32_t>(payload.size());
  uint32_t rc =
      KIPC_CreateCommand(&record, query ? KIPC_QUERY : KIPC_REQUEST, commandId, size, handle);
  if (rc == 0 && size != 0) rc = KIPC_CmdDataCopy(&record, payload.data(), handle);
  if (rc != 0) {
    KIPC_FreeCommand(&record, handle);
    pool.Give(handle);
    return Fail(rc == KIPC_RC_NO_MEMORY ? RIXSDK_E_NO_MEMORY : RIXSDK_E_IPC, rc);
  }
  KIPC_COMMAND sent = record;  // holds our data buffer; the send replaces `record`
  rc = KIPC_SendData(&record, KIPC_ID_RIXSDK, handle);
  CallResult outcome;
  if (rc == KIPC_RC_NO_CONNECTION) {
    outcome = Fail(RIXSDK_E_NO_MANAGER, rc);
  } else if (rc == KIPC_RC_TIMEOUT) {
    outcome = Fail(RIXSDK_E_TIMEOUT, rc);
  } else if (rc != 0) {
    outcome = Fail(RIXSDK_E_IPC, rc);
  } else if (query) {
    const auto* data = static_cast<const uint8_t*>(record.IpcInfo.Request.Data.lpData);
    if (data != nullptr) outcome.answer.assign(data, data + record.IpcInfo.Request.Data.dwSize);
    KIPC_FreeCommand(&record, handle);
  } else {
    const uint32_t delivered = static_cast<kipc::CKIPCObj*>(handle)->FlushRequests(deliveryMs);
    if (delivered == 258) {
      outcome = Fail(RIXSDK_E_TIMEOUT, delivered);
    } else if (delivered != 0) {
      outcome = Fail(RIXSDK_E_IPC, delivered);
    }
  }
  KIPC_FreeCommand(&sent, handle);
  pool.Give(handle);
  return outcome;
}

}  // namespace

CallResult Exchange(uint32_t commandId, bool query, const std::vector<uint8_t>& payload,
                    uint32_t timeoutMs) {
  if (OnSdkServingThread()) {
    RIX_TRACE(kTraceFatal,
              L"[RIX SDK] SDK command 0x%X refused: called on the thread that serves the "
              L"manager's SDK endpoint (from RixPlugin_Init or RixPlugin_Deinit during an SDK "
              L"request), where it would wait for itself. Call it from a data call or a "
              L"thread of the plug-in's own.",
              commandId);
    return Fail(RIXSDK_E_SERVING_THREAD);
  }
  const uint32_t deliveryMs = timeoutMs == 0 ? kDefaultDeliveryMs : timeoutMs;
  // Without a limit of the caller's there is nothing to give up: no worker.
  if (timeoutMs == 0) {
    try {
      return Run(commandId, query, payload, deliveryMs);
    } catch (...) {
      return Fail(RIXSDK_E_NO_MEMORY);
    }
  }
  std::shared_ptr<SharedExchange> shared;
  try {
    shared = std::make_shared<SharedExchange>();
    WorkerPool::Instance().Post([shared, commandId, query, payload, deliveryMs] {
      CallResult outcome;
      try {
        outcome = Run(commandId, query, payload, deliveryMs);
      } catch (...) {
        outcome = Fail(RIXSDK_E_NO_MEMORY);
      }
      std::lock_guard guard(shared->lock);
      shared->outcome = std::move(outcome);
      shared->finished = true;
      shared->done.notify_all();
    });
  } catch (...) {
    return Fail(RIXSDK_E_NO_MEMORY);
  }
  std::unique_lock guard(shared->lock);
  const auto finished = [&] { return shared->finished; };
  if (!shared->done.wait_for(guard, std::chrono::milliseconds(timeoutMs), finished)) {
    return Fail(RIXSDK_E_TIMEOUT);  // the worker finishes on its own; it shares nothing with us
  }
  return std::move(shared->outcome);
}

}  // namespace rix::sdk

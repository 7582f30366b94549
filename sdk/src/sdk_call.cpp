// The worker side of one SDK exchange (sdk_call.h).
#include "sdk_call.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "rix/kipc/KIPCObj.h"
#include "rix/kipc/kipc.h"
#include "rixsdk/rixsdk.h"

namespace rix::sdk {
namespace {

// How long a one-way request may take to be delivered when the caller sets no
// limit: the manager's default IPC time-out.
constexpr uint32_t kDefaultDeliveryMs = 240000;
constexpr const char* kModuleName = "RIX SDK";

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

// Runs the whole exchange; everything it allocates it releases.
CallResult Run(uint32_t commandId, bool query, const std::vector<uint8_t>& payload,
               uint32_t deliveryMs) {
  KIPC_HANDLE handle = KIPC_Init(nullptr, 0, kModuleName);
  if (handle == nullptr) return Fail(RIXSDK_E_IPC, KIPC_RC_NO_HANDLE);
  KIPC_COMMAND record{};
  const auto size = static_cast<uint32_t>(payload.size());
  uint32_t rc =
      KIPC_CreateCommand(&record, query ? KIPC_QUERY : KIPC_REQUEST, commandId, size, handle);
  if (rc == 0 && size != 0) rc = KIPC_CmdDataCopy(&record, payload.data(), handle);
  if (rc != 0) {
    KIPC_FreeCommand(&record, handle);
    KIPC_DeInit(&handle);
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
  KIPC_DeInit(&handle);
  return outcome;
}

}  // namespace

CallResult Exchange(uint32_t commandId, bool query, const std::vector<uint8_t>& payload,
                    uint32_t timeoutMs) {
  const uint32_t deliveryMs = timeoutMs == 0 ? kDefaultDeliveryMs : timeoutMs;
  std::shared_ptr<SharedExchange> shared;
  std::thread worker;
  try {
    shared = std::make_shared<SharedExchange>();
    worker = std::thread([shared, commandId, query, payload, deliveryMs] {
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
  if (timeoutMs == 0) {
    shared->done.wait(guard, finished);
  } else if (!shared->done.wait_for(guard, std::chrono::milliseconds(timeoutMs), finished)) {
    guard.unlock();
    worker.detach();  // finishes on its own; it shares nothing with this frame
    return Fail(RIXSDK_E_TIMEOUT);
  }
  CallResult outcome = std::move(shared->outcome);
  guard.unlock();
  worker.join();
  return outcome;
}

}  // namespace rix::sdk

// The exported functions: thin wrappers over CKIPCObj that never throw.
#include <cstring>
#include <new>

#include "kipc_internal.h"
#include "rix/kipc/KIPCObj.h"
#include "rix/kipc/kipc.h"
#include "rix/kipc/kipc_wire.h"
#include "rix/platform/error.h"

namespace {

using rix::kipc::CKIPCObj;

// An unexpected failure inside the library ("internal error").
constexpr uint32_t kRcInternalError = 1359;

// The handle is the object pointer itself, so it must come from KIPC_Init and must not be used
// after KIPC_DeInit. The callers test for null only.
CKIPCObj* Endpoint(KIPC_HANDLE handle) { return static_cast<CKIPCObj*>(handle); }

// Runs `body`, turning any exception into a status code.
template <typename Body>
uint32_t Guarded(Body&& body) noexcept {
  // An exception must not cross the extern "C" boundary into a C caller, so each one ends here as
  // a return value.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return rix::platform::kErrNotEnoughMemory;
  } catch (...) {
    return kRcInternalError;
  }
}

}  // namespace

extern "C" {

// Every failure gives a null handle; the status code of a failed Init appears only in the trace.
KIPC_API KIPC_HANDLE KIPC_Init(KIPC_CALLBACK callback, uint32_t userValue, const char* moduleName) {
  try {
    auto* endpoint = new (std::nothrow) CKIPCObj();
    if (endpoint == nullptr) return nullptr;
    if (endpoint->Init(callback, userValue, moduleName) != 0) {
      // The destructor undoes whatever part of Init was completed, including the endpoint count.
      delete endpoint;
      return nullptr;
    }
    return endpoint;
  } catch (...) {
    return nullptr;
  }
}

KIPC_API uint32_t KIPC_DeInit(KIPC_HANDLE* handle) {
  return Guarded([&]() -> uint32_t {
    if (handle == nullptr) return 0;
    // The caller's handle is cleared before the destructor runs, so it never names a
    // half-destroyed endpoint. A null handle is fine, since deleting a null pointer does nothing.
    CKIPCObj* endpoint = Endpoint(*handle);
    *handle = nullptr;
    delete endpoint;
    return 0;
  });
}

KIPC_API uint32_t KIPC_ReceiveStart(uint32_t id, KIPC_HANDLE handle) {
  return Guarded([&]() -> uint32_t {
    if (handle == nullptr) return KIPC_RC_NO_HANDLE;
    // Valid ids run from 1 to kMaxEndpointId; the endpoint then also requires a row for the id in
    // its pipe table.
    if (id == 0 || id > rix::kipc::kMaxEndpointId) return KIPC_RC_BAD_ID;
    return Endpoint(handle)->ReceiveStart(id);
  });
}

KIPC_API uint32_t KIPC_ReceiveStop(KIPC_HANDLE handle) {
  return Guarded([&]() -> uint32_t {
    if (handle == nullptr) return KIPC_RC_NO_HANDLE;
    return Endpoint(handle)->ReceiveStop();
  });
}

// For a request, 0 means queued, not delivered. For a query the call blocks, and on success the
// record holds the answer, whose data the caller releases with KIPC_FreeCommand.
KIPC_API uint32_t KIPC_SendData(KIPC_COMMAND* command, uint32_t id, KIPC_HANDLE handle) {
  return Guarded([&]() -> uint32_t {
    if (handle == nullptr) return KIPC_RC_NO_HANDLE;
    if (id == 0 || id > rix::kipc::kMaxEndpointId) return KIPC_RC_BAD_ID;
    if (command == nullptr) return KIPC_RC_BAD_DATA;
    return Endpoint(handle)->Send(command, id);
  });
}

KIPC_API uint32_t KIPC_CreateCommand(KIPC_COMMAND* command, uint32_t type, uint32_t commandId,
                                     uint32_t dataSize, KIPC_HANDLE handle) {
  return Guarded([&]() -> uint32_t {
    if (handle == nullptr) return KIPC_RC_NO_HANDLE;
    if (command == nullptr) return KIPC_RC_BAD_DATA;
    // Clears the record before the type check, so a rejected type leaves it all zero. An old
    // buffer is not released here; free it before reusing the record.
    std::memset(command, 0, sizeof *command);
    if (!rix::kipc::IsDataType(type)) return KIPC_RC_BAD_TYPE;
    command->dwCmdType = type;
    command->IpcInfo.Request.dwID = commandId;
    command->IpcInfo.Request.Data.dwSize = dataSize;
    return Endpoint(handle)->AllocCmdMemory(command);
  });
}

KIPC_API uint32_t KIPC_ReplyCommand(KIPC_COMMAND* command, uint32_t dataSize, KIPC_HANDLE handle) {
  return Guarded([&]() -> uint32_t {
    if (handle == nullptr) return KIPC_RC_NO_HANDLE;
    if (command == nullptr) return KIPC_RC_BAD_DATA;
    // The record is converted in place, so dwID and the other fields of the command being answered
    // carry over into the result.
    command->dwCmdType = KIPC_RESULT;
    command->IpcInfo.Request.Data.dwSize = dataSize;
    return Endpoint(handle)->AllocCmdMemory(command);
  });
}

KIPC_API uint32_t KIPC_CmdDataCopy(KIPC_COMMAND* command, const void* source, KIPC_HANDLE handle) {
  return Guarded([&]() -> uint32_t {
    if (handle == nullptr) return KIPC_RC_NO_HANDLE;
    if (command == nullptr) return KIPC_RC_BAD_DATA;
    if (!rix::kipc::IsDataType(command->dwCmdType)) return 0;
    // A command created with size 0 has a null lpData and therefore ends here too.
    if (command->IpcInfo.Request.Data.lpData == nullptr || source == nullptr) {
      return KIPC_RC_BAD_DATA;
    }
    // The length comes from the record, so source must hold at least dwSize bytes, and dwSize must
    // not have grown since the buffer was allocated.
    std::memcpy(command->IpcInfo.Request.Data.lpData, source, command->IpcInfo.Request.Data.dwSize);
    return 0;
  });
}

KIPC_API uint32_t KIPC_FreeCommand(KIPC_COMMAND* command, KIPC_HANDLE handle) {
  return Guarded([&]() -> uint32_t {
    if (handle == nullptr) return KIPC_RC_NO_HANDLE;
    if (command == nullptr) return KIPC_RC_BAD_DATA;
    rix::kipc::FreeData(command->IpcInfo.Request.Data.lpData);
    // Keeps a second call from freeing the same buffer again; dwSize keeps its old value.
    command->IpcInfo.Request.Data.lpData = nullptr;
    return 0;
  });
}

KIPC_API uint32_t KIPC_Nothing(void) { return 0; }

}  // extern "C"

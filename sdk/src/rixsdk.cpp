// The exported functions of librixsdk (rixsdk.h): payloads written with the
// manager's payload buffer, one exchange each, answers read back the same way.
#include "rixsdk/rixsdk.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "rix/codec/util_ipc_msg_buffer.h"
#include "rix/platform/text.h"
#include "sdk_call.h"

namespace rix::sdk {
namespace {

// Implements the C interface on top of Exchange. Each call converts its texts, packs them into a
// payload, makes one exchange and decodes the answer, with Guard turning exceptions into result
// codes. The only state kept between calls is this thread-local code: a call that reaches its
// exchange stores the outcome here, and rixsdk_last_ipc_error reads it on the same thread. Threads
// therefore do not see each other's errors.
thread_local uint32_t t_lastIpcError = 0;

// A UTF-8 argument as a wide text; false when it is not valid UTF-8.
bool Text(const char* utf8, std::wstring* out) {
  // A null pointer counts as an empty text; whether empty is allowed is left to the caller.
  const std::string_view text = utf8 ? std::string_view(utf8) : std::string_view();
  *out = FromUtf8(text);
  // Converting back must give the same bytes. Input that the conversion had to alter comes back
  // different and is refused, so it is not sent in changed form.
  return ToUtf8(*out) == text;
}

std::vector<uint8_t> BytesOf(const CAccBuffer& buffer) {
  const uint8_t* data = buffer.GetData();
  return data ? std::vector<uint8_t>(data, data + buffer.GetLength()) : std::vector<uint8_t>();
}

// Sends a payload of texts; `required` of them (from the first) must not be empty.
int SendTexts(uint32_t commandId, bool query, std::initializer_list<const char*> texts,
              size_t required, uint32_t timeoutMs, CallResult* out) {
  // Reset before the arguments are checked, so that an early return does not leave the code of an
  // earlier call.
  t_lastIpcError = 0;
  CIPCMsgBuffer payload;
  size_t index = 0;
  for (const char* utf8 : texts) {
    std::wstring text;
    if (!Text(utf8, &text)) return RIXSDK_E_INVALID_ARG;
    // The index advances for each text. With one required text only the first, the ID, must have
    // content: a load with a null path sends an empty second text.
    if (index++ < required && text.empty()) return RIXSDK_E_INVALID_ARG;
    // The texts go into the payload in list order, so the order in the callers is part of the
    // message format.
    payload.AppendText(text);
  }
  *out = Exchange(commandId, query, BytesOf(payload), timeoutMs);
  t_lastIpcError = out->ipcError;
  return out->result;
}

// The integer status that makes up the whole answer of a query.
int StatusAnswer(const CallResult& call) {
  if (call.result != 0) return call.result;
  // The status is a 32-bit integer. The size is checked first so that a short answer is reported
  // as a bad reply and not read as a status.
  if (call.answer.size() < 4) return RIXSDK_E_BAD_REPLY;
  auto reader = CIPCMsgBuffer::View(call.answer.data(), static_cast<uint32_t>(call.answer.size()));
  return reader.ReadInt();
}

int StatusQuery(uint32_t commandId, std::initializer_list<const char*> texts, uint32_t timeoutMs) {
  CallResult call;
  const int rc = SendTexts(commandId, true, texts, 1, timeoutMs, &call);
  // A failed exchange returns its own code, otherwise the manager's status is the result. The two
  // ranges do not overlap, so one integer can carry both.
  return rc != 0 ? rc : StatusAnswer(call);
}

// Exceptions never leave the library.
template <typename Fn>
int Guard(Fn&& fn) noexcept {
  // bad_alloc is caught first to keep its own code; anything else thrown is reported as a bad
  // reply. An exception must not cross into C callers.
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return RIXSDK_E_NO_MEMORY;
  } catch (...) {
    return RIXSDK_E_BAD_REPLY;
  }
}

}  // namespace
}  // namespace rix::sdk

using namespace rix::sdk;
using rix::CAccBuffer;
using rix::CIPCMsgBuffer;

extern "C" {

int rixsdk_register(const rixsdk_registration* r, uint32_t timeout_ms) {
  // Tested before the lambda, which reads the fields through this pointer.
  if (r == nullptr) return RIXSDK_E_INVALID_ARG;
  return Guard([&] {
    CallResult call;
    // Sent as a message without an answer, so 0 stands for delivery only and the call's answer is
    // not looked at.
    return SendTexts(RIXSDK_CMD_REGISTER, false,
                     {r->id, r->service_version, r->addon_version, r->plugin_path, r->ui_path,
                      r->ui_command, r->uninstall_command, r->resource_path},
                     1, timeout_ms, &call);
  });
}

int rixsdk_unregister(const char* id, uint32_t timeout_ms) {
  return Guard([&] { return StatusQuery(RIXSDK_CMD_UNREGISTER, {id}, timeout_ms); });
}

int rixsdk_load(const char* id, const char* plugin_path, uint32_t timeout_ms) {
  return Guard([&] { return StatusQuery(RIXSDK_CMD_LOAD_PLUGIN, {id, plugin_path}, timeout_ms); });
}

int rixsdk_unload(const char* id, uint32_t timeout_ms) {
  return Guard([&] { return StatusQuery(RIXSDK_CMD_UNLOAD_PLUGIN, {id}, timeout_ms); });
}

int rixsdk_query_status(uint32_t timeout_ms) {
  return Guard([&] {
    // This call bypasses SendTexts, so it has to reset and store the error code itself.
    t_lastIpcError = 0;
    // The manager does not read the data of a status query: none is sent.
    CallResult call = Exchange(RIXSDK_CMD_QUERY_STATUS, true, {}, timeout_ms);
    t_lastIpcError = call.ipcError;
    return StatusAnswer(call);
  });
}

int rixsdk_cgi_call(const char* id, const void* body, size_t body_size, uint32_t timeout_ms,
                    int32_t* relay_result, void** answer, size_t* answer_size) {
  if (relay_result == nullptr || answer == nullptr || answer_size == nullptr) {
    return RIXSDK_E_INVALID_ARG;
  }
  *answer = nullptr;
  *answer_size = 0;
  // Both answer outputs are already cleared, so after any failure from here on the caller finds
  // null and 0. The relay result is written only on success.
  if (body == nullptr && body_size != 0) return RIXSDK_E_INVALID_ARG;
  // Allows at most 2147479551 bytes. This keeps the 32-bit cast below exact and leaves 4096 bytes
  // under the signed maximum for the rest of the payload.
  if (body_size > 0x7FFFFFFFu - 4096u) return RIXSDK_E_INVALID_ARG;
  return Guard([&] {
    t_lastIpcError = 0;
    std::wstring wideId;
    // The conversion must come first, since it fills the text that the second test examines.
    if (!Text(id, &wideId) || wideId.empty()) return RIXSDK_E_INVALID_ARG;
    CIPCMsgBuffer request;
    if (body_size != 0) request.Append(body, static_cast<uint32_t>(body_size));
    CIPCMsgBuffer payload;
    payload.AppendText(wideId);
    // The body travels as a block of its own after the ID, and an empty body still gives a block.
    payload.AppendBlock(request);
    CallResult call = Exchange(RIXSDK_CMD_CGI_CALL, true, BytesOf(payload), timeout_ms);
    t_lastIpcError = call.ipcError;
    if (call.result != 0) return call.result;
    // An empty answer: the manager could not read the request.
    if (call.answer.size() < 8) return RIXSDK_E_BAD_REPLY;
    auto reader =
        CIPCMsgBuffer::View(call.answer.data(), static_cast<uint32_t>(call.answer.size()));
    // The reads must follow the order of the answer: first the relay result, then the block with
    // the server's answer.
    const int32_t result = reader.ReadInt();
    CIPCMsgBuffer server;
    reader.ReadBlock(server);
    if (server.GetLength() != 0) {
      // The block's buffer ends with this function, so the caller gets a copy. It comes from
      // malloc because rixsdk_free releases it with free.
      void* copy = std::malloc(server.GetLength());
      if (copy == nullptr) return RIXSDK_E_NO_MEMORY;
      std::memcpy(copy, server.GetData(), server.GetLength());
      *answer = copy;
      *answer_size = server.GetLength();
    }
    *relay_result = result;
    return RIXSDK_STATUS_OK;
  });
}

// Callers release through this function so that the memory goes back to the allocator that
// supplied it. Null is accepted and does nothing.
void rixsdk_free(void* buffer) { std::free(buffer); }

uint32_t rixsdk_last_ipc_error(void) { return t_lastIpcError; }

const char* rixsdk_result_text(int result) {
  switch (result) {
    case RIXSDK_STATUS_OK:
      return "success";
    case RIXSDK_STATUS_FAILED:
      return "the manager reported a failure";
    case RIXSDK_STATUS_AVAILABLE:
      return "the manager is available";
    case RIXSDK_E_NO_MANAGER:
      return "no manager receives on the SDK endpoint";
    case RIXSDK_E_TIMEOUT:
      return "no answer within the time-out";
    case RIXSDK_E_INVALID_ARG:
      return "invalid argument";
    case RIXSDK_E_IPC:
      return "the message could not be sent or answered";
    case RIXSDK_E_BAD_REPLY:
      return "the manager's answer could not be read";
    case RIXSDK_E_NO_MEMORY:
      return "out of memory";
    case RIXSDK_E_SERVING_THREAD:
      return "called on the thread that serves the SDK endpoint (RixPlugin_Init or "
             "RixPlugin_Deinit during an SDK request), where it would wait for itself";
    default:
      return "unknown result";
  }
}

}  // extern "C"

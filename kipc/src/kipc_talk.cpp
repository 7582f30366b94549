// The receive loop, the delivery of one message and the callback call.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "kipc_internal.h"
#include "pipe_adapter.h"
#include "rix/kipc/kipc_settings.h"
#include "rix/kipc/kipc_wire.h"
#include "rix/kipc/listen_table.h"
#include "rix/platform/error.h"
#include "rix/platform/sync.h"

namespace rix::kipc {

ProcessTraceLevels& KipcLevels() {
  static ProcessTraceLevels* levels = new ProcessTraceLevels();
  return *levels;
}

void* AllocData(uint32_t size) { return size == 0 ? nullptr : std::calloc(size, 1); }
void FreeData(void* data) { std::free(data); }

void EndpointCore::SetAllowedUids(std::vector<uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  std::lock_guard guard(lock_);
  allowedUids_ = std::move(uids);
}

std::vector<uint32_t> EndpointCore::TrustedInOrder() { return OwnAndRootUids(); }

bool EndpointCore::AnswersMayComeFrom(uint32_t uid) {
  return uid == 0 || uid == platform::CurrentEffectiveUid();
}

bool Admits(const TALKOBJ& talk, uint32_t uid) {
  return talk.awaitsResult ? EndpointCore::AnswersMayComeFrom(uid) : talk.owner->IsAllowed(uid);
}

bool EndpointCore::IsAllowed(uint32_t uid) const {
  std::lock_guard guard(lock_);
  return std::binary_search(allowedUids_.begin(), allowedUids_.end(), uid);
}

void EndpointCore::Posted() {
  std::lock_guard guard(lock_);
  ++posted_;
}

void EndpointCore::Delivered(uint32_t result) {
  std::lock_guard guard(lock_);
  ++delivered_;
  if (result != 0) lastDeliveryError_ = result;
  if (delivered_ >= waitingFor_) deliveredCv_.notify_all();
}

uint32_t EndpointCore::WaitDelivered(uint32_t timeoutMs) {
  std::unique_lock guard(lock_);
  const uint64_t target = posted_;
  // Several flushes may wait; the worker wakes them when the smallest target
  // is reached and each sets the mark again for the rest.
  const auto done = [&] {
    if (delivered_ >= target) return true;
    waitingFor_ = std::min(waitingFor_, target);
    return false;
  };
  const bool delivered = deliveredCv_.wait_for(guard, std::chrono::milliseconds(timeoutMs), done);
  waitingFor_ = UINT64_MAX;
  deliveredCv_.notify_all();  // the other waiters set their marks again
  if (!delivered) return platform::kErrWaitTimeout;
  const uint32_t rc = lastDeliveryError_;
  lastDeliveryError_ = 0;
  return rc;
}

int RunCallback(const EndpointCore& core, KIPC_COMMAND* record) {
  const char* name = core.Name();
  auto logRecord = [&] {
    KIPC_L("[%s][RunCallback] Command.dwCmdType                   [%u]", name, record->dwCmdType);
    KIPC_L("[%s][RunCallback] Command.IpcInfo.Request.dwID        [0x%08X]", name,
           record->IpcInfo.Request.dwID);
    KIPC_L("[%s][RunCallback] Command.IpcInfo.Request.Data.dwSize [%u]", name,
           record->IpcInfo.Request.Data.dwSize);
  };
  logRecord();
  KIPC_H("[%s][RunCallback] Callback function pointer [0x%08X]", name,
         HandleNumber(reinterpret_cast<const void*>(core.callback)));
  int result = 0;
  if (core.callback != nullptr) {
    try {
      result = core.callback(record, core.userValue);
    } catch (...) {
      KIPC_H("[%s][RunCallback] Callback raised an exception", name);
    }
  }
  logRecord();
  return result;
}

namespace {

// Bytes 52..55 of the wire record: reserved there (the sender's pointer is
// 48..51), the upper half of the 8-byte pointer slot in memory.
constexpr size_t kPointerSlotHighOffset = 52;
static_assert(offsetof(KIPC_COMMAND, IpcInfo.Request.Data.lpData) + 4 == kPointerSlotHighOffset);

// Answers a query: the record and the callback's answer go to the reply pipe.
// `kept` are the query's record bytes 52..55: reserved on the wire, but the
// upper half of the in-memory pointer slot here, so they travel beside it.
// `peerUid` is the asker's account, whose namespace holds the reply pipe.
void ReplyToQuery(TALKOBJ& talk, KIPC_COMMAND& record, void* received,
                  const std::array<uint8_t, 4>& kept, uint32_t peerUid) {
  const char* name = talk.owner->Name();
  void* answer = record.IpcInfo.Request.Data.lpData;
  // A callback that did not reply leaves the received buffer in the record;
  // that query gets an empty answer.
  if (answer == received || answer == nullptr) {
    answer = nullptr;
    record.IpcInfo.Request.Data.dwSize = 0;
  }
  record.dwCmdType = KIPC_RESULT;
  talk.message = EncodeMessage(record, answer);
  std::copy(kept.begin(), kept.end(), talk.message.begin() + kPointerSlotHighOffset);
  talk.cmdType = KIPC_RESULT;
  talk.cmdId = record.IpcInfo.Request.dwID;
  FreeData(received);
  FreeData(answer);
  record.IpcInfo.Request.Data.lpData = nullptr;
  KIPC_M("[%s][ProcReceive] CMD: KIPC_QUERY => Reply Pipe ID[%x]", name, record.dwReplyPipeID);
  // The asker made its reply pipe in its own namespace.
  Destination reply;
  reply.owner = peerUid;
  reply.name = FromNarrowName(ReplyPipeName(record.dwReplyPipeID));
  talk.destinations.assign(1, std::move(reply));
  talk.firstLiveOnly = true;
  ProcSend(talk);
}

}  // namespace

namespace {

// A receive buffer above this size is given back once its message is done
// with: a receiver that took one large message must not hold that much for
// the rest of its life. Smaller buffers are kept for the next message.
constexpr size_t kKeptReceiveBytes = 1u << 20;

class ReceiveBufferRelease {
 public:
  explicit ReceiveBufferRelease(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  ~ReceiveBufferRelease() {
    if (bytes_.capacity() <= kKeptReceiveBytes) return;
    std::vector<uint8_t>().swap(bytes_);
  }
  ReceiveBufferRelease(const ReceiveBufferRelease&) = delete;
  ReceiveBufferRelease& operator=(const ReceiveBufferRelease&) = delete;

 private:
  std::vector<uint8_t>& bytes_;
};

}  // namespace

uint32_t ProcReceive(TALKOBJ& talk) {
  const char* name = talk.owner->Name();
  std::vector<uint8_t> bytes;
  for (;;) {
    const ReceiveBufferRelease release(bytes);  // at the end of every message's handling
    KIPC_H("[%s][ProcReceive] Waiting for message coming ", name);
    const bool fetched = FetchMessage(*talk.server, &bytes);
    if (!fetched) {
      KIPC_H("[%s][ProcReceive] Fetch command error!! RC[0x%08X]", name, platform::GetLastError());
    }
    if (talk.stopEvent->IsSignaled()) {
      KIPC_H("[%s][ProcReceive] Stop Event Signal!! ", name);
      return 0;
    }
    if (!fetched) {
      // A server that keeps failing must not spin; the stop event still wakes us.
      talk.stopEvent->Wait(100);
      continue;
    }
    KIPC_L("[%s][ProcReceive] Received Total Command size [%d] Bytes", name,
           static_cast<int>(bytes.size()));
    const uint32_t peerUid = LastPeerUid(*talk.server);
    if (!Admits(talk, peerUid)) {
      KIPC_H("[%s][ProcReceive] Refused a message from uid [%u] pid [%u]", name, peerUid,
             LastPeerPid(*talk.server));
      continue;
    }
    DecodedMessage decoded{};
    std::string why;
    if (!DecodeMessage(bytes, &decoded, &why)) {
      KIPC_H("[%s][ProcReceive] Dropped a message of [%u] Bytes: %s", name,
             static_cast<uint32_t>(bytes.size()), why.c_str());
      continue;
    }
    KIPC_COMMAND record = decoded.record;
    void* received = nullptr;
    if (IsDataType(record.dwCmdType) && !decoded.data.empty()) {
      received = AllocData(static_cast<uint32_t>(decoded.data.size()));
      if (received == nullptr) {
        KIPC_H("[%s][ProcReceive] Dropped a message of [%u] Bytes: no memory", name,
               static_cast<uint32_t>(bytes.size()));
        continue;
      }
      std::memcpy(received, decoded.data.data(), decoded.data.size());
    }
    record.IpcInfo.Request.Data.lpData = received;
    switch (record.dwCmdType) {
      case KIPC_REQUEST: {
        KIPC_H("[%s][ProcReceive] CMD: KIPC_REQUEST CmdID[0x%08X]", name,
               record.IpcInfo.Request.dwID);
        KIPC_L("[%s][ProcReceive] CMD: KIPC_REQUEST => Start to call RunCallback(...)", name);
        RunCallback(*talk.owner, &record);
        KIPC_L("[%s][ProcReceive] CMD: KIPC_REQUEST => Return from RunCallback(...)", name);
        // A callback may have given the record a buffer of its own; nobody
        // else holds it.
        if (record.IpcInfo.Request.Data.lpData != received) {
          FreeData(record.IpcInfo.Request.Data.lpData);
        }
        FreeData(received);
        break;
      }
      case KIPC_QUERY: {
        KIPC_H("[%s][ProcReceive] CMD: KIPC_QUERY CmdID[0x%08X]", name,
               record.IpcInfo.Request.dwID);
        KIPC_L("[%s][ProcReceive] CMD: KIPC_QUERY => Start to RunCallback(...)", name);
        RunCallback(*talk.owner, &record);
        KIPC_L("[%s][ProcReceive] CMD: KIPC_QUERY => Return from RunCallback(...)", name);
        std::array<uint8_t, 4> kept{};
        std::copy_n(bytes.begin() + kPointerSlotHighOffset, kept.size(), kept.begin());
        ReplyToQuery(talk, record, received, kept, peerUid);
        break;
      }
      case KIPC_RESULT: {
        KIPC_H("[%s][ProcReceive] KIPC_RESULT CmdID[0x%08X]", name, record.IpcInfo.Request.dwID);
        if (!talk.awaitsResult) {
          // No query waits here: a stray result must not end the endpoint's receiving.
          KIPC_H("[%s][ProcReceive] Dropped a result that no query waits for", name);
          FreeData(received);
          break;
        }
        talk.message.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(
                                                               kRecordSize + decoded.data.size()));
        talk.cmdType = KIPC_RESULT;
        talk.cmdId = record.IpcInfo.Request.dwID;
        FreeData(received);
        return 0;
      }
      default:
        break;
    }
  }
}

uint32_t ProcSend(TALKOBJ& talk) {
  const EndpointCore& core = *talk.owner;
  uint32_t result = 0;
  bool live = false;
  for (const Destination& destination : talk.destinations) {
    if (live && talk.firstLiveOnly) break;
    TraceMsgW(KipcLevels().low.load(std::memory_order_relaxed),
              L"[%ls][ProcSend] Using Pipename[%ls] CmdID[0x%08X]. RC[0x%08X]",
              core.moduleNameW.c_str(), destination.name.c_str(), talk.cmdId, result);
    uint32_t error = 0;
    switch (DeliverMessage(destination.owner, destination.name, talk.message, &error)) {
      case DeliverResult::kOpenFailed:
        TraceMsgW(KipcLevels().high.load(std::memory_order_relaxed),
                  L"[%ls][ProcSend] Create PipeClient[%ls] failed. RC[0x%08X]",
                  core.moduleNameW.c_str(), destination.name.c_str(), error);
        if (error == platform::kErrFileNotFound) {
          // The receiver is gone: its entry decides nothing and goes.
          if (destination.ownEntry) {
            ListenerTable::Instance().DropIfGone(destination.id, destination.threadId);
          }
          break;
        }
        if (error == platform::kErrAccessDenied) break;  // not a receiver we trust
        live = true;
        result = error;
        break;
      case DeliverResult::kWriteFailed:
        live = true;
        result = error;
        TraceMsgW(KipcLevels().high.load(std::memory_order_relaxed),
                  L"[%ls][ProcSend] Send data to PipeServer[%ls] failed. RC[0x%08X]",
                  core.moduleNameW.c_str(), destination.name.c_str(), result);
        break;
      case DeliverResult::kDelivered:
        live = true;
        break;
    }
  }
  if (!live && !talk.destinations.empty()) result = KIPC_RC_NO_CONNECTION;
  talk.message.clear();
  talk.message.shrink_to_fit();
  return result;
}

}  // namespace rix::kipc

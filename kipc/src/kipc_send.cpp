// Sending: requests through the send queue, queries with a private reply pipe.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "kipc_internal.h"
#include "pipe_adapter.h"
#include "reply_monitor.h"
#include "rix/kipc/KIPCObj.h"
#include "rix/kipc/kipc_settings.h"
#include "rix/kipc/kipc_wire.h"
#include "rix/kipc/listen_table.h"
#include "rix/kipc/reply_pipe_ids.h"
#include "rix/platform/clock.h"
#include "rix/platform/error.h"
#include "rix/platform/sync.h"

namespace rix::kipc {
namespace {

// A request refused because the endpoint is being closed.
constexpr uint32_t kRcEndpointClosing = platform::kErrInvalidHandle;

// Every receiver registered for `id` in the tables of the trusted accounts,
// looked up in their order (this account, root, KIPCAllowedUids): this
// account's own table under its mutex, the others' from a copy of theirs.
std::vector<Destination> SendConnectionOP(const EndpointCore& core, uint32_t id) {
  std::vector<Destination> found;
  const PipeRow* row = FindPipeRow(id);
  // An id without a pipe row yields no destinations, which Send reports as KIPC_RC_NO_CONNECTION.
  if (row == nullptr) return found;
  const uint32_t self = platform::CurrentEffectiveUid();
  // The order of owners becomes the order of destinations. With firstLiveOnly, ProcSend therefore
  // tries this account's receivers before root's. TrustedInOrder holds no repeats, so a process
  // running as root searches its table once.
  for (const uint32_t owner : core.TrustedInOrder()) {
    ListenMap map;
    if (owner == self) {
      ListenerTable::Instance().Copy(&map);
    } else if (ReadTableOf(owner, &map) != 0) {
      // A table that cannot be read adds nothing, and the receivers of the other account still
      // count.
      continue;
    }
    // Entries with threads 7, 9, 7 under one id give two destinations, 7 and 9, so a receiver does
    // not get the same message twice.
    auto [first, last] = map.equal_range(id);
    for (auto it = first; it != last; ++it) {
      // A thread id seen twice (a dead receiver's entry and a live one's)
      // is one receiver.
      if (std::any_of(first, it, [&](const auto& e) { return e.second == it->second; })) continue;
      const std::string pipeName = ReceiverPipeName(id, it->second);
      if (row->kind == kKindSingle || row->kind == kKindPerThread) {
        KIPC_H("[%s][SendConnectionOP] Match SntProcID[%d]. Pipename[%s]", core.Name(),
               static_cast<int>(id), pipeName.c_str());
      } else {
        KIPC_H("[%s][SendConnectionOP] Using SntProcID[%d]. Pipename[%s]", core.Name(),
               static_cast<int>(id), pipeName.c_str());
      }
      Destination destination;
      destination.owner = owner;
      destination.name = FromNarrowName(pipeName);
      // Only an entry of this account's own table may later be dropped by ProcSend when its pipe
      // is not found; the other tables were read as copies.
      destination.ownEntry = owner == self;
      destination.id = id;
      destination.threadId = it->second;
      found.push_back(std::move(destination));
    }
  }
  return found;
}

// The record of a failed query: a result with the same command id, no data.
void MakeFailedResult(KIPC_COMMAND* record, uint32_t status) {
  record->dwCmdType = KIPC_RESULT;
  record->dwStatus = status;
  record->IpcInfo.Request.Data.dwSize = 0;
  // The pointer is cleared without freeing the buffer, so a caller that owns the request data must
  // keep its own pointer to it.
  record->IpcInfo.Request.Data.lpData = nullptr;
  record->stTime = CurrentSystemTime();
}

// The query's reply pipe, under an id no other query of the account holds
// (see reply_pipe_ids.h); a name in use all the same is passed over at once.
// The id goes into the record and the message. Null with *error when no pipe
// could be made.
std::shared_ptr<CPipeServer> CreateReplyPipe(const std::shared_ptr<EndpointCore>& core,
                                             KIPC_COMMAND* record, TALKOBJ* talk,
                                             const std::shared_ptr<platform::Event>& stop,
                                             uint32_t* error) {
  for (int attempt = 0; attempt < kReplyPipeAttempts; ++attempt) {
    const uint32_t id = TakeReplyPipeId();
    const std::string name = ReplyPipeName(id);
    auto server = CreatePipeServer(name, stop, core, error, /*shortLived=*/true);
    if (ServerReady(*server)) {
      record->dwReplyPipeID = id;
      // The message was encoded while the id was still 0, so the id is patched into the encoded
      // bytes as well as the record. Without this the receiver would reply to pipe 0.
      std::memcpy(talk->message.data() + offsetof(KIPC_COMMAND, dwReplyPipeID), &id, sizeof id);
      return server;
    }
    // Only a busy name is worth another id; any other error ends the search. When all attempts are
    // used up, *error still says busy.
    if (*error != platform::kErrPipeBusy) return nullptr;
    KIPC_M("[%s][Send] Reply pipe [%s] is in use, taking the next id", core->Name(),
           name.c_str());
  }
  return nullptr;
}

}  // namespace

// Checks the record, finds the receivers, encodes the message and then queues a request or runs a
// query to its end. For a request, 0 means queued and not delivered: delivery errors surface later
// through WaitDelivered. The early refusals leave the record untouched, while later outcomes turn
// it into a KIPC_RESULT in place.
uint32_t CKIPCObj::Send(KIPC_COMMAND* record, uint32_t id) {
  const char* tag = core_->Name();
  const uint32_t type = record->dwCmdType;
  if (type == KIPC_RESULT || !IsDataType(type)) {
    if (type == KIPC_RESULT) {
      KIPC_H("[%s][Send][Error] Could not support Command KIPC_RESULT RC[0x%08X]", tag,
             KIPC_RC_BAD_TYPE);
    }
    KIPC_H("[%s][Send] <--- RC[0x%08X]", tag, KIPC_RC_BAD_TYPE);
    return KIPC_RC_BAD_TYPE;
  }
  const uint32_t size = record->IpcInfo.Request.Data.dwSize;
  // A null pointer is fine with size 0, but a size without data would make the encoder read from
  // null.
  if (size != 0 && record->IpcInfo.Request.Data.lpData == nullptr) {
    KIPC_H("[%s][Send] <--- RC[0x%08X]", tag, KIPC_RC_BAD_DATA);
    return KIPC_RC_BAD_DATA;
  }
  std::vector<Destination> destinations = SendConnectionOP(*core_, id);
  if (destinations.empty()) {
    KIPC_H("[%s][Send][Error] No available connection RC[0x%08X]", tag, KIPC_RC_NO_CONNECTION);
    KIPC_H("[%s][Send] <--- RC[0x%08X]", tag, KIPC_RC_NO_CONNECTION);
    return KIPC_RC_NO_CONNECTION;
  }
  // This comes after the receiver lookup, so a query to one of these ids with nobody registered
  // returns KIPC_RC_NO_CONNECTION instead.
  if (type == KIPC_QUERY && (id == KIPC_ID_DAREZ || id == KIPC_ID_RAZODAVA)) {
    KIPC_H("[%s][Send][Error] Couldn't query to DAREZ, RAZODAVA RC[0x%08X]", tag, KIPC_RC_NO_QUERY);
    KIPC_H("[%s][Send] <--- RC[0x%08X]", tag, KIPC_RC_NO_QUERY);
    return KIPC_RC_NO_QUERY;
  }
  std::unique_ptr<TALKOBJ> talk(new (std::nothrow) TALKOBJ());
  if (!talk) {
    KIPC_H("[%s][Send][Error] alloc TALKOBJ memory failed. RC[0x%08X]", tag, KIPC_RC_NO_MEMORY);
    KIPC_H("[%s][Send] <--- RC[0x%08X]", tag, KIPC_RC_NO_MEMORY);
    return KIPC_RC_NO_MEMORY;
  }

  const uint32_t tick = platform::TickCount();
  // A tick the caller has already set is kept; only 0 is replaced.
  if (record->dwSendTick == 0) record->dwSendTick = tick;
  record->dwReplyPipeID = 0;  // a query's is chosen with its reply pipe
  record->stTime = CurrentSystemTime();

  try {
    // The message holds the record followed by its data, so a queued request no longer depends on
    // the caller's buffer once Send returns.
    talk->message = EncodeMessage(*record, record->IpcInfo.Request.Data.lpData);
  } catch (const std::bad_alloc&) {
    KIPC_H("[%s][Send][Error] new memory Size[%u] RC[0x%08X] --->", tag,
           static_cast<uint32_t>(kRecordSize + size),
           static_cast<uint32_t>(platform::kErrNotEnoughMemory));
    KIPC_H("[%s][Send] <--- RC[0x%08X]", tag, static_cast<uint32_t>(platform::kErrNotEnoughMemory));
    return platform::kErrNotEnoughMemory;
  }
  KIPC_L("[%s][Send] new memory p[0x%08X] Size[%u]", tag, HandleNumber(talk->message.data()),
         static_cast<uint32_t>(talk->message.size()));
  talk->owner = core_;
  talk->cmdType = type;
  talk->cmdId = record->IpcInfo.Request.dwID;
  talk->destinations = std::move(destinations);
  const PipeRow* row = FindPipeRow(id);
  // For a single-receiver id the first live destination takes the message; for other kinds each
  // destination gets it.
  talk->firstLiveOnly = row != nullptr && row->kind == kKindSingle;
  KIPC_L("[%s][Send] Need to send [%u] Byte", tag, static_cast<uint32_t>(talk->message.size()));

  // A query skips the queue and is sent on the calling thread, so it can overtake requests that
  // were queued before it.
  if (type == KIPC_QUERY) return SendQuery(record, std::move(talk), id);

  // An endpoint without a send queue is treated like one whose queue refuses. The transfer object
  // is moved into Post, so it must not be used after this call.
  const int posted =
      m_sendQueue ? m_sendQueue->Post(KIPC_REQUEST, std::move(talk)) : SendQueue<TALKOBJ>::kRefused;
  if (posted != SendQueue<TALKOBJ>::kQueued) {
    KIPC_H("[%s][Send][Error] Send queue is stopping, request dropped RC[0x%08X]", tag,
           kRcEndpointClosing);
    record->dwCmdType = KIPC_RESULT;
    record->dwStatus = kRcEndpointClosing;
    record->stTime = CurrentSystemTime();
    return kRcEndpointClosing;
  }
  // Only accepted requests are counted. Counting a refused one would leave a flush waiting for a
  // delivery that never comes.
  core_->Posted();
  KIPC_H("[%s][Send] KIPC_RQUEST CmdID[0x%08X] SntProcID[%u]", tag, record->IpcInfo.Request.dwID,
         id);
  record->dwCmdType = KIPC_RESULT;
  record->dwStatus = 0;
  record->stTime = CurrentSystemTime();
  return 0;
}

// Makes the reply pipe, sends the query, then waits for the answer or the time-out. The pipe must
// exist before the send, since a quick receiver may answer at once. On failure the record's status
// tells the phase (KIPC_RC_QUERY_SEND or KIPC_RC_QUERY_REPLY), while the return value carries the
// specific error.
uint32_t CKIPCObj::SendQuery(KIPC_COMMAND* record, std::unique_ptr<TALKOBJ> talk, uint32_t id) {
  const char* tag = core_->Name();
  KIPC_H("[%s][Send] KIPC_QUERY CmdID[0x%08X] SntProcID[%u]", tag, record->IpcInfo.Request.dwID,
         id);
  // Held through the whole wait, so an endpoint runs one query at a time and a second caller may
  // first wait out the first one's time-out.
  std::lock_guard queryGuard(m_queryLock);

  // This one event is the stop event of the reply pipe and of the receive loop, and the monitor
  // gets it too, so a time-out can end the wait.
  auto replyEvent = platform::Event::CreateLocal(true, false);
  uint32_t pipeError = 0;
  std::shared_ptr<CPipeServer> replyServer;
  if (replyEvent) {
    replyServer = CreateReplyPipe(core_, record, talk.get(), replyEvent, &pipeError);
  } else {
    pipeError = platform::GetLastError();
  }
  if (!replyServer) {
    // Nobody could deliver the answer: the query is not sent at all.
    MakeFailedResult(record, KIPC_RC_QUERY_SEND);
    KIPC_H("[%s][Send] KIPC_QUERY Failed RC[0x%08X]", tag, KIPC_RC_QUERY_SEND);
    return pipeError != 0 ? pipeError : KIPC_RC_QUERY_SEND;
  }

  // With several receivers, one live destination that fails makes the query fail, even if another
  // has already taken it.
  const uint32_t sendRc = ProcSend(*talk);
  if (sendRc != 0) {
    MakeFailedResult(record, KIPC_RC_QUERY_SEND);
    KIPC_H("[%s][Send] KIPC_QUERY Failed RC[0x%08X]", tag, KIPC_RC_QUERY_SEND);
    return sendRc;
  }

  // The answer and the time-out race for the outcome; the first one wins.
  auto outcome = std::make_shared<std::atomic<int>>(kQueryOpen);
  uint64_t watch = 0;
  try {
    // The time-out starts only now, so time spent sending does not shorten the wait for the
    // answer.
    watch = ReplyMonitor::Instance().Add(replyEvent, outcome, QueryTimeoutMs());
  } catch (const std::exception&) {
    // The query is already out, but without a watch nothing would bound the wait, so it is given
    // up here.
    MakeFailedResult(record, KIPC_RC_QUERY_REPLY);
    return platform::kErrNoSystemResources;
  }
  TALKOBJ reply;
  reply.owner = core_;
  reply.server = replyServer;
  reply.stopEvent = replyEvent;
  reply.awaitsResult = true;
  // The return value is 0 for an answer and for a stop alike; only a non-empty reply.message tells
  // them apart.
  ProcReceive(reply);
  int open = kQueryOpen;
  // The exchange succeeds only while the outcome is still kQueryOpen, so an answer that comes
  // after the time-out has won is discarded.
  const bool answered =
      !reply.message.empty() && outcome->compare_exchange_strong(open, kQueryAnswered);
  ReplyMonitor::Instance().Remove(watch);
  uint32_t result = 0;
  if (answered) {
    talk->message = std::move(reply.message);
  } else {
    result = KIPC_RC_TIMEOUT;
  }
  if (result != 0) {
    MakeFailedResult(record, KIPC_RC_QUERY_REPLY);
    return result;
  }

  KIPC_COMMAND answer{};
  // The pointer slot copied here holds bytes from the message, not a usable address, and must be
  // replaced before the record reaches the caller.
  std::memcpy(&answer, talk->message.data(), kRecordSize);
  const uint32_t answerSize = answer.IpcInfo.Request.Data.dwSize;
  void* data = AllocData(answerSize);
  // AllocData returns null for size 0, so null means failure only when there is data to copy. An
  // empty answer succeeds with a null pointer.
  if (answerSize != 0 && data == nullptr) {
    MakeFailedResult(record, KIPC_RC_QUERY_REPLY);
    return platform::kErrNotEnoughMemory;
  }
  if (answerSize != 0) std::memcpy(data, talk->message.data() + kRecordSize, answerSize);
  *record = answer;
  record->dwStatus = 0;
  record->stTime = CurrentSystemTime();
  // The caller now owns this buffer and releases it with KIPC_FreeCommand. The request's own data
  // pointer was overwritten and not freed.
  record->IpcInfo.Request.Data.lpData = data;
  return 0;
}

}  // namespace rix::kipc

// Pieces shared by the endpoint's sources: the shared endpoint state, the
// transfer object, the receive and send loops, and the trace helpers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rix/common/cntrixutil_RegKey.h"
#include "rix/common/trace.h"
#include "rix/kipc/kipc.h"

namespace rix::platform {
class Event;
}
namespace rix {
class CPipeServer;
}

namespace rix::kipc {

// Process-wide KIPC trace levels (DEBUGLEVEL_H, _M, _L).
struct ProcessTraceLevels {
  std::atomic<int> high{1};
  std::atomic<int> medium{10};
  std::atomic<int> low{10};
};
ProcessTraceLevels& KipcLevels();

}  // namespace rix::kipc

#define KIPC_TRACE(which, fmt, ...)                                                         \
  ::rix::TraceA(::rix::kipc::KipcLevels().which.load(std::memory_order_relaxed), "KIPCObj", \
                __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define KIPC_H(fmt, ...) KIPC_TRACE(high, fmt __VA_OPT__(, ) __VA_ARGS__)
#define KIPC_M(fmt, ...) KIPC_TRACE(medium, fmt __VA_OPT__(, ) __VA_ARGS__)
#define KIPC_L(fmt, ...) KIPC_TRACE(low, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace rix::kipc {

// A number standing for a handle in trace lines.
inline uint32_t HandleNumber(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// State of one endpoint that its threads share; it outlives the endpoint
// while an abandoned thread still holds it.
struct EndpointCore {
  std::string moduleName;    // at most 29 characters
  std::wstring moduleNameW;  // the same, wide
  KIPC_CALLBACK callback = nullptr;
  uint32_t userValue = 0;
  // TimeOutOfIPCReceive as read at Init and at the last ReceiveStart: the
  // deadline of the endpoint's pipe and of its queries' answer pipes.
  std::atomic<uint32_t> messageDeadlineMs{kDefTimeOutOfIPCReceive};

  const char* Name() const { return moduleName.c_str(); }

  // Whose clients the endpoint's receiving pipe admits: this account and
  // root, and on the SDK endpoint also the accounts of KIPCAllowedUids.
  void SetAllowedUids(std::vector<uint32_t> uids);
  bool IsAllowed(uint32_t uid) const;
  // The accounts whose receivers messages go to, in the order in which
  // senders look for them: this account, then root. No other account can
  // take the place of a receiver, whatever the allow-list says.
  static std::vector<uint32_t> TrustedInOrder();
  // Whose clients a query's answer pipe admits: this account and root (the
  // only receivers a query goes to).
  static bool AnswersMayComeFrom(uint32_t uid);

  // Accounting of posted requests, for FlushRequests.
  void Posted();
  void Delivered(uint32_t result);
  // 0, the last delivery error, or 258 on time-out.
  uint32_t WaitDelivered(uint32_t timeoutMs);

 private:
  mutable std::mutex lock_;
  std::vector<uint32_t> allowedUids_;  // sorted
  std::condition_variable deliveredCv_;
  uint64_t posted_ = 0;
  uint64_t delivered_ = 0;
  uint64_t waitingFor_ = UINT64_MAX;  // smallest target of a waiting flush
  uint32_t lastDeliveryError_ = 0;
};

// Where a message goes: a pipe name as the account `owner` serves it, and
// for a receiver found in this account's table its entry (id, thread), so
// that an entry whose receiver is gone can be dropped.
struct Destination {
  uint32_t owner = 0;
  std::wstring name;
  bool ownEntry = false;
  uint32_t id = 0;
  uint32_t threadId = 0;
};

// The transfer object of one send or of one receive loop.
struct TALKOBJ {
  std::shared_ptr<EndpointCore> owner;
  std::shared_ptr<CPipeServer> server;  // receive side
  std::shared_ptr<platform::Event> stopEvent;
  std::vector<Destination> destinations;
  bool firstLiveOnly = false;    // an id with one receiver: the first live one takes it
  bool awaitsResult = false;     // a query's reply wait; an endpoint's loop drops results
  std::vector<uint8_t> message;  // record followed by data
  uint32_t cmdType = 0;
  uint32_t cmdId = 0;
};

// Whether the receive loop of `talk` takes messages of `uid`: an endpoint's
// admitted accounts, or for a query's answer this account and root.
bool Admits(const TALKOBJ& talk, uint32_t uid);

// Receives until a result arrives (0, the result left in talk.message; only
// with awaitsResult, an endpoint's loop drops results), the stop event is
// signalled (0, talk.message empty) or the server is gone.
uint32_t ProcReceive(TALKOBJ& talk);
// Writes talk.message to every destination (to the first live one only with
// firstLiveOnly). Receivers that are gone (no server) or that run under an
// untrusted account count for nothing: 0, the error of the last live
// destination that failed, or KIPC_RC_NO_CONNECTION when none was live.
// Releases the message buffer.
uint32_t ProcSend(TALKOBJ& talk);
// Calls the endpoint's callback with the record; its result.
int RunCallback(const EndpointCore& core, KIPC_COMMAND* record);

// Library-owned data buffers (released with KIPC_FreeCommand).
void* AllocData(uint32_t size);
void FreeData(void* data);

}  // namespace rix::kipc

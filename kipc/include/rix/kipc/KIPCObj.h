// One KIPC endpoint of a process: it sends commands to other endpoints
// (one-way requests through its send queue, queries synchronously with a
// private reply pipe) and can receive on one endpoint id (a pipe server, an
// accept thread that runs the callback, an entry in the listener table).
//
// Thread contract: Send and AllocCmdMemory may be called from any thread, also
// from the endpoint's own callback; queries of one endpoint run one after
// another. Init, ReceiveStart, ReceiveStop and destruction are called by the
// owner, one at a time. The callback runs on the accept thread, one message at
// a time, in arrival order. Everything the accept, send-queue and monitor
// threads use is shared-owned by them, so a thread that does not end within
// the bounded waits is left to finish on its own (abandoned), never killed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rix/kipc/kipc.h"
#include "rix/kipc/send_queue.h"

namespace rix::platform {
class Event;
class Thread;
}  // namespace rix::platform

namespace rix {
class CPipeServer;
}

namespace rix::kipc {

struct EndpointCore;
struct TALKOBJ;

class CKIPCObj {
 public:
  CKIPCObj();
  virtual ~CKIPCObj();
  CKIPCObj(const CKIPCObj&) = delete;
  CKIPCObj& operator=(const CKIPCObj&) = delete;

  uint32_t Init(KIPC_CALLBACK callback, uint32_t userValue, const char* moduleName);
  uint32_t ReceiveStart(uint32_t id);
  uint32_t ReceiveStop();
  uint32_t Send(KIPC_COMMAND* record, uint32_t id);
  uint32_t AllocCmdMemory(KIPC_COMMAND* record);

  // Waits up to `timeoutMs` until every request queued so far has been
  // delivered or has failed. 0 when all went out; the error of the last failed
  // delivery; 258 when the wait timed out.
  uint32_t FlushRequests(uint32_t timeoutMs);

  // Name of the pipe this endpoint receives on (empty while not receiving).
  std::string PipeName() const;

 private:
  uint32_t Receive();
  uint32_t SendQuery(KIPC_COMMAND* record, std::unique_ptr<TALKOBJ> talk, uint32_t id);
  void StopAcceptThread();

  std::shared_ptr<EndpointCore> core_;
  std::unique_ptr<SendQueue<TALKOBJ>> m_sendQueue;
  std::shared_ptr<CPipeServer> m_pipeServer;
  std::shared_ptr<platform::Event> m_stopEvent;
  std::string m_pipeName;
  std::mutex m_queryLock;
  uint32_t m_dwMe = 0;
  uint32_t m_listenerThreadId = 0;
  uint32_t m_dwThreadID = 0;
  std::shared_ptr<platform::Thread> m_hAcceptThread;
  bool m_initialised = false;
};

}  // namespace rix::kipc

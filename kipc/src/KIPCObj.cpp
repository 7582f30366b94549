/*
 * Runs the life of one endpoint: set-up, receiving on an id, stopping and teardown. Init opens the
 * shared listener table and starts the worker that delivers queued requests. ReceiveStart then
 * creates a stop event, a pipe server and an accept thread, and registers the receiver in the
 * table, while ReceiveStop takes these down again. The worker and the accept thread reach the
 * endpoint only through the shared core, not through the object, so either may outlive it. A
 * process-wide count of endpoints, kept under its own lock, decides when tracing starts and ends.
 */
#include "rix/kipc/KIPCObj.h"

#include <cstring>

#include "kipc_internal.h"
#include "pipe_adapter.h"
#include "rix/platform/text.h"
#include "rix/kipc/kipc_settings.h"
#include "rix/kipc/kipc_wire.h"
#include "rix/kipc/listen_table.h"
#include "rix/platform/clock.h"
#include "rix/platform/error.h"
#include "rix/platform/process.h"
#include "rix/platform/sync.h"
#include "rix/platform/thread.h"

namespace rix::kipc {
namespace {

constexpr size_t kModuleNameMax = 29;

// Endpoints of this process, and whether KIPC initialised the trace facility.
struct ProcessState {
  std::mutex lock;
  // Raised in Init and lowered in the destructor; the endpoint that brings it to 0 also shuts the
  // trace facility down.
  uint32_t endpointCount = 0;
  bool traceInitialised = false;
};

// The state is allocated once and not deleted, so it stays usable for endpoints destroyed during
// static destruction at exit.
ProcessState& Process() {
  static ProcessState* state = new ProcessState();
  return *state;
}

// Keeps the trailing slash so that a file name can be appended directly: "/opt/rix/gate" gives
// "/opt/rix/", and a bare "gate" gives an empty string.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

CKIPCObj::CKIPCObj() : core_(std::make_shared<EndpointCore>()) {}

// Must succeed before the endpoint is used. The steps build on each other: trace first, so that
// later failures can be reported, then the table mutex, then the mapping it protects, and the send
// queue last. After an early return m_sendQueue is still null, which the destructor allows for.
uint32_t CKIPCObj::Init(KIPC_CALLBACK callback, uint32_t userValue, const char* moduleName) {
  core_->callback = callback;
  core_->userValue = userValue;
  std::string name = moduleName != nullptr ? moduleName : "";
  if (name.size() > kModuleNameMax) name.resize(kModuleNameMax);
  core_->moduleName = name;
  std::wstring wide = FromUtf8(name);
  if (wide.size() > kModuleNameMax) wide.resize(kModuleNameMax);
  core_->moduleNameW = wide;
  const char* tag = core_->Name();

  const std::string programPath = platform::CurrentExecutablePath();
  if (programPath.empty()) {
    KIPC_H("[%s][Init] <--- RC[0x%08X]", tag, KIPC_RC_MODULE_PATH);
    return KIPC_RC_MODULE_PATH;
  }
  const std::string settingsPath = DebugSettingsPath();
  {
    ProcessState& process = Process();
    std::lock_guard guard(process.lock);
    // Only the first endpoint starts the trace; the flag is tested and set under the lock, so two
    // threads in Init cannot both start it.
    if (!process.traceInitialised) {
      const std::wstring settingsW = FromUtf8(settingsPath);
      const std::wstring libraryW = FromUtf8(DirectoryOf(programPath) + "libkvdbg20.so");
      TraceInit(settingsW.c_str(), libraryW.c_str(), L"-IPC-", true);
      process.traceInitialised = true;
    }
  }
  // The levels belong to the process, not to this endpoint: each Init reads the file again and its
  // values then apply to all endpoints.
  const TraceLevels levels = ReadTraceLevels(settingsPath);
  KipcLevels().high.store(levels.high, std::memory_order_relaxed);
  KipcLevels().medium.store(levels.medium, std::memory_order_relaxed);
  KipcLevels().low.store(levels.low, std::memory_order_relaxed);

  KIPC_H("[%s][Init] --->", tag);
  {
    ProcessState& process = Process();
    std::lock_guard guard(process.lock);
    KIPC_L("[%s][Init] Current KIPC referenct count [%u]", tag, process.endpointCount);
    ++process.endpointCount;
    KIPC_L("[%s][Init] Increased KIPC referenct count to [%u]", tag, process.endpointCount);
  }
  // Set as soon as the count has been raised and before the steps that can still fail. The
  // destructor then gives the count back even when Init returns an error below, but not when it
  // returned earlier for a missing program path.
  m_initialised = true;

  ListenerTable& table = ListenerTable::Instance();
  bool opened = false;
  const uint32_t mutexRc = table.OpenMutex(kTableMutexName, &opened);
  if (opened) {
    KIPC_H("[%s][Init] CreateMutex [%s] g_hDataLock Handle [%u]", tag, kTableMutexName, 0u);
    KIPC_H("[%s][Init] Mutex [%s] already exists", tag, kTableMutexName);
    if (mutexRc == 0) {
      KIPC_H("[%s][Init] OpenMutex [%s] g_hDataLock Handle [%u]", tag, kTableMutexName,
             HandleNumber(&table));
    }
  } else if (mutexRc == 0) {
    KIPC_H("[%s][Init] CreateMutex [%s] g_hDataLock Handle [%u]", tag, kTableMutexName,
           HandleNumber(&table));
  }
  if (mutexRc != 0) {
    KIPC_H("[%s][Init] OpenMutex failed. RC[0x%08X]", tag, mutexRc);
    KIPC_H("[%s][Init] <--- RC[0x%08X]", tag, mutexRc);
    return mutexRc;
  }
  // Not receiving yet: only answers to its queries, from this account or root.
  core_->SetAllowedUids(OwnAndRootUids());
  core_->messageDeadlineMs.store(MessageDeadlineMs(), std::memory_order_relaxed);

  const uint32_t portRc = table.InitAllListenPort(kTableMappingName);
  // A mapping created just now is empty and needs no loading; an existing one may hold entries of
  // other receivers, so they are read into the local copy.
  if (portRc == platform::kErrAlreadyExists) {
    table.Load();
  } else if (portRc != 0) {
    KIPC_H("[%s][Init][Error] InitAllListenPort RC[0x%08X]", tag, portRc);
    KIPC_H("[%s][Init] <--- RC[0x%08X]", tag, portRc);
    return portRc;
  }

  // A single worker keeps requests in the order they were queued.
  m_sendQueue = std::make_unique<SendQueue<TALKOBJ>>(core_->moduleName);
  m_sendQueue->Start(1, [](uint32_t, std::unique_ptr<TALKOBJ> talk) {
    // The owner is copied out first because talk is destroyed before Delivered is called. The
    // lambda captures nothing of this object, so an abandoned worker never touches a destroyed
    // endpoint.
    const std::shared_ptr<EndpointCore> owner = talk->owner;
    const uint32_t rc = ProcSend(*talk);
    talk.reset();
    owner->Delivered(rc);
  });
  KIPC_H("[%s][Init] <--- RC[0x%08X]", tag, 0u);
  return 0;
}

// The queue goes first, so requests already queued still get their chance to leave. Shutdown may
// use the fixed wait twice, once to drain and once for the worker to end, and ReceiveStop may use
// it once more: with 10000 ms that is up to about 30 seconds.
CKIPCObj::~CKIPCObj() {
  const char* tag = core_->Name();
  if (m_sendQueue) m_sendQueue->Shutdown(FixedWaitMs());
  if (m_pipeServer) ReceiveStop();
  if (!m_initialised) return;
  ProcessState& process = Process();
  std::lock_guard guard(process.lock);
  KIPC_L("[%s][~CKIPCObj] Current KIPC referenct count [%u]", tag, process.endpointCount);
  m_pipeServer.reset();
  if (process.endpointCount > 0) --process.endpointCount;
  KIPC_L("[%s][~CKIPCObj] Decreased KIPC referenct count to [%u]", tag, process.endpointCount);
  // The closing trace lines have to come before TraceFree. Clearing the flag lets a later Init
  // start the trace again.
  if (process.endpointCount == 0) {
    KIPC_L("[%s][~CKIPCObj] I am the only one IPC module in the system", tag);
    KIPC_L("[%s][~CKIPCObj] Close all IPC resources", tag);
    KIPC_H("[%s][~CKIPCObj] Done", tag);
    if (process.traceInitialised) {
      TraceFree();
      process.traceInitialised = false;
    }
  }
}

// m_pipeName keeps its old value after a stop, so the server pointer decides whether it is
// returned.
std::string CKIPCObj::PipeName() const { return m_pipeServer ? m_pipeName : std::string(); }

uint32_t CKIPCObj::ReceiveStart(uint32_t id) {
  const char* tag = core_->Name();
  KIPC_H("[%s][ReceiveStart] --->", tag);
  if (m_pipeServer) {
    KIPC_H("[%s][ReceiveStart] PipeServer already exists. RC[0x%08X]", tag, KIPC_RC_STARTED);
    KIPC_H("[%s][ReceiveStart] <--- RC[0x%08X]", tag, KIPC_RC_STARTED);
    return KIPC_RC_STARTED;
  }
  // Id 0 is tested separately because the table lookup fails only for ids above 10; 11, for
  // example, is refused by the lookup.
  if (FindPipeRow(id) == nullptr || id == 0) {
    KIPC_H("[%s][ReceiveStart] <--- RC[0x%08X]", tag, KIPC_RC_BAD_ID);
    return KIPC_RC_BAD_ID;
  }
  m_dwMe = id;
  // The calling thread's id goes into both the pipe name and the table entry. It is kept because
  // ReceiveStop may run on another thread and must remove the same entry.
  m_listenerThreadId = platform::CurrentThreadId();
  const std::string pipeName = ReceiverPipeName(id, m_listenerThreadId);

  const std::string stopName = StopEventName(pipeName);
  KIPC_M("[%s][ReceiveStart] Stop Event name [%s]", tag, stopName.c_str());
  KIPC_M("[%s][ReceiveStart] Create Stop Event", tag);
  uint32_t error = 0;
  auto stopEvent = platform::Event::Create(stopName, true, false, &error);
  if (!stopEvent) {
    if (error == 0) error = platform::GetLastError();
    KIPC_H("[%s][ReceiveStart] Create Stop Event failed. RC[0x%08X]", tag, error);
    KIPC_H("[%s][ReceiveStart] <--- RC[0x%08X]", tag, error);
    return error;
  }
  // Create also returns an event when the name was already taken. Sharing it would let one
  // endpoint's stop end the other's receiving, so the handle is dropped and 183 returned before
  // any member is changed to refer to it.
  if (error == platform::kErrAlreadyExists) {
    stopEvent.reset();
    KIPC_H("[%s][ReceiveStart] Event object already exists. RC[0x%08X]", tag, error);
    KIPC_H("[%s][ReceiveStart] <--- RC[0x%08X]", tag, error);
    return error;
  }
  KIPC_H("[%s][ReceiveStart] Created Stop Event. OK. RC[0x%08X]", tag, 0u);
  KIPC_H("[%s][ReceiveStart] Create Named pipe [%s].", tag, pipeName.c_str());
  m_stopEvent = stopEvent;
  m_pipeName = pipeName;
  // Set before the pipe exists, so that the first client is already judged by the rule for this id
  // and not by the narrower one from Init.
  core_->SetAllowedUids(AdmittedPeerUids(id));
  core_->messageDeadlineMs.store(MessageDeadlineMs(), std::memory_order_relaxed);
  if (id == KIPC_ID_RIXSDK && platform::CurrentEffectiveUid() == 0) {
    // The accounts let in here need a namespace of their own for their
    // answers; made now, no other account can plant one in their place.
    for (const uint32_t uid : ListedPeerUids()) {
      if (!platform::PrepareNamespaceOf(uid)) {
        KIPC_H("[%s][ReceiveStart] Could not make the namespace of uid [%u]", tag, uid);
      }
    }
  }
  uint32_t pipeError = 0;
  m_pipeServer = CreatePipeServer(pipeName, stopEvent, core_, &pipeError);
  if (!ServerReady(*m_pipeServer)) {
    // The failed server stays attached until ReceiveStop.
    KIPC_H("[%s][ReceiveStart] Create Named pipe failed. RC[0x%08X]", tag, pipeError);
    KIPC_H("[%s][ReceiveStart] <--- RC[0x%08X]", tag, pipeError);
    // Until ReceiveStop is called, another ReceiveStart answers KIPC_RC_STARTED. The destructor
    // makes that call itself if the owner has not.
    return pipeError;
  }
  KIPC_H("[%s][ReceiveStart] Create Named pipe done. RC[0x%08X]", tag, 0u);
  Receive();

  // Registration follows the creation of the pipe: senders find a receiver through this table, and
  // entries whose pipe name no server holds are dropped as gone.
  const uint32_t registerRc = ListenerTable::Instance().Register(m_dwMe, m_listenerThreadId);
  if (registerRc != 0) {
    // Without its table entry nobody can find this receiver: undo the start.
    KIPC_H("[%s][ReceiveStart] Register SntProcID[%u] failed. RC[0x%08X]", tag, m_dwMe, registerRc);
    // ReceiveStop is not used here, as there is no table entry to remove. With the server
    // released, ReceiveStart can be tried again.
    StopAcceptThread();
    m_stopEvent.reset();
    m_pipeServer.reset();
    KIPC_H("[%s][ReceiveStart] <--- RC[0x%08X]", tag, registerRc);
    return registerRc;
  }
  KIPC_H("[%s][ReceiveStart] <--- RC[0x%08X]", tag, 0u);
  return 0;
}

// Hands the accept thread its own shared references to core, server and stop event through talk,
// so they live until the thread ends even if the endpoint has let go of them.
uint32_t CKIPCObj::Receive() {
  const char* tag = core_->Name();
  KIPC_L("[%s][Receive] --->", tag);
  auto talk = std::make_shared<TALKOBJ>();
  talk->owner = core_;
  talk->server = m_pipeServer;
  talk->stopEvent = m_stopEvent;
  m_hAcceptThread = platform::Thread::Start([talk]() -> uint32_t {
    KIPC_H("[AcceptThreadFun] --->");
    ProcReceive(*talk);
    KIPC_H("[AcceptThreadFun] <--- RC[0x%08X]", 0u);
    return 0;
  });
  uint32_t rc = 0;
  if (m_hAcceptThread) {
    m_dwThreadID = m_hAcceptThread->Id();
  } else {
    rc = platform::GetLastError();
    m_dwThreadID = 0;
  }
  KIPC_H("[%s][Receive] CreatThread ThreadHandle[%u] ThreadID[%u]", tag,
         HandleNumber(m_hAcceptThread.get()), m_dwThreadID);
  KIPC_L("[%s][Receive] <--- RC[0x%08X]", tag, rc);
  return rc;
}

void CKIPCObj::StopAcceptThread() {
  const char* tag = core_->Name();
  if (m_stopEvent) m_stopEvent->Set();
  if (m_hAcceptThread) {
    // A thread waiting for its own end would only use up the whole fixed wait, so it is detached
    // instead.
    if (m_hAcceptThread->IsCurrent()) {
      // Stopped from its own callback: it ends once the callback returns.
      m_hAcceptThread->Detach();
    } else {
      const uint32_t wait = m_hAcceptThread->Wait(FixedWaitMs());
      if (wait != platform::kWaitObject0) {
        KIPC_H("[%s][ReceiveStop] Wait to Thread m_hAcceptThread[%u] time out RC[0x%08X]", tag,
               HandleNumber(m_hAcceptThread.get()), wait);
        // Never killed: it keeps its server and event until it ends.
        m_hAcceptThread->Detach();
      }
    }
    m_hAcceptThread.reset();
  }
}

uint32_t CKIPCObj::ReceiveStop() {
  const char* tag = core_->Name();
  KIPC_H("[%s][ReceiveStop] --->", tag);
  if (!m_pipeServer) {
    KIPC_H("[%s][ReceiveStop] PipeServer is not initialed. RC[0x%08X]", tag, KIPC_RC_NOT_STARTED);
    KIPC_H("[%s][ReceiveStop] <--- RC[0x%08X]", tag, KIPC_RC_NOT_STARTED);
    return KIPC_RC_NOT_STARTED;
  }
  if (m_stopEvent) m_stopEvent->Set();
  KIPC_M("[%s][ReceiveStop] STOP IPC receive RC[0x%08X]", tag, 0u);
  StopAcceptThread();
  KIPC_M("[%s][ReceiveStop] Remove m_dwMe[%08X] m_dwThreadID[%u] from mapListenIPC", tag, m_dwMe,
         m_dwThreadID);
  // The entry is found by the starting thread's id, the same pair Register was given, and not by
  // the accept thread's id shown in the trace line above.
  ListenerTable::Instance().Unregister(m_dwMe, m_listenerThreadId);
  m_stopEvent.reset();
  m_pipeServer.reset();
  KIPC_H("[%s][ReceiveStop] <--- RC[0x%08X]", tag, 0u);
  return 0;
}

// Expects dwCmdType and dwSize to be filled in. The old lpData is overwritten without being
// released, so a buffer the record still holds must be freed first. Other command types return 0
// with the record untouched.
uint32_t CKIPCObj::AllocCmdMemory(KIPC_COMMAND* record) {
  if (!IsDataType(record->dwCmdType)) return 0;
  record->IpcInfo.Request.Data.lpData = nullptr;
  const uint32_t size = record->IpcInfo.Request.Data.dwSize;
  if (size == 0) return 0;
  void* data = AllocData(size);
  if (data == nullptr) {
    KIPC_H("[%s][AllocCmdMemory] new memory size[%u] failed. RC[0x%08X]", core_->Name(), size,
           static_cast<uint32_t>(platform::kErrNotEnoughMemory));
    // Zeroed so that the record does not declare bytes it has no buffer for.
    record->IpcInfo.Request.Data.dwSize = 0;
    return platform::kErrNotEnoughMemory;
  }
  record->IpcInfo.Request.Data.lpData = data;
  return 0;
}

// Relies on the worker started in Init reporting each finished delivery, good or failed, through
// Delivered.
uint32_t CKIPCObj::FlushRequests(uint32_t timeoutMs) { return core_->WaitDelivered(timeoutMs); }

}  // namespace rix::kipc

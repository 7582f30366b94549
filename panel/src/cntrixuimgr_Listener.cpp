// The listener's threads: accept, one per connection, and the program start.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "rix/common/cntrixutil_RegKey.h"
#include "rix/common/text.h"
#include "rix/common/trace.h"
#include "rix/panel/cntrixuimgr_Listener.h"
#include "rix/platform/clock.h"
#include "rix/platform/process.h"
#include "rix/platform/tcp.h"

#define RIX_TRACE_A(level, ...) ::rix::TraceA((level), __FILE_NAME__, __LINE__, __VA_ARGS__)

namespace rix {

// Shared by the listener object, its accept thread and the connection threads.
struct CRixUIMgrListener::State {
  std::mutex lock;
  std::condition_variable changed;
  bool stop = false;
  bool bindDone = false;
  int boundPort = 0;
  int connections = 0;
  std::shared_ptr<platform::TcpListener> socket;
};

namespace {

using StatePtr = std::shared_ptr<CRixUIMgrListener::State>;

void ReleaseSlot(CRixUIMgrListener::State& state) {
  {
    std::lock_guard<std::mutex> hold(state.lock);
    --state.connections;
  }
  state.changed.notify_all();
}

uint32_t IdleMs() {
  const char* text = std::getenv(kEnvListenerIdleMs);
  if (text && *text) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > 0) return static_cast<uint32_t>(value);
  }
  return kListenerIdleMs;
}

// Reads until the first line has ended, the peer stopped sending, the cap was
// passed or the client took too long. False on a receive error, time-out or
// a first line longer than the cap (the request is then answered with 400).
bool ReadRequest(platform::TcpConnection& connection, std::string& request, bool& failed) {
  const uint64_t deadline = platform::TickCount64() + IdleMs();
  char buffer[4096];
  failed = false;
  while (request.find('\n') == std::string::npos) {
    if (request.size() > kListenerRequestCap) return false;
    const uint64_t now = platform::TickCount64();
    if (now >= deadline) return false;
    uint32_t error = 0;
    const long got =
        connection.Receive(buffer, sizeof buffer, static_cast<uint32_t>(deadline - now), &error);
    if (got < 0) {
      failed = error != platform::kWsaTimedOut;
      return false;
    }
    if (got == 0) break;
    RIX_TRACE(kTraceInfo, L"[RIX UI] Received %d bytes from client", static_cast<int>(got));
    request.append(buffer, static_cast<size_t>(got));
  }
  const size_t lineEnd = request.find('\n');
  return lineEnd == std::string::npos ? request.size() <= kListenerRequestCap
                                      : lineEnd <= kListenerRequestCap;
}

void SendReply(platform::TcpConnection& connection, bool success) {
  const std::string reply = MakeRixUIReply(success, platform::UnixTimeSeconds());
  size_t done = 0;
  while (done < reply.size()) {
    uint32_t error = 0;
    const long sent = connection.Send(reply.data() + done, reply.size() - done, &error);
    if (sent < 0) return;
    if (sent == 0) {
      RIX_TRACE(kTraceInfo, L"[RIX UI] Peer unexpectedly dropped connection");
      return;
    }
    RIX_TRACE(kTraceInfo, L"[RIX UI] Sent %d bytes back to client", static_cast<int>(sent));
    done += static_cast<size_t>(sent);
  }
}

void LaunchProgram(const RixUICommand& command) {
  const std::wstring commandLine = MakeRixUICommandLine(command.programPath, command.commandText);
  RIX_TRACE(kTraceInfo, L"[RIX UI] Try to launch %ls", commandLine.c_str());
  uint32_t error = 0;
  platform::SpawnOptions options;
  options.stdinFromNull = true;
  if (platform::Process::Spawn(ToUtf8(commandLine), options, &error)) {
    RIX_TRACE(kTraceInfo, L"[RIX UI] Launched %ls successfully", commandLine.c_str());
  } else {
    RIX_TRACE(kTraceError, L"[RIX UI] Could not launch %ls Error = %d", commandLine.c_str(),
              static_cast<int>(error));
  }
}

// Handles one request: false when receiving failed.
bool HandleRequest(platform::TcpConnection& connection) {
  std::string request;
  bool failed = false;
  const bool complete = ReadRequest(connection, request, failed);
  if (failed) return false;
  RixUICommand command;
  if (complete) command = ParseRixUIRequest(request);
  if (command.accepted) LaunchProgram(command);
  SendReply(connection, command.accepted);
  RIX_TRACE(kTraceInfo, L"[RIX UI] Connection closed by peer.");
  return true;
}

uint32_t ConnectionThread(const StatePtr& state,
                          const std::shared_ptr<platform::TcpConnection>& connection) {
  uint32_t exitCode = 0;
  if (!HandleRequest(*connection)) {
    RIX_TRACE(kTraceError, L"[RIX UI] Failed to process incoming packets");
    exitCode = 3;
  }
  RIX_TRACE(kTraceInfo, L"[RIX UI] Shutting connection down...");
  uint32_t error = 0;
  const bool shut = connection->ShutdownSend(&error);
  if (!shut) RIX_TRACE(kTraceError, L"[RIX UI] socket error during shutdown.");
  const bool closed = connection->Close(&error);
  if (!closed) RIX_TRACE(kTraceError, L"[RIX UI] socket error when close the socket.");
  if (shut && closed) {
    RIX_TRACE(kTraceInfo, L"[RIX UI] Connection is down.");
  } else {
    RIX_TRACE(kTraceError, L"[RIX UI] Connection shutdown failed");
    exitCode = 3;
  }
  ReleaseSlot(*state);
  return exitCode;
}

// How long a start waits for its accept thread to bind.
constexpr uint32_t kBindWaitMs = 10000;

// Binds, drawing a new random port while the port is taken; nullptr on failure.
std::shared_ptr<platform::TcpListener> Establish(const std::string& address, int& port) {
  for (;;) {
    uint32_t error = 0;
    auto socket = platform::TcpListener::Listen(address, static_cast<uint16_t>(port), &error);
    if (socket) return socket;
    if (error != platform::kWsaAddrInUse) {
      RIX_TRACE(kTraceError, L"[RIX UI] socket bind failed");
      return nullptr;
    }
    port = RandomListenerPort();
  }
}

uint32_t AcceptThread(const StatePtr& state, const std::string& address, int port) {
  RIX_TRACE_A(kTraceInfo, "[RIX UI] Establishing the RIX UI listener...IP: \"%s\" PORT: \"%d\"",
              address.c_str(), port);
  std::shared_ptr<platform::TcpListener> socket = Establish(address, port);
  {
    std::lock_guard<std::mutex> hold(state->lock);
    state->bindDone = true;
    if (socket) {
      state->boundPort = port;
      state->socket = socket;
      if (state->stop) socket->Close();
    }
  }
  state->changed.notify_all();
  if (!socket) {
    RIX_TRACE(kTraceWarning, L"[RIX UI] error when establishing listener");
    return 0;
  }
  RIX_TRACE(kTraceInfo, L"[RIX UI] Waiting for connections...");
  for (;;) {
    {
      // While every connection thread is busy, further clients wait in the
      // socket's backlog instead of getting threads of their own.
      std::unique_lock<std::mutex> hold(state->lock);
      state->changed.wait(
          hold, [&] { return state->stop || state->connections < kMaxConnectionThreads; });
      if (state->stop) break;
      ++state->connections;
    }
    uint32_t error = 0;
    std::unique_ptr<platform::TcpConnection> accepted = socket->Accept(&error);
    if (!accepted) {
      ReleaseSlot(*state);
      if (error == platform::kWsaInterrupted) break;  // closed by Stop
      RIX_TRACE(kTraceWarning, L"[RIX UI] Socket accept failed.");
      RIX_TRACE(kTraceInfo, L"[RIX UI] Acceptor restarting...");
      platform::SleepMs(10);  // a persistent error (no descriptors left) must not spin
      continue;
    }
    RIX_TRACE_A(kTraceInfo, "[RIX UI] Accepted connection from %s:%d",
                accepted->PeerAddress().c_str(), accepted->PeerPort());
    std::shared_ptr<platform::TcpConnection> connection = std::move(accepted);
    auto thread = platform::Thread::Start(
        [state, connection]() { return ConnectionThread(state, connection); });
    if (thread) {
      thread->Detach();
    } else {
      RIX_TRACE(kTraceError, L"[RIX UI] Could not start a connection thread");
      ReleaseSlot(*state);
    }
  }
  return 1;
}

}  // namespace

CRixUIMgrListener::CRixUIMgrListener() : state_(std::make_shared<State>()) {}

CRixUIMgrListener::~CRixUIMgrListener() { Stop(); }

bool CRixUIMgrListener::StartOn(std::shared_ptr<platform::Thread>& acceptThread, int& portOut,
                                std::wstring& localAddress, const std::string& listenAddress,
                                int startPort) {
  address = listenAddress;
  port = startPort;
  StatePtr state = state_;
  const std::string where = address;
  const int first = port;
  auto thread = platform::Thread::Start(
      [state, where, first]() { return AcceptThread(state, where, first); });
  if (!thread) return false;
  acceptThread = std::move(thread);
  // The accept thread may draw another port when the first is taken; the
  // caller writes the port into the page, so it gets the one really bound.
  const int bound = BoundPort(kBindWaitMs);
  if (bound != 0) port = bound;
  portOut = port;
  localAddress = FromUtf8(address);
  return true;
}

bool CRixUIMgrListener::Start(std::shared_ptr<platform::Thread>& acceptThread, int& portOut,
                              std::wstring& localAddress) {
  return StartOn(acceptThread, portOut, localAddress, "127.0.0.1", RandomListenerPort());
}

bool CRixUIMgrListener::StartWithWorkaround(std::shared_ptr<platform::Thread>& acceptThread,
                                            int& portOut, std::wstring& localAddress) {
  char text[256] = {};
  GetRegStrSetting(platform::HKEY_LOCAL_MACHINE, kRegBaseKeyA, kValIPA, text, sizeof text, "");
  addressText = text;
  return StartOn(acceptThread, portOut, localAddress, addressText, portOut);
}

void CRixUIMgrListener::Stop() {
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->stop = true;
    if (state_->socket) state_->socket->Close();
  }
  state_->changed.notify_all();
}

int CRixUIMgrListener::BoundPort(uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> hold(state_->lock);
  state_->changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [this] { return state_->bindDone; });
  return state_->boundPort;
}

}  // namespace rix

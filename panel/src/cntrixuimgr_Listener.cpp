// The listener's accept thread: it takes, checks, reads and answers every
// connection, and starts the programs.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/panel/cntrixuimgr_Listener.h"
#include "rix/platform/clock.h"
#include "rix/platform/process.h"
#include "rix/platform/sock_diag.h"
#include "rix/platform/sync.h"
#include "rix/platform/tcp.h"

// Counterpart of RIX_TRACE for narrow format strings, used where the arguments are char texts such
// as an address.
#define RIX_TRACE_A(level, ...) ::rix::TraceA((level), __FILE_NAME__, __LINE__, __VA_ARGS__)

namespace rix {

// Shared by the listener object and its accept thread.
struct CRixUIMgrListener::State {
  std::mutex lock;
  std::condition_variable changed;
  bool stop = false;
  bool bindDone = false;
  int boundPort = 0;
  uint32_t idleMs = kListenerIdleMs;
  std::shared_ptr<platform::TcpListener> socket;
};

namespace {

using StatePtr = std::shared_ptr<CRixUIMgrListener::State>;
using platform::TcpConnection;

uint32_t IdleMsSetting() {
  const char* text = std::getenv(kEnvListenerIdleMs);
  if (text && *text) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > 0) return static_cast<uint32_t>(value);
  }
  return kListenerIdleMs;
}

// Connections taken per wake-up at most, so that a flood of them cannot keep
// the loop from reading the ones it holds.
constexpr int kAcceptsPerWake = 64;
// Refusals traced one by one per second at most; the rest are counted.
constexpr uint32_t kRefusalsTracedPerSecond = 20;

void SendReply(TcpConnection& connection, bool success) {
  const std::string reply = MakeRixUIReply(success, platform::UnixTimeSeconds());
  size_t done = 0;
  while (done < reply.size()) {
    uint32_t error = 0;
    // The reply is far smaller than a fresh socket's buffer: a client that
    // has not made room for it is not waited for.
    const long sent = connection.SendNow(reply.data() + done, reply.size() - done, &error);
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
  // Keeps the started program from reading the panel's own standard input.
  options.stdinFromNull = true;
  if (platform::Process::Spawn(ToUtf8(commandLine), options, &error)) {
    RIX_TRACE(kTraceInfo, L"[RIX UI] Launched %ls successfully", commandLine.c_str());
  } else {
    RIX_TRACE(kTraceError, L"[RIX UI] Could not launch %ls Error = %d", commandLine.c_str(),
              static_cast<int>(error));
  }
}

void CloseConnection(TcpConnection& connection, bool handled) {
  if (!handled) RIX_TRACE(kTraceError, L"[RIX UI] Failed to process incoming packets");
  RIX_TRACE(kTraceInfo, L"[RIX UI] Shutting connection down...");
  uint32_t error = 0;
  const bool shut = connection.ShutdownSend(&error);
  if (!shut) RIX_TRACE(kTraceError, L"[RIX UI] socket error during shutdown.");
  const bool closed = connection.Close(&error);
  if (!closed) RIX_TRACE(kTraceError, L"[RIX UI] socket error when close the socket.");
  if (shut && closed) {
    RIX_TRACE(kTraceInfo, L"[RIX UI] Connection is down.");
  } else {
    RIX_TRACE(kTraceError, L"[RIX UI] Connection shutdown failed");
  }
}

// One connection of the panel's account, waiting for its first line.
struct Open {
  std::unique_ptr<TcpConnection> connection;
  std::string request;
  uint64_t deadline = 0;
};

// Answers a request whose reading ended: `complete` when its first line
// arrived within the cap (or the client ended it), false after the idle time
// or past the cap (400).
void Answer(Open& open, bool complete) {
  RixUICommand command;
  if (complete) command = ParseRixUIRequest(open.request);
  if (command.accepted) LaunchProgram(command);
  SendReply(*open.connection, command.accepted);
  RIX_TRACE(kTraceInfo, L"[RIX UI] Connection closed by peer.");
  CloseConnection(*open.connection, true);
}

// Reads what `open` has sent. True when it is finished (answered or closed).
bool ReadSome(Open& open) {
  char buffer[4096];
  for (;;) {
    uint32_t error = 0;
    const long got = open.connection->Receive(buffer, sizeof buffer, 0, &error);
    if (got < 0) {
      if (error == platform::kWsaTimedOut) return false;  // nothing more yet
      CloseConnection(*open.connection, false);
      return true;
    }
    if (got == 0) {
      Answer(open, open.request.size() <= kListenerRequestCap);
      return true;
    }
    RIX_TRACE(kTraceInfo, L"[RIX UI] Received %d bytes from client", static_cast<int>(got));
    open.request.append(buffer, static_cast<size_t>(got));
    const size_t lineEnd = open.request.find('\n');
    if (lineEnd != std::string::npos) {
      Answer(open, lineEnd <= kListenerRequestCap);
      return true;
    }
    if (open.request.size() > kListenerRequestCap) {
      Answer(open, false);
      return true;
    }
  }
}

// The accept thread's loop: takes connections, refuses those of other
// accounts unread, reads the others and answers each as it completes.
class Server {
 public:
  Server(StatePtr state, std::shared_ptr<platform::TcpListener> socket)
      : state_(std::move(state)), socket_(std::move(socket)) {}

  void Run() {
    std::vector<TcpConnection*> watched;
    platform::TcpReadiness ready;
    for (;;) {
      watched.clear();
      uint64_t next = UINT64_MAX;
      for (const Open& open : open_) {
        watched.push_back(open.connection.get());
        next = std::min(next, open.deadline);
      }
      if (suppressed_ > 0) next = std::min(next, windowStart_ + 1000);
      uint32_t timeout = platform::kInfinite;
      if (next != UINT64_MAX) {
        const uint64_t now = platform::TickCount64();
        timeout = next > now ? static_cast<uint32_t>(next - now) : 0;
      }
      uint32_t error = 0;
      if (!platform::WaitTcpReadable(socket_.get(), watched, timeout, &ready, &error)) {
        RIX_TRACE(kTraceWarning, L"[RIX UI] Socket accept failed.");
        platform::SleepMs(10);
        continue;
      }
      // Connections first: those just taken are not in `ready`.
      for (size_t i = open_.size(); i-- > 0;) {
        if (ready.connections[i] && ReadSome(open_[i])) open_.erase(open_.begin() + i);
      }
      DropExpired();
      FlushRefusals(false);
      if (ready.listener && !AcceptWaiting()) break;
    }
    FlushRefusals(true);
    for (Open& open : open_) CloseConnection(*open.connection, true);
    open_.clear();
  }

 private:
  // False once the listener was closed.
  bool AcceptWaiting() {
    for (int taken = 0; taken < kAcceptsPerWake; ++taken) {
      uint32_t error = 0;
      std::unique_ptr<TcpConnection> accepted = socket_->AcceptNow(&error);
      if (!accepted) {
        if (error == platform::kWsaWouldBlock) return true;
        if (error == platform::kWsaInterrupted) return false;  // closed by Stop
        RIX_TRACE(kTraceWarning, L"[RIX UI] Socket accept failed.");
        RIX_TRACE(kTraceInfo, L"[RIX UI] Acceptor restarting...");
        platform::SleepMs(10);  // a persistent error (no descriptors left) must not spin
        return true;
      }
      if (!OwnAccount(*accepted)) continue;  // closed unread
      RIX_TRACE_A(kTraceInfo, "[RIX UI] Accepted connection from %s:%d",
                  accepted->PeerAddress().c_str(), accepted->PeerPort());
      if (open_.size() >= kMaxOpenConnections) {
        // The one that has waited longest makes room (the oldest come first).
        RIX_TRACE_A(kTraceWarning,
                    "[RIX UI] Too many connections wait for their request; dropped the one "
                    "from %s:%d",
                    open_.front().connection->PeerAddress().c_str(),
                    open_.front().connection->PeerPort());
        CloseConnection(*open_.front().connection, true);
        open_.erase(open_.begin());
      }
      Open open;
      open.connection = std::move(accepted);
      open.deadline = platform::TickCount64() + state_->idleMs;
      open_.push_back(std::move(open));
    }
    return true;
  }

  // Whether the client's socket belongs to this process's account; the
  // others are traced and closed here.
  bool OwnAccount(TcpConnection& connection) {
    platform::TcpSocketOwner owner;
    uint32_t error = 0;
    const bool known = connection.PeerOwner(&owner, &error);
    if (known && owner.uid == platform::CurrentEffectiveUid()) return true;
    if (TraceThisRefusal()) {
      if (known) {
        RIX_TRACE_A(kTraceWarning,
                    "[RIX UI] Refused the connection from %s:%d: its socket belongs to uid [%u], "
                    "not to the panel's account",
                    connection.PeerAddress().c_str(), connection.PeerPort(), owner.uid);
      } else {
        RIX_TRACE_A(kTraceWarning,
                    "[RIX UI] Refused the connection from %s:%d: no socket of this machine "
                    "owns it (error %u)",
                    connection.PeerAddress().c_str(), connection.PeerPort(), error);
      }
    }
    connection.Close(&error);
    return false;
  }

  bool TraceThisRefusal() {
    const uint64_t now = platform::TickCount64();
    if (now - windowStart_ >= 1000) {
      FlushRefusals(true);
      windowStart_ = now;
      tracedInWindow_ = 0;
    }
    if (tracedInWindow_ < kRefusalsTracedPerSecond) {
      ++tracedInWindow_;
      return true;
    }
    ++suppressed_;
    return false;
  }

  void FlushRefusals(bool now) {
    if (suppressed_ == 0) return;
    if (!now && platform::TickCount64() - windowStart_ < 1000) return;
    RIX_TRACE(kTraceWarning, L"[RIX UI] Refused %u more connections of other accounts",
              static_cast<unsigned>(suppressed_));
    suppressed_ = 0;
  }

  void DropExpired() {
    const uint64_t now = platform::TickCount64();
    for (size_t i = open_.size(); i-- > 0;) {
      if (now < open_[i].deadline) continue;
      Answer(open_[i], false);  // no first line in time: 400
      open_.erase(open_.begin() + i);
    }
  }

  StatePtr state_;
  std::shared_ptr<platform::TcpListener> socket_;
  std::vector<Open> open_;  // in the order they came
  uint64_t windowStart_ = 0;
  uint32_t tracedInWindow_ = 0;
  uint32_t suppressed_ = 0;
};

// How long a start waits for its accept thread to bind.
constexpr uint32_t kBindWaitMs = 10000;

// Binds, drawing a new random port while the port is taken; nullptr on failure.
std::shared_ptr<platform::TcpListener> Establish(const std::string& address, int& port) {
  // Only a port in use leads to another try; other errors end the loop. The new number is written
  // back through `port`, so the caller can publish the one that was bound.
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
  Server(state, socket).Run();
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
  state_->idleMs = IdleMsSetting();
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
    // The flag is not reset anywhere, so a listener that was stopped cannot serve again: a later
    // accept thread would close its socket and end.
    state_->stop = true;
    // Closing ends a blocked Accept, while the notification below wakes an accept thread that
    // waits for a free slot. Both are needed, since it may be in either place.
    if (state_->socket) state_->socket->Close();
  }
  state_->changed.notify_all();
}

int CRixUIMgrListener::BoundPort(uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> hold(state_->lock);
  // The condition is checked first, so a finished bind returns without waiting. If no start was
  // made, the full time passes and the result is 0.
  state_->changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [this] { return state_->bindDone; });
  return state_->boundPort;
}

}  // namespace rix

// The loopback command port (http_commands.h): one thread serves every
// connection from a readiness wait over all of them.
#include "http_commands.h"

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "command_forwarder.h"
#include "http_request.h"
#include "kvlisten_log.h"
#include "rix/platform/clock.h"
#include "rix/platform/error.h"
#include "rix/platform/file.h"
#include "rix/platform/sock_diag.h"
#include "rix/platform/sync.h"
#include "rix/platform/tcp.h"
#include "rix/platform/text.h"

namespace kvlisten {
namespace {

using rix::platform::TcpConnection;

constexpr size_t kMaxBody = 1 << 20;
constexpr size_t kMaxHead = 16 * 1024;
// Connections held at once: in all, of all other accounts together, and of
// one other account.
constexpr size_t kMaxConnections = 256;
constexpr size_t kMaxOthers = 128;
constexpr size_t kMaxPerOtherAccount = 16;
// After the answer, what the client still sends is read and dropped for a
// while, so that closing does not reset the connection before the client
// has read the answer.
constexpr uint64_t kDrainMs = 1000;
constexpr size_t kDrainBytes = 256 * 1024;
// Bytes read from one connection per round, so that a fast sender cannot
// keep the thread from the others.
constexpr size_t kReadPerRound = 64 * 1024;
constexpr int kAcceptsPerRound = 64;
// A socket whose owner cannot be found counts as an account of its own.
constexpr uint32_t kUnknownUid = 0xFFFFFFFFu;

std::string MakeToken() {
  std::random_device random;
  static const char kDigits[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i) {
    const unsigned value = random();
    token.push_back(kDigits[value & 15]);
    token.push_back(kDigits[(value >> 4) & 15]);
  }
  return token;
}

// Compares in time independent of where the texts differ.
bool SameToken(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool SameWord(const std::string& a, const char* b) { return rix::EqualsIgnoreAsciiCase(a, b); }

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// Lines about refused clients: the first few of each second one by one, the
// rest counted, so that a flood of bad requests cannot flood the log.
class Throttle {
 public:
  bool Allow() {
    const uint64_t now = rix::platform::TickCount64();
    if (now - windowStart_ >= 1000) Flush(now);
    if (inWindow_ < kPerSecond) return ++inWindow_, true;
    return ++suppressed_, false;
  }
  void Flush(uint64_t now) {
    if (suppressed_ > 0) {
      Log(LogLevel::kWarning, "HTTP: " + std::to_string(suppressed_) +
                                  " more refused or dropped clients were not logged");
    }
    suppressed_ = 0;
    inWindow_ = 0;
    windowStart_ = now;
  }
  uint64_t DueAt() const { return suppressed_ > 0 ? windowStart_ + 1000 : UINT64_MAX; }

 private:
  static constexpr uint32_t kPerSecond = 20;
  uint64_t windowStart_ = 0;
  uint32_t inWindow_ = 0;
  uint32_t suppressed_ = 0;
};

struct Client {
  std::unique_ptr<TcpConnection> socket;
  uint32_t uid = kUnknownUid;
  bool trusted = false;  // the listener's own account or root
  uint64_t deadline = 0;
  HttpRequestReader reader{kMaxHead, kMaxBody};
  bool draining = false;  // answered; reading what still comes, to drop it
  size_t drained = 0;

  std::string Who() const {
    return socket->PeerAddress() + ":" + std::to_string(socket->PeerPort()) + " (uid " +
           (uid == kUnknownUid ? std::string("unknown") : std::to_string(uid)) + ")";
  }
};

}  // namespace

struct HttpCommands::Impl {
  std::shared_ptr<rix::platform::TcpListener> socket;
  std::shared_ptr<CommandForwarder> forwarder;
  std::string expected;  // "Bearer <token>"
  HttpOptions options;
  std::thread thread;

  void Run();

 private:
  bool AcceptWaiting();
  void MakeRoom(const Client& newcomer);
  // True when the client is finished and may go.
  bool Service(Client& client);
  bool Step(Client& client, HttpRequestReader::Step step);
  bool Decide(Client& client);
  void Answer(Client& client, int status, const std::string& text);
  void Expire();

  std::vector<std::unique_ptr<Client>> clients_;  // in the order they came
  Throttle throttle_;
};

void HttpCommands::Impl::Run() {
  std::vector<TcpConnection*> watched;
  rix::platform::TcpReadiness ready;
  for (;;) {
    watched.clear();
    uint64_t next = throttle_.DueAt();
    for (const auto& client : clients_) {
      watched.push_back(client->socket.get());
      next = std::min(next, client->deadline);
    }
    uint32_t timeout = rix::platform::kInfinite;
    if (next != UINT64_MAX) {
      const uint64_t now = rix::platform::TickCount64();
      timeout = next > now ? static_cast<uint32_t>(next - now) : 0;
    }
    uint32_t error = 0;
    if (!rix::platform::WaitTcpReadable(socket.get(), watched, timeout, &ready, &error)) {
      Log(LogLevel::kError,
          "HTTP: waiting for clients failed (error " + std::to_string(error) + ")");
      rix::platform::SleepMs(10);
      continue;
    }
    for (size_t i = clients_.size(); i-- > 0;) {
      if (ready.connections[i] && Service(*clients_[i])) clients_.erase(clients_.begin() + i);
    }
    Expire();
    if (throttle_.DueAt() <= rix::platform::TickCount64()) {
      throttle_.Flush(rix::platform::TickCount64());
    }
    if (ready.listener && !AcceptWaiting()) break;
  }
  clients_.clear();
}

bool HttpCommands::Impl::AcceptWaiting() {
  for (int taken = 0; taken < kAcceptsPerRound; ++taken) {
    uint32_t error = 0;
    std::unique_ptr<TcpConnection> accepted = socket->AcceptNow(&error);
    if (!accepted) {
      if (error == rix::platform::kWsaWouldBlock) return true;
      if (error == rix::platform::kWsaInterrupted) return false;  // Stop
      Log(LogLevel::kError, "HTTP: accept failed (error " + std::to_string(error) + ")");
      rix::platform::SleepMs(10);  // a persistent error (no descriptors left) must not spin
      return true;
    }
    auto client = std::make_unique<Client>();
    rix::platform::TcpSocketOwner owner;
    if (accepted->PeerOwner(&owner, &error)) client->uid = owner.uid;
    client->trusted = client->uid == 0 || client->uid == rix::platform::CurrentEffectiveUid();
    client->socket = std::move(accepted);
    client->deadline = rix::platform::TickCount64() + options.requestDeadlineMs;
    MakeRoom(*client);
    clients_.push_back(std::move(client));
  }
  return true;
}

// Makes room for one more connection: an account other than the trusted ones
// first gives up its own oldest one past its share; then the oldest of all
// other accounts goes past theirs; past the total, the oldest of another
// account, and only when there is none, the oldest of all.
void HttpCommands::Impl::MakeRoom(const Client& newcomer) {
  auto oldestOf = [&](auto pick) {
    return std::find_if(clients_.begin(), clients_.end(), [&](const auto& c) { return pick(*c); });
  };
  auto drop = [&](std::vector<std::unique_ptr<Client>>::iterator it) {
    if (throttle_.Allow())
      Log(LogLevel::kWarning,
          "HTTP: dropped the client " + (*it)->Who() + " to make room for another one");
    clients_.erase(it);
  };
  if (!newcomer.trusted) {
    const size_t own = std::count_if(clients_.begin(), clients_.end(),
                                     [&](const auto& c) { return c->uid == newcomer.uid; });
    if (own >= kMaxPerOtherAccount) {
      drop(oldestOf([&](const Client& c) { return c.uid == newcomer.uid; }));
      return;
    }
    const size_t others =
        std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return !c->trusted; });
    if (others >= kMaxOthers) {
      drop(oldestOf([](const Client& c) { return !c.trusted; }));
      return;
    }
  }
  if (clients_.size() < kMaxConnections) return;
  auto victim = oldestOf([](const Client& c) { return !c.trusted; });
  drop(victim != clients_.end() ? victim : clients_.begin());
}

bool HttpCommands::Impl::Service(Client& client) {
  char buffer[16384];
  size_t taken = 0;
  while (taken < kReadPerRound) {
    uint32_t error = 0;
    const long got = client.socket->Receive(buffer, sizeof buffer, 0, &error);
    if (got < 0) return error != rix::platform::kWsaTimedOut;  // broken: let it go
    if (got == 0) {
      // The client ended its side: a request still incomplete is answered.
      if (!client.draining) Answer(client, 400, "incomplete request\n");
      return true;
    }
    taken += static_cast<size_t>(got);
    if (client.draining) {
      client.drained += static_cast<size_t>(got);
      if (client.drained > kDrainBytes) return true;
      continue;
    }
    if (Step(client, client.reader.Feed(std::string_view(buffer, static_cast<size_t>(got))))) {
      return true;
    }
  }
  return false;
}

// True when the client is finished.
bool HttpCommands::Impl::Step(Client& client, HttpRequestReader::Step step) {
  switch (step) {
    case HttpRequestReader::Step::kNeedMore:
      return false;
    case HttpRequestReader::Step::kFailed:
      Answer(client, client.reader.FailureStatus(), client.reader.FailureReason() + "\n");
      return false;
    case HttpRequestReader::Step::kHead:
      return Decide(client);
    case HttpRequestReader::Step::kDone: {
      std::string body = client.reader.Body();
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
      if (body.empty()) {
        Answer(client, 400, "empty parameter string\n");
      } else if (!forwarder->Post(body, "HTTP")) {
        Answer(client, 503, "stopping\n");
      } else {
        Answer(client, 202, "queued\n");
      }
      return false;
    }
  }
  return false;
}

// Looks at a complete head: everything is decided here before any byte of
// the body is read.
bool HttpCommands::Impl::Decide(Client& client) {
  const HttpRequestReader& r = client.reader;
  const std::string path = r.Target().substr(0, r.Target().find('?'));
  if (path != "/") {
    Answer(client, 404, "not found\n");
    return false;
  }
  if (r.Method() != "POST") {
    Answer(client, 405, "only POST\n");
    return false;
  }
  if (!SameToken(r.Header("Authorization").value_or(""), expected)) {
    if (throttle_.Allow()) {
      Log(LogLevel::kWarning,
          "refused an HTTP command without the right token from " + client.Who());
    }
    Answer(client, 401, "missing or wrong token\n");
    return false;
  }
  if (const auto encoding = r.Header("Content-Encoding");
      encoding && !SameWord(*encoding, "identity")) {
    Answer(client, 415, "content encodings are not accepted\n");
    return false;
  }
  if (!r.Chunked() && !r.ContentLength()) {
    Answer(client, 411, "a Content-Length or a chunked body is needed\n");
    return false;
  }
  if (const auto expect = r.Header("Expect")) {
    if (!SameWord(*expect, "100-continue")) {
      Answer(client, 417, "unknown expectation\n");
      return false;
    }
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    uint32_t error = 0;
    client.socket->SendNow(kContinue.data(), kContinue.size(), &error);
  }
  return Step(client, client.reader.ReadBody());
}

void HttpCommands::Impl::Answer(Client& client, int status, const std::string& text) {
  std::string reply =
      "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) + "\r\n";
  if (status == 405) reply += "Allow: POST\r\n";
  reply += "Connection: close\r\n\r\n" + text;
  uint32_t error = 0;
  // A few hundred bytes always fit into a fresh socket's buffer; a client
  // that has not made room for them is not waited for.
  client.socket->SendNow(reply.data(), reply.size(), &error);
  client.socket->ShutdownSend(&error);
  client.draining = true;
  client.deadline = rix::platform::TickCount64() + kDrainMs;
}

void HttpCommands::Impl::Expire() {
  const uint64_t now = rix::platform::TickCount64();
  for (size_t i = clients_.size(); i-- > 0;) {
    Client& client = *clients_[i];
    if (now < client.deadline) continue;
    if (!client.draining) {
      if (throttle_.Allow()) {
        Log(LogLevel::kWarning, "HTTP: the client " + client.Who() +
                                    " did not send its request in " +
                                    std::to_string(options.requestDeadlineMs) + " ms");
      }
      Answer(client, 408, "request not complete in time\n");
    }
    clients_.erase(clients_.begin() + i);
  }
}

HttpCommands::HttpCommands() : impl_(std::make_shared<Impl>()) {}

HttpCommands::~HttpCommands() { Stop(); }

bool HttpCommands::Start(int port, const std::string& tokenFile,
                         std::shared_ptr<CommandForwarder> forwarder, HttpOptions options) {
  const std::string token = MakeToken();
  uint32_t error = 0;
  if (!rix::platform::ReplaceFileAtomically(tokenFile, token + "\n", &error,
                                            rix::platform::FileReplaceOptions{0600})) {
    Log(LogLevel::kFailure,
        "cannot write the HTTP token file " + tokenFile + " (error " + std::to_string(error) + ")");
    return false;
  }
  impl_->socket =
      rix::platform::TcpListener::Listen("127.0.0.1", static_cast<uint16_t>(port), &error);
  if (!impl_->socket) {
    Log(LogLevel::kFailure, "cannot listen on 127.0.0.1:" + std::to_string(port) + " (error " +
                                std::to_string(error) + ")");
    return false;
  }
  port_ = impl_->socket->Port();
  impl_->forwarder = std::move(forwarder);
  impl_->expected = "Bearer " + token;
  impl_->options = options;
  impl_->thread = std::thread([impl = impl_] { impl->Run(); });
  Log(LogLevel::kInfo,
      "HTTP commands on 127.0.0.1:" + std::to_string(port_) + " (token in " + tokenFile + ")");
  return true;
}

void HttpCommands::Stop() {
  if (impl_->socket) impl_->socket->Close();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace kvlisten

// The loopback command port (http_commands.h), on cpp-httplib.
#include "http_commands.h"

#include <httplib.h>

#include <chrono>
#include <random>
#include <thread>

#include "command_forwarder.h"
#include "kvlisten_log.h"
#include "rix/platform/file.h"

namespace kvlisten {
namespace {

constexpr size_t kMaxBody = 1 << 20;

// Each of the 32 draws gives two hex digits from its low eight bits, so the token has 64
// characters. The low half comes first: a draw ending in 0x3A adds "a3".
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
  // Leaving early shows no more than a wrong length, and the expected length is the same at every
  // start: 7 characters for "Bearer " and 64 for the token.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// The server thread holds a reference to this object, so the server outlives the accept loop that
// runs on it.
struct HttpCommands::Impl {
  httplib::Server server;
  std::thread thread;
};

HttpCommands::HttpCommands() : impl_(std::make_shared<Impl>()) {}

HttpCommands::~HttpCommands() { Stop(); }

bool HttpCommands::Start(int port, const std::string& tokenFile,
                         std::shared_ptr<CommandForwarder> forwarder) {
  // The token file is written before the port is bound, so a client that can connect finds the
  // current token there. The newline belongs to the file, not to the token.
  const std::string token = MakeToken();
  uint32_t error = 0;
  if (!rix::platform::ReplaceFileAtomically(tokenFile, token + "\n", &error,
                                            rix::platform::FileReplaceOptions{0600})) {
    Log(LogLevel::kFailure,
        "cannot write the HTTP token file " + tokenFile + " (error " + std::to_string(error) + ")");
    return false;
  }
  httplib::Server& server = impl_->server;
  server.set_payload_max_length(kMaxBody);
  const std::string expected = "Bearer " + token;
  server.Post(
      "/", [forwarder, expected](const httplib::Request& request, httplib::Response& response) {
        // The token is tested before the body is looked at. A missing header reads as an empty
        // string and fails on its length.
        if (!SameToken(request.get_header_value("Authorization"), expected)) {
          Log(LogLevel::kWarning,
              "refused an HTTP command without the right token from " + request.remote_addr);
          response.status = 401;
          response.set_content("missing or wrong token\n", "text/plain");
          return;
        }
        // Line ends at the end are cut off, so text sent from a file with a final newline works; a
        // body of nothing but line ends becomes empty and gets 400.
        std::string body = request.body;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        if (body.empty()) {
          response.status = 400;
          response.set_content("empty parameter string\n", "text/plain");
          return;
        }
        if (!forwarder->Post(body, "HTTP")) {
          response.status = 503;
          response.set_content("stopping\n", "text/plain");
          return;
        }
        // The answer says that the command is in the queue; it may still be dropped later if the
        // manager does not receive it in time.
        response.status = 202;
        response.set_content("queued\n", "text/plain");
      });
  // Binding happens on the caller's thread, so a port in use makes Start fail and a port picked
  // for 0 is known before the log line. Both ways of failing end with port_ at -1.
  port_ = port == 0 ? server.bind_to_any_port("127.0.0.1") : port;
  if (port != 0 && !server.bind_to_port("127.0.0.1", port)) port_ = -1;
  if (port_ <= 0) {
    Log(LogLevel::kFailure, "cannot listen on 127.0.0.1:" + std::to_string(port));
    return false;
  }
  impl_->thread = std::thread([impl = impl_] { impl->server.listen_after_bind(); });
  // A stop that came before the accept loop runs would be lost: wait for it.
  for (int i = 0; i < 10000 && !server.is_running(); ++i) {
    // With 10000 rounds of 1 ms the wait is bounded at roughly ten seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Log(LogLevel::kInfo,
      "HTTP commands on 127.0.0.1:" + std::to_string(port_) + " (token in " + tokenFile + ")");
  return true;
}

// Stopping the server makes the accept loop return, which lets the join finish. A second call, as
// from the destructor, finds no joinable thread.
void HttpCommands::Stop() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace kvlisten

/*
 * Runs an HTTP or HTTPS server that answers dispatcher calls with the behaviour chosen by their ID
 * parameter and logs the traffic. Start opens the log, sets the handlers and binds the port; it
 * must succeed before Run, which serves until Stop. Requests are handled on pool threads, so log
 * writes share logLock_. Delayed and hanging answers sleep on stopped_, which Stop notifies so
 * that they end early.
 */
#include "mgmt_server.h"

#include <httplib.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace mgmt {
namespace {

// Any path may stand in front of the name, but nothing after it: "/a/b/isapiRixDispatcher.dll"
// matches.
constexpr const char kDispatcherPattern[] = R"((.*)/isapiRixDispatcher\.dll)";
constexpr const char kDownloadMount[] = "/sentrel/download";

// Keeps request text from breaking a log line: a newline becomes \x0A. The backslash is escaped
// too, as \x5C, so a literal "\x0A" in a request stays distinguishable. Bytes from 0x80 up pass
// unchanged.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20 without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// cpp-httplib adds the peer's and its own address as pseudo headers.
bool IsPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

MgmtServer::MgmtServer(Options options) : options_(std::move(options)) {}

MgmtServer::~MgmtServer() {
  if (log_ != nullptr && log_ != stderr) std::fclose(log_);
}

// The port file comes last, so whoever waits for it finds the port already bound.
bool MgmtServer::Start() {
  if (!options_.logFile.empty()) {
    log_ = std::fopen(options_.logFile.c_str(), "ae");
    if (log_ == nullptr) {
      std::fprintf(stderr, "rixmgmtd: cannot open log %s: %s\n", options_.logFile.c_str(),
                   std::strerror(errno));
      return false;
    }
  } else {
    log_ = stderr;
  }
  if (!options_.certFile.empty()) {
    auto tls =
        std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
    // The SSLServer constructor loads both files but reports a failure only through is_valid.
    if (!tls->is_valid()) {
      std::fprintf(stderr, "rixmgmtd: the certificate or key cannot be used\n");
      return false;
    }
    server_ = std::move(tls);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  const int threads = options_.threads;
  // A delayed or hanging answer occupies its pool thread for the whole wait, so as many of them as
  // there are threads hold up all further requests. cpp-httplib takes ownership of the pool.
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->set_payload_max_length(1ull << 31);
  server_->set_read_timeout(30, 0);
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    LogArrival(req);
    // Unhandled lets the routing go on; this handler is only there to log the request before its
    // body is read.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    LogLine(req, "< " + std::to_string(res.status) + " " + std::to_string(res.body.size()) +
                     " bytes (" + req.method + " " + Escaped(req.target) + ")");
  });
  // A content reader takes the body as it comes: the library would refuse a
  // form-encoded body above 8 KiB if it read the body itself.
  server_->Post(kDispatcherPattern, [this](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
    std::string body;
    reader([&body](const char* data, size_t length) {
      body.append(data, length);
      return true;
    });
    Dispatch(req, body, res);
  });
  if (!options_.downloadDir.empty()) {
    if (!server_->set_mount_point(kDownloadMount, options_.downloadDir)) {
      std::fprintf(stderr, "rixmgmtd: %s is not a folder\n", options_.downloadDir.c_str());
      return false;
    }
  }
  // Both ways of binding yield the port or -1 on failure, so the one check below covers them.
  port_ = options_.port == 0
              ? server_->bind_to_any_port(options_.listen)
              : (server_->bind_to_port(options_.listen, options_.port) ? options_.port : -1);
  if (port_ <= 0) {
    std::fprintf(stderr, "rixmgmtd: cannot listen on %s:%d\n", options_.listen.c_str(),
                 options_.port);
    return false;
  }
  LogLine("listening on " + options_.listen + ":" + std::to_string(port_) +
          (options_.certFile.empty() ? " (http)" : " (https)"));
  if (!options_.portFile.empty()) {
    // Written whole under another name, then renamed: a reader never sees half a number.
    const std::string temp = options_.portFile + ".tmp";
    {
      // The inner block closes the stream, so the number is written out before the rename.
      std::ofstream out(temp, std::ios::trunc);
      out << port_ << "\n";
      if (!out) return false;
    }
    // With an error_code the rename reports a failure by value instead of throwing out of Start.
    std::error_code error;
    std::filesystem::rename(temp, options_.portFile, error);
    if (error) return false;
  }
  return true;
}

bool MgmtServer::Run() { return server_->listen_after_bind(); }

void MgmtServer::Stop() {
  {
    // Setting the flag under the lock means that a Pause which has just tested it cannot miss the
    // notification.
    std::lock_guard<std::mutex> guard(stopLock_);
    stopping_ = true;
  }
  stopped_.notify_all();
  // server_ is null when Start has not got as far as creating it. The wake-up above is needed as
  // well: cpp-httplib joins its pool threads, so a handler still asleep would keep Run from
  // returning.
  if (server_) server_->stop();
}

// True when the full time has passed, false when the server is stopping; a negative ms waits for
// the stop alone. Pause(500) with a Stop after 200 ms returns false at about 200 ms.
bool MgmtServer::Pause(long long ms) {
  std::unique_lock<std::mutex> guard(stopLock_);
  if (ms < 0) {
    stopped_.wait(guard, [this] { return stopping_; });
    return false;
  }
  return !stopped_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void MgmtServer::Dispatch(const httplib::Request& req, const std::string& body,
                          httplib::Response& res) {
  LogLine(req, "> body " + std::to_string(body.size()) + " bytes");
  // A call without an ID looks up the empty id, which gets the fallback unless a rule such as
  // "=hang" was set for it.
  const std::string id = req.has_param("ID") ? req.get_param_value("ID") : "";
  Answer(options_.behaviours.For(id), body, res);
}

void MgmtServer::Answer(const Behaviour& b, const std::string& body, httplib::Response& res) {
  switch (b.kind) {
    case Behaviour::Kind::kEcho:
      res.status = 200;
      res.set_content(body, "application/octet-stream");
      return;
    case Behaviour::Kind::kStatus:
      res.status = b.status;
      res.set_content(b.body, "text/plain");
      return;
    case Behaviour::Kind::kSize: {
      std::string body(b.size, '\0');
      // The digits repeat every ten bytes: index 12 holds '2'.
      for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('0' + i % 10);
      res.status = 200;
      res.set_content(body, "application/octet-stream");
      return;
    }
    case Behaviour::Kind::kDelay:
      if (!Pause(b.delayMs)) {
        res.status = 503;
        return;
      }
      // The recursion works through nested delays: "delay:100:delay:200:echo" waits twice, then
      // echoes the same request body.
      return Answer(*b.then, body, res);
    case Behaviour::Kind::kHang:
      Pause(-1);
      res.status = 503;
      return;
  }
}

void MgmtServer::LogArrival(const httplib::Request& req) {
  std::string block = "> " + req.method + " " + Escaped(req.target) + " " + req.version + "\n";
  for (const auto& [name, value] : req.headers) {
    if (IsPseudoHeader(name)) continue;
    block += "> " + Escaped(name) + ": " + Escaped(value) + "\n";
  }
  // Drops the last newline, which LogLine would otherwise turn into an extra line with a stamp and
  // no text.
  LogLine(req, block.substr(0, block.size() - 1));
}

void MgmtServer::LogLine(const httplib::Request& req, const std::string& text) {
  LogLine(text, req.remote_addr + ":" + std::to_string(req.remote_port));
}

void MgmtServer::LogLine(const std::string& text, const std::string& peer) {
  std::lock_guard<std::mutex> guard(logLock_);
  // Taken under the lock, so entries get their times in the order they are written.
  const std::string stamp = Now() + " " + (peer.empty() ? "-" : peer) + " ";
  std::string out;
  size_t start = 0;
  // The <= makes an empty text still produce one line. "a\nb" gives two lines with the same stamp,
  // written by a single fputs so that other threads' entries cannot come between them.
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    out += stamp + text.substr(start, end == std::string::npos ? std::string::npos : end - start) +
           "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::fputs(out.c_str(), log_);
  std::fflush(log_);
}

}  // namespace mgmt

// Server commands pushed over HTTP: a loopback-only port where a POST of a
// parameter string (the request body, UTF-8) to "/" queues it for the
// manager. Every local account can reach a loopback port, so a request must
// carry "Authorization: Bearer <token>", where the token is made afresh at
// every start and written to a file that only the listener's account can
// read. Answers: 202 queued, 400 empty body, 401 wrong or missing token,
// 404 other paths, 413 a body above 1 MiB, 503 stopping.
//
// Thread contract: Start and Stop by the owner; requests are served on the
// server's own threads.
#pragma once

#include <memory>
#include <string>

namespace kvlisten {

class CommandForwarder;

class HttpCommands {
 public:
  HttpCommands();
  ~HttpCommands();
  HttpCommands(const HttpCommands&) = delete;
  HttpCommands& operator=(const HttpCommands&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port) and writes the token to
  // `tokenFile` (mode 0600). False (logged) on failure.
  bool Start(int port, const std::string& tokenFile, std::shared_ptr<CommandForwarder> forwarder);
  int Port() const { return port_; }
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace kvlisten

// Server commands pushed over HTTP: a loopback-only port where a POST of a
// parameter string (the request body, UTF-8) to "/" queues it for the
// manager. Every local account can reach a loopback port, so a request must
// carry "Authorization: Bearer <token>", where the token is made afresh at
// every start and written to a file that only the listener's account can
// read.
//
// The token is checked from the head, before a byte of the body is read; a
// body is read only for a request that carries it, and only up to 1 MiB
// whatever its framing (Content-Length or chunked); content encodings are
// refused. One request per connection ("Connection: close"). Every connection
// has a deadline for its whole request, and all of them are served by one
// thread that reads whatever has arrived, so clients that send slowly or
// nothing never delay another one. The owner of each client's socket is
// known (the kernel's socket table): the listener's own account and root
// keep their connections, each other account may hold a few at once, and
// when the connections run out the oldest of another account goes first.
//
// Answers: 202 queued, 400 empty body or malformed request, 401 wrong or
// missing token, 404 other paths, 405 other methods, 408 the deadline
// passed, 411 a POST with neither Content-Length nor chunked body, 413 a body
// above 1 MiB, 415 a Content-Encoding, 417 an Expect other than
// 100-continue, 431 a head above 16 KiB, 501 a Transfer-Encoding other than
// chunked, 503 stopping. "Expect: 100-continue" is answered 100 once the head
// has passed these checks.
//
// Thread contract: Start and Stop by the owner; requests are served on the
// server's own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kvlisten {

class CommandForwarder;

struct HttpOptions {
  // How long a client may take for its whole request.
  uint32_t requestDeadlineMs = 10000;
};

class HttpCommands {
 public:
  HttpCommands();
  ~HttpCommands();
  HttpCommands(const HttpCommands&) = delete;
  HttpCommands& operator=(const HttpCommands&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port) and writes the token to
  // `tokenFile` (mode 0600). False (logged) on failure.
  bool Start(int port, const std::string& tokenFile, std::shared_ptr<CommandForwarder> forwarder,
             HttpOptions options = {});
  int Port() const { return port_; }
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace kvlisten

// Hostile TCP clients as child roles of a test binary (run them under another
// account with Child::AsUser). Each role ends by itself after its time.
//
//  slow-tcp ADDRESS PORT COUNT MS [PREFIX]: keeps COUNT connections to ADDRESS:PORT
//    open for MS milliseconds, each sending the next byte of PREFIX (default
//    the start of a request line) every 500 ms and never finishing it; a
//    connection the server closes is opened again at the next 500 ms. Prints
//    "open N" once the first round of connections is made.
//  post-flood PORT BYTES chunked|raw: one POST without a token whose body is
//    BYTES bytes, in 64 KiB chunks or as plain bytes after a head without
//    Content-Length; sends until done or the server stops taking them, then
//    prints the number of body bytes sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kipc_test_support.h"

namespace rix::hostile {

inline int ConnectTcp(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

inline bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the server closes the connection or nothing comes for
// `quietMs`; what arrived.
inline std::string ReadUntilClosed(int fd, int quietMs = 30000) {
  std::string reply;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, quietMs) != 1) break;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  return reply;
}

inline int SlowTcp(const std::vector<std::string>& args) {
  if (args.size() < 4) return 2;
  const std::string address = args[0];
  const int port = std::stoi(args[1]);
  const size_t count = std::stoul(args[2]);
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoul(args[3]));
  const std::string prefix =
      args.size() > 4 ? args[4] : "POST /RIXCNT?SvcUIPath=slowly-slowly-slowly-slowly-slowly";
  struct Slow {
    int fd = -1;
    size_t sent = 0;
  };
  std::vector<Slow> slow(count);
  auto lastTick = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  bool announced = false;
  while (std::chrono::steady_clock::now() < end) {
    const bool tick = std::chrono::steady_clock::now() - lastTick >= std::chrono::milliseconds(500);
    if (tick) lastTick = std::chrono::steady_clock::now();
    for (Slow& s : slow) {
      if (s.fd < 0 && tick) s = {ConnectTcp(address, port), 0};
    }
    if (!announced) {
      announced = true;
      size_t open = 0;
      for (const Slow& s : slow) open += s.fd >= 0 ? 1 : 0;
      std::printf("open %zu\n", open);
      std::fflush(stdout);
    }
    std::vector<pollfd> fds;
    for (const Slow& s : slow) fds.push_back({s.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 50);
    for (size_t i = 0; i < slow.size(); ++i) {
      Slow& s = slow[i];
      if (s.fd < 0) continue;
      bool gone = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if (!gone && tick && s.sent < prefix.size()) {
        gone = ::send(s.fd, prefix.data() + s.sent, 1, MSG_NOSIGNAL) != 1;
        ++s.sent;
      }
      if (gone) {
        ::close(s.fd);
        s.fd = -1;
      }
    }
  }
  for (const Slow& s : slow) {
    if (s.fd >= 0) ::close(s.fd);
  }
  return 0;
}

inline int PostFlood(const std::vector<std::string>& args) {
  if (args.size() < 3) return 2;
  const int fd = ConnectTcp("127.0.0.1", std::stoi(args[0]));
  if (fd < 0) return 3;
  const unsigned long long total = std::stoull(args[1]);
  const bool chunked = args[2] == "chunked";
  std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n";
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  unsigned long long sent = 0;
  if (SendAll(fd, head)) {
    const std::string piece(64 * 1024, 'A');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    const std::string chunk = chunked ? size + piece + "\r\n" : piece;
    while (sent < total && SendAll(fd, chunk)) sent += piece.size();
    if (chunked && sent >= total) SendAll(fd, "0\r\n\r\n");
  }
  std::printf("%llu\n", sent);
  ::close(fd);
  return 0;
}

inline const bool kRolesRegistered = [] {
  kipc::testing::ChildRoles()["slow-tcp"] = SlowTcp;
  kipc::testing::ChildRoles()["post-flood"] = PostFlood;
  return true;
}();

}  // namespace rix::hostile

// A raw HTTP server for the hardening tests: it answers each connection with
// the bytes a handler gives for the request head (a whole reply, or one that
// stops in the middle of its body), then closes the connection. It records
// every request head it read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rix::hardening {

class RawHttpServer {
 public:
  // Gets the request head (request line and headers); gives the bytes to send.
  using Handler = std::function<std::string(const std::string& head)>;

  explicit RawHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawHttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int Port() const { return port_; }
  std::vector<std::string> Heads() {
    std::lock_guard guard(lock_);
    return heads_;
  }
  bool Saw(const std::string& text) {
    for (const auto& head : Heads()) {
      if (head.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // A reply that announces `announced` body bytes and sends only `sent` of them.
  static std::string CutReply(size_t announced, const std::string& sent) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) +
           "\r\nContent-Type: application/octet-stream\r\n\r\n" + sent;
  }
  static std::string WholeReply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const std::string head = ReadHead(fd);
      {
        std::lock_guard guard(lock_);
        heads_.push_back(head);
      }
      const std::string reply = handler_(head);
      for (size_t done = 0; done < reply.size();) {
        const ssize_t n = send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(fd);
    }
  }
  // The head and as much of a declared body as arrives within a bounded wait.
  std::string ReadHead(int fd) {
    std::string data;
    size_t bodyLeft = std::string::npos;
    while (!stop_ && bodyLeft != 0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) break;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
      const size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t length = 0;
      const size_t at = FindHeader(data.substr(0, end), "content-length:");
      if (at != std::string::npos) length = std::stoul(data.substr(at + 15));
      const size_t have = data.size() - end - 4;
      bodyLeft = have >= length ? 0 : length - have;
    }
    return data.substr(0, data.find("\r\n\r\n"));
  }
  static size_t FindHeader(std::string head, const std::string& lowerName) {
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head.find(lowerName);
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace rix::hardening

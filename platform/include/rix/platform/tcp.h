// TCP over IPv4: a listening socket and its accepted connections, for the
// panel's loopback command listener.
//
// Errors are Winsock-compatible codes (also stored as the thread's last error):
//  10048 the address and port are taken (Listen)
//  10049 the address text is not a dotted IPv4 address (Listen)
//  10004 the listener was closed while or before accepting (Accept)
//  10060 nothing arrived before the deadline (Receive)
//  other failures map errno through ErrorFromErrno.
//
// Thread contract: a listener is used by one accepting thread; Close may be
// called from any thread and wakes a blocked Accept at once. A connection is
// used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace rix::platform {

inline constexpr uint32_t kWsaInterrupted = 10004;
inline constexpr uint32_t kWsaAddrInUse = 10048;
inline constexpr uint32_t kWsaAddrNotAvail = 10049;
inline constexpr uint32_t kWsaTimedOut = 10060;

class TcpConnection final {
 public:
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  const std::string& PeerAddress() const { return peerAddress_; }
  uint16_t PeerPort() const { return peerPort_; }

  // Waits up to timeoutMs for bytes and reads at most n of them: the count
  // read, 0 when the peer closed its sending side, -1 on error or time-out
  // (*error 10060).
  long Receive(void* buffer, size_t n, uint32_t timeoutMs, uint32_t* error);
  // Sends what the socket takes at once (blocking): the count sent, -1 on
  // error. Never raises SIGPIPE.
  long Send(const void* bytes, size_t n, uint32_t* error);
  // Ends the sending side.
  bool ShutdownSend(uint32_t* error);
  // Closes the socket; later calls fail with 6 (invalid handle).
  bool Close(uint32_t* error);

  explicit TcpConnection(int fd, std::string peerAddress, uint16_t peerPort);

 private:
  int fd_;
  std::string peerAddress_;
  uint16_t peerPort_;
};

class TcpListener final {
 public:
  // Binds a socket to `address` (dotted IPv4) and `port` and listens with the
  // system's largest backlog. nullptr with *error on failure.
  static std::unique_ptr<TcpListener> Listen(std::string_view address, uint16_t port,
                                             uint32_t* error);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  uint16_t Port() const { return port_; }
  // Blocks until a connection arrives. nullptr with *error on failure, 10004
  // once Close was called.
  std::unique_ptr<TcpConnection> Accept(uint32_t* error);
  // Stops accepting: a blocked Accept returns at once, later ones fail. The
  // socket is released when the object goes.
  void Close();

  explicit TcpListener(int fd, uint16_t port);

 private:
  int fd_;
  uint16_t port_;
  std::atomic<bool> closed_{false};
};

}  // namespace rix::platform

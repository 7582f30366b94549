// TCP over IPv4: a listening socket and its accepted connections, for the
// loopback servers (the panel's command listener, the listener's command
// port), and one readiness wait over a listener and many connections for a
// server that serves them all from one thread.
//
// Errors are Winsock-compatible codes (also stored as the thread's last error):
//  10048 the address and port are taken (Listen)
//  10049 the address text is not a dotted IPv4 address (Listen)
//  10004 the listener was closed while or before accepting (Accept)
//  10060 nothing arrived before the deadline (Receive)
//  10035 nothing to take or no room to send right now (AcceptNow, SendNow)
//  other failures map errno through ErrorFromErrno.
//
// Thread contract: a listener is used by one accepting thread; Close may be
// called from any thread and wakes a blocked Accept or WaitTcpReadable at
// once. A connection is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rix/platform/unique_fd.h"

namespace rix::platform {

inline constexpr uint32_t kWsaInterrupted = 10004;
inline constexpr uint32_t kWsaAddrInUse = 10048;
inline constexpr uint32_t kWsaAddrNotAvail = 10049;
inline constexpr uint32_t kWsaTimedOut = 10060;
inline constexpr uint32_t kWsaWouldBlock = 10035;

struct TcpSocketOwner;

class TcpConnection final {
 public:
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  const std::string& PeerAddress() const { return peerAddress_; }
  uint16_t PeerPort() const { return peerPort_; }
  // This end's address and port (the listener's, for an accepted connection).
  const std::string& LocalAddress() const { return localAddress_; }
  uint16_t LocalPort() const { return localPort_; }

  // The account of the socket at the other end, when that end is a live
  // socket of this machine (sock_diag.h): false with *error 2 when it is not
  // (another machine, or a client that closed its socket already).
  bool PeerOwner(TcpSocketOwner* owner, uint32_t* error) const;

  // Waits up to timeoutMs for bytes and reads at most n of them: the count
  // read, 0 when the peer closed its sending side, -1 on error or time-out
  // (*error 10060).
  long Receive(void* buffer, size_t n, uint32_t timeoutMs, uint32_t* error);
  // Sends what the socket takes at once (blocking): the count sent, -1 on
  // error. Never raises SIGPIPE.
  long Send(const void* bytes, size_t n, uint32_t* error);
  // Sends what fits into the socket's buffer now, never waiting: the count
  // sent, -1 on error (*error 10035 when nothing fitted).
  long SendNow(const void* bytes, size_t n, uint32_t* error);
  // Ends the sending side.
  bool ShutdownSend(uint32_t* error);
  // Closes the socket; later calls fail with 6 (invalid handle).
  bool Close(uint32_t* error);

  // The socket's descriptor (-1 once closed), for the readiness wait.
  int Fd() const { return fd_.get(); }

  explicit TcpConnection(int fd, std::string peerAddress, uint16_t peerPort,
                         std::string localAddress, uint16_t localPort);

 private:
  UniqueFd fd_;
  std::string peerAddress_;
  uint16_t peerPort_;
  std::string localAddress_;
  uint16_t localPort_;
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
  // Takes a waiting connection without blocking: nullptr with *error 10035
  // when none waits, 10004 once Close was called.
  std::unique_ptr<TcpConnection> AcceptNow(uint32_t* error);
  bool Closed() const { return closed_.load(); }
  int Fd() const { return fd_.get(); }
  // Stops accepting: a blocked Accept returns at once, later ones fail. The
  // socket is released when the object goes.
  void Close();

  explicit TcpListener(int fd, uint16_t port);

 private:
  UniqueFd fd_;
  uint16_t port_;
  std::atomic<bool> closed_{false};
};

// What WaitTcpReadable found.
struct TcpReadiness {
  bool listener = false;          // a client waits, or the listener was closed
  std::vector<bool> connections;  // per connection: bytes, an end or an error
};

// Waits up to timeoutMs (kInfinite: without limit) until `listener` (may be
// null) has a client waiting or was closed, or one of `connections` has
// bytes, an end or an error pending. Level-triggered: nothing is taken. True
// with *ready filled (all false after the time-out); false with *error.
bool WaitTcpReadable(const TcpListener* listener, std::span<TcpConnection* const> connections,
                     uint32_t timeoutMs, TcpReadiness* ready, uint32_t* error);

}  // namespace rix::platform

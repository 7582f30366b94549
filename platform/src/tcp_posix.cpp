// TCP listener and connections on POSIX sockets.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "rix/platform/error.h"
#include "rix/platform/sock_diag.h"
#include "rix/platform/tcp.h"
#include "rix/platform/unique_fd.h"

namespace rix::platform {
namespace {

// The callers drop the returned code with a comma expression, which lets them report an error and
// return -1 or false in one statement.
uint32_t Fail(uint32_t* error, uint32_t code) {
  SetLastError(code);
  if (error) *error = code;
  return code;
}

uint32_t FailErrno(uint32_t* error, int err) { return Fail(error, ErrorFromErrno(err)); }

std::string AddressText(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

int PollTimeout(uint32_t timeoutMs) {
  return timeoutMs > 0x7FFFFFFFu ? -1 : static_cast<int>(timeoutMs);
}

}  // namespace

TcpConnection::TcpConnection(int fd, std::string peerAddress, uint16_t peerPort,
                             std::string localAddress, uint16_t localPort)
    : fd_(fd),
      peerAddress_(std::move(peerAddress)),
      peerPort_(peerPort),
      localAddress_(std::move(localAddress)),
      localPort_(localPort) {}

bool TcpConnection::PeerOwner(TcpSocketOwner* owner, uint32_t* error) const {
  // The peer's socket has the two ends the other way round.
  return FindTcpSocketOwner(peerAddress_, peerPort_, localAddress_, localPort_, owner, error);
}

TcpConnection::~TcpConnection() = default;

long TcpConnection::Receive(void* buffer, size_t n, uint32_t timeoutMs, uint32_t* error) {
  if (!fd_) return (Fail(error, kErrInvalidHandle), -1);
  pollfd pfd{fd_.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, PollTimeout(timeoutMs));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return (FailErrno(error, errno), -1);
  if (ready == 0) return (Fail(error, kWsaTimedOut), -1);
  ssize_t got;
  do {
    got = ::recv(fd_.get(), buffer, n, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return (FailErrno(error, errno), -1);
  return static_cast<long>(got);
}

long TcpConnection::Send(const void* bytes, size_t n, uint32_t* error) {
  if (!fd_) return (Fail(error, kErrInvalidHandle), -1);
  ssize_t sent;
  do {
    sent = ::send(fd_.get(), bytes, n, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return (FailErrno(error, errno), -1);
  return static_cast<long>(sent);
}

long TcpConnection::SendNow(const void* bytes, size_t n, uint32_t* error) {
  if (!fd_) return (Fail(error, kErrInvalidHandle), -1);
  ssize_t sent;
  do {
    sent = ::send(fd_.get(), bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return (Fail(error, kWsaWouldBlock), -1);
    return (FailErrno(error, errno), -1);
  }
  return static_cast<long>(sent);
}

bool TcpConnection::ShutdownSend(uint32_t* error) {
  if (!fd_) return (Fail(error, kErrInvalidHandle), false);
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return (FailErrno(error, errno), false);
  return true;
}

bool TcpConnection::Close(uint32_t* error) {
  if (!fd_) return (Fail(error, kErrInvalidHandle), false);
  if (const int err = fd_.Close(); err != 0) return (FailErrno(error, err), false);
  return true;
}

TcpListener::TcpListener(int fd, uint16_t port) : fd_(fd), port_(port) {}

TcpListener::~TcpListener() = default;

std::unique_ptr<TcpListener> TcpListener::Listen(std::string_view address, uint16_t port,
                                                 uint32_t* error) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  const std::string text(address);
  if (::inet_pton(AF_INET, text.c_str(), &sa.sin_addr) != 1) {
    Fail(error, kWsaAddrNotAvail);
    return nullptr;
  }
  // Non-blocking, so that a client that vanished between the readiness wait
  // and accept never blocks the accepting thread.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    FailErrno(error, errno);
    return nullptr;
  }
  // A port left in TIME_WAIT by an earlier run may be taken again; one that
  // another socket listens on still answers 10048.
  const int reuse = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    if (err == EADDRINUSE) {
      Fail(error, kWsaAddrInUse);
    } else if (err == EADDRNOTAVAIL) {
      Fail(error, kWsaAddrNotAvail);
    } else {
      FailErrno(error, err);
    }
    return nullptr;
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    FailErrno(error, errno);
    return nullptr;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return std::make_unique<TcpListener>(fd.release(), ntohs(sa.sin_port));
}

std::unique_ptr<TcpConnection> TcpListener::AcceptNow(uint32_t* error) {
  for (;;) {
    if (closed_.load()) {
      Fail(error, kWsaInterrupted);
      return nullptr;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      sockaddr_in local{};
      socklen_t localLen = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
      return std::make_unique<TcpConnection>(fd, AddressText(peer.sin_addr), ntohs(peer.sin_port),
                                             AddressText(local.sin_addr), ntohs(local.sin_port));
    }
    const int err = errno;
    if (closed_.load()) {
      Fail(error, kWsaInterrupted);
      return nullptr;
    }
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      Fail(error, kWsaWouldBlock);
      return nullptr;
    }
    FailErrno(error, err);
    return nullptr;
  }
}

std::unique_ptr<TcpConnection> TcpListener::Accept(uint32_t* error) {
  for (;;) {
    uint32_t code = 0;
    auto connection = AcceptNow(&code);
    if (connection || code != kWsaWouldBlock) {
      if (!connection) Fail(error, code);
      return connection;
    }
    pollfd pfd{fd_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) {
      FailErrno(error, errno);
      return nullptr;
    }
  }
}

void TcpListener::Close() {
  if (closed_.exchange(true)) return;
  // Shutting a listening socket down wakes every thread blocked in accept();
  // the descriptor itself stays valid until the object goes.
  ::shutdown(fd_.get(), SHUT_RDWR);
}

bool WaitTcpReadable(const TcpListener* listener, std::span<TcpConnection* const> connections,
                     uint32_t timeoutMs, TcpReadiness* ready, uint32_t* error) {
  std::vector<pollfd> fds;
  fds.reserve(connections.size() + 1);
  for (TcpConnection* connection : connections) fds.push_back({connection->Fd(), POLLIN, 0});
  // A shut listening socket reports a hang-up: Close wakes the wait.
  if (listener) fds.push_back({listener->Fd(), POLLIN, 0});
  int rc;
  do {
    rc = ::poll(fds.data(), fds.size(), PollTimeout(timeoutMs));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return (FailErrno(error, errno), false);
  ready->connections.assign(connections.size(), false);
  for (size_t i = 0; i < connections.size(); ++i) ready->connections[i] = fds[i].revents != 0;
  ready->listener = listener && (fds.back().revents != 0 || listener->Closed());
  return true;
}

}  // namespace rix::platform

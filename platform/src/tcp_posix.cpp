// TCP listener and connections on POSIX sockets.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rix/platform/error.h"
#include "rix/platform/tcp.h"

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

}  // namespace

TcpConnection::TcpConnection(int fd, std::string peerAddress, uint16_t peerPort)
    : fd_(fd), peerAddress_(std::move(peerAddress)), peerPort_(peerPort) {}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns -1 on failure or timeout, and 0 once the peer has finished sending. Otherwise it is the
// number of bytes read, which may be less than n.
long TcpConnection::Receive(void* buffer, size_t n, uint32_t timeoutMs, uint32_t* error) {
  if (fd_ < 0) return (Fail(error, kErrInvalidHandle), -1);
  pollfd pfd{fd_, POLLIN, 0};
  int ready;
  do {
    // poll takes a signed int, where -1 means no limit. A timeout of 5000 is passed as it stands,
    // while 0xFFFFFFFF, like anything else above 0x7FFFFFFF, waits forever.
    ready = ::poll(&pfd, 1, timeoutMs > 0x7FFFFFFFu ? -1 : static_cast<int>(timeoutMs));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return (FailErrno(error, errno), -1);
  if (ready == 0) return (Fail(error, kWsaTimedOut), -1);
  ssize_t got;
  do {
    got = ::recv(fd_, buffer, n, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return (FailErrno(error, errno), -1);
  return static_cast<long>(got);
}

long TcpConnection::Send(const void* bytes, size_t n, uint32_t* error) {
  if (fd_ < 0) return (Fail(error, kErrInvalidHandle), -1);
  ssize_t sent;
  do {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default; with it the call fails with EPIPE. The result can be less than
    // n, so the caller sends the rest.
    sent = ::send(fd_, bytes, n, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return (FailErrno(error, errno), -1);
  return static_cast<long>(sent);
}

// Closes only the sending half: the peer reads end of stream, and Receive still works here.
bool TcpConnection::ShutdownSend(uint32_t* error) {
  if (fd_ < 0) return (Fail(error, kErrInvalidHandle), false);
  if (::shutdown(fd_, SHUT_WR) != 0) return (FailErrno(error, errno), false);
  return true;
}

bool TcpConnection::Close(uint32_t* error) {
  if (fd_ < 0) return (Fail(error, kErrInvalidHandle), false);
  const int fd = fd_;
  // Cleared before the close, so that even when close reports an error the destructor does not
  // close the same number again; it may by then belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) return (FailErrno(error, errno), false);
  return true;
}

TcpListener::TcpListener(int fd, uint16_t port) : fd_(fd), port_(port) {}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<TcpListener> TcpListener::Listen(std::string_view address, uint16_t port,
                                                 uint32_t* error) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // inet_pton needs a terminated string, which a string_view does not promise. It accepts only
  // dotted IPv4 text, so a host name fails with kWsaAddrNotAvail.
  const std::string text(address);
  if (::inet_pton(AF_INET, text.c_str(), &sa.sin_addr) != 1) {
    Fail(error, kWsaAddrNotAvail);
    return nullptr;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    FailErrno(error, errno);
    return nullptr;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) {
      Fail(error, kWsaAddrInUse);
    } else if (err == EADDRNOTAVAIL) {
      Fail(error, kWsaAddrNotAvail);
    } else {
      FailErrno(error, err);
    }
    return nullptr;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    FailErrno(error, errno);
    ::close(fd);
    return nullptr;
  }
  // With port 0 the kernel picks a free port at bind. Reading the address back gives the listener
  // the real number.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return std::make_unique<TcpListener>(fd, ntohs(sa.sin_port));
}

std::unique_ptr<TcpConnection> TcpListener::Accept(uint32_t* error) {
  for (;;) {
    if (closed_.load()) {
      Fail(error, kWsaInterrupted);
      return nullptr;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      return std::make_unique<TcpConnection>(fd, text, ntohs(peer.sin_port));
    }
    const int err = errno;
    // Close makes a blocked accept fail with an ordinary socket error. Checking the flag again
    // reports that as kWsaInterrupted, and the check at the top of the loop covers a Close that
    // came before the call.
    if (closed_.load()) {
      Fail(error, kWsaInterrupted);
      return nullptr;
    }
    // ECONNABORTED means one client gave up before it was accepted; the listener is still good, so
    // the next one is tried.
    if (err == EINTR || err == ECONNABORTED) continue;
    FailErrno(error, err);
    return nullptr;
  }
}

void TcpListener::Close() {
  // The flag is set before the shutdown, so a thread woken from accept already sees it. Later
  // calls return here.
  if (closed_.exchange(true)) return;
  // Shutting a listening socket down wakes every thread blocked in accept();
  // the descriptor itself stays valid until the object goes.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace rix::platform

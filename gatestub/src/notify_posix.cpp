/*
 * Takes the service manager's address from the environment, opens a datagram socket and sends each
 * notification to the stored address. FromEnvironment checks the address before it constructs the
 * object, so Send can copy it into sun_path without its own length check. The object owns the
 * descriptor and closes it when destroyed.
 */
#include "notify_posix.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace gatestub {

std::unique_ptr<NotifySocket> NotifySocket::FromEnvironment(std::string* error) {
  error->clear();
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return nullptr;
  std::string address(name);
  if (address[0] == '@') {
    address[0] = '\0';
  } else if (address[0] != '/') {
    *error = "NOTIFY_SOCKET is neither a path nor an abstract name: " + std::string(name);
    return nullptr;
  }
  // The strict limit leaves room for a path's terminating NUL: with a 108-byte sun_path, 107
  // characters still pass.
  if (address.size() >= sizeof(sockaddr_un::sun_path)) {
    *error = "NOTIFY_SOCKET is too long";
    return nullptr;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<NotifySocket>(new NotifySocket(fd, std::move(address)));
}

NotifySocket::NotifySocket(int fd, std::string address) : m_fd(fd), m_address(std::move(address)) {}

NotifySocket::~NotifySocket() { ::close(m_fd); }

bool NotifySocket::Send(std::string_view text, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, m_address.data(), m_address.size());
  // Each byte of an abstract name counts, so no NUL is added: "@abc" gives the offset plus 4,
  // while "/a/b" gives the offset plus 5.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_address.size() +
                                             (m_address[0] == '\0' ? 0 : 1));
  for (;;) {
    const ssize_t sent = ::sendto(m_fd, text.data(), text.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&addr), length);
    if (sent >= 0) return true;
    // A signal interrupted the call before anything was sent, so the same datagram is tried again.
    if (errno != EINTR) break;
  }
  *error = std::string("sendto ") + (m_address[0] == '\0' ? "@" + m_address.substr(1) : m_address) +
           ": " + std::strerror(errno);
  return false;
}

}  // namespace gatestub

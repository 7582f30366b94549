// The service manager's notification socket ($NOTIFY_SOCKET): one datagram per
// notification on a Unix datagram socket; a name starting with "@" is in the
// abstract namespace. One thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace gatestub {

class NotifySocket {
 public:
  // nullptr when $NOTIFY_SOCKET is unset or empty (not started by the service
  // manager) or names an address this program cannot use; *error tells why
  // (empty when the variable is simply unset).
  static std::unique_ptr<NotifySocket> FromEnvironment(std::string* error);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Sends one notification; false with *error on failure.
  bool Send(std::string_view text, std::string* error);

 private:
  NotifySocket(int fd, std::string address);
  int m_fd;
  std::string m_address;  // sun_path bytes ("\0name" for the abstract namespace)
};

}  // namespace gatestub

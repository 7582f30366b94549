// Who owns a TCP socket of this machine: the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) looked up by the socket's exact addresses.
//
// A loopback TCP port can be reached by every local account, and TCP carries
// no credentials. The client end of a connection is a socket on this machine
// whose local end is the server's peer address and whose remote end is the
// server's own address; the kernel knows the account that made that socket.
// A server asks before it reads anything, and refuses peers of other accounts.
//
// The owner is the account that created the socket (its effective uid then),
// as `ss -e` shows it. Only live sockets with an open file count: a socket
// that its process has closed (orphaned, TIME_WAIT) has no owner any more and
// answers 2, as does a peer on another machine or in another network
// namespace. IPv4 only; a client's IPv6 socket connected to a v4-mapped
// address (::ffff:127.0.0.1) is found too.
//
// Errors (also the thread's last error): 2 no such live socket, 87 an address
// text that is no dotted IPv4 address, 13 an answer of the kernel that could
// not be understood, 1460 no answer in time; others map errno.
//
// Thread contract: any thread; each lookup opens its own netlink socket.
#pragma once

#include <cstdint>
#include <string_view>

namespace rix::platform {

struct TcpSocketOwner {
  uint32_t uid = 0;
  uint64_t inode = 0;  // the socket's inode (never 0 for a socket found)
  uint8_t state = 0;   // TCP state as the kernel numbers it (1 established)
};

// The owner of the TCP socket whose own end is localAddress:localPort and whose
// other end is remoteAddress:remotePort. False with *error when none is found.
bool FindTcpSocketOwner(std::string_view localAddress, uint16_t localPort,
                        std::string_view remoteAddress, uint16_t remotePort, TcpSocketOwner* owner,
                        uint32_t* error);

}  // namespace rix::platform

// TCP socket owners through NETLINK_SOCK_DIAG (sock_diag.h).
#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "rix/platform/error.h"
#include "rix/platform/sock_diag.h"
#include "rix/platform/unique_fd.h"

namespace rix::platform {
namespace {

// The kernel answers within the send; the wait only guards against a kernel
// that does not.
constexpr int kAnswerWaitMs = 2000;

bool Fail(uint32_t* error, uint32_t code) {
  SetLastError(code);
  if (error) *error = code;
  return false;
}

bool ParseIpv4(std::string_view text, in_addr* address) {
  const std::string copy(text);
  return ::inet_pton(AF_INET, copy.c_str(), address) == 1;
}

// The IPv4 address of an answer's address field: the first word for AF_INET,
// the last of a v4-mapped IPv6 address; false for any other IPv6 address.
bool AnswerIpv4(uint8_t family, const __be32 words[4], uint32_t* address) {
  if (family == AF_INET) {
    *address = words[0];
    return true;
  }
  if (family == AF_INET6 && words[0] == 0 && words[1] == 0 && words[2] == htonl(0xFFFF)) {
    *address = words[3];
    return true;
  }
  return false;
}

}  // namespace

bool FindTcpSocketOwner(std::string_view localAddress, uint16_t localPort,
                        std::string_view remoteAddress, uint16_t remotePort, TcpSocketOwner* owner,
                        uint32_t* error) {
  in_addr local{}, remote{};
  if (!ParseIpv4(localAddress, &local) || !ParseIpv4(remoteAddress, &remote)) {
    return Fail(error, kErrInvalidParameter);
  }
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return Fail(error, ErrorFromErrno(errno));

  static std::atomic<uint32_t> sequence{1};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its addresses, no dump
  ask.header.nlmsg_seq = sequence.fetch_add(1);
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = htons(localPort);
  ask.request.id.idiag_dport = htons(remotePort);
  ask.request.id.idiag_src[0] = local.s_addr;
  ask.request.id.idiag_dst[0] = remote.s_addr;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof ask)) {
    return Fail(error, sent < 0 ? ErrorFromErrno(errno) : kErrInvalidData);
  }

  alignas(nlmsghdr) char answer[8192];
  for (;;) {
    pollfd pfd{fd.get(), POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&pfd, 1, kAnswerWaitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return Fail(error, ErrorFromErrno(errno));
    if (ready == 0) return Fail(error, kErrTimeout);
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    ssize_t got;
    do {
      got = ::recvfrom(fd.get(), answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from),
                       &fromLength);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Fail(error, ErrorFromErrno(errno));
    if (from.nl_pid != 0) continue;  // only the kernel answers
    // The walk of NLMSG_OK/NLMSG_NEXT, with unsigned lengths throughout.
    size_t left = static_cast<size_t>(got);
    size_t step = 0;
    for (const char* at = answer; left >= sizeof(nlmsghdr); at += step, left -= step) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) break;
      step = std::min<size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
      if (h->nlmsg_seq != ask.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Fail(error, kErrInvalidData);
        const int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (code == ENOENT) return Fail(error, kErrFileNotFound);
        return Fail(error, code == 0 ? kErrInvalidData : ErrorFromErrno(code));
      }
      if (h->nlmsg_type == NLMSG_DONE) return Fail(error, kErrFileNotFound);
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return Fail(error, kErrInvalidData);
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The look-up also falls back on a listening socket of the local
      // address and port: only the socket of exactly these two ends counts,
      // and only while a process still holds it.
      uint32_t foundLocal = 0, foundRemote = 0;
      const bool sameEnds = AnswerIpv4(found->idiag_family, found->id.idiag_src, &foundLocal) &&
                            AnswerIpv4(found->idiag_family, found->id.idiag_dst, &foundRemote) &&
                            foundLocal == local.s_addr && foundRemote == remote.s_addr &&
                            found->id.idiag_sport == htons(localPort) &&
                            found->id.idiag_dport == htons(remotePort);
      if (!sameEnds || found->idiag_inode == 0 || found->idiag_state == TCP_LISTEN ||
          found->idiag_state == TCP_TIME_WAIT) {
        return Fail(error, kErrFileNotFound);
      }
      owner->uid = found->idiag_uid;
      owner->inode = found->idiag_inode;
      owner->state = found->idiag_state;
      SetLastError(kErrSuccess);
      if (error) *error = kErrSuccess;
      return true;
    }
  }
}

}  // namespace rix::platform

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>

#include "rix/platform/error.h"
#include "rix/platform/netinfo.h"
#include "rix/platform/unique_fd.h"

namespace rix::platform {

namespace {

constexpr size_t kReceiveBuffer = 64 * 1024;
constexpr uint16_t kDiscardPort = 9;

// One rtnetlink socket; `groups` subscribes to change notifications.
uint32_t OpenNetlink(uint32_t groups, UniqueFd* out) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return SetLastErrorFromErrno(errno);
  sockaddr_nl local{};
  // nl_pid stays 0, which lets the kernel pick a unique port id, so several of these sockets can
  // be open in one process.
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return SetLastErrorFromErrno(errno);
  }
  // Ownership moves to the caller only after bind has succeeded; on failure *out is left as it
  // was.
  out->reset(fd.release());
  return 0;
}

// Sends one dump request with `header` (the family-specific message) and
// hands every answer message to `each`.
template <typename Header>
uint32_t Dump(uint16_t type, const Header& header,
              const std::function<void(const nlmsghdr*)>& each) {
  UniqueFd fd;
  // With no groups subscribed and a new socket per dump, only answers to this request arrive, so
  // the sequence number is not compared.
  if (const uint32_t rc = OpenNetlink(0, &fd); rc != 0) return rc;
  struct {
    nlmsghdr nh;
    Header body;
  } request{};
  // The length covers the header plus the unpadded body: an 8-byte ifaddrmsg after the 16-byte
  // nlmsghdr gives 24.
  request.nh.nlmsg_len = NLMSG_LENGTH(sizeof(Header));
  request.nh.nlmsg_type = type;
  request.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.nh.nlmsg_seq = 1;
  request.body = header;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, request.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return SetLastErrorFromErrno(errno);
  }
  std::vector<char> buffer(kReceiveBuffer);
  // A dump may span many datagrams, each holding several messages. The loop ends at NLMSG_DONE, at
  // an error message or when recv fails, not at the end of one datagram.
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SetLastErrorFromErrno(errno);
    if (n == 0) return 0;
    auto length = static_cast<unsigned>(n);
    // NLMSG_NEXT also lowers length by the aligned size of the message it leaves, so NLMSG_OK
    // checks against the bytes still unread.
    for (auto* nh = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(nh, length);
         nh = NLMSG_NEXT(nh, length)) {
      if (nh->nlmsg_type == NLMSG_DONE) return 0;
      if (nh->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(nh));
        if (error->error == 0) return 0;
        // The kernel reports errors as negative errno values, so the sign is turned before
        // conversion.
        return SetLastErrorFromErrno(-error->error);
      }
      // The message lies in the reused receive buffer; a callback must copy what it wants to keep.
      each(nh);
    }
  }
}

// The attributes of a message, by type (the last of a repeated type wins).
std::map<unsigned, const rtattr*> Attributes(const rtattr* first, unsigned length) {
  // The map holds pointers into the message, so it must not outlive the receive buffer's current
  // contents.
  std::map<unsigned, const rtattr*> found;
  for (const rtattr* a = first; RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    found[a->rta_type] = a;
  }
  return found;
}

std::string Dotted(const void* address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, address, text, sizeof text);
  return text;
}

std::string MaskOf(unsigned prefixLength) {
  // Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined; the cap at 32
  // keeps the shift from going below zero. Prefix 20 shifts by 12, giving 0xFFFFF000, or
  // 255.255.240.0.
  const uint32_t mask = prefixLength == 0 ? 0 : ~uint32_t{0} << (32 - std::min(prefixLength, 32u));
  const uint32_t network = htonl(mask);
  return Dotted(&network);
}

uint32_t ReadLinks(std::vector<NetAdapterInfo>* adapters) {
  ifinfomsg header{};
  header.ifi_family = AF_UNSPEC;
  return Dump(RTM_GETLINK, header, [&](const nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(nh));
    // Loopback gets no record, so the later passes find no adapter for its addresses and routes
    // and drop them.
    if ((info->ifi_flags & IFF_LOOPBACK) != 0) return;
    auto attrs = Attributes(IFLA_RTA(info), IFLA_PAYLOAD(nh));
    NetAdapterInfo adapter;
    adapter.index = static_cast<uint32_t>(info->ifi_index);
    if (auto it = attrs.find(IFLA_IFNAME); it != attrs.end()) {
      // The name attribute normally includes its terminator; strnlen cuts there and does not read
      // past the payload if it is absent.
      adapter.name.assign(
          static_cast<const char*>(RTA_DATA(it->second)),
          ::strnlen(static_cast<const char*>(RTA_DATA(it->second)), RTA_PAYLOAD(it->second)));
    }
    if (auto it = attrs.find(IFLA_ADDRESS); it != attrs.end()) {
      const auto* bytes = static_cast<const uint8_t*>(RTA_DATA(it->second));
      adapter.hardwareAddress.assign(bytes, bytes + RTA_PAYLOAD(it->second));
    }
    adapters->push_back(std::move(adapter));
  });
}

// The pointer refers to an element of the vector and is valid only until the vector grows. The
// passes that use it add no adapters.
NetAdapterInfo* FindIndex(std::vector<NetAdapterInfo>& adapters, uint32_t index) {
  for (auto& adapter : adapters) {
    if (adapter.index == index) return &adapter;
  }
  return nullptr;
}

uint32_t ReadAddresses(std::vector<NetAdapterInfo>& adapters) {
  ifaddrmsg header{};
  header.ifa_family = AF_INET;
  return Dump(RTM_GETADDR, header, [&](const nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWADDR) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(nh));
    if (info->ifa_family != AF_INET) return;
    NetAdapterInfo* adapter = FindIndex(adapters, info->ifa_index);
    if (adapter == nullptr) return;
    auto attrs = Attributes(IFA_RTA(info), IFA_PAYLOAD(nh));
    auto it = attrs.find(IFA_LOCAL);
    // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL our own, so
    // IFA_LOCAL is preferred and the other is only a fallback.
    if (it == attrs.end()) it = attrs.find(IFA_ADDRESS);
    if (it == attrs.end() || RTA_PAYLOAD(it->second) < 4) return;
    adapter->addresses.emplace_back(Dotted(RTA_DATA(it->second)), MaskOf(info->ifa_prefixlen));
  });
}

uint32_t ReadDefaultGateways(std::vector<NetAdapterInfo>& adapters) {
  rtmsg header{};
  header.rtm_family = AF_INET;
  return Dump(RTM_GETROUTE, header, [&](const nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWROUTE) return;
    const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(nh));
    // A destination length of 0 matches all addresses, which makes the route a default route.
    // Unicast leaves out entries such as blackhole or unreachable routes.
    if (info->rtm_family != AF_INET || info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST) {
      return;
    }
    auto attrs = Attributes(RTM_RTA(info), RTM_PAYLOAD(nh));
    // rtm_table has only 8 bits; RTA_TABLE carries the full 32-bit table id and replaces it when
    // present.
    uint32_t table = info->rtm_table;
    if (auto it = attrs.find(RTA_TABLE); it != attrs.end()) {
      std::memcpy(&table, RTA_DATA(it->second), sizeof table);
    }
    if (table != RT_TABLE_MAIN) return;
    const auto add = [&](uint32_t index, const rtattr* gateway) {
      NetAdapterInfo* adapter = FindIndex(adapters, index);
      if (adapter != nullptr && gateway != nullptr && RTA_PAYLOAD(gateway) >= 4) {
        adapter->gateways.push_back(Dotted(RTA_DATA(gateway)));
      }
    };
    if (auto gw = attrs.find(RTA_GATEWAY); gw != attrs.end()) {
      // Interface indexes start at 1, so 0 matches no adapter and a gateway without an output
      // interface is dropped.
      uint32_t index = 0;
      if (auto oif = attrs.find(RTA_OIF); oif != attrs.end()) {
        std::memcpy(&index, RTA_DATA(oif->second), sizeof index);
      }
      add(index, gw->second);
    }
    // A multipath route lists its next hops in one attribute, each with its own interface and
    // gateway, so one route can add gateways to several adapters.
    if (auto mp = attrs.find(RTA_MULTIPATH); mp != attrs.end()) {
      auto* hop = static_cast<const rtnexthop*>(RTA_DATA(mp->second));
      int left = static_cast<int>(RTA_PAYLOAD(mp->second));
      // Both the record header and its stated length must fit in what is left. Two hops of 16
      // bytes, an 8-byte header and an 8-byte gateway attribute each, take left from 32 to 16 to
      // 0.
      while (left >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
             hop->rtnh_len <= left) {
        auto hopAttrs = Attributes(RTNH_DATA(hop), hop->rtnh_len - RTNH_LENGTH(0));
        auto gw = hopAttrs.find(RTA_GATEWAY);
        add(static_cast<uint32_t>(hop->rtnh_ifindex), gw == hopAttrs.end() ? nullptr : gw->second);
        // left must be lowered before hop moves on, since the length is read from the current
        // record.
        left -= RTNH_ALIGN(hop->rtnh_len);
        hop = RTNH_NEXT(hop);
      }
    }
  });
}

// States in which the entry's hardware address can be used. A stale entry counts: its address is
// known, merely not confirmed lately.
constexpr uint16_t kResolvedStates =
    NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;

enum class NeighbourState { kUnknown, kResolved, kFailed };

// What one neighbour message says about `address` on `index`.
NeighbourState Judge(const nlmsghdr* nh, uint32_t index, in_addr address,
                     std::vector<uint8_t>* hardwareAddress) {
  // kUnknown means that this message settles nothing: it concerns another entry, is a removal, or
  // resolution is still under way. hardwareAddress is written only for kResolved.
  if (nh->nlmsg_type != RTM_NEWNEIGH) return NeighbourState::kUnknown;
  const auto* info = static_cast<const ndmsg*>(NLMSG_DATA(nh));
  if (info->ndm_family != AF_INET || static_cast<uint32_t>(info->ndm_ifindex) != index) {
    return NeighbourState::kUnknown;
  }
  // Attributes start after the aligned ndmsg, and their length is the message length less both
  // headers.
  auto attrs = Attributes(reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(info) +
                                                          NLMSG_ALIGN(sizeof(ndmsg))),
                          static_cast<unsigned>(nh->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg))));
  auto dst = attrs.find(NDA_DST);
  if (dst == attrs.end() || RTA_PAYLOAD(dst->second) != 4 ||
      std::memcmp(RTA_DATA(dst->second), &address, 4) != 0) {
    return NeighbourState::kUnknown;
  }
  if ((info->ndm_state & NUD_FAILED) != 0) return NeighbourState::kFailed;
  auto lladdr = attrs.find(NDA_LLADDR);
  if ((info->ndm_state & kResolvedStates) == 0 || lladdr == attrs.end() ||
      RTA_PAYLOAD(lladdr->second) == 0) {
    return NeighbourState::kUnknown;
  }
  const auto* bytes = static_cast<const uint8_t*>(RTA_DATA(lladdr->second));
  hardwareAddress->assign(bytes, bytes + RTA_PAYLOAD(lladdr->second));
  return NeighbourState::kResolved;
}

NeighbourState LookUp(uint32_t index, in_addr address, std::vector<uint8_t>* hardwareAddress) {
  ndmsg header{};
  header.ndm_family = AF_INET;
  NeighbourState state = NeighbourState::kUnknown;
  Dump(RTM_GETNEIGH, header, [&](const nlmsghdr* nh) {
    const NeighbourState one = Judge(nh, index, address, hardwareAddress);
    // Messages about other neighbours yield kUnknown and must not overwrite a verdict already
    // found.
    if (one != NeighbourState::kUnknown) state = one;
  });
  return state;
}

// One datagram to the discard port: the kernel resolves the next hop first.
void Prompt(in_addr address) {
  // Non-blocking, and errors are ignored: the datagram matters only for the address resolution it
  // sets off, whose outcome the caller reads from the neighbour table.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(kDiscardPort);
  peer.sin_addr = address;
  const char byte = 0;
  ::sendto(fd.get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&peer),
           sizeof peer);
}

}  // namespace

uint32_t ListNetAdapters(std::vector<NetAdapterInfo>* adapters) {
  // Results gather in a local list, so the caller's vector stays unchanged when one of the three
  // reads fails.
  std::vector<NetAdapterInfo> found;
  if (const uint32_t rc = ReadLinks(&found); rc != 0) return rc;
  if (const uint32_t rc = ReadAddresses(found); rc != 0) return rc;
  if (const uint32_t rc = ReadDefaultGateways(found); rc != 0) return rc;
  *adapters = std::move(found);
  return 0;
}

uint32_t ResolveNeighbour(uint32_t index, const std::string& address, uint32_t timeoutMs,
                          std::vector<uint8_t>* hardwareAddress) {
  in_addr target{};
  if (::inet_pton(AF_INET, address.c_str(), &target) != 1) return kErrInvalidParameter;
  std::vector<uint8_t> found;
  // A failed entry does not end the call here: it may stem from an earlier attempt, so a new one
  // is prompted.
  if (LookUp(index, target, &found) == NeighbourState::kResolved) {
    *hardwareAddress = std::move(found);
    return 0;
  }
  // Follow the table's changes from before the prompt on, so none is missed.
  UniqueFd events;
  if (const uint32_t rc = OpenNetlink(RTMGRP_NEIGH, &events); rc != 0) return rc;
  Prompt(target);
  // A fixed deadline on the steady clock: wake-ups for unrelated neighbours do not extend the
  // wait, nor do changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<char> buffer(kReceiveBuffer);
  for (;;) {
    // Reading the table again on each pass catches an entry resolved before the subscription
    // began, or one whose notification was lost.
    if (LookUp(index, target, &found) == NeighbourState::kResolved) {
      *hardwareAddress = std::move(found);
      return 0;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.6 ms left counts as 0 and ends the wait. With a timeout of 0
    // the table is still read once more after the prompt.
    if (left.count() <= 0) return kErrFileNotFound;
    pollfd p{events.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return SetLastErrorFromErrno(errno);
    // A timeout or an interrupted poll goes back to the top for a last look at the table before
    // the deadline check.
    if (ready <= 0) continue;
    const ssize_t n = ::recv(events.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) continue;  // an overrun (ENOBUFS) only means: look again
    auto length = static_cast<unsigned>(n);
    for (auto* nh = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(nh, length);
         nh = NLMSG_NEXT(nh, length)) {
      switch (Judge(nh, index, target, &found)) {
        case NeighbourState::kResolved:
          *hardwareAddress = std::move(found);
          return 0;
        // A failure announced while waiting ends the call at once instead of using up the
        // remaining time.
        case NeighbourState::kFailed:
          return kErrFileNotFound;
        case NeighbourState::kUnknown:
          break;
      }
    }
  }
}

}  // namespace rix::platform

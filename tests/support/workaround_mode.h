// The panel's workaround mode in tests: the machine's own address and a port
// that is free on it, as the registry's `IP` and "Setting.ini" name them.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <string>

#include "rix/platform/tcp.h"

namespace rix_test {

// An IPv4 address of this machine other than loopback, else 127.0.0.2 (a
// loopback address other than the default one, so that the client's own
// address differs from it).
inline std::string MachineAddress() {
  std::string found = "127.0.0.2";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) ||
        !(a->ifa_flags & IFF_UP)) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
    break;
  }
  freeifaddrs(list);
  return found;
}

struct WorkaroundMode {
  std::string address;     // for the `IP` value; empty when no port was found
  std::string settingIni;  // "Setting.ini" with "FWPortNum" = a port free now
};

inline WorkaroundMode MakeWorkaroundMode() {
  WorkaroundMode mode;
  uint32_t error = 0;
  const std::string address = MachineAddress();
  auto probe = rix::platform::TcpListener::Listen(address, 0, &error);
  if (!probe) return mode;
  mode.address = address;
  mode.settingIni = "[Global Setting]\r\nFWPortNum=" + std::to_string(probe->Port()) + "\r\n";
  return mode;
}

}  // namespace rix_test

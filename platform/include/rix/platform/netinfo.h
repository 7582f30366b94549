// The machine's network adapters, as the adapter-information and ARP services
// of Windows report them, read from the kernel over rtnetlink.
//
// Adapters are the network interfaces except loopback, in the kernel's order
// (interface index). An adapter's addresses are its IPv4 addresses with their
// masks; its gateways are the IPv4 gateways of the default routes of the main
// routing table that leave through it.
//
// A gateway's hardware address comes from the neighbour (ARP) table. When the
// table does not know it, ResolveNeighbour prompts the kernel to resolve it
// (one UDP datagram to the discard port makes the kernel send its ARP request;
// no raw socket is needed) and follows the table's changes until the entry
// resolves, fails, or the time is up.
//
// Thread contract: free functions without shared state; any thread, any time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rix::platform {

struct NetAdapterInfo {
  std::string name;                                            // interface name
  uint32_t index = 0;                                          // interface index
  std::vector<uint8_t> hardwareAddress;                        // empty when the interface has none
  std::vector<std::pair<std::string, std::string>> addresses;  // dotted address, dotted mask
  std::vector<std::string> gateways;                           // dotted addresses
};

// 0 with the adapters, or a Windows-compatible error code (the list is then
// left alone).
uint32_t ListNetAdapters(std::vector<NetAdapterInfo>* adapters);

// 0 with the hardware address of the dotted IPv4 `address` on interface
// `index`; 2 when it could not be resolved within `timeoutMs`; 87 for an
// address that is not dotted IPv4; another code when the kernel could not be
// asked. *hardwareAddress is left alone on failure.
uint32_t ResolveNeighbour(uint32_t index, const std::string& address, uint32_t timeoutMs,
                          std::vector<uint8_t>* hardwareAddress);

}  // namespace rix::platform

// The adapter records that every netprobe call collects afresh, and the
// texts built from them.
//
// Thread contract: plain values; each call builds its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace netprobe {

// Waiting for one gateway's hardware address lasts at most this long.
inline constexpr uint32_t kArpWaitMs = 1000;
inline constexpr size_t kMaxAdapterName = 259;

struct AddressRecord {
  std::string address;          // dotted IPv4
  std::string hardwareAddress;  // gateways: "00:1A:2B:3C:4D:5E", empty when unknown
  bool resolved = false;        // gateways: the hardware address was obtained
  std::string separator = ":";  // used when formatting the hardware address
  std::string mask;             // addresses: dotted IPv4 mask
};

struct AdapterRecord {
  std::vector<AddressRecord> gateways;
  std::vector<AddressRecord> addresses;
  std::string adapterName;  // interface name, at most 259 characters
  uint32_t index = 0;
  unsigned char adapterInfo[8] = {};  // hardware address, zero-padded
};

// The adapters in the system's order, each gateway resolved once. Empty when
// the system cannot be asked.
std::vector<AdapterRecord> CollectAdapters();

// Resolves a gateway's hardware address (one attempt, bounded by kArpWaitMs).
void ResolveGateway(const AdapterRecord& adapter, AddressRecord* gateway);

// "00:1A:2B" style text of at most 6 bytes, joined by `separator`.
std::string FormatHardwareAddress(const std::vector<uint8_t>& bytes, const std::string& separator);

std::wstring AdapterNamesText(const std::vector<AdapterRecord>& adapters);
// Resolves still unresolved gateways once more before writing them.
std::wstring GatewaysText(std::vector<AdapterRecord>& adapters);
std::wstring AllAddressesText(const std::vector<AdapterRecord>& adapters);
std::wstring AddressesText(const AdapterRecord& adapter);

// The first adapter whose name equals `name` exactly; nullptr when none.
const AdapterRecord* FindAdapter(const std::vector<AdapterRecord>& adapters, const char* name);

}  // namespace netprobe

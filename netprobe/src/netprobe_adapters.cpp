#include "netprobe_adapters.h"

#include <cstring>

#include "rix/common/logcl_Command.h"
#include "rix/platform/text.h"
#include "rix/platform/netinfo.h"

namespace netprobe {

namespace {

void AppendNarrow(rix::CCmdProtocol& builder, const std::string& text) {
  const std::wstring wide = rix::FromUtf8(text);
  builder.Append(wide.c_str(), static_cast<int>(wide.size()));
}

}  // namespace

// Writes each byte as two upper-case digits, high half first: 0x1A gives 1 from the shift and A
// from the mask. Bytes past the sixth are dropped, and an empty input gives an empty text.
std::string FormatHardwareAddress(const std::vector<uint8_t>& bytes, const std::string& separator) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < bytes.size() && i < 6; ++i) {
    if (i > 0) text += separator;
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

void ResolveGateway(const AdapterRecord& adapter, AddressRecord* gateway) {
  std::vector<uint8_t> bytes;
  if (rix::platform::ResolveNeighbour(adapter.index, gateway->address, kArpWaitMs, &bytes) == 0 &&
      !bytes.empty()) {
    gateway->hardwareAddress = FormatHardwareAddress(bytes, gateway->separator);
    gateway->resolved = true;
  } else {
    // Cleared so that a failed retry cannot leave an older address beside resolved = false.
    gateway->hardwareAddress.clear();
    gateway->resolved = false;
  }
}

std::vector<AdapterRecord> CollectAdapters() {
  std::vector<rix::platform::NetAdapterInfo> found;
  if (rix::platform::ListNetAdapters(&found) != 0) return {};
  std::vector<AdapterRecord> adapters;
  adapters.reserve(found.size());
  for (const auto& info : found) {
    AdapterRecord adapter;
    adapter.adapterName = info.name.substr(0, kMaxAdapterName);
    adapter.index = info.index;
    // The smaller of the two sizes bounds the copy. The record starts zeroed, so a 6-byte address
    // leaves the last two of the 8 bytes at zero.
    std::memcpy(adapter.adapterInfo, info.hardwareAddress.data(),
                std::min(info.hardwareAddress.size(), sizeof adapter.adapterInfo));
    for (const auto& [address, mask] : info.addresses) {
      AddressRecord record;
      record.address = address;
      record.mask = mask;
      adapter.addresses.push_back(std::move(record));
    }
    for (const auto& address : info.gateways) {
      AddressRecord gateway;
      gateway.address = address;
      ResolveGateway(adapter, &gateway);
      adapter.gateways.push_back(std::move(gateway));
    }
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

std::wstring AdapterNamesText(const std::vector<AdapterRecord>& adapters) {
  rix::CCmdProtocol builder;
  for (const auto& adapter : adapters) AppendNarrow(builder, adapter.adapterName);
  return builder.GetText();
}

std::wstring GatewaysText(std::vector<AdapterRecord>& adapters) {
  rix::CCmdProtocol builder;
  for (auto& adapter : adapters) {
    for (auto& gateway : adapter.gateways) {
      // This is the second attempt after the one in CollectAdapters, so a silent gateway can cost
      // two waits of kArpWaitMs, about 2000 ms, in one call.
      if (!gateway.resolved) ResolveGateway(adapter, &gateway);
      AppendNarrow(builder, gateway.address);
      AppendNarrow(builder, gateway.hardwareAddress);
    }
  }
  return builder.GetText();
}

std::wstring AddressesText(const AdapterRecord& adapter) {
  rix::CCmdProtocol builder;
  for (const auto& address : adapter.addresses) {
    AppendNarrow(builder, address.address);
    AppendNarrow(builder, address.mask);
  }
  return builder.GetText();
}

std::wstring AllAddressesText(const std::vector<AdapterRecord>& adapters) {
  rix::CCmdProtocol blocks;
  blocks.SetSeparator("\n");
  for (const auto& adapter : adapters) {
    const std::wstring block = AddressesText(adapter);
    blocks.Append(block.c_str(), static_cast<int>(block.size()));
  }
  return blocks.GetText();
}

// The result points into `adapters` and is valid only while that vector lives unchanged.
const AdapterRecord* FindAdapter(const std::vector<AdapterRecord>& adapters, const char* name) {
  if (name == nullptr) return nullptr;
  for (const auto& adapter : adapters) {
    if (adapter.adapterName == name) return &adapter;
  }
  return nullptr;
}

}  // namespace netprobe

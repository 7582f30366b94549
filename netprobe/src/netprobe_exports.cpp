// The five exports of libnetprobe. No exception leaves them: a failure to
// collect reads as a machine without adapters.
#include <cstring>
#include <string>

#include "netprobe_adapters.h"
#include "rix/netprobe/netprobe.h"

namespace {

// Copies `text` with its terminator when the buffer holds it; otherwise
// answers the needed size.
int32_t ReturnText(const std::wstring& text, wchar_t* buffer, uint32_t* size) {
  // Without `size` there is neither a capacity to check nor a place to report the needed one.
  if (size == nullptr) return NETPROBE_E_BUFFER;
  // Counts characters, not bytes, and includes the terminator: a text of 10 needs 11, so a *size
  // of 10 fails and comes back as 11. On success *size keeps the caller's value.
  const size_t needed = text.size() + 1;
  if (buffer == nullptr || *size < needed) {
    *size = static_cast<uint32_t>(needed);
    return NETPROBE_E_BUFFER;
  }
  std::memcpy(buffer, text.c_str(), needed * sizeof(wchar_t));
  return NETPROBE_OK;
}

// Keeps C++ exceptions from crossing the C interface. A caught exception gives the same code as a
// short buffer, but *size is then not updated by this handler.
template <typename Body>
int32_t Guarded(Body body) {
  try {
    return body();
  } catch (...) {
    return NETPROBE_E_BUFFER;
  }
}

}  // namespace

extern "C" {

NETPROBE_API int32_t EnumAdapterName(wchar_t* buffer, uint32_t* size) {
  return Guarded([&] {
    return ReturnText(netprobe::AdapterNamesText(netprobe::CollectAdapters()), buffer, size);
  });
}

NETPROBE_API int32_t GetAllGatewaysInfo(wchar_t* buffer, uint32_t* size) {
  return Guarded([&] {
    // A named, non-const vector is needed here because GatewaysText updates the records while it
    // retries.
    auto adapters = netprobe::CollectAdapters();
    return ReturnText(netprobe::GatewaysText(adapters), buffer, size);
  });
}

NETPROBE_API int32_t GetAllAddressesInfo(wchar_t* buffer, uint32_t* size) {
  return Guarded([&] {
    return ReturnText(netprobe::AllAddressesText(netprobe::CollectAdapters()), buffer, size);
  });
}

NETPROBE_API int32_t GetAddressesInfo(wchar_t* buffer, uint32_t* size, const char* adapterName) {
  return Guarded([&] {
    // Keeps the records alive in a local, since FindAdapter returns a pointer into them.
    const auto adapters = netprobe::CollectAdapters();
    const netprobe::AdapterRecord* adapter = netprobe::FindAdapter(adapters, adapterName);
    if (adapter == nullptr) return NETPROBE_E_NO_ADAPTER;
    return ReturnText(netprobe::AddressesText(*adapter), buffer, size);
  });
}

NETPROBE_API int32_t GetAdapterInfo(unsigned char* info, const char* adapterName) {
  return Guarded([&] {
    const auto adapters = netprobe::CollectAdapters();
    const netprobe::AdapterRecord* adapter = netprobe::FindAdapter(adapters, adapterName);
    // The name is checked before the buffer, so an unknown or null name gives
    // NETPROBE_E_NO_ADAPTER even when `info` is null.
    if (adapter == nullptr) return NETPROBE_E_NO_ADAPTER;
    if (info == nullptr) return NETPROBE_E_BUFFER;
    std::memcpy(info, adapter->adapterInfo, sizeof adapter->adapterInfo);
    return NETPROBE_OK;
  });
}

}  // extern "C"

// The registry record of the isolated plug-in hosts (host_records.h).
#include "rix/plughost/host_records.h"

#include <cwchar>
#include <vector>

#include "rix/platform/registry.h"
#include "rix/platform/text.h"

namespace rix {

void RecordPluginHost(const std::wstring& path, const plughost::HostStatus& status, bool gone) {
  platform::HKEY key{};
  if (platform::RegCreateKey(platform::HKEY_LOCAL_MACHINE, kRegPluginHostsKey,
                             platform::KEY_ALL_ACCESS, &key, nullptr) != 0) {
    return;
  }
  if (gone) {
    platform::RegDeleteValue(key, path);
  } else {
    const std::wstring text = std::to_wstring(status.loaded ? 1 : 0) + L" " +
                              std::to_wstring(status.pid) + L" " +
                              std::to_wstring(status.restarts) + L" " + status.lastExit;
    const std::string data = ToUtf16Le(text) + std::string(2, '\0');
    platform::RegSetValue(key, path, platform::REG_SZ, data.data(),
                          static_cast<uint32_t>(data.size()));
  }
  platform::RegCloseKey(key);
}

void ClearPluginHosts() {
  platform::RegDeleteTree(platform::HKEY_LOCAL_MACHINE, kRegPluginHostsKey);
}

std::map<std::wstring, plughost::HostStatus> ReadPluginHosts() {
  std::map<std::wstring, plughost::HostStatus> hosts;
  platform::HKEY key{};
  if (platform::RegOpenKey(platform::HKEY_LOCAL_MACHINE, kRegPluginHostsKey, platform::KEY_READ,
                           &key) != 0) {
    return hosts;
  }
  std::vector<platform::RegValue> values;
  platform::RegEnumValues(key, &values);
  platform::RegCloseKey(key);
  for (const platform::RegValue& value : values) {
    std::wstring text = FromUtf16Le(value.data.data(), value.data.size());
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    unsigned loaded = 0;
    int pid = 0;
    unsigned restarts = 0;
    int used = 0;
    if (std::swscanf(text.c_str(), L"%u %d %u %n", &loaded, &pid, &restarts, &used) < 3) continue;
    plughost::HostStatus status;
    status.loaded = loaded != 0;
    status.pid = pid;
    status.restarts = restarts;
    if (used > 0 && static_cast<size_t>(used) <= text.size()) status.lastExit = text.substr(used);
    hosts[value.name] = status;
  }
  return hosts;
}

}  // namespace rix

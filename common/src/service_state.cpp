// The per-service state the manager records for `rixsdk list`. See
// service_state.h.
#include "rix/common/service_state.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include "rix/contracts/update_engine_abi.h"
#include "rix/common/text.h"
#include "rix/common/trace.h"
#include "rix/platform/registry.h"

namespace rix {
namespace {

using platform::HKEY;

// An open registry key, closed with its owner.
class Key {
 public:
  // Opens `path`; creates it first when `create`.
  Key(const wchar_t* path, bool create) {
    const uint32_t rc = create ? platform::RegCreateKey(platform::HKEY_LOCAL_MACHINE, path,
                                                        platform::KEY_ALL_ACCESS, &key_, nullptr)
                               : platform::RegOpenKey(platform::HKEY_LOCAL_MACHINE, path,
                                                      platform::KEY_READ, &key_);
    if (rc != 0) key_ = HKEY{};
    error_ = rc;
  }
  ~Key() {
    if (key_ != HKEY{}) platform::RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  bool open() const { return error_ == 0; }
  uint32_t error() const { return error_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_{};
  uint32_t error_ = 0;
};

std::vector<platform::RegValue> Values(const wchar_t* path) {
  std::vector<platform::RegValue> values;
  Key key(path, false);
  if (key.open()) platform::RegEnumValues(key.get(), &values);
  return values;
}

std::string UtcNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

void RecordLoadedServices(const std::set<std::wstring>& loaded) {
  Key key(kRegPluginLoadedKey, true);
  if (!key.open()) {
    RIX_TRACE(kTraceW, L"[RIX Client] Unable to record the loaded plug-ins. Error code: %d",
              static_cast<int>(key.error()));
    return;
  }
  for (const platform::RegValue& value : Values(kRegPluginLoadedKey)) {
    if (loaded.count(value.name) == 0) platform::RegDeleteValue(key.get(), value.name);
  }
  const uint32_t one = 1;
  for (const std::wstring& id : loaded) {
    platform::RegSetValue(key.get(), id, platform::REG_DWORD, &one, sizeof one);
  }
}

void ClearLoadedServices() {
  platform::RegDeleteTree(platform::HKEY_LOCAL_MACHINE, kRegPluginLoadedKey);
}

void RecordUpdateResult(const std::wstring& id, int code) {
  Key key(kRegLastUpdateKey, true);
  if (!key.open()) {
    RIX_TRACE(kTraceW,
              L"[RIX Client] Unable to record the update result of \"%ls\". Error code: %d",
              id.c_str(), static_cast<int>(key.error()));
    return;
  }
  const std::string data =
      ToUtf16Le(FromUtf8(std::to_string(code) + " " + UtcNow())) + std::string(2, '\0');
  platform::RegSetValue(key.get(), id, platform::REG_SZ, data.data(),
                        static_cast<uint32_t>(data.size()));
}

std::map<std::wstring, ServiceState> ReadServiceStates() {
  std::map<std::wstring, ServiceState> states;
  for (const platform::RegValue& value : Values(kRegPluginLoadedKey)) {
    uint32_t flag = 0;
    if (value.type == platform::REG_DWORD && value.data.size() == sizeof flag) {
      std::memcpy(&flag, value.data.data(), sizeof flag);
    }
    states[value.name].loaded = flag != 0;
  }
  for (const platform::RegValue& value : Values(kRegLastUpdateKey)) {
    if (value.type != platform::REG_SZ) continue;
    std::string text = ToUtf8(FromUtf16Le(value.data.data(), value.data.size()));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    int code = 0;
    char time[64] = {};
    if (std::sscanf(text.c_str(), "%d %63s", &code, time) < 1) continue;
    ServiceState& state = states[value.name];
    state.updated = true;
    state.updateCode = code;
    state.updateTime = time;
  }
  return states;
}

const char* UpdateResultText(int code) {
  switch (code) {
    case kvu::kSuccess:
      return "installed";
    case kvu::kNoUpdateNeeded:
      return "no update needed";
    case kvu::kCancelled:
      return "cancelled";
    case kvu::kManifestFailed:
    case kvu::kManifestInvalid:
      return "no valid manifest";
    case kvu::kSignatureInvalid:
    case kvu::kNoPublicKey:
      return "signature not verified";
    case kvu::kDownloadFailed:
      return "download failed";
    case kvu::kChecksumMismatch:
      return "package checksum mismatch";
    case kvu::kUnpackFailed:
    case kvu::kUnsafeEntry:
      return "unpacking failed";
    case kvu::kInstallFailed:
      return "installation failed";
    case kvu::kEngineNotLoaded:
      return "update engine not loaded";
    case kvu::kPatchAgentFailed:
      return "patch agent failed";
    default:
      return "failed";
  }
}

}  // namespace rix

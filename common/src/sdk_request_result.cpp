// The outcome of each service's last SDK request (sdk_request_result.h).
#include "rix/common/sdk_request_result.h"

#include <atomic>
#include <memory>
#include <vector>

#include "rix/common/service_state.h"
#include "rix/common/trace.h"
#include "rix/platform/clock.h"
#include "rix/platform/registry.h"
#include "rix/platform/text.h"

namespace rix {
namespace {

struct KeyCloser {
  void operator()(platform::HKEY* key) const {
    platform::RegCloseKey(*key);
    delete key;
  }
};
using KeyHolder = std::unique_ptr<platform::HKEY, KeyCloser>;

// The key, created when `create`; null when it cannot be opened.
KeyHolder OpenKey(bool create, uint32_t* error) {
  platform::HKEY key{};
  *error = create ? platform::RegCreateKey(platform::HKEY_LOCAL_MACHINE, kRegLastRequestKey,
                                           platform::KEY_ALL_ACCESS, &key, nullptr)
                  : platform::RegOpenKey(platform::HKEY_LOCAL_MACHINE, kRegLastRequestKey,
                                         platform::KEY_READ, &key);
  if (*error != 0) return nullptr;
  return KeyHolder(new platform::HKEY(key));
}

std::string NextSerial() {
  static std::atomic<uint64_t> counter{0};
  return std::to_string(platform::CurrentProcessId()) + "." +
         std::to_string(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

// The next space-separated word of `text` from `*at`.
std::string Word(const std::string& text, size_t* at) {
  const size_t end = text.find(' ', *at);
  std::string word = text.substr(*at, end == std::string::npos ? std::string::npos : end - *at);
  *at = end == std::string::npos ? text.size() : end + 1;
  return word;
}

}  // namespace

std::string FormatSdkRequestResult(const SdkRequestResult& r) {
  std::string text = r.serial + " " + r.time + " " + r.operation + (r.ok ? " ok" : " failed");
  if (!r.ok && !r.reason.empty()) text += ": " + r.reason;
  return text;
}

bool ParseSdkRequestResult(const std::string& text, SdkRequestResult* out) {
  size_t at = 0;
  SdkRequestResult r;
  r.serial = Word(text, &at);
  r.time = Word(text, &at);
  r.operation = Word(text, &at);
  const std::string outcome = Word(text, &at);
  if (r.serial.empty() || r.time.empty() || r.operation.empty()) return false;
  if (outcome == "ok") {
    r.ok = true;
  } else if (outcome == "failed" || outcome == "failed:") {
    r.reason = at < text.size() ? text.substr(at) : std::string();
  } else {
    return false;
  }
  *out = std::move(r);
  return true;
}

void RecordSdkRequestResult(const std::wstring& id, const char* operation, bool ok,
                            const std::wstring& reason) {
  uint32_t error = 0;
  KeyHolder key = OpenKey(true, &error);
  if (!key) {
    RIX_TRACE(kTraceW,
              L"[RIX Client] Unable to record the %s result of \"%ls\". Error code: %d",
              operation, id.c_str(), static_cast<int>(error));
    return;
  }
  SdkRequestResult r;
  r.serial = NextSerial();
  r.time = UtcTimeText(platform::UnixTimeSeconds());
  r.operation = operation;
  r.ok = ok;
  r.reason = ToUtf8(reason);
  // One line: a reason's line breaks would cut the record.
  for (char& c : r.reason) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const std::string data = ToUtf16Le(FromUtf8(FormatSdkRequestResult(r))) + std::string(2, '\0');
  platform::RegSetValue(*key, id, platform::REG_SZ, data.data(),
                        static_cast<uint32_t>(data.size()));
}

std::map<std::wstring, SdkRequestResult> ReadSdkRequestResults() {
  std::map<std::wstring, SdkRequestResult> results;
  uint32_t error = 0;
  KeyHolder key = OpenKey(false, &error);
  if (!key) return results;
  std::vector<platform::RegValue> values;
  platform::RegEnumValues(*key, &values);
  for (const platform::RegValue& value : values) {
    if (value.type != platform::REG_SZ) continue;
    std::string text = ToUtf8(FromUtf16Le(value.data.data(), value.data.size()));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    SdkRequestResult r;
    if (ParseSdkRequestResult(text, &r)) results[value.name] = std::move(r);
  }
  return results;
}

bool ReadSdkRequestResult(const std::wstring& id, SdkRequestResult* out) {
  for (auto& [name, result] : ReadSdkRequestResults()) {
    if (EqualsIgnoreAsciiCase(name, id)) {
      *out = std::move(result);
      return true;
    }
  }
  return false;
}

}  // namespace rix

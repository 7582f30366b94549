// The manager's record of a service's last SDK request, for rixsdk
// (rixsdk_outcome.h).
#include "rixsdk_outcome.h"

#include <chrono>
#include <thread>

#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"

namespace rix::sdk::cli {

std::optional<SdkRequestResult> LastRequest(const std::string& id) {
  SdkRequestResult result;
  if (!ReadSdkRequestResult(FromUtf8(id), &result)) return std::nullopt;
  return result;
}

std::optional<SdkRequestResult> AwaitNewRequest(const std::string& id,
                                                const std::optional<SdkRequestResult>& before,
                                                uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::optional<SdkRequestResult> now = LastRequest(id);
    if (now && (!before || now->serial != before->serial)) return now;
    if (Clock::now() >= deadline) return std::nullopt;
    // The record is written by another process into the registry database:
    // there is nothing to wait on but the next look.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ManagerRecordsReadable() {
  constexpr uint32_t kCapacity = 4096;
  std::wstring buffer(kCapacity, L'\0');
  return GetRixDirs(buffer.data(), kCapacity, L"") != 0;
}

std::string DescribeRequest(const SdkRequestResult& r) {
  std::string text = r.operation + (r.ok ? " ok" : " failed") + " at " + r.time;
  if (!r.ok && !r.reason.empty()) text += ": " + r.reason;
  return text;
}

}  // namespace rix::sdk::cli

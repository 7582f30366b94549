// The uninstaller's worker thread: reads every SvcUninstallCmd from the
// catalogue and runs them one at a time, each bounded by 600 s and by the stop
// event. A terminated uninstaller is killed with its whole process group. A
// service whose uninstaller ended by itself with exit code 0 leaves the
// catalogue, so that it says what is still installed; the page is the
// manager's to render again at its next start (the uninstaller links no XSLT).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "rix/catalog/cntrixutil_Xml.h"
#include "rix/catalog/svc_info_edit.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/error.h"
#include "rix/platform/process.h"
#include "rix/platform/sync.h"
#include "rixremove.h"

namespace rix {
namespace {

constexpr const wchar_t* kUninstallCmdElement = L"SvcUninstallCmd";
constexpr uint32_t kPathCapacity = 261;

// $RIX_TEST_TIME_SCALE: a positive factor for every wait; 1 when unset or not
// a positive finite number.
double TimeScale() {
  const char* text = std::getenv("RIX_TEST_TIME_SCALE");
  if (text == nullptr || *text == '\0') return 1.0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0.0) return 1.0;
  return value;
}

// (ID, command) pairs in ascending order of the IDs compared as UTF-16 texts
// (an ID beyond U+FFFF sorts before one in U+E000..U+FFFF).
std::vector<std::pair<std::wstring, std::wstring>> InUtf16Order(const SvcValueMap& map) {
  std::vector<std::pair<std::u16string, const SvcValueMap::value_type*>> keyed;
  keyed.reserve(map.size());
  for (const auto& entry : map) keyed.emplace_back(ToUtf16(entry.first), &entry);
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::wstring, std::wstring>> ordered;
  ordered.reserve(keyed.size());
  for (const auto& [key, entry] : keyed) ordered.emplace_back(entry->first, entry->second);
  return ordered;
}

// Kills the uninstaller with its process group and waits for it.
void TerminateUninstaller(platform::Process& process, const std::wstring& id) {
  process.TerminateGroup(0);
  if (process.Wait(ScaledWait(kTerminatedUninstallerWait)) == platform::kWaitObject0) {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client Uninstaller] Uninstallation of \"%ls\" plug-in process has been "
              L"terminated successfully",
              id.c_str());
  }
}

// Waits for one launched uninstaller: its end, the stop event or 600 s. True
// when it ended by itself.
bool AwaitUninstaller(platform::Event& stopEvent, platform::Process& process,
                      const std::wstring& id) {
  platform::Waitable* objects[] = {&stopEvent, &process};
  const uint32_t result = platform::WaitAny(objects, ScaledWait(kUninstallerWait));
  if (result == platform::kWaitObject0) {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client Uninstaller] Rix uninstaller process is being terminated, \"%ls\" "
              L"plug-in process is being forced to terminate",
              id.c_str());
    TerminateUninstaller(process, id);
  } else if (result == platform::kWaitObject0 + 1) {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client Uninstaller] Uninstallation of \"%ls\" plug-in process has been "
              L"terminated gracefully",
              id.c_str());
    return true;
  } else if (result == platform::kWaitTimeout) {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client Uninstaller] Uninstallation of \"%ls\" plug-in process has been forced "
              L"to terminate due to time out",
              id.c_str());
    TerminateUninstaller(process, id);
  } else {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client Uninstaller] RIX uninstaller worker thread wait event error: %d.",
              static_cast<int>(platform::GetLastError()));
  }
  return false;
}

// After an uninstaller that ended by itself: with exit code 0 the service is
// gone and leaves the catalogue (its element and its logo; RixNum counts the
// services left), so that a reinstalled client does not show it and a later
// removal does not run its uninstaller a second time. Any other end leaves it
// listed, as still installed.
void ForgetUninstalledService(CRixUtilXml& xml, const std::wstring& path,
                              const platform::Process& process, const std::wstring& id) {
  if (process.EndSignal() != 0 || process.ExitCode() != 0) {
    RIX_TRACE(kTraceError,
              L"[RIX Client Uninstaller] The uninstaller of \"%ls\" did not succeed (exit code "
              L"%u): the plug-in service stays in the svc info xml.",
              id.c_str(), process.ExitCode());
    return;
  }
  if (!RemoveSvcElement(xml, path, id, RemoveSvcLogo(id))) return;  // traced there
  uint32_t left = 0;
  if (CountSvcElements(xml, path, left)) {
    PutRegSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, kValRixNum, &left, platform::REG_DWORD);
  }
  RIX_TRACE(kTraceInfo,
            L"[RIX Client Uninstaller] \"%ls\" has been uninstalled and removed from the svc "
            L"info xml (%u plug-in services left).",
            id.c_str(), left);
}

}  // namespace

uint32_t ScaledWait(uint64_t ms) {
  static const double scale = TimeScale();
  if (ms == 0) return 0;
  const double scaled = std::ceil(static_cast<double>(ms) * scale);
  if (scaled < 1.0) return 1;
  if (scaled >= static_cast<double>(kLongestWait)) return kLongestWait;
  return static_cast<uint32_t>(scaled);
}

std::shared_ptr<platform::Process> LaunchUninstallCmd(const std::wstring& command,
                                                      const std::wstring& id) {
  if (ToUtf16(command).size() > kMaxUninstallCmd) {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client Uninstaller] The plug-in uninstaller command \"%ls\" is too long "
              L"(>MAX_PATH). Uninstallation of \"%ls\" plug-in aborted.",
              command.c_str(), id.c_str());
    return nullptr;
  }
  RIX_TRACE(kTraceInfo, L"[RIX Client Uninstaller]==>Try to launch binary with command: %ls",
            command.c_str());

  // No shell, no terminal input, and a process group of its own so that a
  // termination reaches everything it started.
  platform::SpawnOptions options;
  options.newProcessGroup = true;
  options.stdinFromNull = true;
  uint32_t error = 0;
  std::shared_ptr<platform::Process> process =
      platform::Process::Spawn(ToUtf8(command), options, &error);
  if (process == nullptr) {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client Uninstaller]==>CreateProcess error = %d. Uninstallation of \"%ls\" "
              L"plug-in aborted.",
              static_cast<int>(error), id.c_str());
    return nullptr;
  }
  RIX_TRACE(kTraceInfo, L"[RIX Client Uninstaller]==>Launched plug-in uninstaller successfully.");
  return process;
}

int UninstallWorker(std::shared_ptr<platform::Event> stopEvent) {
  // The catalogue; an empty path (no application folder) reads as an empty one.
  wchar_t path[kPathCapacity] = {};
  if (!GetRixDirs(path, kPathCapacity, kSvcInfoFileName)) path[0] = L'\0';

  CRixUtilXml xml;
  SvcValueMap commands;
  if (!xml.GetElmtValueList(path, kUninstallCmdElement, commands)) {
    RIX_TRACE(kTraceError,
              L"[RIX Client Uninstaller] Error occurred when getting \"%ls\" value from svc info "
              L"xml. Uninstallation of plug-ins aborted.",
              kUninstallCmdElement);
    return -1;
  }

  // Once the stop event is set it stays set: every command still to come is
  // started and terminated at once.
  for (const auto& [id, command] : InUtf16Order(commands)) {
    std::shared_ptr<platform::Process> process = LaunchUninstallCmd(command, id);
    if (process == nullptr) {
      RIX_TRACE(kTraceError,
                L"[RIX Client Uninstaller] Could not obtain the \"%ls\" uninstallation process "
                L"handle. Uninstallation of plug-in service aborted.",
                id.c_str());
      continue;
    }
    if (AwaitUninstaller(*stopEvent, *process, id)) {
      ForgetUninstalledService(xml, path, *process, id);
    }
  }
  RIX_TRACE(kTraceInfo,
            L"[RIX Client Uninstaller] Finished launching plug-in service uninstallers");
  return 0;
}

}  // namespace rix

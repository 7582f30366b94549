// What the manager tells about each registered service beyond the catalogue:
// whether its plug-in library is loaded now and the result of its last update
// task. Kept in the registry, so that `rixsdk list` (any account, any process)
// can read it without a new SDK command:
//
//   Rix\PluginLoaded   one REG_DWORD per service ID: 1 while its library is
//                      loaded (the value is absent otherwise). Written by the
//                      plug-in host after every load or unload; the key is
//                      emptied at the manager's start and end.
//   Rix\LastUpdate     one REG_SZ per service ID: "CODE TIME", the update
//                      engine's result (0 installed, 4 no update needed, other
//                      codes failures) and the UTC time the task ended
//                      (YYYY-MM-DDTHH:MM:SSZ). Written by the update thread.
//
// Value names in the registry ignore ASCII case: two IDs that differ only in
// case share one entry. Every function may be called from any thread; writes
// of the two keys never overlap a reader's view (one value per write).
#pragma once

#include <map>
#include <set>
#include <string>

namespace rix {

inline constexpr const wchar_t* kRegPluginLoadedKey =
    L"SOFTWARE\\Halvik\\PelvaneNTCorp\\CurrentVersion\\Rix\\PluginLoaded";
inline constexpr const wchar_t* kRegLastUpdateKey =
    L"SOFTWARE\\Halvik\\PelvaneNTCorp\\CurrentVersion\\Rix\\LastUpdate";

// Writes the loaded state: an entry for every ID of `loaded` (the services whose
// library is loaded now), and none for any other service. The plug-in host
// calls it (PublishLoadedServices, rixagent_PluginManager.h).
void RecordLoadedServices(const std::set<std::wstring>& loaded);
// Empties Rix\PluginLoaded (nothing is loaded before the start or after the end).
void ClearLoadedServices();
// Records the result of an update task of service `id`, stamped with the time now.
void RecordUpdateResult(const std::wstring& id, int code);

struct ServiceState {
  bool loaded = false;
  bool updated = false;    // a last update result is recorded
  int updateCode = 0;      // the update engine's result
  std::string updateTime;  // UTC, YYYY-MM-DDTHH:MM:SSZ
};
// The recorded state of every service that has any, by ID.
std::map<std::wstring, ServiceState> ReadServiceStates();
// Words for an update engine result code: "installed", "no update needed", ...
const char* UpdateResultText(int code);

}  // namespace rix

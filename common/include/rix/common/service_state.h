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
// And the manager's last exchange with the management server (a CGI relay or
// an update task: what, for which service, its result and when), kept in the
// shared memory "RIXAGENT_SERVER_EXCHANGE" of the manager's account, readable
// by every account, for as long as the manager runs. A relay is on a hot path:
// recording it costs a few stores, never a registry or file write. The
// per-service update results stay in Rix\LastUpdate across restarts.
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
inline constexpr const char* kServerExchangeObjectName = "RIXAGENT_SERVER_EXCHANGE";

enum class ServerExchangeKind : int32_t { kNone = 0, kRelay = 1, kUpdate = 2 };
struct ServerExchange {
  ServerExchangeKind kind = ServerExchangeKind::kNone;
  int32_t result = 0;   // a relay's result (HTTP status, 0 or -1), an update's engine code
  int64_t time = 0;     // when it ended, seconds since 1970 (UTC)
  std::string service;  // the service id (UTF-8, cut to 200 bytes)
};
// Records an exchange that ended now. Any thread; the record is replaced whole.
void RecordServerExchange(ServerExchangeKind kind, const std::wstring& service, int32_t result);
// The last exchange that the manager of the account `owner` recorded; false
// when it recorded none (or none runs).
bool ReadServerExchange(uint32_t owner, ServerExchange* out);
// "YYYY-MM-DDTHH:MM:SSZ".
std::string UtcTimeText(int64_t time);

// Words for an update engine result code: "installed", "no update needed", ...
const char* UpdateResultText(int code);

}  // namespace rix

// Settings of the KIPC library: trace levels from "SntDebug.ini", the query
// time-out and the peer allow-list from the registry, and the test-only
// shortening of the fixed waits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rix/common/settings_table.h"

namespace rix::kipc {

// Reads an integer like GetPrivateProfileInt: section and key compared without
// regard to ASCII case, blanks around names and values ignored, ";" and "#"
// start comment lines, the leading decimal digits of the value are read (a
// leading "-" gives 0). `defaultValue` when the file, section or key is
// missing or the value has no leading digit.
int ReadIniInt(const std::string& path, std::string_view section, std::string_view key,
               int defaultValue);

// "SntDebug.ini" in the configuration folder (platform::ConfigDir()).
std::string DebugSettingsPath();

// KIPC trace levels, section "SNT_PIPC" of the settings file.
struct TraceLevels {
  int high = static_cast<int>(SettingNamed("DEBUGLEVEL_H").defaultNumber);
  int medium = static_cast<int>(SettingNamed("DEBUGLEVEL_M").defaultNumber);
  int low = static_cast<int>(SettingNamed("DEBUGLEVEL_L").defaultNumber);
};
TraceLevels ReadTraceLevels(const std::string& path);

// The fixed waits of the library (the send-queue drain, the end of the accept
// thread, the end of a query's monitor): 10000 ms, or $RIX_KIPC_TEST_WAIT_MS
// when set (meant for tests only).
uint32_t FixedWaitMs();

// Query time-out: REG_DWORD "TimeOutOfIPC" under the Rix key of the local
// machine, 240000 when it cannot be read; read without a trace line.
uint32_t QueryTimeoutMs();

// How long a receiving pipe (an endpoint's, a query's answer pipe) waits for
// the whole message of a client once it accepted it: REG_DWORD
// "TimeOutOfIPCReceive" under the same key, 10000 when it is 0 or cannot be
// read; read without a trace line (by an endpoint at Init and ReceiveStart).
uint32_t MessageDeadlineMs();

// Name of the registry value (REG_SZ or REG_MULTI_SZ under the Rix key) that
// lists further uids allowed to send to this account's SDK endpoint (id 10).
inline constexpr const wchar_t* kValKIPCAllowedUids = SettingNamed("KIPCAllowedUids").wideName;

// Parses a list of decimal uids separated by blanks, commas, semicolons or
// NULs (REG_MULTI_SZ); items that are not numbers are skipped.
std::vector<uint32_t> ParseUidList(std::wstring_view text);

// The uids of the registry value above, in order, each once (without this
// process's own and root).
std::vector<uint32_t> ListedPeerUids();

// This process's own effective uid and root, each once: the accounts whose
// receivers a sender delivers to, and whose clients every receiving pipe
// admits.
std::vector<uint32_t> OwnAndRootUids();

// Whose clients a receiving endpoint of `id` admits: this process's own uid
// and root, and for the SDK endpoint (id 10) also the listed uids, each once.
std::vector<uint32_t> AdmittedPeerUids(uint32_t id);

// Own uid, root, then the listed uids, each once (AdmittedPeerUids of id 10).
std::vector<uint32_t> AllowedPeerUids();

}  // namespace rix::kipc

// The plug-in host's isolated services: a service whose setting says so has its
// library run by a host process of its own (rixplughost, rix/plughost/) in place
// of inside the manager, with the same contract: the same results, ownership
// and trace lines, the init and deinit bounds, and data calls bounded by
// PluginCallTimeout. The isolated libraries live in CRixPluginHostShared's
// `isolated` table, keyed by path like the library table and guarded by the
// same lock; a path is in at most one of the two tables.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rix/codec/util_ipc_msg_buffer.h"
#include "rix/plughost/host_records.h"
#include "rix/plughost/isolated_plugin.h"

namespace rix {

struct CRixPluginHostShared;

// Test-only settings.
inline constexpr const char* kPlugHostProgramEnv = "RIX_TEST_PLUGHOST";
inline constexpr const char* kPluginCallTimeoutEnv = "RIX_TEST_PLUGIN_CALL_TIMEOUT_MS";
inline constexpr const char* kPlugHostBackoffEnv = "RIX_TEST_PLUGHOST_BACKOFF_MS";

// Whether `id` runs isolated: its value under Rix\PluginIsolation when there is
// one, else PluginIsolation (0 default). Read at each load.
bool PluginIsolationWanted(const std::wstring& id);
// The bound of an isolated library's init and deinit: the de-init threads' wait
// (10000 ms, or the test-only setting).
uint32_t PluginHostBoundMs();
// The hosts' settings as they stand now (program beside the manager, limits,
// bounds, back-off).
// `id`: the service whose account setting (Rix\PluginHostAccount, a REG_DWORD
// uid named by the service ID) applies; empty: none.
plughost::HostSettings ReadPluginHostSettings(const std::wstring& id = {});

// Loads `path` in a host of its own and initialises it, with the trace lines of
// an in-process load; nothing when the path is loaded already, in either form.
// False when the host could not be started or the library not loaded there.
// The caller holds the operation lock.
bool LoadIsolatedPlugin(CRixPluginHostShared& shared, const std::wstring& id,
                        const std::wstring& path);
// When `path` is isolated: de-initialises it within `boundMs` and, when that
// returned 0 (or its host is gone), ends its host; true. False when `path` is
// not isolated (nothing done).
bool UnloadIsolatedPlugin(CRixPluginHostShared& shared, const std::wstring& path, int boundMs);
// The isolated library of `path` while it takes calls (the caller holds dllLock).
std::shared_ptr<plughost::IsolatedPlugin> FindIsolatedPlugin(const CRixPluginHostShared& shared,
                                                             const std::wstring& path);
// A data call across the boundary, as the in-process one: the plug-in's result
// (kHostFailed when its host ended or was killed), the output appended on 0,
// the traces "PlugingSetData(%d)" (or GetData) and "PlugingFree(%d)".
int IsolatedDataCall(plughost::IsolatedPlugin& plugin, bool setData, const wchar_t* traceResult,
                     const CIPCMsgBuffer& input, CIPCMsgBuffer& output);
// Ends every host (killed and reaped) and empties the table.
void StopIsolatedPlugins(CRixPluginHostShared& shared);

// What `rixsdk list` and status answers show of one isolated library.
struct IsolatedPluginInfo {
  std::wstring path;
  plughost::HostStatus status;
};
std::vector<IsolatedPluginInfo> ListIsolatedPlugins(const CRixPluginHostShared& shared);

}  // namespace rix

/*
 * Runs plug-in libraries in host processes of their own and keeps them in the shared `isolated`
 * table. LoadServicePlugin picks the form for a service; LoadIsolatedPlugin starts the host,
 * enters it in the table and then initialises the library, and UnloadIsolatedPlugin reverses this.
 * Start, init, deinit and stop can take long, so they run without dllLock, on a shared_ptr that
 * keeps the plug-in object alive after its entry is gone. Settings come from the registry, with
 * environment overrides, and are read again for each new host.
 */
#include "rix/pluginhost/rixagent_PluginIsolation.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <utility>

#include "rix/pluginhost/rixagent_PluginManager.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/common/settings_table.h"
#include "rix/common/trace.h"
#include "rix/common/ut_CThreadImp.h"
#include "rix/platform/process.h"
#include "rix/platform/registry.h"
#include "rix/platform/text.h"

namespace rix {

namespace {

// A number of the registry read without a trace when it is missing.
bool ReadNumber(const std::wstring& subKey, const std::wstring& name, uint32_t& value) {
  unsigned char bytes[4] = {};
  uint32_t size = sizeof bytes;
  // A value of any size other than 4 bytes counts as missing, and `value` is then left untouched.
  if (platform::RegQueryValueAt(platform::HKEY_LOCAL_MACHINE, subKey, name, nullptr, bytes,
                                &size, nullptr) != 0 ||
      size != 4) {
    return false;
  }
  // Lowest byte first: 10 27 00 00 (hex) reads as 0x2710, which is 10000.
  value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
          (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  return true;
}

// `name` must be in the settings table, as the result of FindSetting is dereferenced unchecked.
uint32_t RixNumber(std::string_view name) {
  const SettingDef& def = *FindSetting(name);
  uint32_t value = 0;
  if (!ReadNumber(kRegRixKey, def.wideName, value)) return def.defaultNumber;
  // Zero or a number below the minimum gives the default; it is not raised to the minimum.
  if (value == 0 || value < def.minimum) return def.defaultNumber;
  return value;
}

// A positive number from the environment, or 0.
uint32_t EnvNumber(const char* name, const char** rest = nullptr) {
  const char* text = std::getenv(name);
  if (text == nullptr) return 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  // strtoul accepts a minus sign and wraps the number round, so a leading one is refused here. The
  // upper limit keeps the cast below from cutting digits off.
  if (end == text || text[0] == '-' || value > 0xFFFFFFFFul) return 0;
  // With `rest` the caller parses what follows the number; without it, trailing text voids the
  // whole value, so "500ms" gives 0.
  if (rest != nullptr) {
    *rest = end;
  } else if (*end != '\0') {
    return 0;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

// The test setting can only shorten the bound: 500 gives 500, while 20000 leaves it at 10000.
uint32_t PluginHostBoundMs() {
  const uint32_t test = EnvNumber(kPluginDeinitWaitEnv);
  return test > 0 && test <= static_cast<uint32_t>(kPluginDeinitWaitMs)
             ? test
             : static_cast<uint32_t>(kPluginDeinitWaitMs);
}

namespace {

std::string HostProgram() {
  if (const char* program = std::getenv(kPlugHostProgramEnv); program != nullptr && *program) {
    return program;
  }
  std::string self = platform::CurrentExecutablePath();
  const size_t slash = self.rfind('/');
  // "/opt/rix/manager" becomes "/opt/rix/rixplughost"; a path without a slash gives
  // "./rixplughost".
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/rixplughost";
}

}  // namespace

bool PluginIsolationWanted(const std::wstring& id) {
  uint32_t value = 0;
  // The service's own value wins even when it is 0, so one service can opt out while the general
  // setting is on.
  if (ReadNumber(std::wstring(kRegRixKey) + L"\\PluginIsolation", id, value)) return value != 0;
  return RixNumber("PluginIsolation") != 0;
}

plughost::HostSettings ReadPluginHostSettings(const std::wstring& id) {
  plughost::HostSettings settings;
  settings.program = HostProgram();
  settings.memoryMb = RixNumber("PluginHostMemoryMB");
  settings.openFiles = RixNumber("PluginHostOpenFiles");
  settings.cpuMs = RixNumber("PluginCallCpuMs");
  uint32_t uid = 0;
  // A uid of 0 is treated like a missing value and leaves settings.uid at its default.
  if (!id.empty() &&
      ReadNumber(std::wstring(kRegRixKey) + L"\\PluginHostAccount", id, uid) && uid != 0) {
    settings.uid = uid;
  }
  settings.callTimeoutMs = RixNumber("PluginCallTimeout");
  if (const uint32_t test = EnvNumber(kPluginCallTimeoutEnv); test > 0) {
    settings.callTimeoutMs = test;
  }
  settings.loadTimeoutMs = PluginHostBoundMs();
  settings.observer = &RecordPluginHost;
  const char* rest = nullptr;
  if (const uint32_t first = EnvNumber(kPlugHostBackoffEnv, &rest); first > 0) {
    settings.backoffFirstMs = first;
    // The cap equals the first delay unless a valid second number follows: "100,800" gives 100 and
    // 800, "100" gives 100 twice, and "100,50" keeps the cap at 100 because it may not be below
    // the first.
    settings.backoffCapMs = first;
    if (rest != nullptr && *rest == ',') {
      char* end = nullptr;
      const unsigned long cap = std::strtoul(rest + 1, &end, 10);
      if (end != rest + 1 && *end == '\0' && cap >= first && cap <= 0xFFFFFFFFul) {
        settings.backoffCapMs = static_cast<uint32_t>(cap);
      }
    }
  }
  return settings;
}

bool LoadIsolatedPlugin(CRixPluginHostShared& shared, const std::wstring& id,
                        const std::wstring& path) {
  RIX_TRACE(kTraceD, L"==> CRixCNTPluginManager::LoadPlugin(%ls)", path.c_str());
  {
    UTIL::CAutoEnterCriticalSection table(shared.dllLock.get());
    // Checking both tables keeps a path in at most one of them. The lock is given up before the
    // host starts, so it is the caller's operation lock that stops a second load of the path from
    // slipping in between.
    if (shared.dllTable.FindDll(path) != nullptr || shared.isolated.count(path) != 0) {
      RIX_TRACE(kTraceD, L"Plug-in DLL had been loaded already. Skipped this time.");
      RIX_TRACE(kTraceD, L"<== CRixCNTPluginManager::LoadPlugin(%ls)", path.c_str());
      return true;
    }
  }
  const plughost::HostSettings settings = ReadPluginHostSettings(id);
  int code = 0;
  std::wstring text;
  std::shared_ptr<plughost::IsolatedPlugin> plugin =
      plughost::IsolatedPlugin::Start(path, settings, code, text);
  if (!plugin) {
    RIX_TRACE(kTraceW, L"OS::CException occured(%d, %ls)", code, text.c_str());
    RIX_TRACE(kTraceD, L"<== CRixCNTPluginManager::LoadPlugin(%ls)", path.c_str());
    return false;
  }
  {
    UTIL::CAutoEnterCriticalSection table(shared.dllLock.get());
    // Entered before Init runs, so the host can already be listed and stopped; FindIsolatedPlugin
    // hands it out only once Loaded() says so.
    shared.isolated[path] = plugin;
  }
  RIX_TRACE(kTraceD, L"==> RIX_PLUGIN_INIT()");
  const int32_t rc = plugin->Init(settings.loadTimeoutMs);
  RIX_TRACE(kTraceD, L"<== RIX_PLUGIN_INIT(%d)", rc);
  // A failed init is only traced: the entry stays and the load still counts as done.
  if (rc != 0) {
    RIX_TRACE(kTraceW, L"RIX_PLUGIN_INIT failed(%ls, %d)", path.c_str(), rc);
  } else {
    RIX_TRACE(kTraceD, L"Plug-in DLL \"%ls\" has been loaded successfully", path.c_str());
  }
  RIX_TRACE(kTraceD, L"<== CRixCNTPluginManager::LoadPlugin(%ls)", path.c_str());
  return true;
}

bool UnloadIsolatedPlugin(CRixPluginHostShared& shared, const std::wstring& path, int boundMs) {
  std::shared_ptr<plughost::IsolatedPlugin> plugin;
  {
    UTIL::CAutoEnterCriticalSection table(shared.dllLock.get());
    const auto it = shared.isolated.find(path);
    if (it == shared.isolated.end()) return false;
    // The copy keeps the object alive once the lock is released, even if the entry is erased
    // meanwhile.
    plugin = it->second;
  }
  RIX_TRACE(kTraceD, L"==> RIX_PLUGIN_DEINIT()");
  const auto began = std::chrono::steady_clock::now();
  // At least 1 ms, since a small bound cut to nine tenths by the de-init thread can arrive as 0.
  const int32_t rc = plugin->Deinit(static_cast<uint32_t>(boundMs > 0 ? boundMs : 1));
  RIX_TRACE(kTraceD, L"<== RIX_PLUGIN_DEINIT(%d)", rc);
  if (rc != 0) RIX_TRACE(kTraceW, L"RIX_PLUGIN_DEINIT failed(%ls, %d)", path.c_str(), rc);
  // A failed deinit leaves the library loaded, as inside the manager; a host
  // that is gone (ended, or killed past the bound) has nothing left to keep.
  if (rc == 0 || rc == plughost::kHostFailed) {
    {
      UTIL::CAutoEnterCriticalSection table(shared.dllLock.get());
      // Erased before Stop, so that new look-ups miss the library while earlier calls finish.
      shared.isolated.erase(path);
    }
    // Calls that found the library before it was unloaded answer first, within
    // what is left of the bound.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - began)
                           .count();
    // Deinit and Stop share one bound: of 9000 ms, a deinit of 2500 leaves 6500 for Stop, and one
    // that took 9200 leaves 0, not a negative number that the cast would turn into a huge wait.
    plugin->Stop(static_cast<uint32_t>(std::max<int64_t>(boundMs - spent, 0)));
    if (rc == 0) {
      RIX_TRACE(kTraceD, L"Plug-in DLL \"%ls\" has been unloaded successfully", path.c_str());
    }
  }
  return true;
}

std::shared_ptr<plughost::IsolatedPlugin> FindIsolatedPlugin(const CRixPluginHostShared& shared,
                                                             const std::wstring& path) {
  const auto it = shared.isolated.find(path);
  // An entry that is not taking calls looks the same to the caller as a path that is not there.
  if (it == shared.isolated.end() || !it->second->Loaded()) return nullptr;
  return it->second;
}

// The plug-in's result is returned as it came, except that kHostStopped becomes kPluginNotFound,
// without a result trace. `answer` lives until the return, so its bytes are still valid when they
// are appended.
int IsolatedDataCall(plughost::IsolatedPlugin& plugin, bool setData, const wchar_t* traceResult,
                     const CIPCMsgBuffer& input, CIPCMsgBuffer& output) {
  plughost::Payload answer;
  bool freed = false;
  int32_t freeRc = 0;
  const int32_t rc = plugin.Data(setData ? plughost::Op::kSetData : plughost::Op::kGetData,
                                 input.GetData(), input.GetLength(), answer, freed, freeRc);
  // Stopped before the call reached it: as a look-up after the unload.
  if (rc == plughost::kHostStopped) return kPluginNotFound;
  RIX_TRACE(kTraceD, traceResult, rc);
  if (rc == 0 && answer.size() > 0) {
    try {
      // A failure to append is traced and does not change the result, which stays 0.
      output.Append(answer.data(), static_cast<uint32_t>(answer.size()));
    } catch (const OS::CException& e) {
      RIX_TRACE(kTraceW, L"OS::CException occured(%d, %ls)", e.GetCode(),
                e.GetDescription().c_str());
    }
  }
  // The free has a result of its own and is traced whatever the data call returned.
  if (freed) RIX_TRACE(kTraceD, L"PlugingFree(%d)", freeRc);
  return rc;
}

void StopIsolatedPlugins(CRixPluginHostShared& shared) {
  std::map<std::wstring, std::shared_ptr<plughost::IsolatedPlugin>> hosts;
  {
    UTIL::CAutoEnterCriticalSection table(shared.dllLock.get());
    // The swap empties the table in one step under the lock, so look-ups find nothing while the
    // hosts are being stopped one by one.
    hosts.swap(shared.isolated);
  }
  for (auto& [path, plugin] : hosts) plugin->Stop();
}

std::vector<IsolatedPluginInfo> ListIsolatedPlugins(const CRixPluginHostShared& shared) {
  std::vector<std::pair<std::wstring, std::shared_ptr<plughost::IsolatedPlugin>>> hosts;
  {
    UTIL::CAutoEnterCriticalSection table(shared.dllLock.get());
    // A snapshot: Status() is then asked without dllLock, and a library unloaded meanwhile can
    // still appear in the list.
    hosts.assign(shared.isolated.begin(), shared.isolated.end());
  }
  std::vector<IsolatedPluginInfo> list;
  for (const auto& [path, plugin] : hosts) list.push_back({path, plugin->Status()});
  return list;
}

bool CRixCNTPluginManager::LoadServicePlugin(const std::wstring& id, const std::wstring& path,
                                             PluginEntryPoints& entries) {
  // A path already loaded inside the manager stays there: LoadIsolatedPlugin finds it in dllTable
  // and reports success. `entries` is not filled on this route.
  if (PluginIsolationWanted(id)) return LoadIsolatedPlugin(*shared, id, path);
  bool isolated = false;
  {
    UTIL::CAutoEnterCriticalSection table(shared->dllLock.get());
    isolated = shared->isolated.count(path) != 0;
  }
  if (isolated) {
    // Loaded in a host already (another service with the same path).
    RIX_TRACE(kTraceD, L"==> CRixCNTPluginManager::LoadPlugin(%ls)", path.c_str());
    RIX_TRACE(kTraceD, L"Plug-in DLL had been loaded already. Skipped this time.");
    RIX_TRACE(kTraceD, L"<== CRixCNTPluginManager::LoadPlugin(%ls)", path.c_str());
    return true;
  }
  return LoadPlugin(path.c_str(), 0, entries) != nullptr;
}

std::vector<std::pair<std::wstring, plughost::HostStatus>>
CRixCNTPluginManager::GetIsolatedPlugins() const {
  std::vector<std::pair<std::wstring, plughost::HostStatus>> list;
  for (auto& info : ListIsolatedPlugins(*shared)) list.emplace_back(info.path, info.status);
  return list;
}

}  // namespace rix

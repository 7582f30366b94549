// The manager's start-up and shutdown steps: registry minimums, the plug-in
// host and the command dispatcher, created and destroyed in a fixed order.
#include "rixagent_Startup.h"

#include <cstdint>

#include "rix/codec/cntrixutil_Authentication.h"
#include "rix/agent/rixagent_CmdDispatcher.h"
#include "rix/pluginhost/rixagent_PluginManager.h"
#include "rix/common/service_state.h"
#include "rix/plughost/host_records.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/registry.h"

namespace rix {
namespace {

CRixCNTPluginManager* g_pluginHost = nullptr;

uint32_t ReadRixDWord(const wchar_t* name, bool* found) {
  uint32_t value = 0;
  *found = GetRegDWSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, name, &value, 0) != 0;
  return value;
}

void WriteRixDWord(const wchar_t* name, uint32_t value) {
  PutRegSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, name, &value, platform::REG_DWORD);
}

// Writes `value` when the setting cannot be read, is 0 or is below `minimum`.
void RaiseToMinimum(const wchar_t* name, uint32_t minimum, uint32_t value) {
  bool found = false;
  uint32_t stored = ReadRixDWord(name, &found);
  if (!found || stored == 0 || stored < minimum) WriteRixDWord(name, value);
}

// Settings read on every use are written with their defaults when missing, so
// that normal operation never reports them as absent: the authentication
// constants (every page and relay) and UseProxy (every relay and update task;
// without it the proxy is not used).
void WriteMissingDefaults() {
  struct Default {
    const wchar_t* key;
    const wchar_t* name;
    uint32_t value;
  };
  for (const Default& d : {Default{kRegRixKey, kValAuthConstantE, uint32_t(kDefAuthConstantE)},
                           Default{kRegRixKey, kValAuthConstantR, uint32_t(kDefAuthConstantR)},
                           Default{kRegBaseKey, kValUseProxy, 0u}}) {
    uint32_t type = 0;
    uint32_t size = 0;
    uint32_t rc = platform::RegQueryValueAt(platform::HKEY_LOCAL_MACHINE, d.key, d.name, &type,
                                            nullptr, &size, nullptr);
    if (rc == 0 || rc == 234) continue;  // present (234: it has data)
    uint32_t value = d.value;
    PutRegSetting(platform::HKEY_LOCAL_MACHINE, d.key, d.name, &value, platform::REG_DWORD);
  }
}

}  // namespace

bool RixagentStartup(std::shared_ptr<platform::Event> terminateEvent) {
  bool found = false;
  uint32_t rixNum = ReadRixDWord(kValRixNum, &found);
  if (!found || rixNum == 0) WriteRixDWord(kValRixNum, 0);
  RaiseToMinimum(kValTimeOutOfEachPLUninstaller, kMinTimeOutOfEachPLUninstaller,
                 kDefTimeOutOfEachPLUninstaller);
  RaiseToMinimum(kValTimeOutOfRixagent, kMinTimeOutOfRixagent, kDefTimeOutOfRixagent);
  WriteMissingDefaults();

  ClearLoadedServices();  // a manager that died may have left its marks
  ClearPluginHosts();
  g_pluginHost = new CRixCNTPluginManager();
  g_pluginHost->Initialise();

  CRixMgrCmdDispatcher* dispatcher = CRixMgrCmdDispatcher::GetInstance();
  return dispatcher->RixMgrInitInstance(std::move(terminateEvent), g_pluginHost);
}

void RixagentShutdown() {
  // Both endpoints close and the update thread stops before any plug-in is
  // de-initialised, so no request can reach a plug-in while it goes. This
  // holds after a failed start too: an endpoint 9 that did open would go on
  // handing server commands to plug-ins being de-initialised and to a host
  // being deleted.
  CRixMgrCmdDispatcher::DestroyInstance();
  if (g_pluginHost) {
    g_pluginHost->PrepareShutdown();
    delete g_pluginHost;
    g_pluginHost = nullptr;
    ClearLoadedServices();
    ClearPluginHosts();
  }
}

}  // namespace rix

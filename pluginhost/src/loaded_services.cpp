// What the plug-in host tells `rixsdk list` about its libraries. See
// PublishLoadedServices in rixagent_PluginManager.h.
#include <set>
#include <string>

#include "rix/common/service_state.h"
#include "rix/pluginhost/rixagent_PluginManager.h"

namespace rix {

void PublishLoadedServices(const CRixCNTPluginManager& host) {
  std::set<std::wstring> loaded;
  for (const auto& [id, path] : host.GetComponents()) {
    if (!path.empty() && host.IsPluginLoaded(path)) loaded.insert(id);
  }
  RecordLoadedServices(loaded);
}

}  // namespace rix

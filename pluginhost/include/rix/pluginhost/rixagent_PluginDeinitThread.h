// One of the plug-in host's two de-initialisation threads. Started when the host
// initialises, it blocks on the host's de-init event for the manager's whole
// run; at shutdown the host fills its list of library paths, signals the event,
// and the thread calls RixPlugin_Deinit of each and releases the libraries whose
// de-initialisation succeeded.
//
// Thread contract:
//  - AddPlugin is called only before the event is signalled (by the host's
//    shutdown), so the thread never sees its list change while it walks it.
//  - The thread touches the host only through CRixPluginHostShared, which it
//    co-owns: it takes the operation lock and then the library lock around table
//    look-ups and releases, never while a plug-in function runs.
//  - Abandon() marks a thread the host gave up waiting for. The object must then
//    be kept until the process ends (ParkAbandoned): the detached thread still
//    runs Run on it. When the plug-in call it is stuck in returns, it goes no
//    further: no trace, no release (its library stays loaded), no next path.
//  - Cancel(): the host is going away without a shutdown; a thread still blocked
//    on the event returns without calling any plug-in once the event is set.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "rix/pluginhost/rixagent_PluginManager.h"
#include "rix/common/ut_CThreadImp.h"

namespace rix {

class CRixCNTPluginDeinitThread : public UTIL::CThread {
 public:
  explicit CRixCNTPluginDeinitThread(std::shared_ptr<CRixPluginHostShared> host);
  // Waits for the thread (the host has released or cancelled it before).
  ~CRixCNTPluginDeinitThread() override;

  int Run() override;
  virtual void AddPlugin(const std::wstring& path);
  virtual void RunDeinitPlugin(const std::wstring& path, PluginEntryPoints& entries);

  void Cancel() { cancelled.store(true); }
  void Abandon() { abandoned.store(true); }
  bool IsAbandoned() const { return abandoned.load(); }
  // Keeps an abandoned thread object alive until the process ends.
  static void ParkAbandoned(std::unique_ptr<CRixCNTPluginDeinitThread> thread);

 private:
  std::shared_ptr<CRixPluginHostShared> host;
  std::vector<std::wstring> paths;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> abandoned{false};
  // Libraries whose de-init returned after the thread was abandoned: never released.
  std::vector<std::shared_ptr<CDllEntries>> pinned;
};

}  // namespace rix

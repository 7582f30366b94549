// The plug-in host of the manager: CRixCNTPluginManager keeps the registered
// plug-in services with their plug-in library paths, loads and initialises the
// libraries (contract: rixsdk/rix_plugin.h), passes data in and out, unloads
// them, drives the service catalogue for registrations and removals, and keeps
// the installed count RixNum.
//
// How the command dispatcher uses it (one instance for the manager's run):
//   start-up     construct, then Initialise()
//   SDK thread   RegisterPlugin, UnregisterPlugin, LoadRegisteredPlugin,
//                UnloadRegisteredPlugin (each serialised by the operation lock)
//   listener     PlugingSetData / PlugingGetData (library lock only)
//   shutdown     PrepareShutdown() once both endpoints are closed, then destroy
//
// Thread contract:
//  - Every public operation may be called from any thread. Registration, removal,
//    load and unload requests run one at a time under `operationLock`.
//  - Lock order: `operationLock` before `dllLock`, never the reverse. `dllLock`
//    is held only around look-ups and changes of the library table and of the
//    component list, never while a plug-in function runs. The data calls take
//    only `dllLock`, so they never wait for a plug-in's init or deinit.
//  - `components` is changed under both locks and read under either.
//  - A data call holds a reference to its library for the whole call: a library
//    unloaded meanwhile on another thread is released only when the call
//    returns. A de-initialisation thread that is abandoned keeps its library
//    loaded until the process ends.
//  - Initialise and PrepareShutdown are called by one thread (the main thread),
//    before and after every other use.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rix/catalog/rixagent_SvcInfo.h"
#include "rix/codec/util_ipc_msg_buffer.h"
#include "rix/common/util_win32_dll_imp.h"
#include "rix/plughost/isolated_plugin.h"
#include "rixsdk/rix_plugin.h"

namespace UTIL {
class CCriticalSection;
class CEvent;
}  // namespace UTIL

namespace rix {

// Service ID (exact comparison) -> plug-in library path (may be empty).
using CRixPluginComponentList = std::map<std::wstring, std::wstring>;

// What the host shares with its de-initialisation threads. Shared-owned, so a
// thread that outlives the host (abandoned at shutdown) still finds it.
struct CRixPluginHostShared {
  CRixPluginHostShared();
  ~CRixPluginHostShared();
  CRixPluginHostShared(const CRixPluginHostShared&) = delete;
  CRixPluginHostShared& operator=(const CRixPluginHostShared&) = delete;

  OS::CDllManager dllTable;                               // guarded by dllLock
  std::unique_ptr<UTIL::CCriticalSection> operationLock;  // taken before dllLock
  std::unique_ptr<UTIL::CCriticalSection> dllLock;
  // Manual reset, unnamed; releases the de-initialisation threads. None when it
  // could not be created.
  std::unique_ptr<UTIL::CEvent> deinitEvent;
  // Libraries run by a host process of their own (rixagent_PluginIsolation.h),
  // keyed by path as dllTable; guarded by dllLock.
  std::map<std::wstring, std::shared_ptr<plughost::IsolatedPlugin>> isolated;
};

class CRixCNTPluginDeinitThread;

// Wait for each de-initialisation thread at shutdown, in milliseconds.
inline constexpr int kPluginDeinitWaitMs = 10000;
// Test-only setting: replaces kPluginDeinitWaitMs when set to a positive number.
inline constexpr const char* kPluginDeinitWaitEnv = "RIX_TEST_PLUGIN_DEINIT_WAIT_MS";
// The result of a data call that found no library for the service.
inline constexpr int kPluginNotFound = -1;

class CRixCNTPluginManager {
 public:
  // Builds the export names and creates the catalogue document when missing.
  CRixCNTPluginManager();
  // Releases every library still loaded without calling it; a library in use by
  // an abandoned de-initialisation thread stays loaded until the process ends.
  virtual ~CRixCNTPluginManager();
  CRixCNTPluginManager(const CRixCNTPluginManager&) = delete;
  CRixCNTPluginManager& operator=(const CRixCNTPluginManager&) = delete;

  // A registration from a plug-in (new, changed or unchanged): updates the
  // catalogue and the page, reloads the plug-in library on a change, raises
  // RixNum for a new service. Reads ID, PLSVersion, AddOnVersion and
  // SvcPlugInDLLPath.
  virtual void RegisterPlugin(SvcRegInfo& reg);
  // Removal: de-initialises and unloads the library, removes the service from
  // the catalogue and the page, lowers RixNum. False when the catalogue failed.
  virtual bool UnregisterPlugin(SvcRegInfo& reg);
  // The registration of `id` as the catalogue holds it now (with its logo);
  // false when the catalogue cannot be read.
  virtual bool ReadRegistration(const std::wstring& id, SvcRegistration& out);
  // Puts a registration taken by ReadRegistration back when the service's
  // registration has changed since (an update that registered its new version
  // and then failed): the catalogue and the logo, the service's library
  // (unloaded, then the restored one loaded), the page and RixNum, as a
  // registration or removal would leave them. True when nothing had changed
  // or all was put back. A registration of `undoneVersion` (the add-on
  // version whose install was undone; empty: none) that arrives later, sent
  // by the failed patch agent before it ended, is refused until
  // ForgetUndoneVersion.
  virtual bool RestoreRegistration(const SvcRegistration& before,
                                   const std::wstring& undoneVersion = {});
  // Ends the refusal RestoreRegistration left for `id` (a new update begins).
  virtual void ForgetUndoneVersion(const std::wstring& id);
  // De-initialises and unloads the service's library; the registration stays.
  virtual bool UnloadRegisteredPlugin(SvcRegInfo& reg);
  // Loads the library named by reg.SvcPlugInDLLPath, or by the catalogue when
  // that is empty (then written into reg). True unless no path was found; a
  // failed load shows only in the traces.
  virtual bool LoadRegisteredPlugin(SvcRegInfo& reg);
  // Loads every non-empty path of `components`, in ID order.
  virtual void ReloadAllPlugin();
  // Sequential de-initialisation of every component (not used by the manager).
  virtual void DoUnloadAllPlugin();
  // Splits the components between the two de-initialisation threads, releases
  // them and waits for each at most kPluginDeinitWaitMs; a thread still running
  // then is abandoned.
  virtual void DoUnloadAllPluginConcurrently();

  // Reads RixNum and the catalogue's library paths, renders the page again when
  // it is older than a catalogue that lists services, loads the libraries and
  // starts the two de-initialisation threads. Always 1.
  int Initialise();
  // Loads `path` unless loaded already (then nothing is called) and fills
  // `entries`; calls RixPlugin_Init once after an actual load. None on failure.
  // A null path is "no path"; an empty text is looked up like any other.
  std::shared_ptr<CDllEntries> LoadPlugin(const wchar_t* path, int reserved,
                                          PluginEntryPoints& entries);
  // De-initialises `path` and releases it when RixPlugin_Deinit returned 0.
  void UnloadPlugin(const wchar_t* path, int reserved, PluginEntryPoints& entries);
  // Data calls: the plug-in's result (0 success), or kPluginNotFound when the ID
  // has no loaded library. On 0 the plug-in's output is appended to `output`.
  int PlugingSetData(const std::wstring& id, const CIPCMsgBuffer& input, CIPCMsgBuffer& output);
  int PlugingGetData(const std::wstring& id, const CIPCMsgBuffer& input, CIPCMsgBuffer& output);
  // The shutdown hook: DoUnloadAllPluginConcurrently() when the threads were
  // started. Always 1.
  int PrepareShutdown();

  // Read-only views for the dispatcher's status answers and for diagnostics.
  bool IsPluginLoaded(const std::wstring& path) const;
  CRixPluginComponentList GetComponents() const;
  bool AreDeinitThreadsStarted() const { return deinitThreadsStarted; }
  // The isolated libraries: path, whether loaded, host pid, restarts, last exit.
  std::vector<std::pair<std::wstring, plughost::HostStatus>> GetIsolatedPlugins() const;

 protected:
  int DataCall(const std::wstring& name, const wchar_t* traceEnter, const wchar_t* traceResult,
               const wchar_t* traceLeave, const std::wstring& id, const CIPCMsgBuffer& input,
               CIPCMsgBuffer& output);
  // Sets or removes the component entry of `id` under the library lock (the
  // caller holds the operation lock).
  void SetComponent(const std::wstring& id, const std::wstring& path);
  void EraseComponent(const std::wstring& id);
  bool FindComponent(const std::wstring& id, std::wstring& path) const;
  void StartDeinitThreads();
  // Loads the library of service `id`: in a host of its own when the service's
  // isolation setting says so, else LoadPlugin. True when it is loaded.
  bool LoadServicePlugin(const std::wstring& id, const std::wstring& path,
                         PluginEntryPoints& entries);

  std::shared_ptr<CRixPluginHostShared> shared;  // dllTable, both locks, deinitEvent
  std::vector<std::wstring> entryNames;
  CRixMgrSvcInfo catalogue;
  CRixPluginComponentList components;
  // Service ID -> add-on version whose install was undone; registrations of it
  // are refused (guarded by the operation lock).
  std::map<std::wstring, std::wstring> undoneVersions;
  bool deinitThreadsStarted = false;
  std::unique_ptr<CRixCNTPluginDeinitThread> deinitThread1;
  std::unique_ptr<CRixCNTPluginDeinitThread> deinitThread2;
};

// Records for `rixsdk list` which services the host has loaded now
// (rix/common/service_state.h): an entry for each, none for any other service.
// Called under the host's operation lock after every load or unload.
void PublishLoadedServices(const CRixCNTPluginManager& host);

}  // namespace rix

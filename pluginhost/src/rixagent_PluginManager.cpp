#include "rix/pluginhost/rixagent_PluginManager.h"
#include "rix/common/service_state.h"

#include <utility>

#include "rix/pluginhost/rixagent_PluginDeinitThread.h"
#include "rix/pluginhost/rixagent_PluginIsolation.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/common/trace.h"
#include "rix/common/ut_CThreadImp.h"
#include "rix/platform/error.h"

namespace rix {

namespace {

constexpr const wchar_t* kInitName = L"RixPlugin_Init";
constexpr const wchar_t* kDeinitName = L"RixPlugin_Deinit";
constexpr const wchar_t* kFreeName = L"RixPlugin_Free";
constexpr const wchar_t* kSetDataName = L"RixPlugin_SetData";
constexpr const wchar_t* kGetDataName = L"RixPlugin_GetData";
// The same names as keys, built once: a data call looks two of them up.
const std::wstring kSetDataKey = kSetDataName;
const std::wstring kGetDataKey = kGetDataName;
const std::wstring kFreeKey = kFreeName;

bool ReadRixNum(uint32_t& value) {
  return GetRegDWSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, kValRixNum, &value, 0) == 1;
}

void FillEntries(const CDllEntries& library, PluginEntryPoints& entries) {
  entries.init = reinterpret_cast<RixPlugin_InitFn>(library.GetEntry(kInitName));
  entries.deinit = reinterpret_cast<RixPlugin_DeinitFn>(library.GetEntry(kDeinitName));
  entries.free = reinterpret_cast<RixPlugin_FreeFn>(library.GetEntry(kFreeName));
  entries.setData = reinterpret_cast<RixPlugin_DataFn>(library.GetEntry(kSetDataName));
  entries.getData = reinterpret_cast<RixPlugin_DataFn>(library.GetEntry(kGetDataName));
}

void TraceComError(const _com_error& e) {
  RIX_TRACE(kTraceW, L"_com_error occured(%d, %ls)", static_cast<int>(e.Error()),
            e.ErrorMessage().c_str());
}

void TraceOsException(const OS::CException& e) {
  RIX_TRACE(kTraceW, L"OS::CException occured(%d, %ls)", e.GetCode(), e.GetDescription().c_str());
}

}  // namespace

CRixPluginHostShared::CRixPluginHostShared()
    : operationLock(std::make_unique<UTIL::CCriticalSection>()),
      dllLock(std::make_unique<UTIL::CCriticalSection>()) {
  // The manager runs plug-ins as root: only code that no other account can
  // replace is loaded (platform::CheckTrustedFile).
  dllTable.RequireTrustedFiles(true);
}

CRixPluginHostShared::~CRixPluginHostShared() = default;

CRixCNTPluginManager::CRixCNTPluginManager() : shared(std::make_shared<CRixPluginHostShared>()) {
  RIX_TRACE(kTraceD, L"==> CRixCNTPluginManager::CRixCNTPluginManager()");
  entryNames = {kInitName, kDeinitName, kFreeName, kSetDataName, kGetDataName};
  catalogue.CreateSvcInfoIfMissing();
  deinitThreadsStarted = false;
  RIX_TRACE(kTraceD, L"<== CRixCNTPluginManager::CRixCNTPluginManager()");
}

CRixCNTPluginManager::~CRixCNTPluginManager() {
  // Threads still blocked on the event (no shutdown ran, or a thread was never
  // released) end without calling any plug-in; abandoned ones are parked.
  for (auto* thread : {&deinitThread1, &deinitThread2}) {
    if (*thread && !(*thread)->IsAbandoned()) (*thread)->Cancel();
  }
  if (shared->deinitEvent) {
    try {
      shared->deinitEvent->Set();
    } catch (const UTIL::CException&) {
    }
  }
  for (auto* thread : {&deinitThread1, &deinitThread2}) {
    if (*thread && (*thread)->IsAbandoned()) {
      CRixCNTPluginDeinitThread::ParkAbandoned(std::move(*thread));
    }
    thread->reset();
  }
  components.clear();
  StopIsolatedPlugins(*shared);
  // An abandoned thread keeps `shared` alive: release every library now, except
  // the one it is stuck in, which it holds itself.
  UTIL::CAutoEnterCriticalSection operation(shared->operationLock.get());
  UTIL::CAutoEnterCriticalSection table(shared->dllLock.get());
  shared->dllTable.UnloadAllDlls();
}

int CRixCNTPluginManager::Initialise() {
  uint32_t installed = 0;
  bool known = ReadRixNum(installed);
  // RixNum is written after the catalogue is saved, so a manager killed in
  // between leaves it off by one; the catalogue, replaced atomically, holds
  // what is registered.
  uint32_t listed = 0;
  const bool counted = catalogue.CountServices(listed);
  if (counted && (!known || listed != installed)) {
    RIX_TRACE(kTraceWarning,
              L"[RIX Client] RixNum (%u) does not count the %u services of the svc info XML. "
              L"RixNum set to %u.",
              installed, listed, listed);
    PutRegSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, kValRixNum, &listed,
                  platform::REG_DWORD);
    installed = listed;
    known = true;
  }
  // The uninstaller takes services out of the catalogue without rendering the
  // page: a page older than the catalogue is rendered again before anything
  // is loaded. Without services the panel shows no generated page.
  if (counted && listed > 0 && IsPageOlderThanSvcInfo(catalogue.GetDocumentPath())) {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client] The HTML is missing or older than the svc info XML. It is generated "
              L"again.");
    catalogue.GenerateHTML();
  }
  if (!known || installed == 0) {
    RIX_TRACE(kTraceInfo, L"No RIX is installed. RIX initialisation skipped.");
    deinitThreadsStarted = false;
    return 1;
  }
  SvcValueMap paths;
  if (!catalogue.GetPlugInDLLPaths(paths)) {
    RIX_TRACE(kTraceError, L"Unable to load svc Dll list from xml. Dll loading skipped.");
    return 1;
  }
  {
    UTIL::CAutoEnterCriticalSection operation(shared->operationLock.get());
    UTIL::CAutoEnterCriticalSection table(shared->dllLock.get());
    components = std::move(paths);
  }
  ReloadAllPlugin();
  {
    UTIL::CAutoEnterCriticalSection operation(shared->operationLock.get());
    PublishLoadedServices(*this);
  }
  StartDeinitThreads();
  return 1;
}

void CRixCNTPluginManager::StartDeinitThreads() {
  auto event = std::make_unique<UTIL::CEvent>(nullptr, true);
  if (event->IsValid()) {
    shared->deinitEvent = std::move(event);
  } else {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client][PluginManager] Failed to create the plug-in deinit event. Error "
              L"code:%d",
              static_cast<int>(platform::GetLastError()));
  }
  deinitThread1 = std::make_unique<CRixCNTPluginDeinitThread>(shared);
  deinitThread2 = std::make_unique<CRixCNTPluginDeinitThread>(shared);
  try {
    deinitThread1->Start();
    deinitThread2->Start();
  } catch (const UTIL::CException& e) {
    // The manager runs on; the shutdown then de-initialises one after another.
    RIX_TRACE(kTraceFatal,
              L"[RIX Client][PluginManager] Failed to start the plug-in deinit threads. Error "
              L"code:%d",
              e.GetErrorCode());
    for (auto* thread : {&deinitThread1, &deinitThread2}) (*thread)->Cancel();
    try {
      if (shared->deinitEvent) shared->deinitEvent->Set();
    } catch (const UTIL::CException&) {
      // A started thread then stays blocked: it is abandoned below.
      deinitThread1->Abandon();
      try {
        deinitThread1->Terminate();
      } catch (const UTIL::CException&) {
      }
      CRixCNTPluginDeinitThread::ParkAbandoned(std::move(deinitThread1));
    }
    deinitThread1.reset();
    deinitThread2.reset();
  }
  deinitThreadsStarted = true;
}

void CRixCNTPluginManager::ReloadAllPlugin() {
  RIX_TRACE(kTraceD, L"==> CRixCNTPluginManager::ReloadAllPlugin()");
  const CRixPluginComponentList list = GetComponents();
  if (list.empty()) {
    RIX_TRACE(kTraceInfo, L"[RIX Client] The DLL path info is empty. Plug-in DLL loading aborted.");
    return;
  }
  for (const auto& [id, path] : list) {
    RIX_TRACE(kTraceInfo, L"[RIX Client] Attempt to load plug-in DLL for RIX ID: %ls", id.c_str());
    PluginEntryPoints entries{};
    try {
      if (!path.empty()) {
        LoadServicePlugin(id, path, entries);
      } else {
        RIX_TRACE(kTraceInfo,
                  L"[RIX Client] The plug-in DLL path is empty. Loading plug-in DLL for RIX ID: "
                  L"%ls skipped.",
                  id.c_str());
      }
    } catch (const _com_error& e) {
      TraceComError(e);
    } catch (const OS::CException& e) {
      TraceOsException(e);
    }
  }
  RIX_TRACE(kTraceD, L"<== CRixCNTPluginManager::CRixPluginComponentList::ReloadPlugin()");
}

std::shared_ptr<CDllEntries> CRixCNTPluginManager::LoadPlugin(const wchar_t* path, int reserved,
                                                              PluginEntryPoints& entries) {
  (void)reserved;
  if (path == nullptr) {
    RIX_TRACE(kTraceW, L"The plug-in DLL path is invalid");
    RIX_TRACE(kTraceD, L"<== CRixCNTPluginManager::LoadPlugin()");
    return nullptr;
  }
  RIX_TRACE(kTraceD, L"==> CRixCNTPluginManager::LoadPlugin(%ls)", path);
  std::shared_ptr<CDllEntries> library;
  bool loadedNow = false;
  {
    UTIL::CAutoEnterCriticalSection table(shared->dllLock.get());
    try {
      library = shared->dllTable.AcquireDll(path);
      if (!library) {
        shared->dllTable.LoadDll(path, entryNames);
        library = shared->dllTable.AcquireDll(path);
        loadedNow = true;
      }
    } catch (const OS::CException& e) {
      TraceOsException(e);
      library.reset();
    }
  }
  if (library) {
    FillEntries(*library, entries);
    if (loadedNow) {
      RIX_TRACE(kTraceD, L"==> RIX_PLUGIN_INIT()");
      const int32_t rc = entries.init(RIXSDK_PLUGIN_RESERVED);
      RIX_TRACE(kTraceD, L"<== RIX_PLUGIN_INIT(%d)", rc);
      if (rc != 0) {
        RIX_TRACE(kTraceW, L"RIX_PLUGIN_INIT failed(%ls, %d)", path, rc);
      } else {
        RIX_TRACE(kTraceD, L"Plug-in DLL \"%ls\" has been loaded successfully", path);
      }
    } else {
      RIX_TRACE(kTraceD, L"Plug-in DLL had been loaded already. Skipped this time.");
    }
  }
  RIX_TRACE(kTraceD, L"<== CRixCNTPluginManager::LoadPlugin(%ls)", path);
  return library;
}

void CRixCNTPluginManager::UnloadPlugin(const wchar_t* path, int reserved,
                                        PluginEntryPoints& entries) {
  (void)reserved;
  if (path == nullptr) {
    RIX_TRACE(kTraceW, L"The plug-in DLL path is invalid");
    RIX_TRACE(kTraceD, L"<== CRixCNTPluginManager::UnloadPlugin()");
    return;
  }
  RIX_TRACE(kTraceD, L"==> CRixCNTPluginManager::UnloadPlugin(%ls)", path);
  if (UnloadIsolatedPlugin(*shared, path, static_cast<int>(PluginHostBoundMs()))) {
    RIX_TRACE(kTraceD, L"<== CRixCNTPluginManager::UnloadPlugin(%ls)", path);
    return;
  }
  std::shared_ptr<CDllEntries> library;
  {
    UTIL::CAutoEnterCriticalSection table(shared->dllLock.get());
    library = shared->dllTable.AcquireDll(path);
  }
  if (!library) {
    RIX_TRACE(kTraceW, L"[RIX Client] Could not find %ls plug-in DLL for de-init. De-init skpped.",
              path);
  } else {
    entries.deinit = reinterpret_cast<RixPlugin_DeinitFn>(library->GetEntry(kDeinitName));
    RIX_TRACE(kTraceD, L"==> RIX_PLUGIN_DEINIT()");
    const int32_t rc = entries.deinit(RIXSDK_PLUGIN_RESERVED);
    RIX_TRACE(kTraceD, L"<== RIX_PLUGIN_DEINIT(%d)", rc);
    if (rc != 0) {
      RIX_TRACE(kTraceW, L"RIX_PLUGIN_DEINIT failed(%ls, %d)", path, rc);
    } else {
      {
        UTIL::CAutoEnterCriticalSection table(shared->dllLock.get());
        shared->dllTable.UnloadDll(path);
      }
      // A data call still running keeps the library until it returns.
      library.reset();
      RIX_TRACE(kTraceD, L"Plug-in DLL \"%ls\" has been unloaded successfully", path);
    }
  }
  RIX_TRACE(kTraceD, L"<== CRixCNTPluginManager::UnloadPlugin(%ls)", path);
}

// ---- components -------------------------------------------------------------

void CRixCNTPluginManager::SetComponent(const std::wstring& id, const std::wstring& path) {
  UTIL::CAutoEnterCriticalSection table(shared->dllLock.get());
  components[id] = path;
}

void CRixCNTPluginManager::EraseComponent(const std::wstring& id) {
  UTIL::CAutoEnterCriticalSection table(shared->dllLock.get());
  components.erase(id);
}

bool CRixCNTPluginManager::FindComponent(const std::wstring& id, std::wstring& path) const {
  UTIL::CAutoEnterCriticalSection table(shared->dllLock.get());
  const auto it = components.find(id);
  if (it == components.end()) return false;
  path = it->second;
  return true;
}

CRixPluginComponentList CRixCNTPluginManager::GetComponents() const {
  UTIL::CAutoEnterCriticalSection table(shared->dllLock.get());
  return components;
}

bool CRixCNTPluginManager::IsPluginLoaded(const std::wstring& path) const {
  UTIL::CAutoEnterCriticalSection table(shared->dllLock.get());
  return shared->dllTable.FindDll(path) != nullptr || FindIsolatedPlugin(*shared, path) != nullptr;
}

// ---- data calls ---------------------------------------------------------------

int CRixCNTPluginManager::PlugingSetData(const std::wstring& id, const CIPCMsgBuffer& input,
                                         CIPCMsgBuffer& output) {
  return DataCall(kSetDataKey, L"==> CRixCNTPluginManager::PlugingSetData(%ls)",
                  L"PlugingSetData(%d)", L"==> CRixCNTPluginManager::PlugingSetData(%ls), %d", id,
                  input, output);
}

int CRixCNTPluginManager::PlugingGetData(const std::wstring& id, const CIPCMsgBuffer& input,
                                         CIPCMsgBuffer& output) {
  return DataCall(kGetDataKey, L"==> CRixCNTPluginManager::PlugingGetData(%ls)",
                  L"PlugingGetData(%d)", L"==> CRixCNTPluginManager::PlugingGetData(%ls), %d", id,
                  input, output);
}

int CRixCNTPluginManager::DataCall(const std::wstring& name, const wchar_t* traceEnter,
                                   const wchar_t* traceResult, const wchar_t* traceLeave,
                                   const std::wstring& id, const CIPCMsgBuffer& input,
                                   CIPCMsgBuffer& output) {
  RIX_TRACE(kTraceD, traceEnter, id.c_str());
  std::wstring path;
  std::shared_ptr<CDllEntries> library;
  std::shared_ptr<plughost::IsolatedPlugin> isolated;
  {
    // One look-up of both the component and its library: a registration
    // changing either on another thread is seen before or after, never half.
    UTIL::CAutoEnterCriticalSection table(shared->dllLock.get());
    const auto it = components.find(id);
    if (it != components.end()) path = it->second;
    library = shared->dllTable.AcquireDll(path);
    if (!library) isolated = FindIsolatedPlugin(*shared, path);
  }
  RIX_TRACE(kTraceD, L"Plugin service name (%ls) DLL path (%ls)", id.c_str(), path.c_str());
  int result = kPluginNotFound;
  if (isolated) {
    result = IsolatedDataCall(*isolated, name == kSetDataKey, traceResult, input, output);
  } else if (library) {
    const auto call = reinterpret_cast<RixPlugin_DataFn>(library->GetEntry(name));
    const auto release = reinterpret_cast<RixPlugin_FreeFn>(library->GetEntry(kFreeKey));
    uint32_t outLength = 0;
    uint8_t* outData = nullptr;
    const int32_t rc =
        call(RIXSDK_PLUGIN_DATA_MODE, input.GetLength(), input.GetData(), &outLength, &outData);
    RIX_TRACE(kTraceD, traceResult, rc);
    if (rc == 0 && outData != nullptr && outLength > 0) {
      try {
        output.Append(outData, outLength);
      } catch (const OS::CException& e) {
        // The plug-in's block is released below all the same.
        TraceOsException(e);
      }
    }
    if (outData != nullptr) {
      const int32_t freed = release(outData);
      RIX_TRACE(kTraceD, L"PlugingFree(%d)", freed);
    }
    result = rc;
  }
  RIX_TRACE(kTraceD, traceLeave, id.c_str(), result);
  return result;
}

int CRixCNTPluginManager::PrepareShutdown() {
  // A manager that started with nothing installed has no de-init threads, yet
  // services registered while it ran are loaded and initialised: they are
  // de-initialised all the same, within the same bounds, never just dropped.
  if (!deinitThreadsStarted && !GetComponents().empty()) {
    if (!deinitThread1 && !deinitThread2) {
      StartDeinitThreads();
    } else {
      deinitThreadsStarted = true;
    }
  }
  if (deinitThreadsStarted) DoUnloadAllPluginConcurrently();
  return 1;
}

}  // namespace rix

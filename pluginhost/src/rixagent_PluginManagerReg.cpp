// The plug-in host's registration, removal, load and unload requests, and its
// shutdown operations.
#include <cstdlib>
#include <utility>

#include "rix/pluginhost/rixagent_PluginDeinitThread.h"
#include "rix/pluginhost/rixagent_PluginManager.h"
#include "rix/common/service_state.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/common/ut_CThreadImp.h"
#include "rix/platform/dynlib.h"
#include "rix/platform/error.h"

namespace rix {

namespace {

bool ReadRixNum(uint32_t& value) {
  return GetRegDWSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, kValRixNum, &value, 0) == 1;
}

void WriteRixNum(uint32_t value) {
  PutRegSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, kValRixNum, &value, platform::REG_DWORD);
}

constexpr int kWaitTimeoutCode = 258;

// Wait for each de-initialisation thread: the default, or the test-only setting.
int DeinitWaitMsForShutdown() {
  const char* text = std::getenv(kPluginDeinitWaitEnv);
  if (text == nullptr) return kPluginDeinitWaitMs;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0 || value > kPluginDeinitWaitMs) {
    return kPluginDeinitWaitMs;
  }
  return static_cast<int>(value);
}

// Runs `body`; the exceptions a plug-in operation can raise are traced at 'W'.
// False when one was caught.
template <typename Body>
bool Guarded(Body&& body) {
  try {
    body();
    return true;
  } catch (const _com_error& e) {
    RIX_TRACE(kTraceW, L"_com_error occured(%d, %ls)", static_cast<int>(e.Error()),
              e.ErrorMessage().c_str());
  } catch (const OS::CException& e) {
    RIX_TRACE(kTraceW, L"OS::CException occured(%d, %ls)", e.GetCode(), e.GetDescription().c_str());
  }
  return false;
}

// False, with a trace, for an ID that names a path: no request acts on it.
bool AcceptedId(const SvcRegInfo& reg) {
  if (IsSafeServiceId(reg.ID)) return true;
  RIX_TRACE(kTraceError,
            L"[RIX Client] Refused the request for service ID \"%ls\": an ID must not be empty, "
            L"\".\" or \"..\" nor hold \"/\", \"\\\" or NUL.",
            reg.ID.c_str());
  return false;
}

// False, with a trace, when another account could replace the plug-in DLL
// of a registration (a missing one is left to the load, as before).
bool SafePluginPath(const SvcRegInfo& reg) {
  if (reg.SvcPlugInDLLPath.empty()) return true;
  std::string why;
  const uint32_t code = platform::CheckTrustedFile(ToUtf8(reg.SvcPlugInDLLPath), nullptr, &why);
  if (code != platform::kErrAccessDenied && code != platform::kErrBadPathname) return true;
  RIX_TRACE(kTraceError,
            L"[RIX Client] Refused the registration of service ID \"%ls\": the plug-in DLL "
            L"\"%ls\" is not safe to load (%ls). Install it where only root can change the file "
            L"and every folder above it.",
            reg.ID.c_str(), reg.SvcPlugInDLLPath.c_str(), FromUtf8(why).c_str());
  return false;
}

}  // namespace

void CRixCNTPluginManager::RegisterPlugin(SvcRegInfo& reg) {
  UTIL::CAutoEnterCriticalSection operation(shared->operationLock.get());
  if (!SafePluginPath(reg)) return;
  if (auto undone = undoneVersions.find(reg.ID);
      undone != undoneVersions.end() && undone->second == reg.AddOnVersion) {
    RIX_TRACE(kTraceError,
              L"[RIX Client] Refused the registration of \"%ls\" add-on version \"%ls\": the "
              L"install of that version failed and was undone.",
              reg.ID.c_str(), reg.AddOnVersion.c_str());
    return;
  }
  SvcUpdateType type = kSvcNoNeedToUpdate;
  if (!catalogue.RegisterSvcInfo(reg, type)) {
    RIX_TRACE(kTraceError,
              L"[RIX Client] Failed to add Svc info to XML. Transformation for new HTML template "
              L"skipped. New svc info will not be available from plug-in service window.");
    return;
  }
  if (type == kSvcNoNeedToUpdate) return;
  Guarded([&] {
    PluginEntryPoints entries{};
    std::wstring stored;
    if (FindComponent(reg.ID, stored)) {
      RIX_TRACE(kTraceInfo,
                L"[RIX Client] Attempt to upload the loaded plug-in DLL for the registered RIX "
                L"ID: \"%ls\" Svc Version: \"%ls\" Svc Add-in Version: \"%ls\" during the new / "
                L"update registration case",
                reg.ID.c_str(), reg.PLSVersion.c_str(), reg.AddOnVersion.c_str());
      if (stored.empty()) {
        RIX_TRACE(kTraceInfo, L"[RIX Client] Plug-in DLL path is empty. Unloading skipped.");
      } else {
        UnloadPlugin(stored.c_str(), 0, entries);
      }
      EraseComponent(reg.ID);
    }
    if (reg.SvcPlugInDLLPath.empty()) {
      RIX_TRACE(kTraceInfo,
                L"[RIX Client] The plug-in DLL path was not provided. Will not attempt to load "
                L"the plug-in DLL for the registered PLS");
    } else {
      RIX_TRACE(kTraceInfo,
                L"[RIX Client] Attempt to load plug-in DLL for the registered RIX ID: \"%ls\" "
                L"Svc Version: \"%ls\" Svc Add-in Version: \"%ls\"",
                reg.ID.c_str(), reg.PLSVersion.c_str(), reg.AddOnVersion.c_str());
      PluginEntryPoints loaded{};
      LoadServicePlugin(reg.ID, reg.SvcPlugInDLLPath, loaded);
      SetComponent(reg.ID, reg.SvcPlugInDLLPath);
    }
  });
  PublishLoadedServices(*this);
  if (!catalogue.GenerateHTML()) {
    RIX_TRACE(kTraceW, L"HTML generation for plug-in service: \"%ls\" has failed.", reg.ID.c_str());
  }
  RIX_TRACE(kTraceW, L"[RIX Client] update type: \"%d\"", static_cast<int>(type));
  if (type == kSvcAddNew) {
    uint32_t installed = 0;
    if (ReadRixNum(installed)) WriteRixNum(installed + 1);
  }
}

bool CRixCNTPluginManager::UnregisterPlugin(SvcRegInfo& reg) {
  if (!AcceptedId(reg)) return false;
  UTIL::CAutoEnterCriticalSection operation(shared->operationLock.get());
  bool result = Guarded([&] {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client] Attempt to unload plug-in DLL for the registered RIX ID: %ls",
              reg.ID.c_str());
    std::wstring stored;
    if (FindComponent(reg.ID, stored)) {
      PluginEntryPoints entries{};
      UnloadPlugin(stored.c_str(), 0, entries);
      EraseComponent(reg.ID);
    } else {
      RIX_TRACE(kTraceError,
                L"[RIX Client] Attempted to unload the plug-in DLL for plug-in service:\"%ls\". "
                L"But the plug-in DLL was not loaded. The plug-in DLL may had been unloaded "
                L"already.",
                reg.ID.c_str());
    }
  });
  PublishLoadedServices(*this);
  if (catalogue.RemoveSvcInfo(reg.ID)) {
    if (!catalogue.GenerateHTML()) {
      RIX_TRACE(kTraceW,
                L"HTML update (remove svc info from UI) for plug-in service: \"%ls\" has failed.",
                reg.ID.c_str());
      result = false;
    }
    uint32_t installed = 0;
    if (ReadRixNum(installed) && installed > 0) {
      WriteRixNum(installed - 1);
      if (installed - 1 == 0) deinitThreadsStarted = false;
    }
  } else {
    RIX_TRACE(kTraceError,
              L"[RIX Client] Failed to remove Svc info from XML. Transformation for new HTML "
              L"template skipped. The updated svc info will not be available from window.");
    result = false;
  }
  return result;
}

bool CRixCNTPluginManager::ReadRegistration(const std::wstring& id, SvcRegistration& out) {
  UTIL::CAutoEnterCriticalSection operation(shared->operationLock.get());
  return catalogue.ReadSvcRegistration(id, out);
}

void CRixCNTPluginManager::ForgetUndoneVersion(const std::wstring& id) {
  UTIL::CAutoEnterCriticalSection operation(shared->operationLock.get());
  undoneVersions.erase(id);
}

bool CRixCNTPluginManager::RestoreRegistration(const SvcRegistration& before,
                                               const std::wstring& undoneVersion) {
  UTIL::CAutoEnterCriticalSection operation(shared->operationLock.get());
  // The patch agent's registration may still be on its way (the SDK does not
  // wait for it to be handled).
  if (!undoneVersion.empty()) undoneVersions[before.id] = undoneVersion;
  SvcRegistration now;
  if (!catalogue.ReadSvcRegistration(before.id, now)) return false;
  if (SameRegistration(now, before)) return true;
  Guarded([&] {
    std::wstring stored;
    if (FindComponent(before.id, stored)) {
      PluginEntryPoints entries{};
      if (!stored.empty()) UnloadPlugin(stored.c_str(), 0, entries);
      EraseComponent(before.id);
    }
  });
  const bool restored = catalogue.PutBackSvcRegistration(before);
  if (restored && before.registered && !before.reg.SvcPlugInDLLPath.empty()) {
    Guarded([&] {
      PluginEntryPoints entries{};
      LoadServicePlugin(before.id, before.reg.SvcPlugInDLLPath, entries);
      SetComponent(before.id, before.reg.SvcPlugInDLLPath);
    });
  }
  PublishLoadedServices(*this);
  if (!restored) {
    RIX_TRACE(kTraceError,
              L"[RIX Client] The registration of \"%ls\" could not be put back as it was before "
              L"its update.",
              before.id.c_str());
    return false;
  }
  if (!catalogue.GenerateHTML()) {
    RIX_TRACE(kTraceW, L"HTML generation for plug-in service: \"%ls\" has failed.",
              before.id.c_str());
  }
  uint32_t installed = 0;
  if (now.registered != before.registered && ReadRixNum(installed)) {
    if (before.registered) {
      WriteRixNum(installed + 1);
    } else if (installed > 0) {
      WriteRixNum(installed - 1);  // as a removal leaves it
      if (installed - 1 == 0) deinitThreadsStarted = false;
    }
  }
  if (before.registered) {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client] The registration of \"%ls\" was put back as it was before its "
              L"update (add-on version \"%ls\").",
              before.id.c_str(), before.reg.AddOnVersion.c_str());
  } else {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client] The registration of \"%ls\" made during its failed update was "
              L"removed.",
              before.id.c_str());
  }
  return true;
}

bool CRixCNTPluginManager::LoadRegisteredPlugin(SvcRegInfo& reg) {
  if (!AcceptedId(reg)) return false;
  bool found = true;
  bool loaded = false;
  const bool ok = Guarded([&] {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client] Attempt to load plug-in DLL for the registered RIX ID: %ls",
              reg.ID.c_str());
    if (reg.SvcPlugInDLLPath.empty()) {
      RIX_TRACE(kTraceInfo,
                L"[RIX Client] The plug-in DLL path was not provided. Will attempt to find the "
                L"plug-in DLL path from local svc info XML");
      if (!catalogue.GetSvcElementValue(reg.ID, L"SvcPlugInDLLPath", reg.SvcPlugInDLLPath)) {
        found = false;
        return;
      }
      if (reg.SvcPlugInDLLPath.empty()) {
        RIX_TRACE(kTraceInfo,
                  L"[RIX Client] The plug-in DLL path was not found from local svc info XML");
        found = false;
        return;
      }
      RIX_TRACE(kTraceInfo,
                L"[RIX Client] The plug-in DLL path from local svc info XML is: \"%ls\"",
                reg.SvcPlugInDLLPath.c_str());
    } else {
      RIX_TRACE(kTraceInfo, L"[RIX Client] The plug-in DLL path being supplied is: \"%ls\"",
                reg.SvcPlugInDLLPath.c_str());
    }
    UTIL::CAutoEnterCriticalSection operation(shared->operationLock.get());
    PluginEntryPoints entries{};
    loaded = LoadServicePlugin(reg.ID, reg.SvcPlugInDLLPath, entries);
    SetComponent(reg.ID, reg.SvcPlugInDLLPath);
    PublishLoadedServices(*this);
  });
  // A library that did not load leaves the service without one: that is a
  // failure, whatever the reason.
  return ok && found && loaded;
}

bool CRixCNTPluginManager::UnloadRegisteredPlugin(SvcRegInfo& reg) {
  if (!AcceptedId(reg)) return false;
  return Guarded([&] {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client] Attempt to unload plug-in DLL for the registered RIX ID: %ls",
              reg.ID.c_str());
    UTIL::CAutoEnterCriticalSection operation(shared->operationLock.get());
    std::wstring stored;
    FindComponent(reg.ID, stored);
    PluginEntryPoints entries{};
    UnloadPlugin(stored.c_str(), 0, entries);
    EraseComponent(reg.ID);
    PublishLoadedServices(*this);
  });
}

void CRixCNTPluginManager::DoUnloadAllPlugin() {
  RIX_TRACE(kTraceD, L"==> CRixCNTPluginManager::DoUnloadAllPlugin()");
  for (const auto& component : GetComponents()) {
    RIX_TRACE(kTraceInfo, L"[RIX Client] Attempt to unload plug-in DLL for RIX ID: %ls",
              component.first.c_str());
    Guarded([&] {
      PluginEntryPoints entries{};
      UnloadPlugin(component.second.c_str(), 0, entries);
    });
  }
  RIX_TRACE(kTraceD, L"<== CRixCNTPluginManager::DoUnloadAllPlugin()");
}

void CRixCNTPluginManager::DoUnloadAllPluginConcurrently() {
  RIX_TRACE(kTraceD, L"==> CRixCNTPluginManager::DoUnloadAllPluginConcurrently()");
  if (!deinitThread1 || !deinitThread2) {
    // The threads could not be started at initialisation: one after another.
    DoUnloadAllPlugin();
    RIX_TRACE(kTraceD, L"<== CRixCNTPluginManager::DoUnloadAllPluginConcurrently()");
    return;
  }
  size_t counter = 0;
  for (const auto& [id, path] : GetComponents()) {
    (counter++ % 2 == 0 ? deinitThread1 : deinitThread2)->AddPlugin(path);
  }
  if (shared->deinitEvent) {
    try {
      shared->deinitEvent->Set();
    } catch (const UTIL::CException& e) {
      RIX_TRACE(kTraceW, L"UTIL::CException occured(%d, %ls)", e.GetErrorCode(),
                e.GetDescription().c_str());
    }
  }
  const int waitMs = DeinitWaitMsForShutdown();
  const std::pair<CRixCNTPluginDeinitThread*, const wchar_t*> threads[] = {
      {deinitThread1.get(),
       L"OS::CException occured. Plugin Deinit Thread1 returned error code:%d"},
      {deinitThread2.get(),
       L"OS::CException occured. Plugin Deinit Thread2 returned error code:%d"},
  };
  for (const auto& [thread, failure] : threads) {
    try {
      thread->Wait(waitMs);
    } catch (const UTIL::CException& e) {
      if (e.GetErrorCode() == kWaitTimeoutCode) {
        // No thread can be killed here: it is left to run and its library is
        // never released under it.
        thread->Abandon();
        try {
          thread->Terminate();
        } catch (const UTIL::CException&) {
          // It ended just after the wait ran out.
        }
      } else {
        RIX_TRACE(kTraceW, failure, e.GetErrorCode());
      }
    }
  }
  RIX_TRACE(kTraceD, L"<== CRixCNTPluginManager::DoUnloadAllPluginConcurrently()");
}

}  // namespace rix

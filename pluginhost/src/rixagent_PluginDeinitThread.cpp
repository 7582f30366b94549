/*
 * Waits for the host's de-init event, then takes the queued paths one after another through
 * RunDeinitPlugin, which tries the isolated libraries first and the in-process table second. For
 * an in-process library the locks cover the look-up and the release, not the plug-in's own call.
 * The abandoned flag is read before each path and again right after that call, which is where a
 * thread left behind stops.
 */
#include "rix/pluginhost/rixagent_PluginDeinitThread.h"
#include "rix/pluginhost/rixagent_PluginIsolation.h"

#include <mutex>
#include <utility>

#include "rix/catalog/cntrixutil_Xml.h"
#include "rix/common/trace.h"

namespace rix {

namespace {

constexpr const wchar_t* kDeinitName = L"RixPlugin_Deinit";

// Abandoned thread objects: reachable until the process ends, never destroyed.
struct Parking {
  std::mutex lock;
  std::vector<std::unique_ptr<CRixCNTPluginDeinitThread>> threads;
};

Parking& ParkingLot() {
  static Parking* parking = new Parking;  // never destroyed: its threads may still run
  return *parking;
}

}  // namespace

CRixCNTPluginDeinitThread::CRixCNTPluginDeinitThread(std::shared_ptr<CRixPluginHostShared> host)
    : host(std::move(host)) {}

CRixCNTPluginDeinitThread::~CRixCNTPluginDeinitThread() {
  paths.clear();
  // An exception leaving a destructor would end the process, so a failed wait is dropped.
  try {
    Wait(0);
  } catch (const UTIL::CException&) {
  }
}

void CRixCNTPluginDeinitThread::ParkAbandoned(std::unique_ptr<CRixCNTPluginDeinitThread> thread) {
  Parking& parking = ParkingLot();
  std::lock_guard<std::mutex> guard(parking.lock);
  parking.threads.push_back(std::move(thread));
}

void CRixCNTPluginDeinitThread::AddPlugin(const std::wstring& path) { paths.push_back(path); }

// Returns 0 on every path; failures show only in the traces.
int CRixCNTPluginDeinitThread::Run() {
  RIX_TRACE(kTraceD, L"==> CRixCNTPluginDeinitThread::Run() entered");
  if (!host->deinitEvent) {
    // Nothing can release this thread: it de-initialises nothing.
    return 0;
  }
  try {
    host->deinitEvent->Wait(0);
  } catch (const UTIL::CException& e) {
    RIX_TRACE(kTraceW, L"UTIL::CException occured(%d, %ls)", e.GetErrorCode(),
              e.GetDescription().c_str());
    return 0;
  }
  // Read once, after the event, so Cancel must come before the event is signalled to have an
  // effect.
  if (cancelled.load()) return 0;
  if (paths.empty()) {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client] No plug-in is available for deinitialising for this particular "
              L"thread. Deinitialisation ended.");
    return 0;
  }
  for (const std::wstring& path : paths) {
    if (abandoned.load()) return 0;
    if (path.empty()) continue;
    RIX_TRACE(kTraceInfo, L"[RIX Client] Attempt to deinit plug-in DLL: %ls", path.c_str());
    PluginEntryPoints entries{};
    // Caught per path, so that one library's failure does not keep the later ones from their
    // de-initialisation.
    try {
      RunDeinitPlugin(path, entries);
    } catch (const _com_error& e) {
      RIX_TRACE(kTraceW, L"_com_error occured(%d, %ls)", static_cast<int>(e.Error()),
                e.ErrorMessage().c_str());
    } catch (const OS::CException& e) {
      RIX_TRACE(kTraceW, L"OS::CException occured(%d, %ls)", e.GetCode(),
                e.GetDescription().c_str());
    }
  }
  if (abandoned.load()) return 0;
  RIX_TRACE(kTraceD, L"==> CRixCNTPluginDeinitThread::Run() ended");
  return 0;
}

void CRixCNTPluginDeinitThread::RunDeinitPlugin(const std::wstring& path,
                                                PluginEntryPoints& entries) {
  RIX_TRACE(kTraceD, L"==> CRixCNTPluginDeinitThread::RunDeinitPlugin()");
  RIX_TRACE(kTraceD, L"Unload \"%ls\" plug-in DLL.", path.c_str());
  // An isolated library's deinit ends within the wait for this thread: its
  // host is killed past the bound, so the thread is never left in it.
  if (UnloadIsolatedPlugin(*host, path, static_cast<int>(PluginHostBoundMs() * 9 / 10))) {
    RIX_TRACE(kTraceD, L"<== CRixCNTPluginDeinitThread::RunDeinitPlugin(%ls)", path.c_str());
    return;
  }
  std::shared_ptr<CDllEntries> library;
  {
    UTIL::CAutoEnterCriticalSection operation(host->operationLock.get());
    UTIL::CAutoEnterCriticalSection table(host->dllLock.get());
    // This reference keeps the library loaded through the deinit call, which runs after both locks
    // are released.
    library = host->dllTable.AcquireDll(path);
  }
  if (!library) {
    RIX_TRACE(kTraceW, L"[RIX Client] Could not find %ls plug-in DLL for unload. Unloading skpped.",
              path.c_str());
  } else {
    entries.deinit = reinterpret_cast<RixPlugin_DeinitFn>(library->GetEntry(kDeinitName));
    RIX_TRACE(kTraceD, L"==> RIX_PLUGIN_DEINIT()");
    const int32_t rc = entries.deinit(RIXSDK_PLUGIN_RESERVED);
    // Must come before any trace or lock, since the host may have moved on during the call.
    // `pinned` belongs to this object, which is parked for the rest of the process, so the library
    // stays with it.
    if (abandoned.load()) {
      // The host has gone on without this thread: keep the library loaded for
      // the rest of the process and touch nothing else.
      pinned.push_back(std::move(library));
      return;
    }
    RIX_TRACE(kTraceD, L"<== RIX_PLUGIN_DEINIT(%d)", rc);
    // A library that refuses keeps its table entry and so stays loaded.
    if (rc != 0) {
      RIX_TRACE(kTraceW, L"RIX_PLUGIN_DEINIT failed(%ls, %d)", path.c_str(), rc);
    } else {
      {
        UTIL::CAutoEnterCriticalSection operation(host->operationLock.get());
        UTIL::CAutoEnterCriticalSection table(host->dllLock.get());
        host->dllTable.UnloadDll(path);
      }
      // Dropped outside the locks; if this was the last reference, the library's unloading does
      // not hold up data calls waiting for dllLock.
      library.reset();
      RIX_TRACE(kTraceD, L"Plug-in DLL \"%ls\" has been unloaded successfully", path.c_str());
    }
  }
  RIX_TRACE(kTraceD, L"<== CRixCNTPluginDeinitThread::RunDeinitPlugin(%ls)", path.c_str());
}

}  // namespace rix

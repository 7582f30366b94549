// The update manager: a queue of download-and-install tasks worked off one
// after the other by the update thread through the update engine.
//
// Thread contract:
//  - AddTask and SignalTaskAvailable may be called from any thread; the queue
//    is guarded by the manager's lock and a task is processed outside it.
//  - The update thread (Run) uses only the shared state (UpdateManagerState):
//    the events, the queue, the engine reference and the server-access
//    function. It copies that state when it starts, so a run that is abandoned
//    by the destructor (it did not end within 3000 ms, for example while a
//    patch agent runs) goes on safely after the manager is gone and keeps the
//    engine loaded until it ends.
//  - UpdateCallback runs on the update thread and only looks at the
//    terminate event.
//  - The registration functions are called on the update thread under the
//    state's registration lock; the destructor drops them under that lock
//    (waiting for a call in progress), so an abandoned run never reaches the
//    plug-in host after the manager is gone. What it could not put back then
//    is put back at the next start.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "rix/catalog/rixagent_SvcInfo.h"
#include "rix/agent/rixagent_UpdateEngine.h"
#include "rix/common/ut_CThreadImp.h"
#include "rix/platform/sync.h"

namespace rix {

class CRixCNTUpdateTaskObject {
 public:
  virtual std::unique_ptr<CRixCNTUpdateTaskObject> Clone() const = 0;
  virtual ~CRixCNTUpdateTaskObject() = default;
};

class CRixCNTRixUpdateTask : public CRixCNTUpdateTaskObject {
 public:
  CRixCNTRixUpdateTask(std::wstring svcId, std::wstring slId, std::wstring platform,
                       std::wstring language, std::wstring version);

  // A fresh catalogue object is made for the copy.
  std::unique_ptr<CRixCNTUpdateTaskObject> Clone() const override;
  ~CRixCNTRixUpdateTask() override;

  // Fills platform, language and the installed version ("1.0.0000" when none
  // is known: RixNum 0 or unreadable, or the service not in the catalogue).
  void Prepare();

  const std::wstring& GetRixID() const { return svcId; }
  int GetSLID() const;
  const std::wstring& GetVersion() const { return version; }
  int GetLanguage() const;
  int GetPlatform() const;

 private:
  std::wstring svcId;
  std::wstring slId;
  std::wstring platformParam;
  std::wstring languageParam;
  std::wstring versionParam;  // named by the server; not used by the update
  std::wstring platform;
  std::wstring language;
  std::wstring version;
  std::unique_ptr<CRixMgrSvcInfo> catalogue;
};

// Where the engine downloads from, read afresh for every task: the server base
// ("http://host:port") and the proxy fields. The dispatcher supplies a function
// built on GetServerSettings and MakeServerBaseURL(…, false).
struct UpdateServerAccess {
  std::wstring baseUrl;
  bool useProxy = false;
  std::wstring proxyHost;
  std::wstring proxyLogin;
  std::wstring proxyPassword;
  uint32_t proxyPort = 0;
};
using UpdateServerAccessFn = std::function<UpdateServerAccess()>;

// What the update thread asks of the plug-in host around a task. The
// dispatcher wires both to the plug-in host; without them registrations are
// left alone.
//  - read: at a task's start, the service's registration (false when it cannot
//    be read); a refusal left by an earlier failed update of it ends.
//  - restore: when the update did not install (its patch agent may have
//    registered the new version before it failed or was stopped), puts the
//    registration read at the start back, and refuses a later registration of
//    `undoneVersion` (empty: unknown). False when it could not.
struct UpdateRegistrationAccess {
  std::function<bool(const std::wstring& id, SvcRegistration& out)> read;
  std::function<bool(const SvcRegistration& before, const std::wstring& undoneVersion)> restore;
};

// The sub-folder of the application folder packages are downloaded into, and
// the address below the server base the engine downloads from.
inline constexpr const wchar_t* kUpdateDownloadSubPath = L"\\Temp\\Rix";
inline constexpr const wchar_t* kUpdateDownloadAddress = L"/sentrel/download";
// How long the destructor waits for the update thread before abandoning it.
inline constexpr int kUpdateThreadWaitMs = 3000;

struct UpdateManagerState;

class CRixCNTUpdateManager : public UTIL::CThread {
 public:
  // `terminateEvent` is the process's (set before destruction); null: a private one
  // that the destructor sets. `engineFolder` empty: the folder of the running program.
  // `registration` is not called any more once the destructor has returned.
  CRixCNTUpdateManager(std::shared_ptr<platform::Event> terminateEvent,
                       UpdateServerAccessFn serverAccess, const std::string& engineFolder = {},
                       UpdateRegistrationAccess registration = {});
  ~CRixCNTUpdateManager() override;

  int Run() override;
  // Queues a clone; the caller keeps its task.
  virtual void AddTask(const CRixCNTUpdateTaskObject& task);
  virtual void SignalTaskAvailable();

 private:
  std::shared_ptr<UpdateManagerState> m_state;
};

// The engine callback; `userValue` is the run's UpdateManagerState.
int UpdateCallback(int stage, int value, void* userValue);

}  // namespace rix

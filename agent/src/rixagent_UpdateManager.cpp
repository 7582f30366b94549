// The update manager and its thread: tasks queued by the dispatcher are
// downloaded and installed one after the other through the update engine.
#include "rix/agent/rixagent_UpdateManager.h"

#include <cstring>
#include <cwchar>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rix/common/service_state.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/common/util_win32_dll_imp.h"
#include "rix/install_dirs.h"
#include "rix/platform/error.h"
#include "rix/platform/file.h"
#include "rix/platform/process.h"

namespace rix {

// Everything the update thread uses. Shared by the manager and its run, so an
// abandoned run never reaches into a destroyed manager.
struct UpdateManagerState {
  std::shared_ptr<platform::Event> terminateEvent;
  bool ownsTerminateEvent = false;
  std::shared_ptr<platform::Event> taskAvailable;  // null when it could not be made
  std::shared_ptr<UpdateEngineReference> engineRef;
  UpdateServerAccessFn serverAccess;
  std::mutex registrationLock;            // held while a registration function runs
  UpdateRegistrationAccess registration;  // guarded by registrationLock; dropped at destruction
  UTIL::CCriticalSection tasksLock;
  std::deque<std::unique_ptr<CRixCNTUpdateTaskObject>> tasks;  // guarded by tasksLock
};

namespace {

constexpr const wchar_t* kDefaultVersion = L"1.0.0000";
constexpr uint32_t kDownloadFolderCapacity = 260;

// Reads the digits at the start: "12abc" gives 12, and an empty string or "abc" gives 0 without an
// error.
int LeadingNumber(const std::wstring& text) {
  return static_cast<int>(std::wcstol(text.c_str(), nullptr, 10));
}

// The engine sits beside the program, in the installation's private library
// folder, or in the library folder beside the program's folder (build tree).
std::string ProgramFolder() {
  std::filesystem::path folder =
      std::filesystem::path(platform::CurrentExecutablePath()).parent_path();
  std::error_code ec;
  if (std::filesystem::exists(folder / kvu::kEngineFileName, ec)) return folder.string();
  // The relative part is folded as text, so "/a/bin" with "../lib" becomes "/a/lib" without a look
  // at the file system.
  std::filesystem::path installed = (folder / RIX_PRIVATE_LIB_FROM_BIN).lexically_normal();
  if (std::filesystem::exists(installed / kvu::kEngineFileName, ec)) return installed.string();
  std::filesystem::path libFolder = folder.parent_path() / "lib";
  if (std::filesystem::exists(libFolder / kvu::kEngineFileName, ec)) return libFolder.string();
  // If the engine is in none of the three places, the program folder is returned anyway. The load
  // then fails, and the constructor of the manager reports it.
  return folder.string();
}

namespace fs = std::filesystem;

bool ReadRegistration(UpdateManagerState& state, const std::wstring& id, SvcRegistration& out) {
  std::lock_guard<std::mutex> guard(state.registrationLock);
  return state.registration.read && state.registration.read(id, out);
}

// False when it could not be put back (also when the manager is gone).
bool PutRegistrationBack(UpdateManagerState& state, const SvcRegistration& before,
                         const std::wstring& undoneVersion = {}) {
  std::lock_guard<std::mutex> guard(state.registrationLock);
  return state.registration.restore && state.registration.restore(before, undoneVersion);
}

// ---- the task record ----
//
// ".<SLID>.task" in the download folder, written before the engine is called
// and removed when the task has ended: the service, the state ("running", or
// "failed" when its registration still has to be put back) and the
// registration before the update ("registration=none" when it could not be
// read, "absent" when the service was not registered, else "present" and its
// stored values and logo). A record found at the next start belongs to a task
// that was interrupted. Values are UTF-8 with "\\", "\n" and "\r" escaped;
// the logo is hexadecimal.
struct TaskRecord {
  std::wstring svcId;
  bool failed = false;
  bool haveRegistration = false;
  SvcRegistration before;
};

constexpr const char* kTaskRecordSuffix = ".task";

fs::path TaskRecordFile(const fs::path& folder, int slId) {
  return folder / ("." + std::to_string(slId) + kTaskRecordSuffix);
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

std::string ToHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string FromHex(const std::string& hex) {
  auto digit = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  return out;
}

bool WriteTaskRecord(const fs::path& file, const TaskRecord& record) {
  std::string text = "service=" + Escape(ToUtf8(record.svcId)) +
                     "\nstate=" + (record.failed ? "failed" : "running") + "\nregistration=";
  if (!record.haveRegistration) {
    text += "none\n";
  } else if (!record.before.registered) {
    text += "absent\n";
  } else {
    text += "present\n";
    ForEachSvcStoredValue([&](const SvcStoredValue& value) {
      text += std::string(value.name) + "=" + Escape(ToUtf8(record.before.reg.*value.field)) + "\n";
    });
    text += "logo=" + ToHex(record.before.logo) + "\n";
  }
  return platform::ReplaceFileAtomically(file.string(), text);
}

TaskRecord ReadTaskRecord(const fs::path& file) {
  TaskRecord record;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "service") {
      record.svcId = FromUtf8(Unescape(value));
    } else if (key == "state") {
      record.failed = value == "failed";
    } else if (key == "registration") {
      record.haveRegistration = value == "absent" || value == "present";
      record.before.registered = value == "present";
    } else if (key == "logo") {
      record.before.logo = FromHex(value);
    } else {
      ForEachSvcStoredValue([&](const SvcStoredValue& stored) {
        if (key == stored.name) record.before.reg.*stored.field = FromUtf8(Unescape(value));
      });
    }
  }
  record.before.id = record.svcId;
  record.before.reg.ID = record.svcId;
  return record;
}

// The download folder; empty when the application folder is unknown.
std::wstring DownloadFolder() {
  wchar_t folder[kDownloadFolderCapacity] = {};
  GetRixDirs(folder, kDownloadFolderCapacity, kUpdateDownloadSubPath);
  return folder;
}

// Settles the tasks the last run left unfinished (a stop or a crash while the
// engine worked): the engine finishes or undoes what it had installed, and a
// registration the undone install had changed is put back.
void RecoverInterruptedTasks(UpdateManagerState& state) {
  const std::wstring folder = DownloadFolder();
  if (folder.empty()) return;
  const fs::path dir(ToUtf8(folder));
  std::error_code ec;
  std::vector<std::pair<int, fs::path>> records;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string suffix = kTaskRecordSuffix;
    if (name.size() <= suffix.size() + 1 || name[0] != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string digits = name.substr(1, name.size() - suffix.size() - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    records.emplace_back(std::stoi(digits), entry.path());
  }
  const std::string destination = dir.string();
  for (const auto& [slId, file] : records) {
    const TaskRecord record = ReadTaskRecord(file);
    const int rc = KvuRollback(destination.c_str(), slId);
    if (rc == kvu::kEngineNotLoaded) continue;  // left for a start that has the engine
    bool putBack = record.failed;
    if (rc == kvu::kSuccess) {
      RIX_TRACE(kTraceError,
                L"[RIX Client][RIX Update] RIX: \"%ls\": an install interrupted when the manager "
                L"last ended was undone; the previous version is in place again.",
                record.svcId.c_str());
      putBack = true;
    } else if (rc == kvu::kInstallCompleted) {
      RIX_TRACE(kTraceInfo,
                L"[RIX Client][RIX Update] RIX: \"%ls\": an install interrupted when the manager "
                L"last ended had succeeded; it was completed.",
                record.svcId.c_str());
      putBack = false;
    }
    if (putBack && record.haveRegistration) {
      if (state.terminateEvent && state.terminateEvent->IsSignaled()) {
        // Stopping already: left for the next start, as after a task.
        TaskRecord failed = record;
        failed.failed = true;
        WriteTaskRecord(file, failed);
        continue;
      }
      PutRegistrationBack(state, record.before);
    }
    fs::remove(file, ec);
  }
}

// The lock is held only while one task is taken out. The long download runs without it, so AddTask
// does not have to wait for it.
std::unique_ptr<CRixCNTUpdateTaskObject> TakeOldest(UpdateManagerState& state) {
  UTIL::CAutoEnterCriticalSection guard(state.tasksLock);
  if (state.tasks.empty()) return nullptr;
  auto task = std::move(state.tasks.front());
  state.tasks.pop_front();
  return task;
}

// The version the engine tried to install (its output fields, filled once
// the manifest named it); empty when it did not tell.
std::wstring UndoneVersion(const KvuUpdateItem& item) {
  if (item.newMajor == 0 && item.newMinor == 0 && item.newBuild == 0) return {};
  char text[256] = {};
  KvuMakeVersionBuildString(item.newMajor, item.newMinor, item.newBuild, text, sizeof(text));
  return FromUtf8(text);
}

int DownloadAndInstall(UpdateManagerState& state, KvuServerInfo& server, KvuContext context,
                       const std::wstring& folder, KvuUpdateItem& item, std::wstring& newVersion) {
  const std::string destination = ToUtf8(folder);
  KvuDestInfo destInfo{};
  destInfo.destination = destination.c_str();
  TraceA(kTraceInfo, __FILE_NAME__, __LINE__,
         "[RIX Client][RIX Update] destInfo.destination = \"%s\"", destination.c_str());
  item.destInfo = &destInfo;

  const int result =
      KvuUpdateEx(&item, 1, &server, kvu::kUpdateFlags, &UpdateCallback, &state, context);
  item.destInfo = nullptr;
  if (result == kvu::kSuccess || result == kvu::kNoUpdateNeeded) {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client][RIX Update] KvuUpdateEx completed successfully "
              L"(KvuStatus_SUCCESS == nRetCode || KvuStatus_NO_UPDATE_NEEDED == nRetCode)");
    char text[256] = {};
    KvuMakeVersionBuildString(item.newMajor, item.newMinor, item.newBuild, text, sizeof(text));
    newVersion = FromUtf8(text);
  } else if (result == kvu::kPatchAgentFailed) {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client][RIX Update] New package was downloaded but the patch agent of RIX "
              L"failed. Error code: %d",
              result);
  } else {
    RIX_TRACE(kTraceW, L"[RIX Client][RIX Update] KvuUpdateEx failed. Error code: (%d)", result);
    // The code alone tells an author little: its meaning, and where from.
    TraceA(kTraceW, __FILE_NAME__, __LINE__,
           "[RIX Client][RIX Update] Update result %d: %s (download address %s)", result,
           UpdateResultText(result), server.url != nullptr ? server.url : "");
  }
  return result;
}

void ProcessTask(UpdateManagerState& state, KvuContext context, CRixCNTRixUpdateTask& task) {
  const UpdateServerAccess access =
      state.serverAccess ? state.serverAccess() : UpdateServerAccess{};
  const std::string url = ToUtf8(access.baseUrl + kUpdateDownloadAddress);
  const std::string proxyHost = ToUtf8(access.proxyHost);
  const std::string proxyLogin = ToUtf8(access.proxyLogin);
  const std::string proxyPassword = ToUtf8(access.proxyPassword);
  KvuServerInfo server{};
  server.url = url.c_str();
  if (access.useProxy) {
    server.proxyHost = proxyHost.c_str();
    server.proxyUser = proxyLogin.c_str();
    server.proxyPassword = proxyPassword.c_str();
    server.proxyPort = static_cast<int32_t>(access.proxyPort);
    server.useProxy = 1;
  }

  RIX_TRACE(kTraceInfo, L"[RIX Client][RIX Update] pUpdateTask->GetRixID(): \"%ls\"",
            task.GetRixID().c_str());
  RIX_TRACE(kTraceInfo, L"[RIX Client][RIX Update] pUpdateTask->GetSLID(): \"%d\"", task.GetSLID());
  RIX_TRACE(kTraceInfo, L"[RIX Client][RIX Update] pUpdateTask->GetVersion(): \"%ls\"",
            task.GetVersion().c_str());
  RIX_TRACE(kTraceInfo, L"[RIX Client][RIX Update] pUpdateTask->GetLanguage(): \"%d\"",
            task.GetLanguage());
  RIX_TRACE(kTraceInfo, L"[RIX Client][RIX Update] pUpdateTask->GetPlatform(): \"%d\"",
            task.GetPlatform());

  task.Prepare();
  const KvuVersionBuild current = KvuMakeVersionBuild(ToUtf8(task.GetVersion()).c_str());
  KvuUpdateItem item{};
  item.kind = 1;
  item.componentId = task.GetSLID();
  item.curMajor = current.major;
  item.curMinor = current.minor;
  item.curBuild = current.build;
  item.language = task.GetLanguage();
  item.platform = task.GetPlatform();

  const std::wstring folder = DownloadFolder();
  std::error_code ec;
  if (!folder.empty()) fs::create_directories(ToUtf8(folder), ec);

  // The registration before the update, kept on disk while the engine works.
  TaskRecord record;
  record.svcId = task.GetRixID();
  record.haveRegistration = ReadRegistration(state, task.GetRixID(), record.before);
  const fs::path recordFile = TaskRecordFile(fs::path(ToUtf8(folder)), task.GetSLID());
  bool recorded = !folder.empty() && WriteTaskRecord(recordFile, record);

  std::wstring newVersion;
  const int result = DownloadAndInstall(state, server, context, folder, item, newVersion);
  // The engine put the previous files back; a registration the patch agent
  // made meanwhile goes too, so that the next "DoInstall" tries again. While
  // the manager stops, no plug-in is loaded or unloaded any more: the next
  // start puts the registration back.
  if ((result == kvu::kPatchAgentFailed || result == kvu::kCancelled) && record.haveRegistration) {
    const bool stopping = state.terminateEvent && state.terminateEvent->IsSignaled();
    if ((stopping || !PutRegistrationBack(state, record.before, UndoneVersion(item))) && recorded) {
      record.failed = true;  // for the next start
      WriteTaskRecord(recordFile, record);
      recorded = false;
    }
  }
  if (recorded) fs::remove(recordFile, ec);
  RecordUpdateResult(task.GetRixID(), result);
  if (result == kvu::kSuccess) {
    RIX_TRACE(kTraceInfo, L"[RIX Client][RIX Update] Update Task was: Version \"%ls\"",
              task.GetVersion().c_str());
    RIX_TRACE(kTraceInfo,
              L"[RIX Client][RIX Update] RIX: \"%ls\", Version \"%ls\" was downloaded and "
              L"installed successfully",
              task.GetRixID().c_str(), newVersion.c_str());
    return;
  }
  RIX_TRACE(kTraceError, L"[RIX Client][RIX Update] RIX: \"%ls\" was not updated.",
            task.GetRixID().c_str());
  if (result != kvu::kNoUpdateNeeded) {
    RIX_TRACE(kTraceError, L"[RIX Client][RIX Update] RIX: \"%ls\" could not be updated.",
              task.GetRixID().c_str());
  }
}

// Works through the queue with one engine context. The handlers sit outside the loop, so an
// exception ends this pass; tasks still queued are taken up when the event is set again.
void ProcessTasks(UpdateManagerState& state) {
  // The context is released on every path, also when a task throws.
  struct ContextOwner {
    KvuContext context = KvuCreateContext(0);
    ~ContextOwner() { KvuReleaseContext(context); }
  } owner;
  try {
    // One signal can stand for several queued tasks, so the loop runs until the queue is empty. It
    // also picks up tasks that are added while it works.
    while (auto task = TakeOldest(state)) {
      // A task of another type has been taken from the queue by now and is dropped without an
      // update.
      if (auto* rixTask = dynamic_cast<CRixCNTRixUpdateTask*>(task.get()))
        ProcessTask(state, owner.context, *rixTask);
    }
  } catch (const OS::CException& e) {
    RIX_TRACE(kTraceW, L"OS::CException occured(%d, %ls)", e.GetCode(), e.GetDescription().c_str());
  } catch (const UTIL::CException& e) {
    RIX_TRACE(kTraceW, L"UTIL::CException occured(%d, %ls)", e.GetErrorCode(),
              e.GetDescription().c_str());
  } catch (const std::exception& e) {
    RIX_TRACE(kTraceW, L"std::exception occured(%d, %ls)", 0, FromUtf8(e.what()).c_str());
  }
}

int RunUpdates(const std::shared_ptr<UpdateManagerState>& state) {
  RIX_TRACE(kTraceD, L"==> CRixCNTUpdateManager::Run()");
  RecoverInterruptedTasks(*state);
  platform::Waitable* handles[2] = {state->terminateEvent.get(), state->taskAvailable.get()};
  const size_t count = state->taskAvailable ? 2 : 1;
  for (;;) {
    const uint32_t result = platform::WaitAny({handles, count}, platform::kInfinite);
    if (result == platform::kWaitObject0) {
      RIX_TRACE(kTraceInfo, L"[RIX Client][RIX Update] Returning the updating thread.");
      break;
    }
    if (result == platform::kWaitObject0 + 1) {
      RIX_TRACE(kTraceInfo, L"[RIX Client][RIX Update] New download task is available");
      ProcessTasks(*state);
      continue;
    }
    RIX_TRACE(kTraceW, L"[RIX Client][RIX Update]WaitForMultipleObjects(%d) failed. Error code: %d",
              static_cast<int>(result), static_cast<int>(platform::GetLastError()));
    break;
  }
  RIX_TRACE(kTraceD, L"<== CRixCNTUpdateManager::Run()");
  return 0;
}

}  // namespace

// Returns 1 to let the engine go on and 0 to make it stop. Only the terminate event leads to 0;
// the stage merely selects the trace line.
int UpdateCallback(int stage, int value, void* userValue) {
  auto* state = static_cast<UpdateManagerState*>(userValue);
  if (state == nullptr) return 1;
  // Tested at each call and before the stage is looked at. A running update therefore notices the
  // request at its next callback, not at once.
  if (state->terminateEvent && state->terminateEvent->IsSignaled()) {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client][RIX Update] Stop the current SL updating/upgrading task in SL "
              L"callback.");
    return 0;
  }
  switch (stage) {
    case 1:
    case 11:
      RIX_TRACE(kTraceInfo, L"[RIX Client][SL Callback] Starting to download...");
      break;
    case 2:
      RIX_TRACE(kTraceInfo, L"[RIX Client][SL Callback] Connecting to Skyloft Server");
      break;
    case 3:
      RIX_TRACE(kTraceInfo, L"[RIX Client][SL Callback] Downloading...");
      break;
    case 4:
      RIX_TRACE(kTraceInfo, L"[RIX Client][SL Callback] Start to get file...(Total Bytes = %d)",
                value);
      break;
    // Passed over without a trace line, while stages without a case of their own are traced as
    // ignored.
    case 5:
      break;
    case 6:
      RIX_TRACE(kTraceInfo, L"[RIX Client][SL Callback] End of getting file");
      break;
    case 8:
      RIX_TRACE(kTraceInfo, L"[RIX Client][SL Callback] End update.");
      break;
    case 12:
      RIX_TRACE(kTraceInfo, L"[RIX Client][SL Callback] Get File info...");
      break;
    case 13:
      RIX_TRACE(kTraceInfo, L"[RIX Client][SL Callback] Get Update Info.");
      break;
    case 14:
      RIX_TRACE(kTraceInfo, L"[RIX Client][SL Callback] Get Incremental Info.");
      break;
    default:
      RIX_TRACE(kTraceInfo,
                L"[RIX Client][SL Callback] Ignored action (iUpdateStage = %d, iParam = %d))",
                stage, value);
      break;
  }
  return 1;
}

CRixCNTUpdateManager::CRixCNTUpdateManager(std::shared_ptr<platform::Event> terminateEvent,
                                           UpdateServerAccessFn serverAccess,
                                           const std::string& engineFolder,
                                           UpdateRegistrationAccess registration)
    : m_state(std::make_shared<UpdateManagerState>()) {
  m_state->registration = std::move(registration);
  // Without a terminate event the manager makes its own, set by the destructor.
  m_state->ownsTerminateEvent = terminateEvent == nullptr;
  m_state->terminateEvent =
      terminateEvent ? std::move(terminateEvent) : platform::Event::CreateLocal(true, false);
  m_state->serverAccess = std::move(serverAccess);
  m_state->taskAvailable = platform::Event::CreateLocal(false, false);
  if (!m_state->taskAvailable) {
    RIX_TRACE(kTraceFatal,
              L"[RIX Client][UpdateManager] Failed to create the update task available event. "
              L"Error code:%d",
              static_cast<int>(platform::GetLastError()));
  }
  m_state->engineRef = std::make_shared<UpdateEngineReference>(
      engineFolder.empty() ? ProgramFolder() : engineFolder);
  if (!m_state->engineRef->Loaded()) {
    RIX_TRACE(kTraceFatal, L"[RIX Client][UpdateManager] Failed to load SL module. Error code:%d",
              0);
  }
}

CRixCNTUpdateManager::~CRixCNTUpdateManager() {
  RIX_TRACE(kTraceD, L"[RIX Client][RIX Update] Terminating the update thread...");
  if (m_state->ownsTerminateEvent && m_state->terminateEvent) m_state->terminateEvent->Set();
  try {
    Wait(kUpdateThreadWaitMs);
  } catch (const UTIL::CException& e) {
    RIX_TRACE(kTraceW,
              L"[RIX Client][RIX Update]~CRixCNTUpdateManager UTIL::CException occured(%d, %ls). "
              L"Patch agent may already being running. Will force the thread to terminate.",
              e.GetErrorCode(), e.GetDescription().c_str());
    try {
      Terminate();
    } catch (const UTIL::CException& inner) {
      RIX_TRACE(kTraceW,
                L"[RIX Client][RIX Update]~CRixCNTUpdateManager UTIL::CException "
                L"occured(%d, %ls)",
                inner.GetErrorCode(), inner.GetDescription().c_str());
    }
  }
  {
    // An abandoned run no longer reaches the plug-in host; a call in progress
    // ends first.
    std::lock_guard<std::mutex> guard(m_state->registrationLock);
    m_state->registration = {};
  }
  {
    UTIL::CAutoEnterCriticalSection guard(m_state->tasksLock);
    m_state->tasks.clear();
  }
  m_state.reset();  // an abandoned run keeps its own reference (and the engine's)
}

int CRixCNTUpdateManager::Run() {
  // The run's own reference, taken before anything else: from here on the
  // thread never reads the manager again.
  const std::shared_ptr<UpdateManagerState> state = m_state;
  // RunUpdates takes the pointer by reference, so the local copy above is what keeps the state
  // alive until the loop returns.
  return RunUpdates(state);
}

// Queues a copy, so the caller may drop its task afterwards. Cloning happens before the lock to
// keep it short. The thread is not woken here; SignalTaskAvailable does that.
void CRixCNTUpdateManager::AddTask(const CRixCNTUpdateTaskObject& task) {
  auto copy = task.Clone();
  UTIL::CAutoEnterCriticalSection guard(m_state->tasksLock);
  m_state->tasks.push_back(std::move(copy));
}

// To be called after AddTask. If it came first, the thread could find the queue empty and go back
// to waiting. One call is enough for several added tasks.
void CRixCNTUpdateManager::SignalTaskAvailable() {
  if (m_state->taskAvailable) m_state->taskAvailable->Set();
}

// ---- tasks ----

CRixCNTRixUpdateTask::CRixCNTRixUpdateTask(std::wstring svcIdIn, std::wstring slIdIn,
                                           std::wstring platformIn, std::wstring languageIn,
                                           std::wstring versionIn)
    : svcId(std::move(svcIdIn)),
      slId(std::move(slIdIn)),
      platformParam(std::move(platformIn)),
      languageParam(std::move(languageIn)),
      versionParam(std::move(versionIn)),
      catalogue(std::make_unique<CRixMgrSvcInfo>()) {}

CRixCNTRixUpdateTask::~CRixCNTRixUpdateTask() = default;

// The constructor gives the copy a catalogue object of its own, since that one has a single owner.
// The values below are copied too, so a task that was already prepared keeps its state.
std::unique_ptr<CRixCNTUpdateTaskObject> CRixCNTRixUpdateTask::Clone() const {
  auto copy = std::make_unique<CRixCNTRixUpdateTask>(svcId, slId, platformParam, languageParam,
                                                     versionParam);
  copy->platform = platform;
  copy->language = language;
  copy->version = version;
  return copy;
}

// Takes over platform and language as passed in and finds the installed version. With a count of 0
// the version is 1.0.0000; with a count of 3 and a stored AddOnVersion of "2.1.0005" it is that
// one.
void CRixCNTRixUpdateTask::Prepare() {
  platform = platformParam;
  language = languageParam;
  uint32_t count = 0;
  // The catalogue is asked only if the count could be read and is not zero. This saves a look into
  // a document that has no services.
  if (GetRegDWSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, kValRixNum, &count, 0) != 0 &&
      count != 0) {
    std::wstring found;
    // An attribute that is present but empty counts as not found, so the default version applies.
    if (catalogue->GetSvcAttributeValue(svcId, L"AddOnVersion", found) && !found.empty()) {
      version = found;
      return;
    }
  }
  version = kDefaultVersion;
}

// The ID comes straight from the constructor argument and does not depend on Prepare. Language and
// platform below are read from the fields that Prepare sets.
int CRixCNTRixUpdateTask::GetSLID() const { return LeadingNumber(slId); }
int CRixCNTRixUpdateTask::GetLanguage() const { return LeadingNumber(language); }
int CRixCNTRixUpdateTask::GetPlatform() const { return LeadingNumber(platform); }

}  // namespace rix

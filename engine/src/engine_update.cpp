// The steps of one update: manifest, download, verification, unpacking,
// moving into place, the patch agent, and rollback when it fails.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "engine.h"
#include "rix/platform/file.h"
#include "rix/platform/process.h"

namespace rix::updengine {

namespace {

std::mutex g_propertyLock;
// Destroyed when the library is unloaded (the loader keeps it loaded while
// any call runs).
std::map<std::string, std::string>& Properties() {
  static std::map<std::string, std::string> properties;
  return properties;
}

std::string ReadSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteSmallFile(const fs::path& path, const std::string& text) {
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  return !ec;
}

std::string BaseUrl(const KvuServerInfo& server) {
  std::string url = server.url != nullptr ? server.url : "";
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

enum class AgentResult { kSucceeded, kFailed, kStopped };

// How often the caller is asked whether to go on while a patch agent runs.
constexpr uint32_t kAgentPollMs = 200;

// Runs the patch agent without a shell inside the installed folder, in a
// process group of its own, with a time limit. While it runs, the caller is
// asked every kAgentPollMs (stage 5, 100 per cent) whether to go on; a stop,
// like the time limit, kills the whole group.
AgentResult RunPatchAgent(const fs::path& folder, const updpkg::Manifest& manifest,
                          uint32_t timeoutMs, Progress& progress) {
  const fs::path program = folder / manifest.patchAgent;
  std::error_code ec;
  const fs::path real = fs::canonical(program, ec);
  const fs::path root = fs::canonical(folder, ec);
  if (ec || real.string().rfind(root.string() + "/", 0) != 0 || !fs::is_regular_file(real)) {
    return AgentResult::kFailed;  // missing, or a link that leads out of the package
  }
  platform::SpawnOptions options;
  options.workingDirectory = folder.string();
  // A group of its own, so that the time limit ends whatever it started too.
  options.newProcessGroup = true;
  const std::string version = updpkg::FormatVersion(manifest.version);
  options.environment = {"RIX_UPDATE_FOLDER=" + folder.string(), "RIX_UPDATE_VERSION=" + version,
                         "RIX_UPDATE_COMPONENT=" + std::to_string(manifest.component)};
  uint32_t error = 0;
  auto process = platform::Process::Spawn(
      std::vector<std::string>{real.string(), folder.string(), version}, options, &error);
  if (!process) return AgentResult::kFailed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const uint32_t slice =
        static_cast<uint32_t>(std::clamp<int64_t>(left.count(), 0, kAgentPollMs));
    if (process->Wait(slice) == platform::kWaitObject0) break;
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (late || !progress.Report(kvu::kStageProgress, 100)) {
      process->TerminateGroup(1);
      process->Wait(platform::kInfinite);
      return late ? AgentResult::kFailed : AgentResult::kStopped;
    }
  }
  return process->ExitCode() == 0 ? AgentResult::kSucceeded : AgentResult::kFailed;
}

// The record of an install in progress (see InstallJournalFile).
struct Journal {
  std::string version;
  bool hadPrevious = false;
  bool agentSucceeded = false;
};

bool WriteJournal(const fs::path& file, const Journal& journal) {
  return WriteSmallFile(
      file, "version=" + journal.version + "\nprevious=" + (journal.hadPrevious ? "1" : "0") +
                "\nagent=" + (journal.agentSucceeded ? "succeeded" : "running") + "\n");
}

Journal ReadJournal(const fs::path& file) {
  Journal journal;
  std::istringstream lines(ReadSmallFile(file));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("version=", 0) == 0) journal.version = line.substr(8);
    if (line == "previous=1") journal.hadPrevious = true;
    if (line == "agent=succeeded") journal.agentSucceeded = true;
  }
  return journal;
}

// Undoes a move into place: the new files go, the previous ones (when there
// are any) take their name again.
void PutPreviousBack(const fs::path& target, const fs::path& previous, bool hadPrevious) {
  std::error_code ec;
  if (fs::exists(previous, ec)) {
    fs::remove_all(target, ec);
    fs::rename(previous, target, ec);
  } else if (!hadPrevious) {
    fs::remove_all(target, ec);
  }
  // Else the previous files never moved aside, or were put back already.
}

// The end of a successful install: the version record, then the previous
// files go, then the journal.
void CompleteInstall(const fs::path& destination, int component, const std::string& version) {
  std::error_code ec;
  WriteSmallFile(InstalledVersionFile(destination, component), version + "\n");
  fs::remove_all(PreviousFolder(destination, component), ec);
  fs::remove(InstallJournalFile(destination, component), ec);
}

}  // namespace

fs::path PreviousFolder(const fs::path& destination, int component) {
  return destination / ("." + std::to_string(component) + ".prev");
}

fs::path InstallJournalFile(const fs::path& destination, int component) {
  return destination / ("." + std::to_string(component) + ".installing");
}

Recovery RecoverInterruptedInstall(const fs::path& destination, int component) {
  const fs::path target = InstallFolder(destination, component);
  const fs::path previous = PreviousFolder(destination, component);
  const fs::path journalFile = InstallJournalFile(destination, component);
  std::error_code ec;
  fs::remove_all(destination / ("." + std::to_string(component) + ".new"), ec);
  if (fs::exists(journalFile, ec)) {
    const Journal journal = ReadJournal(journalFile);
    if (journal.agentSucceeded) {
      CompleteInstall(destination, component, journal.version);
      return Recovery::kCompleted;
    }
    PutPreviousBack(target, previous, journal.hadPrevious);
    fs::remove(journalFile, ec);
    return Recovery::kUndone;
  }
  if (fs::exists(previous, ec)) {
    // Left by an install that kept no journal: its patch agent never
    // reported success, so the previous files are the ones known to work.
    PutPreviousBack(target, previous, true);
    return Recovery::kUndone;
  }
  return Recovery::kNothing;
}

bool Progress::Report(int stage, int value) {
  if (context_.cancelled.load()) return false;
  if (callback_ == nullptr) return true;
  return callback_(stage, value, user_) != 0;
}

void SetProperty(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> guard(g_propertyLock);
  Properties()[name] = value;
}

std::string GetProperty(const std::string& name) {
  std::lock_guard<std::mutex> guard(g_propertyLock);
  auto it = Properties().find(name);
  return it != Properties().end() ? it->second : std::string();
}

// The settings file beside the engine (its loader path), else the one in the
// configuration folder (an installation keeps it in /etc/rix).
std::string SettingsText(const std::string& folder) {
  std::error_code ec;
  if (!folder.empty() && fs::exists(fs::path(folder) / kSettingsFileName, ec)) {
    return ReadSmallFile(fs::path(folder) / kSettingsFileName);
  }
  return ReadSmallFile(rix::platform::ConfigFilePath(kSettingsFileName));
}

Settings LoadSettings() {
  Settings settings;
  const std::string folder = GetProperty(kvu::kLoaderPathProperty);
  std::istringstream lines(SettingsText(folder));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == kPublicKeySetting) {
      settings.publicKey = updpkg::ParsePublicKey(value);
    } else if (key == kPatchAgentTimeoutSetting) {
      const unsigned long ms = std::strtoul(value.c_str(), nullptr, 10);
      if (ms > 0) settings.patchAgentTimeoutMs = static_cast<uint32_t>(ms);
    }
  }
  // A key set through KvuSetPublicKey takes the place of the file's.
  if (const std::string key = GetProperty("PublicKey"); !key.empty())
    settings.publicKey = updpkg::ParsePublicKey(key);
  return settings;
}

fs::path InstallFolder(const fs::path& destination, int component) {
  return destination / std::to_string(component);
}

fs::path InstalledVersionFile(const fs::path& destination, int component) {
  return destination / (std::to_string(component) + ".installed");
}

int FetchManifest(const KvuUpdateItem& item, const KvuServerInfo& server, Progress& progress,
                  const Settings& settings, updpkg::Manifest& manifest) {
  if (!settings.publicKey) return kvu::kNoPublicKey;
  if (!progress.Report(kvu::kStageConnect, 0)) return kvu::kCancelled;
  const std::string url =
      BaseUrl(server) + "/" +
      updpkg::ManifestRelativePath(item.componentId, item.platform, item.language);
  std::string text;
  const int rc = FetchText(url, ProxyFrom(&server), progress.context(), text);
  if (rc != kvu::kSuccess) return rc;
  if (!progress.Report(kvu::kStageUpdateInfo, 0)) return kvu::kCancelled;
  auto parsed = updpkg::ParseManifest(text);
  if (!parsed) return kvu::kManifestInvalid;
  // Nothing of the manifest is believed before its signature is checked.
  if (!updpkg::VerifyManifest(*parsed, *settings.publicKey)) return kvu::kSignatureInvalid;
  if (parsed->component != item.componentId || parsed->platform != item.platform ||
      parsed->language != item.language) {
    return kvu::kManifestInvalid;
  }
  manifest = std::move(*parsed);
  return kvu::kSuccess;
}

int DownloadPackage(const KvuUpdateItem& item, const KvuServerInfo& server, Progress& progress,
                    const updpkg::Manifest& manifest, fs::path& packageFile) {
  const fs::path destination(item.destInfo->destination);
  const std::string stem =
      std::to_string(manifest.component) + "-" + updpkg::FormatVersion(manifest.version);
  const fs::path part = destination / (stem + ".part");
  packageFile = destination / (stem + ".pkg");
  if (!progress.Report(kvu::kStageFileInfo, 0) || !progress.Report(kvu::kStageDownloading, 0) ||
      !progress.Report(kvu::kStageFileSize, static_cast<int>(manifest.size))) {
    return kvu::kCancelled;
  }
  const std::string url = BaseUrl(server) + "/" + std::to_string(manifest.component) + "/" +
                          std::to_string(manifest.platform) + "/" +
                          std::to_string(manifest.language) + "/" + manifest.package;
  const int rc =
      DownloadVerified(url, ProxyFrom(&server), progress, part, manifest.size, manifest.sha256);
  if (rc != kvu::kSuccess) return rc;
  std::error_code ec;
  fs::rename(part, packageFile, ec);
  if (ec) return kvu::kDownloadFailed;
  if (!progress.Report(kvu::kStageFileDone, 0)) return kvu::kCancelled;
  return kvu::kSuccess;
}

int InstallPackage(const KvuUpdateItem& item, const updpkg::Manifest& manifest,
                   const fs::path& packageFile, const Settings& settings, Progress& progress) {
  const fs::path destination(item.destInfo->destination);
  const int component = manifest.component;
  const fs::path target = InstallFolder(destination, component);
  const fs::path staging = destination / ("." + std::to_string(component) + ".new");
  const fs::path previous = PreviousFolder(destination, component);
  const fs::path journalFile = InstallJournalFile(destination, component);
  // Whatever an earlier, interrupted install left is settled first, so that
  // the files moved aside below are the ones that work.
  RecoverInterruptedInstall(destination, component);
  std::error_code ec;
  std::string error;
  const updpkg::UnpackResult unpacked = updpkg::UnpackArchive(packageFile, staging, error);
  fs::remove(packageFile, ec);
  if (unpacked != updpkg::UnpackResult::kOk) {
    fs::remove_all(staging, ec);
    return unpacked == updpkg::UnpackResult::kUnsafe ? kvu::kUnsafeEntry : kvu::kUnpackFailed;
  }
  // The previous files stay, under another name, until the new patch agent
  // succeeded; the journal tells a later run what to put back when this one
  // is interrupted.
  Journal journal{updpkg::FormatVersion(manifest.version), fs::exists(target, ec), false};
  if (!WriteJournal(journalFile, journal)) {
    fs::remove_all(staging, ec);
    fs::remove(journalFile, ec);
    return kvu::kInstallFailed;
  }
  if (journal.hadPrevious) {
    fs::rename(target, previous, ec);
    if (ec) {
      fs::remove_all(staging, ec);
      fs::remove(journalFile, ec);
      return kvu::kInstallFailed;
    }
  }
  fs::rename(staging, target, ec);
  if (ec) {
    fs::remove_all(staging, ec);
    if (journal.hadPrevious) fs::rename(previous, target, ec);
    fs::remove(journalFile, ec);
    return kvu::kInstallFailed;
  }
  const AgentResult agent = RunPatchAgent(target, manifest, settings.patchAgentTimeoutMs, progress);
  if (agent != AgentResult::kSucceeded) {
    PutPreviousBack(target, previous, journal.hadPrevious);
    fs::remove(journalFile, ec);
    return agent == AgentResult::kStopped ? kvu::kCancelled : kvu::kPatchAgentFailed;
  }
  journal.agentSucceeded = true;
  WriteJournal(journalFile, journal);
  CompleteInstall(destination, component, journal.version);
  return kvu::kSuccess;
}

int UpdateOne(KvuUpdateItem& item, const KvuServerInfo& server, Progress& progress) {
  if (item.destInfo == nullptr || item.destInfo->destination == nullptr ||
      item.destInfo->destination[0] == '\0' || server.url == nullptr) {
    return kvu::kInvalidArgument;
  }
  if (!progress.Report(kvu::kStageStart, 0)) return kvu::kCancelled;
  const Settings settings = LoadSettings();
  updpkg::Manifest manifest;
  int rc = FetchManifest(item, server, progress, settings, manifest);
  if (rc != kvu::kSuccess) return rc;
  const updpkg::Version current{item.curMajor, item.curMinor, item.curBuild};
  if (!(current < manifest.version)) {
    item.newMajor = item.curMajor;
    item.newMinor = item.curMinor;
    item.newBuild = item.curBuild;
    return kvu::kNoUpdateNeeded;
  }
  // The version being installed, also when the install then fails: the
  // caller can tell which version did not install.
  item.newMajor = manifest.version.major;
  item.newMinor = manifest.version.minor;
  item.newBuild = manifest.version.build;
  fs::path packageFile;
  rc = DownloadPackage(item, server, progress, manifest, packageFile);
  if (rc != kvu::kSuccess) return rc;
  rc = InstallPackage(item, manifest, packageFile, settings, progress);
  if (rc != kvu::kSuccess) return rc;
  progress.Report(kvu::kStageEnd, 0);
  return kvu::kSuccess;
}

}  // namespace rix::updengine

// The steps of one update: manifest, download, verification, unpacking,
// moving into place, the patch agent, and rollback when it fails.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "engine.h"
#include "rix/install_dirs.h"
#include "rix/platform/process.h"

namespace rix::updengine {

namespace {

// Guards the property map. Properties() hands out a bare reference, so its callers hold this lock
// while they use it.
std::mutex g_propertyLock;
// Destroyed when the library is unloaded (the loader keeps it loaded while
// any call runs).
std::map<std::string, std::string>& Properties() {
  static std::map<std::string, std::string> properties;
  return properties;
}

// A file that is missing or cannot be opened gives an empty text, which LoadSettings reads as no
// settings at all.
std::string ReadSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteSmallFile(const fs::path& path, const std::string& text) {
  // The text goes to a temporary file beside the target, and the rename then replaces the target
  // in one step, so a reader does not meet a file that is still being written.
  const fs::path temp = path.string() + ".tmp";
  {
    // The inner scope closes the stream, which flushes the text, before the rename.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
}

std::string BaseUrl(const KvuServerInfo& server) {
  // Trailing slashes are cut because the callers add their own: "updates//" becomes "updates". A
  // null URL becomes an empty text.
  std::string url = server.url != nullptr ? server.url : "";
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Runs the patch agent without a shell inside the installed folder, with a
// time limit; true when it ended with 0.
bool RunPatchAgent(const fs::path& folder, const updpkg::Manifest& manifest, uint32_t timeoutMs) {
  const fs::path program = folder / manifest.patchAgent;
  std::error_code ec;
  const fs::path real = fs::canonical(program, ec);
  const fs::path root = fs::canonical(folder, ec);
  // The second canonical call overwrites the ec of the first, so a missing program is caught by
  // its empty path, which fails the prefix test. The added "/" makes the match end at a folder
  // name: without it, "/x/70" would also accept "/x/701/agent".
  if (ec || real.string().rfind(root.string() + "/", 0) != 0 || !fs::is_regular_file(real)) {
    return false;  // missing, or a link that leads out of the package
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
  if (!process) return false;
  if (process->Wait(timeoutMs) != platform::kWaitObject0) {
    // After the group is ended, the wait without limit makes sure the agent itself is gone before
    // InstallPackage deletes the folder it ran in.
    process->TerminateGroup(1);
    process->Wait(platform::kInfinite);
    return false;
  }
  return process->ExitCode() == 0;
}

}  // namespace

// False tells the caller to stop. The cancel flag is looked at first, so the callback is not
// called again once it is set; a callback returning 0 also stops the update, while a missing
// callback lets it run on.
bool Progress::Report(int stage, int value) {
  if (context_.cancelled.load()) return false;
  if (callback_ == nullptr) return true;
  return callback_(stage, value, user_) != 0;
}

void SetProperty(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> guard(g_propertyLock);
  Properties()[name] = value;
}

// Returns a copy made under the lock. A name that was not set gives an empty text, the same as one
// set to empty.
std::string GetProperty(const std::string& name) {
  std::lock_guard<std::mutex> guard(g_propertyLock);
  auto it = Properties().find(name);
  return it != Properties().end() ? it->second : std::string();
}

// The settings file beside the engine (its loader path), else the one in the
// configuration folder (an installation keeps it in /etc/rix).
std::string SettingsText(const std::string& folder) {
  std::error_code ec;
  // The first file found is used alone; the two are not merged, so a key missing beside the engine
  // is not looked up in the configuration folder.
  if (!folder.empty() && fs::exists(fs::path(folder) / kSettingsFileName, ec)) {
    return ReadSmallFile(fs::path(folder) / kSettingsFileName);
  }
  const char* dir = std::getenv("RIX_CONFIG_DIR");
  return ReadSmallFile(fs::path(dir != nullptr && *dir != '\0' ? dir : RIX_DEFAULT_CONFIG_DIR) /
                       kSettingsFileName);
}

// UpdateOne calls this for each item, so a changed file or property counts from the next item on.
// Lines without '=' are skipped, spaces around a key are not trimmed, and a later line with the
// same key wins.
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
    if (key == "PublicKey") {
      settings.publicKey = updpkg::ParsePublicKey(value);
    } else if (key == "PatchAgentTimeoutMs") {
      const unsigned long ms = std::strtoul(value.c_str(), nullptr, 10);
      // Zero or a text that is not a number gives 0 here and keeps the default limit.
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

// For component 7 this is "7.installed" next to the folder "7". Being outside the folder, it is
// untouched when InstallPackage swaps the folder.
fs::path InstalledVersionFile(const fs::path& destination, int component) {
  return destination / (std::to_string(component) + ".installed");
}

int FetchManifest(const KvuUpdateItem& item, const KvuServerInfo& server, Progress& progress,
                  const Settings& settings, updpkg::Manifest& manifest) {
  // Without a key nothing could be verified, so this fails before any network access.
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
  // The signature shows who made the manifest, not that it answers this request: a correctly
  // signed manifest of another component, platform or language gets this far and is refused here.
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
  // The expected size and hash come from the manifest whose signature FetchManifest has checked,
  // which ties the package to that signature. The file gets its .pkg name only after this
  // succeeded.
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
                   const fs::path& packageFile, const Settings& settings) {
  const fs::path destination(item.destInfo->destination);
  const fs::path target = InstallFolder(destination, manifest.component);
  const std::string name = std::to_string(manifest.component);
  // For component 7 the work folders are ".7.new" and ".7.prev". They lie beside the target, so
  // the moves below are renames within one folder rather than copies.
  const fs::path staging = destination / ("." + name + ".new");
  const fs::path previous = destination / ("." + name + ".prev");
  std::error_code ec;
  // Clears what an interrupted run may have left, so that old files do not mix with the new ones.
  fs::remove_all(staging, ec);
  std::string error;
  const updpkg::UnpackResult unpacked = updpkg::UnpackArchive(packageFile, staging, error);
  // Removed whether or not the unpacking worked, so another attempt downloads the package again.
  fs::remove(packageFile, ec);
  if (unpacked != updpkg::UnpackResult::kOk) {
    fs::remove_all(staging, ec);
    return unpacked == updpkg::UnpackResult::kUnsafe ? kvu::kUnsafeEntry : kvu::kUnpackFailed;
  }
  // The previous files stay, under another name, until the new patch agent succeeded.
  fs::remove_all(previous, ec);
  // On a first installation there is nothing to put back, and the rollbacks below then only remove
  // the new files.
  const bool hadPrevious = fs::exists(target);
  if (hadPrevious) {
    fs::rename(target, previous, ec);
    if (ec) {
      fs::remove_all(staging, ec);
      return kvu::kInstallFailed;
    }
  }
  fs::rename(staging, target, ec);
  if (ec) {
    fs::remove_all(staging, ec);
    // The old folder was already moved away, so it has to return to its name for the component to
    // be usable again.
    if (hadPrevious) fs::rename(previous, target, ec);
    return kvu::kInstallFailed;
  }
  // The agent runs after the swap because it has to see the files at their final path. If it fails
  // or runs out of time, the new folder is deleted and the previous one takes its name back.
  if (!RunPatchAgent(target, manifest, settings.patchAgentTimeoutMs)) {
    fs::remove_all(target, ec);
    if (hadPrevious) fs::rename(previous, target, ec);
    return kvu::kPatchAgentFailed;
  }
  fs::remove_all(previous, ec);
  // Written last, so the recorded version is one whose patch agent succeeded.
  WriteSmallFile(InstalledVersionFile(destination, manifest.component),
                 updpkg::FormatVersion(manifest.version) + "\n");
  return kvu::kSuccess;
}

// Runs the steps for one item in order and returns the first code that is not success. The version
// is compared before the download, so an item that is up to date costs only the manifest. The
// item's new version fields change only when the update succeeded or was not needed.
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
  // An equal or lower version on the server counts as no update, so 2.0.5 is not installed over
  // 2.0.5. The current version is the one the caller passed in the item, not the one in the
  // .installed file.
  if (!(current < manifest.version)) {
    item.newMajor = item.curMajor;
    item.newMinor = item.curMinor;
    item.newBuild = item.curBuild;
    return kvu::kNoUpdateNeeded;
  }
  fs::path packageFile;
  rc = DownloadPackage(item, server, progress, manifest, packageFile);
  if (rc != kvu::kSuccess) return rc;
  rc = InstallPackage(item, manifest, packageFile, settings);
  if (rc != kvu::kSuccess) return rc;
  item.newMajor = manifest.version.major;
  item.newMinor = manifest.version.minor;
  item.newBuild = manifest.version.build;
  // The answer is ignored because the installation is complete and a cancel can no longer undo it.
  progress.Report(kvu::kStageEnd, 0);
  return kvu::kSuccess;
}

}  // namespace rix::updengine

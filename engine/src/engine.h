// Inside of the update engine: its settings, the per-caller context, the
// download (libcurl) and the install steps behind KvuUpdateEx.
//
// Thread contract: a context is used by one thread at a time, except Cancel,
// which any thread may call. The engine's own state (the loader folder) is
// guarded inside engine_state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "package.h"
#include "rix/contracts/update_engine_abi.h"
#include "rix/common/settings_table.h"

namespace rix::updengine {

namespace fs = std::filesystem;

inline constexpr const char* kSettingsFileName = SettingNamed("PublicKey").file.data();
inline constexpr const char* kPublicKeySetting = SettingNamed("PublicKey").name.data();
inline constexpr const char* kPatchAgentTimeoutSetting =
    SettingNamed("PatchAgentTimeoutMs").name.data();
inline constexpr uint32_t kDefaultPatchAgentTimeoutMs =
    SettingNamed("PatchAgentTimeoutMs").defaultNumber;
inline constexpr uint32_t kDefaultConnectTimeoutMs = 30000;

// Settings file beside the library (the folder the loader names):
//   PublicKey=<64 hex digits>          the key packages must be signed with
//   PatchAgentTimeoutMs=<ms>           time limit of a patch agent (600000)
struct Settings {
  std::optional<updpkg::PublicKey> publicKey;
  uint32_t patchAgentTimeoutMs = kDefaultPatchAgentTimeoutMs;
};

struct Context {
  std::atomic<bool> cancelled{false};
  std::atomic<int> lastError{0};
  std::atomic<int> progress{0};  // per cent of the current download
  uint32_t connectTimeoutMs = kDefaultConnectTimeoutMs;
};

// The engine's process-wide properties.
void SetProperty(const std::string& name, const std::string& value);
std::string GetProperty(const std::string& name);
Settings LoadSettings();

// Reports a stage; false when the caller asked to stop (or the context was cancelled).
class Progress {
 public:
  Progress(KvuCallback callback, void* user, Context& context)
      : callback_(callback), user_(user), context_(context) {}
  bool Report(int stage, int value);
  Context& context() { return context_; }

 private:
  KvuCallback callback_;
  void* user_;
  Context& context_;
};

struct Proxy {
  bool use = false;
  std::string host, user, password;
  int port = 0;
};
Proxy ProxyFrom(const KvuServerInfo* server);

// Fetches a small document (at most 1 MiB) into `body`; a kvu result code.
int FetchText(const std::string& url, const Proxy& proxy, Context& context, std::string& body);
// Downloads `url` into `file`, resuming from a partial file, and checks its
// size and SHA-256; a kvu result code. A file with the wrong digest is removed.
int DownloadVerified(const std::string& url, const Proxy& proxy, Progress& progress,
                     const fs::path& file, uint64_t size, const std::string& sha256);

// Fetches and verifies the manifest of the item; a kvu result code.
int FetchManifest(const KvuUpdateItem& item, const KvuServerInfo& server, Progress& progress,
                  const Settings& settings, updpkg::Manifest& manifest);
// The steps of KvuUpdateEx; each answers a kvu result code.
int DownloadPackage(const KvuUpdateItem& item, const KvuServerInfo& server, Progress& progress,
                    const updpkg::Manifest& manifest, fs::path& packageFile);
// Unpacks, moves into place and runs the patch agent (which `progress` can
// stop: 5); puts the previous files back on any failure.
int InstallPackage(const KvuUpdateItem& item, const updpkg::Manifest& manifest,
                   const fs::path& packageFile, const Settings& settings, Progress& progress);
int UpdateOne(KvuUpdateItem& item, const KvuServerInfo& server, Progress& progress);

// Folders and files of a component below the destination: the installed
// folder, its version record, the previous files while an install runs, and
// the journal of an install in progress ("version=", "previous=0|1",
// "agent=running|succeeded" lines), written before the current files move
// aside and removed once the install has ended either way.
fs::path InstallFolder(const fs::path& destination, int component);
fs::path InstalledVersionFile(const fs::path& destination, int component);
fs::path PreviousFolder(const fs::path& destination, int component);
fs::path InstallJournalFile(const fs::path& destination, int component);

// Settles what an interrupted install of `component` left: one whose patch
// agent had succeeded is completed, any other is undone (the previous files
// back, or the new ones removed when there were none).
enum class Recovery { kNothing, kUndone, kCompleted };
Recovery RecoverInterruptedInstall(const fs::path& destination, int component);

}  // namespace rix::updengine

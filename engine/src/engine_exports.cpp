// The engine's exported C interface (45 entry points). No exception leaves
// an entry point.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine.h"
#include "rix/platform/process.h"

// C linkage keeps the names unmangled for lookup by name, and default visibility exports them even
// when the library is built with hidden symbols.
#define KVU_EXPORT extern "C" __attribute__((visibility("default")))

namespace ue = rix::updengine;
namespace pkg = rix::updpkg;
namespace kvu = rix::kvu;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEngineVersion = "1.0.0000";

// Copies whole or not at all. `size` includes the terminating zero, so "1.2.0034" with its 8
// characters needs at least 9; on a smaller buffer nothing is written.
int CopyOut(const std::string& text, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return kvu::kInvalidArgument;
  if (text.size() >= static_cast<size_t>(size)) return kvu::kInvalidArgument;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return kvu::kSuccess;
}

// The handle is a Context behind an untyped pointer. Null stays null, so callers test the result.
ue::Context* AsContext(KvuContext context) { return static_cast<ue::Context*>(context); }

template <typename Fn>
int Guard(Fn&& fn) {
  // An exception must not cross the C boundary; whatever `fn` throws, running out of memory
  // included, becomes kInvalidArgument.
  try {
    return fn();
  } catch (...) {
    return kvu::kInvalidArgument;
  }
}

// Runs `fn` with the caller's context, or a context of its own.
template <typename Fn>
int WithContext(KvuContext context, Fn&& fn) {
  // Used when the caller passes no context. It ends with the call, so such a call cannot be
  // reached by KvuCancel or asked for its last error.
  ue::Context local;
  ue::Context& ctx = context != nullptr ? *AsContext(context) : local;
  const int result = Guard([&] { return fn(ctx); });
  // Replaces any libcurl code stored during the download, so KvuGetLastError returns the kvu
  // result of the last call.
  ctx.lastError.store(result);
  return result;
}

// A server record filled from the properties set with KvuSetServer/KvuSetProxy.
struct PropertyServer {
  // `info` points into these strings, so the object must outlive each use of `info` and must not
  // be copied: a copy's pointers would still lead to the original.
  std::string url = ue::GetProperty("Server");
  std::string host = ue::GetProperty("ProxyHost");
  std::string user = ue::GetProperty("ProxyUser");
  std::string password = ue::GetProperty("ProxyPassword");
  KvuServerInfo info{};
  PropertyServer() {
    info.url = url.c_str();
    // With no host set, the zeroed `info` means no proxy. A port that is not a number becomes 0.
    if (!host.empty()) {
      info.useProxy = 1;
      info.proxyHost = host.c_str();
      info.proxyUser = user.c_str();
      info.proxyPassword = password.c_str();
      info.proxyPort = std::atoi(ue::GetProperty("ProxyPort").c_str());
    }
  }
};

std::optional<pkg::Manifest> ReadManifest(const char* path) {
  if (path == nullptr) return std::nullopt;
  // Binary mode keeps the bytes exact, as the signature covers them. A file that cannot be opened
  // reads as empty text, which ParseManifest refuses for want of a signature line. The signature
  // itself is not checked here.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return pkg::ParseManifest(text.str());
}

// Does nothing until a log file is set. The file is opened for each line, so a new path takes
// effect at the next one; a failed write is ignored and does not change the result of the update.
void AppendLog(const std::string& line) {
  const std::string path = ue::GetProperty("LogFile");
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

}  // namespace

// ---- the six entry points the manager calls ----

KVU_EXPORT int KvuSetProperty(const char* name, const char* value) {
  if (name == nullptr) return kvu::kInvalidArgument;
  return Guard([&] {
    // A null value is stored as an empty string, which for LogFile and ProxyHost means "not set".
    ue::SetProperty(name, value != nullptr ? value : "");
    return kvu::kSuccess;
  });
}

// Null means the context could not be created. The caller owns the result and hands it to
// KvuReleaseContext.
KVU_EXPORT KvuContext KvuCreateContext(int) {
  try {
    return new ue::Context();
  } catch (...) {
    return nullptr;
  }
}

// Null is allowed. No call, KvuCancel from another thread included, may still be using the
// context.
KVU_EXPORT void KvuReleaseContext(KvuContext context) { delete AsContext(context); }

KVU_EXPORT int KvuUpdateEx(KvuUpdateItem* items, int count, KvuServerInfo* server, int,
                           KvuCallback callback, void* userValue, KvuContext context) {
  if (items == nullptr || count <= 0 || server == nullptr) return kvu::kInvalidArgument;
  return WithContext(context, [&](ue::Context& ctx) {
    int result = kvu::kSuccess;
    // Items run in order and the first result other than kSuccess ends the batch and is returned.
    // If the second of three fails, the third is not started, and this loop does not undo the
    // first.
    for (int i = 0; i < count && result == kvu::kSuccess; ++i) {
      // Each item gets a fresh Progress, but they share `ctx`, so a cancel is not tied to the item
      // that was running.
      ue::Progress progress(callback, userValue, ctx);
      result = ue::UpdateOne(items[i], *server, progress);
      AppendLog("component " + std::to_string(items[i].componentId) + ": " +
                std::to_string(result));
    }
    return result;
  });
}

// Null text gives 0.0.0, and so does text that does not begin with a number. Returns `out`, so
// null comes back only when `out` is null.
KVU_EXPORT KvuVersionBuild* KvuMakeVersionBuild(KvuVersionBuild* out, const char* text) {
  if (out == nullptr) return nullptr;
  const pkg::Version v = pkg::ParseVersion(text != nullptr ? text : "");
  *out = {v.major, v.minor, v.build};
  return out;
}

// 1, 2 and 34 give "1.2.0034"; CopyOut refuses a buffer that cannot hold it with its terminator.
KVU_EXPORT int KvuMakeVersionBuildString(int major, int minor, int build, char* buffer, int size) {
  return Guard([&] { return CopyOut(pkg::FormatVersion({major, minor, build}), buffer, size); });
}

// ---- the rest of the published interface ----

KVU_EXPORT int KvuInitialize() { return kvu::kSuccess; }
// Releases nothing: contexts still have to go to KvuReleaseContext.
KVU_EXPORT int KvuUninitialize() { return kvu::kSuccess; }

KVU_EXPORT int KvuGetProperty(const char* name, char* buffer, int size) {
  if (name == nullptr) return kvu::kInvalidArgument;
  return Guard([&] { return CopyOut(ue::GetProperty(name), buffer, size); });
}

KVU_EXPORT int KvuGetEngineVersion(char* buffer, int size) {
  return Guard([&] { return CopyOut(kEngineVersion, buffer, size); });
}

// Without a context there is nowhere to look, since a call made with null kept its result in a
// context that is gone.
KVU_EXPORT int KvuGetLastError(KvuContext context) {
  return context != nullptr ? AsContext(context)->lastError.load() : kvu::kInvalidArgument;
}

// The texts are literals that live as long as the library; they must not be passed to
// KvuFreeString.
KVU_EXPORT const char* KvuGetStatusText(int code) {
  switch (code) {
    case kvu::kSuccess:
      return "success";
    case kvu::kInvalidArgument:
      return "invalid argument";
    case kvu::kNoUpdateNeeded:
      return "no update needed";
    case kvu::kCancelled:
      return "cancelled by the caller";
    case kvu::kManifestFailed:
      return "the manifest could not be fetched";
    case kvu::kManifestInvalid:
      return "the manifest is not valid";
    case kvu::kSignatureInvalid:
      return "the manifest's signature does not verify";
    case kvu::kNoPublicKey:
      return "no public key is configured";
    case kvu::kDownloadFailed:
      return "the package could not be downloaded";
    case kvu::kChecksumMismatch:
      return "the package is not the signed one";
    case kvu::kUnpackFailed:
      return "the package could not be unpacked";
    case kvu::kUnsafeEntry:
      return "the package holds an unsafe entry";
    case kvu::kInstallFailed:
      return "the package could not be moved into place";
    case kvu::kPatchAgentFailed:
      return "the patch agent failed";
    default:
      return "unknown";
  }
}

KVU_EXPORT int KvuCompareVersion(int major1, int minor1, int build1, int major2, int minor2,
                                 int build2) {
  const pkg::Version a{major1, minor1, build1};
  const pkg::Version b{major2, minor2, build2};
  // Built on operator< alone: when neither version is less than the other, they count as equal and
  // the answer is 0.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Makes a cancelled context usable again. The connect timeout is a setting, not a result, and is
// kept. Called during an update, it would wipe a cancel that has not been noticed yet.
KVU_EXPORT void KvuResetContext(KvuContext context) {
  if (auto* ctx = AsContext(context)) {
    ctx->cancelled.store(false);
    ctx->lastError.store(0);
    ctx->progress.store(0);
  }
}

// Sets a flag and returns at once; the running call stops when it next reports progress. The flag
// is not tied to one call, so use KvuResetContext before reusing the context.
KVU_EXPORT void KvuCancel(KvuContext context) {
  if (auto* ctx = AsContext(context)) ctx->cancelled.store(true);
}

KVU_EXPORT void KvuSetTimeout(KvuContext context, int ms) {
  // Zero and negative values are ignored and leave the old limit. This bounds connecting only; a
  // stalled transfer is ended by the low-speed rule in NewCurl.
  if (auto* ctx = AsContext(context); ctx != nullptr && ms > 0)
    ctx->connectTimeoutMs = static_cast<uint32_t>(ms);
}

// 0 means there was no context, as KvuSetTimeout never stores 0.
KVU_EXPORT int KvuGetTimeout(KvuContext context) {
  auto* ctx = AsContext(context);
  return ctx != nullptr ? static_cast<int>(ctx->connectTimeoutMs) : 0;
}

KVU_EXPORT int KvuUpdate(KvuUpdateItem* items, int count, KvuServerInfo* server,
                         KvuCallback callback, void* userValue) {
  // Stays alive until KvuUpdateEx has returned, which the pointers inside `fallback.info` require.
  // A null `server` selects it.
  PropertyServer fallback;
  return KvuUpdateEx(items, count, server != nullptr ? server : &fallback.info, 0, callback,
                     userValue, nullptr);
}

// Compares the signed manifest's version with the item's current one: kSuccess means an update is
// there, kNoUpdateNeeded that the current version is equal or newer. It neither downloads the
// package nor installs anything.
KVU_EXPORT int KvuCheckUpdateEx(KvuUpdateItem* item, KvuServerInfo* server, KvuCallback callback,
                                void* userValue, KvuContext context) {
  if (item == nullptr || server == nullptr) return kvu::kInvalidArgument;
  return WithContext(context, [&](ue::Context& ctx) {
    ue::Progress progress(callback, userValue, ctx);
    pkg::Manifest manifest;
    const int rc = ue::FetchManifest(*item, *server, progress, ue::LoadSettings(), manifest);
    if (rc != kvu::kSuccess) return rc;
    // Filled in before the comparison, so the caller sees the offered version even when no update
    // is needed. If fetching the manifest fails, the item is left as it was.
    item->newMajor = manifest.version.major;
    item->newMinor = manifest.version.minor;
    item->newBuild = manifest.version.build;
    const pkg::Version current{item->curMajor, item->curMinor, item->curBuild};
    return current < manifest.version ? kvu::kSuccess : kvu::kNoUpdateNeeded;
  });
}

KVU_EXPORT int KvuCheckUpdate(KvuUpdateItem* item, KvuServerInfo* server, KvuContext context) {
  return KvuCheckUpdateEx(item, server, nullptr, nullptr, context);
}

// Fetches and verifies the manifest and downloads the package into the item's
// destination, checking its digest; installs nothing.
KVU_EXPORT int KvuDownloadEx(KvuUpdateItem* item, KvuServerInfo* server, KvuCallback callback,
                             void* userValue, KvuContext context) {
  // The destination is checked up front because the package is stored there.
  if (item == nullptr || server == nullptr || item->destInfo == nullptr ||
      item->destInfo->destination == nullptr) {
    return kvu::kInvalidArgument;
  }
  return WithContext(context, [&](ue::Context& ctx) {
    ue::Progress progress(callback, userValue, ctx);
    pkg::Manifest manifest;
    int rc = ue::FetchManifest(*item, *server, progress, ue::LoadSettings(), manifest);
    if (rc != kvu::kSuccess) return rc;
    // Needed by DownloadPackage but not passed on; the caller gets the result code, not the path.
    fs::path packageFile;
    return ue::DownloadPackage(*item, *server, progress, manifest, packageFile);
  });
}

KVU_EXPORT int KvuDownload(KvuUpdateItem* item, KvuServerInfo* server, KvuContext context) {
  return KvuDownloadEx(item, server, nullptr, nullptr, context);
}

// Checks in order of dependence: the key, the manifest's form, its signature, then the package.
// The digest in the manifest means something only after the signature has been verified.
KVU_EXPORT int KvuVerifyPackage(const char* manifestPath, const char* packagePath) {
  return Guard([&] {
    const ue::Settings settings = ue::LoadSettings();
    if (!settings.publicKey) return kvu::kNoPublicKey;
    auto manifest = ReadManifest(manifestPath);
    if (!manifest) return kvu::kManifestInvalid;
    if (!pkg::VerifyManifest(*manifest, *settings.publicKey)) return kvu::kSignatureInvalid;
    // Without a package path the call checks the manifest alone.
    if (packagePath == nullptr) return kvu::kSuccess;
    return pkg::Sha256File(packagePath) == manifest->sha256 ? kvu::kSuccess
                                                            : kvu::kChecksumMismatch;
  });
}

KVU_EXPORT int KvuUnpackPackage(const char* packagePath, const char* target) {
  if (packagePath == nullptr || target == nullptr) return kvu::kInvalidArgument;
  return Guard([&] {
    // Filled by UnpackArchive but not handed to the caller, who can tell an unsafe entry from
    // other failures by the code alone.
    std::string error;
    switch (pkg::UnpackArchive(packagePath, target, error)) {
      case pkg::UnpackResult::kOk:
        return kvu::kSuccess;
      case pkg::UnpackResult::kUnsafe:
        return kvu::kUnsafeEntry;
      default:
        return kvu::kUnpackFailed;
    }
  });
}

// Verifies a manifest and its package and installs it into the item's
// destination, patch agent and rollback included.
KVU_EXPORT int KvuInstallPackage(KvuUpdateItem* item, const char* manifestPath,
                                 const char* packagePath) {
  if (item == nullptr || item->destInfo == nullptr || item->destInfo->destination == nullptr)
    return kvu::kInvalidArgument;
  // Comes before anything is written, so a package that fails a check leaves the destination
  // untouched.
  const int verified = KvuVerifyPackage(manifestPath, packagePath);
  if (verified != kvu::kSuccess) return verified;
  return Guard([&] {
    auto manifest = ReadManifest(manifestPath);
    // InstallPackage is given this copy inside the destination, not the caller's own file. A copy
    // left by an earlier run is overwritten.
    const fs::path copy = fs::path(item->destInfo->destination) / ".install.pkg";
    fs::copy_file(packagePath, copy, fs::copy_options::overwrite_existing);
    // A private context with no callback: the caller gets no progress reports and has no handle
    // with which to cancel this install.
    ue::Context context;
    ue::Progress progress(nullptr, nullptr, context);
    return ue::InstallPackage(*item, *manifest, copy, ue::LoadSettings(), progress);
  });
}

KVU_EXPORT int KvuRunPatchAgent(const char* folder, const char* program, int timeoutMs) {
  // The program must be a relative path without "..", so that joining it to `folder` cannot name
  // something outside it.
  if (folder == nullptr || program == nullptr || !pkg::IsSafeRelativePath(program))
    return kvu::kInvalidArgument;
  return Guard([&] {
    rix::platform::SpawnOptions options;
    options.workingDirectory = folder;
    // The agent gets its own process group so that TerminateGroup can also stop the processes it
    // started, without touching the engine's own group.
    options.newProcessGroup = true;
    uint32_t error = 0;
    auto process = rix::platform::Process::Spawn(
        std::vector<std::string>{(fs::path(folder) / program).string(), folder}, options, &error);
    if (!process) return kvu::kPatchAgentFailed;
    // Zero or a negative limit selects the default rather than waiting without end.
    const uint32_t limit =
        timeoutMs > 0 ? static_cast<uint32_t>(timeoutMs) : ue::kDefaultPatchAgentTimeoutMs;
    if (process->Wait(limit) != rix::platform::kWaitObject0) {
      process->TerminateGroup(1);
      // Waits again after the kill, so the agent has ended by the time the caller gets the failure
      // and may touch the folder.
      process->Wait(rix::platform::kInfinite);
      return kvu::kPatchAgentFailed;
    }
    return process->ExitCode() == 0 ? kvu::kSuccess : kvu::kPatchAgentFailed;
  });
}

// Settles what an interrupted install of a component left: 0 when it was
// undone, kInstallCompleted when its patch agent had succeeded and the install
// was completed, 4 when nothing was left.
KVU_EXPORT int KvuRollback(const char* destination, int component) {
  // An empty destination is refused as well, since an empty path would be taken relative to the
  // current folder.
  if (destination == nullptr || destination[0] == '\0') return kvu::kInvalidArgument;
  return Guard([&] {
    switch (ue::RecoverInterruptedInstall(destination, component)) {
      case ue::Recovery::kUndone:
        return kvu::kSuccess;
      case ue::Recovery::kCompleted:
        return kvu::kInstallCompleted;
      default:
        return kvu::kNoUpdateNeeded;
    }
  });
}

// Returns the first line of the version record as it stands, without parsing it. A missing or
// empty record gives kNoUpdateNeeded, here meaning that no version is recorded.
KVU_EXPORT int KvuGetInstalledVersion(const char* destination, int component, char* buffer,
                                      int size) {
  if (destination == nullptr) return kvu::kInvalidArgument;
  return Guard([&] {
    std::ifstream in(ue::InstalledVersionFile(destination, component));
    std::string version;
    if (!std::getline(in, version)) return kvu::kNoUpdateNeeded;
    return CopyOut(version, buffer, size);
  });
}

// Stores the values PropertyServer reads back when KvuUpdate is called without a server. A null or
// empty host turns the proxy off, whatever the other values are.
KVU_EXPORT int KvuSetProxy(const char* host, int port, const char* user, const char* password) {
  return Guard([&] {
    ue::SetProperty("ProxyHost", host != nullptr ? host : "");
    ue::SetProperty("ProxyPort", std::to_string(port));
    ue::SetProperty("ProxyUser", user != nullptr ? user : "");
    ue::SetProperty("ProxyPassword", password != nullptr ? password : "");
    return kvu::kSuccess;
  });
}

// Used by KvuUpdate when it is given no server record.
KVU_EXPORT int KvuSetServer(const char* url) { return KvuSetProperty("Server", url); }

KVU_EXPORT int KvuGetDownloadFolder(char* buffer, int size) {
  return KvuGetProperty("DownloadFolder", buffer, size);
}

KVU_EXPORT int KvuSetDownloadFolder(const char* folder) {
  return KvuSetProperty("DownloadFolder", folder);
}

// Removes partial and downloaded packages from a folder.
KVU_EXPORT int KvuCleanDownloadFolder(const char* folder) {
  if (folder == nullptr) return kvu::kInvalidArgument;
  return Guard([&] {
    std::error_code ec;
    // Looks at the folder itself, not at subfolders. If it cannot be opened, the loop does not run
    // and `ec` leads to kInvalidArgument.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const auto ext = entry.path().extension();
      // The ".install.pkg" copy made by KvuInstallPackage matches too, so do not clean a
      // destination while an install is running.
      if (entry.is_regular_file() && (ext == ".part" || ext == ".pkg"))
        fs::remove(entry.path(), ec);
    }
    return ec ? kvu::kInvalidArgument : kvu::kSuccess;
  });
}

KVU_EXPORT int KvuSetPublicKey(const char* hex) {
  // Parsed first and stored second, so a malformed key cannot replace the current one. The test
  // covers 64 hex digits in either case, not whether they form a usable key.
  if (hex == nullptr || !pkg::ParsePublicKey(hex)) return kvu::kInvalidArgument;
  return KvuSetProperty("PublicKey", hex);
}

KVU_EXPORT int KvuGetPublicKey(char* buffer, int size) {
  return Guard([&] {
    const ue::Settings settings = ue::LoadSettings();
    if (!settings.publicKey) return kvu::kNoPublicKey;
    // Written back from the parsed bytes, so the text is lower case however the key was entered;
    // 64 digits need a buffer of 65.
    return CopyOut(pkg::ToHex(settings.publicKey->data(), settings.publicKey->size()), buffer,
                   size);
  });
}

KVU_EXPORT int KvuHashFile(const char* path, char* buffer, int size) {
  if (path == nullptr) return kvu::kInvalidArgument;
  return Guard([&] {
    const std::string digest = pkg::Sha256File(path);
    // An empty digest means the file could not be opened; the caller gets the same code as for a
    // buffer below 65 bytes.
    return digest.empty() ? kvu::kInvalidArgument : CopyOut(digest, buffer, size);
  });
}

KVU_EXPORT int KvuVerifySignature(const char* publicKeyHex, const char* message, int length,
                                  const char* signatureHex) {
  // The explicit length lets the message hold zero bytes. A negative one must be refused here,
  // because the cast to size_t below would make it huge.
  if (publicKeyHex == nullptr || message == nullptr || length < 0 || signatureHex == nullptr)
    return kvu::kInvalidArgument;
  return Guard([&] {
    auto key = pkg::ParsePublicKey(publicKeyHex);
    // A malformed key gives kNoPublicKey, while a malformed signature gives kSignatureInvalid,
    // since Verify answers false for it.
    if (!key) return kvu::kNoPublicKey;
    return pkg::Verify(*key, std::string_view(message, static_cast<size_t>(length)), signatureHex)
               ? kvu::kSuccess
               : kvu::kSignatureInvalid;
  });
}

KVU_EXPORT KvuVersionBuild* KvuParseVersion(const char* text, KvuVersionBuild* out) {
  return KvuMakeVersionBuild(out, text);
}

// The reverse of KvuParseVersion, with the build padded to four digits.
KVU_EXPORT int KvuFormatVersion(const KvuVersionBuild* version, char* buffer, int size) {
  if (version == nullptr) return kvu::kInvalidArgument;
  return KvuMakeVersionBuildString(version->major, version->minor, version->build, buffer, size);
}

// Per cent of the current download. The last value stays after the download ends, until another
// one reports or the context is reset.
KVU_EXPORT int KvuGetProgress(KvuContext context) {
  return context != nullptr ? AsContext(context)->progress.load() : 0;
}

// Reads one field as text. The manifest has to be well formed, but its signature is not checked
// here; KvuVerifyPackage does that.
KVU_EXPORT int KvuGetManifestField(const char* manifestPath, const char* key, char* buffer,
                                   int size) {
  if (manifestPath == nullptr || key == nullptr) return kvu::kInvalidArgument;
  return Guard([&] {
    auto manifest = ReadManifest(manifestPath);
    if (!manifest) return kvu::kManifestInvalid;
    // Goes through the signed text only, so the signature line itself cannot be asked for.
    std::istringstream lines(manifest->signedText);
    std::string line;
    // The '=' makes the whole key match: "pack" does not find "package=". A key that is not there
    // ends in kInvalidArgument.
    const std::string prefix = std::string(key) + "=";
    while (std::getline(lines, line)) {
      if (line.rfind(prefix, 0) == 0) return CopyOut(line.substr(prefix.size()), buffer, size);
    }
    return kvu::kInvalidArgument;
  });
}

// Null or an empty path turns logging off.
KVU_EXPORT int KvuSetLogFile(const char* path) { return KvuSetProperty("LogFile", path); }

KVU_EXPORT int KvuGetLogFile(char* buffer, int size) {
  return KvuGetProperty("LogFile", buffer, size);
}

// Pairs with the strdup in KvuDebugDump, so the memory is released by the same library that
// allocated it. Null is allowed.
KVU_EXPORT void KvuFreeString(char* text) { std::free(text); }

// A text describing the engine and the context; released with KvuFreeString.
KVU_EXPORT char* KvuDebugDump(KvuContext context) {
  try {
    std::string text = std::string("engine ") + kEngineVersion + ", folder " +
                       ue::GetProperty(kvu::kLoaderPathProperty);
    // A null context is fine: the text then holds just the engine's version and folder.
    if (auto* ctx = AsContext(context)) {
      text += ", last error " + std::to_string(ctx->lastError.load()) + ", progress " +
              std::to_string(ctx->progress.load());
    }
    return strdup(text.c_str());
  } catch (...) {
    return nullptr;
  }
}

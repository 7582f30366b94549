// The update engine's C interface: the records the manager hands to the
// engine, the callback, the result codes and the names of its entry points.
// Shared by the binding (rixagent) and the engine library itself; plain C
// types only, no exception crosses it.
//
// 64-bit layout. The records keep their field order; pointers take 8 bytes and
// 32-bit fields keep their natural alignment, so each record has fixed offsets
// checked below:
//
//   ServerInfo (64 bytes)        DestInfo (24 bytes)      UpdateItem (2416 bytes)
//    0 url            pointer     0 destination pointer    0 kind         int32 (1)
//    8 reserved1      uint32      8 reserved[4]  uint32    4 componentId  int32
//   12 reserved2      uint32                               8 reserved1    int32
//   16 reserved3      uint32                              16 destInfo     pointer
//   24 proxyUser      pointer                             24 curMajor/28 curMinor/32 curBuild
//   32 proxyPassword  pointer                             36 newMajor/40 newMinor/44 newBuild
//   40 proxyHost      pointer                             48 language     int32
//   48 useProxy       int32                               52 platform     int32
//   52 proxyPort      int32                               56 reserved     2356 bytes
//   56 reserved4, 60 reserved5
//
// Every record is zero-filled before use. Texts are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct KvuServerInfo {
  const char* url;
  uint32_t reserved1;
  uint32_t reserved2;
  uint32_t reserved3;
  const char* proxyUser;
  const char* proxyPassword;
  const char* proxyHost;
  int32_t useProxy;
  int32_t proxyPort;
  uint32_t reserved4;
  uint32_t reserved5;
};

struct KvuDestInfo {
  const char* destination;
  uint32_t reserved[4];
};

struct KvuUpdateItem {
  int32_t kind;
  int32_t componentId;
  int32_t reserved1;
  KvuDestInfo* destInfo;
  int32_t curMajor;
  int32_t curMinor;
  int32_t curBuild;
  int32_t newMajor;
  int32_t newMinor;
  int32_t newBuild;
  int32_t language;
  int32_t platform;
  uint8_t reserved[2356];
};

struct KvuVersionBuild {
  int32_t major;
  int32_t minor;
  int32_t build;
};

// Called on the thread inside KvuUpdateEx; 0 asks the engine to stop, 1 to go on.
typedef int (*KvuCallback)(int stage, int value, void* userValue);
typedef void* KvuContext;

}  // extern "C"

static_assert(sizeof(void*) == 8, "the update engine records are laid out for a 64-bit host");
static_assert(offsetof(KvuServerInfo, url) == 0);
static_assert(offsetof(KvuServerInfo, reserved1) == 8);
static_assert(offsetof(KvuServerInfo, proxyUser) == 24);
static_assert(offsetof(KvuServerInfo, proxyPassword) == 32);
static_assert(offsetof(KvuServerInfo, proxyHost) == 40);
static_assert(offsetof(KvuServerInfo, useProxy) == 48);
static_assert(offsetof(KvuServerInfo, proxyPort) == 52);
static_assert(offsetof(KvuServerInfo, reserved5) == 60);
static_assert(sizeof(KvuServerInfo) == 64);
static_assert(offsetof(KvuDestInfo, reserved) == 8);
static_assert(sizeof(KvuDestInfo) == 24);
static_assert(offsetof(KvuUpdateItem, componentId) == 4);
static_assert(offsetof(KvuUpdateItem, destInfo) == 16);
static_assert(offsetof(KvuUpdateItem, curMajor) == 24);
static_assert(offsetof(KvuUpdateItem, curBuild) == 32);
static_assert(offsetof(KvuUpdateItem, newMajor) == 36);
static_assert(offsetof(KvuUpdateItem, newBuild) == 44);
static_assert(offsetof(KvuUpdateItem, language) == 48);
static_assert(offsetof(KvuUpdateItem, platform) == 52);
static_assert(offsetof(KvuUpdateItem, reserved) == 56);
static_assert(sizeof(KvuUpdateItem) == 2416);
static_assert(sizeof(KvuVersionBuild) == 12);

namespace rix::kvu {

// Result codes of KvuUpdateEx.
inline constexpr int kSuccess = 0;  // KvuStatus_SUCCESS
inline constexpr int kInvalidArgument = 1;
inline constexpr int kNoUpdateNeeded = 4;     // KvuStatus_NO_UPDATE_NEEDED
inline constexpr int kCancelled = 5;          // the callback answered 0
inline constexpr int kManifestFailed = 10;    // no manifest could be fetched
inline constexpr int kManifestInvalid = 11;   // the manifest could not be read
inline constexpr int kSignatureInvalid = 12;  // the manifest's signature does not verify
inline constexpr int kNoPublicKey = 13;       // the engine has no usable public key
inline constexpr int kDownloadFailed = 20;
inline constexpr int kChecksumMismatch = 21;  // the package is not the one signed
inline constexpr int kUnpackFailed = 30;
inline constexpr int kUnsafeEntry = 31;  // an entry would leave its folder
inline constexpr int kInstallFailed = 40;
inline constexpr int kEngineNotLoaded = 53;  // answered by the binding
inline constexpr int kPatchAgentFailed = 60;
// Result of KvuRollback besides 0 (an interrupted install was undone) and 4
// (nothing was left): the install's patch agent had succeeded, and the install
// was completed.
inline constexpr int kInstallCompleted = 6;

// Flags value the manager passes.
inline constexpr int kUpdateFlags = 2;

// The property the loader sets after each fresh load: the folder it loaded from.
inline constexpr const char* kLoaderPathProperty = "SkyloftPath_FromLoader";

// Callback stages.
enum Stage : int {
  kStageStart = 1,
  kStageConnect = 2,
  kStageDownloading = 3,
  kStageFileSize = 4,  // value: total bytes
  kStageProgress = 5,  // value: per cent received (no trace line)
  kStageFileDone = 6,
  kStageEnd = 8,
  kStageFileInfo = 12,
  kStageUpdateInfo = 13,
};

// The engine's library file and its 45 entry points: the six the manager calls,
// then the 39 further ones of the published interface. The last one,
// KvuDebugDump, is optional.
inline constexpr const char* kEngineFileName = "libVuVavezu.so";
inline constexpr const char* kEntryNames[] = {
    "KvuSetProperty",
    "KvuCreateContext",
    "KvuReleaseContext",
    "KvuUpdateEx",
    "KvuMakeVersionBuild",
    "KvuMakeVersionBuildString",
    "KvuInitialize",
    "KvuUninitialize",
    "KvuGetProperty",
    "KvuGetEngineVersion",
    "KvuGetLastError",
    "KvuGetStatusText",
    "KvuCompareVersion",
    "KvuResetContext",
    "KvuCancel",
    "KvuSetTimeout",
    "KvuGetTimeout",
    "KvuUpdate",
    "KvuCheckUpdate",
    "KvuCheckUpdateEx",
    "KvuDownload",
    "KvuDownloadEx",
    "KvuVerifyPackage",
    "KvuUnpackPackage",
    "KvuInstallPackage",
    "KvuRunPatchAgent",
    "KvuRollback",
    "KvuGetInstalledVersion",
    "KvuSetProxy",
    "KvuSetServer",
    "KvuGetDownloadFolder",
    "KvuSetDownloadFolder",
    "KvuCleanDownloadFolder",
    "KvuSetPublicKey",
    "KvuGetPublicKey",
    "KvuHashFile",
    "KvuVerifySignature",
    "KvuParseVersion",
    "KvuFormatVersion",
    "KvuGetProgress",
    "KvuGetManifestField",
    "KvuSetLogFile",
    "KvuGetLogFile",
    "KvuFreeString",
    "KvuDebugDump",
};
inline constexpr size_t kEntryCount = sizeof(kEntryNames) / sizeof(kEntryNames[0]);
static_assert(kEntryCount == 45);
inline constexpr size_t kOptionalEntry = kEntryCount - 1;

}  // namespace rix::kvu

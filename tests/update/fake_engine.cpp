// A stand-in update engine for the binding and manager tests: exports the
// engine's entry points (one required one left out with FAKE_ENGINE_DROP_REQUIRED,
// the optional one with FAKE_ENGINE_DROP_OPTIONAL) and behaves as the
// environment asks at each KvuUpdateEx:
//   RIX_TEST_FAKE_ENGINE=result:N   answer N after stage 1
//                        stages     call back every stage once, answer 0
//                        loop       call back stage 5 until told to stop, answer 5
//                        block      set the named event FAKE_ENGINE_ENTERED, then wait
//                                   for FAKE_ENGINE_RELEASE without calling back, answer 20
//   RIX_TEST_FAKE_ENGINE_LOG=file   append "component cur-version language platform destination"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "rix/contracts/update_engine_abi.h"
#include "rix/platform/sync.h"

// Exports plain C symbols that a loader can look up by name. KvuUpdateEx carries the behaviour: it
// checks its arguments, logs the item, then reads the mode from the environment again on each
// call, so one loaded copy can play several cases in turn. The loader path, kept under a lock, is
// the only data held in globals. The version helpers really parse and format, while the stubs at
// the end just answer 0.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_lock;
std::string g_loaderPath;

// Turns an unset variable into an empty string, since a std::string must not be built from a null
// pointer; callers therefore treat unset and empty alike.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void Log(const KvuUpdateItem& item) {
  const std::string path = Env("RIX_TEST_FAKE_ENGINE_LOG");
  if (path.empty()) return;
  // Append mode keeps the lines of earlier calls, and the stream closes on return, so the file
  // lists the calls in order.
  std::ofstream out(path, std::ios::app);
  out << item.componentId << " " << item.curMajor << "." << item.curMinor << "." << item.curBuild
      << " " << item.language << " " << item.platform << " "
      << (item.destInfo != nullptr && item.destInfo->destination != nullptr
              ? item.destInfo->destination
              : "-")
      << "\n";
}

int Block() {
  uint32_t error = 0;
  auto entered = rix::platform::Event::Create("FAKE_ENGINE_ENTERED", true, false, &error);
  auto release = rix::platform::Event::Create("FAKE_ENGINE_RELEASE", true, false, &error);
  // Without both events the run answers 1 at once instead of waiting for a release that could not
  // arrive.
  if (!entered || !release) return 1;
  entered->Set();
  release->Wait(rix::platform::kInfinite);
  return 20;
}

}  // namespace

FAKE_EXPORT int KvuSetProperty(const char* name, const char* value) {
  std::lock_guard<std::mutex> guard(g_lock);
  // Other names are dropped yet still answered with 0; reading one back through KvuGetProperty
  // gives 1.
  if (std::strcmp(name, rix::kvu::kLoaderPathProperty) == 0) g_loaderPath = value;
  return 0;
}

FAKE_EXPORT int KvuGetProperty(const char* name, char* buffer, int size) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (std::strcmp(name, rix::kvu::kLoaderPathProperty) != 0) return 1;
  std::snprintf(buffer, static_cast<size_t>(size), "%s", g_loaderPath.c_str());
  return 0;
}

// The int's value is never read. It only gives the caller a distinct non-null context, which
// KvuUpdateEx insists on and KvuReleaseContext must delete as the same type.
FAKE_EXPORT KvuContext KvuCreateContext(int) { return new int(7); }
FAKE_EXPORT void KvuReleaseContext(KvuContext context) { delete static_cast<int*>(context); }

FAKE_EXPORT int KvuUpdateEx(KvuUpdateItem* items, int count, KvuServerInfo*, int flags,
                            KvuCallback callback, void* user, KvuContext context) {
  // A malformed call is turned away before logging, so it leaves no line in the log.
  if (items == nullptr || count != 1 || flags != rix::kvu::kUpdateFlags || context == nullptr)
    return 1;
  Log(items[0]);
  const std::string mode = Env("RIX_TEST_FAKE_ENGINE");
  if (mode == "block") return Block();
  if (mode == "stages") {
    // The callback's answer is ignored here, so a request to stop does not shorten the list. The
    // parameter 1234 is what the test looks for as "Total Bytes = 1234".
    for (int stage : {1, 2, 3, 4, 5, 6, 8, 11, 12, 13, 14, 99}) callback(stage, 1234, user);
    items[0].newMajor = 3;
    items[0].newMinor = 1;
    items[0].newBuild = 7;
    return 0;
  }
  if (mode == "loop") {
    // An answer of 0 from the callback means stop, and nothing else ends this loop.
    while (callback(5, 50, user) != 0) {
    }
    return 5;
  }
  // A stop at stage 1 wins over the configured result.
  if (callback(1, 0, user) == 0) return 5;
  // The offset 7 skips "result:", so "result:21" answers 21; text that is no number gives 0.
  if (mode.rfind("result:", 0) == 0) return std::atoi(mode.c_str() + 7);
  return 0;
}

FAKE_EXPORT KvuVersionBuild* KvuMakeVersionBuild(KvuVersionBuild* out, const char* text) {
  *out = {0, 0, 0};
  std::sscanf(text, "%d.%d.%d", &out->major, &out->minor, &out->build);
  return out;
}

FAKE_EXPORT int KvuMakeVersionBuildString(int major, int minor, int build, char* buffer, int size) {
  std::snprintf(buffer, static_cast<size_t>(size), "%d.%d.%04d", major, minor, build);
  return 0;
}

// Nothing is ever left to undo.
FAKE_EXPORT int KvuRollback(const char*, int) { return rix::kvu::kNoUpdateNeeded; }

// The rest of the interface: present, never called by the system.
#define FAKE_STUB(name) \
  FAKE_EXPORT int name() { return 0; }
FAKE_STUB(KvuInitialize)
FAKE_STUB(KvuUninitialize)
FAKE_STUB(KvuGetEngineVersion)
FAKE_STUB(KvuGetLastError)
FAKE_STUB(KvuGetStatusText)
FAKE_STUB(KvuCompareVersion)
FAKE_STUB(KvuResetContext)
FAKE_STUB(KvuCancel)
FAKE_STUB(KvuSetTimeout)
FAKE_STUB(KvuGetTimeout)
#ifndef FAKE_ENGINE_DROP_REQUIRED
FAKE_STUB(KvuUpdate)
#endif
FAKE_STUB(KvuCheckUpdate)
FAKE_STUB(KvuCheckUpdateEx)
FAKE_STUB(KvuDownload)
FAKE_STUB(KvuDownloadEx)
FAKE_STUB(KvuVerifyPackage)
FAKE_STUB(KvuUnpackPackage)
FAKE_STUB(KvuInstallPackage)
FAKE_STUB(KvuRunPatchAgent)
FAKE_STUB(KvuGetInstalledVersion)
FAKE_STUB(KvuSetProxy)
FAKE_STUB(KvuSetServer)
FAKE_STUB(KvuGetDownloadFolder)
FAKE_STUB(KvuSetDownloadFolder)
FAKE_STUB(KvuCleanDownloadFolder)
FAKE_STUB(KvuSetPublicKey)
FAKE_STUB(KvuGetPublicKey)
FAKE_STUB(KvuHashFile)
FAKE_STUB(KvuVerifySignature)
FAKE_STUB(KvuParseVersion)
FAKE_STUB(KvuFormatVersion)
FAKE_STUB(KvuGetProgress)
FAKE_STUB(KvuGetManifestField)
FAKE_STUB(KvuSetLogFile)
FAKE_STUB(KvuGetLogFile)
FAKE_STUB(KvuFreeString)
#ifndef FAKE_ENGINE_DROP_OPTIONAL
FAKE_STUB(KvuDebugDump)
#endif

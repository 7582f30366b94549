// rixsdk_log: a plug-in's or a service program's lines through the trace
// facility, under the service's ID (rixsdk.h).
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rix/common/trace.h"
#include "rix/platform/dynlib.h"
#include "rix/platform/text.h"
#include "rixsdk/rixsdk.h"
#include "rixsdk_list.h"

namespace rix::sdk {
namespace {

// The ID set by rixsdk_set_log_id, and the ID found for each calling module
// (the file the loader opened), both kept for the life of the process.
struct LogIds {
  std::mutex lock;
  std::string chosen;
  std::map<std::string, std::string> byModule;
};

LogIds& Ids() {
  static LogIds* ids = new LogIds();  // never destroyed: any thread may log at exit
  return *ids;
}

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The catalogue's service whose plug-in library or program is `module`; else
// the module's file name.
std::string IdOfModule(const std::string& module) {
  std::vector<cli::ServiceRow> rows;
  std::string document;
  std::string error;
  if (!module.empty() && cli::ReadCatalogue(&rows, &document, &error)) {
    for (const cli::ServiceRow& row : rows) {
      if (row.pluginPath == module || row.uiPath == module) return row.id;
    }
  }
  return module.empty() ? std::string("rixsdk") : FileName(module);
}

std::string IdFor(const void* caller) {
  LogIds& ids = Ids();
  const std::string module = platform::LoadedObjectPath(caller);
  std::lock_guard guard(ids.lock);
  if (!ids.chosen.empty()) return ids.chosen;
  auto found = ids.byModule.find(module);
  if (found == ids.byModule.end()) found = ids.byModule.emplace(module, IdOfModule(module)).first;
  return found->second;
}

void InitTraceOnce() {
  static std::once_flag once;
  std::call_once(once, [] { InitProgramTrace(); });
}

}  // namespace
}  // namespace rix::sdk

extern "C" {

void rixsdk_set_log_id(const char* id) {
  try {
    rix::sdk::LogIds& ids = rix::sdk::Ids();
    std::lock_guard guard(ids.lock);
    ids.chosen = id != nullptr ? id : "";
  } catch (...) {
  }
}

__attribute__((noinline)) void rixsdk_log(int level, const char* format, ...) {
  if (format == nullptr) return;
  const void* caller = __builtin_return_address(0);
  try {
    rix::sdk::InitTraceOnce();
    char text[rix::kTraceMaxLine + 1] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const std::string id = rix::sdk::IdFor(caller);
    rix::TraceA(level, "rixsdk_log", 0, "[%s] %s", id.c_str(), text);
  } catch (...) {
  }
}

}  // extern "C"

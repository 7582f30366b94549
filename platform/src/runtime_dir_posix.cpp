#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "rix/platform/sync.h"

namespace rix::platform {
namespace {

// mkdir -p with the given mode for the last component.
void MakeDirs(const std::string& path, mode_t mode) {
  for (size_t pos = 1; pos != std::string::npos && pos < path.size();) {
    pos = path.find('/', pos);
    const std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), pos == std::string::npos ? mode : 0755) != 0 && errno != EEXIST) return;
    if (pos != std::string::npos) ++pos;
  }
}

}  // namespace

std::string RuntimeDir() {
  std::string dir;
  if (const char* env = std::getenv("RIX_RUNTIME_DIR"); env != nullptr && *env != '\0') {
    dir = env;
  } else if (geteuid() == 0) {
    dir = "/run/rix";
  } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    dir = std::string(xdg) + "/rix";
  } else {
    dir = "/tmp/rix-" + std::to_string(geteuid());
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) MakeDirs(dir, geteuid() == 0 ? 0755 : 0700);
  return dir;
}

}  // namespace rix::platform

#include "fuzz_support.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/platform/registry.h"

namespace rix::fuzz {
namespace {

namespace fs = std::filesystem;

void RemoveRoot() {
  // Comes before the removal because the registry database lies inside the tree being deleted.
  platform::RegCloseThreadConnection();
  std::error_code ec;
  fs::remove_all(TempRoot(), ec);
}

}  // namespace

const std::string& TempRoot() {
  static const std::string root = [] {
    const fs::path base = fs::temp_directory_path();
    std::string pattern = (base / "rix-fuzz-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) ::abort();
    const fs::path dir(pattern);
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "etc");
    ::setenv("RIX_REGISTRY", (dir / "registry.db").c_str(), 1);
    ::setenv("RIX_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ::setenv("RIX_CONFIG_DIR", (dir / "etc").c_str(), 1);
    return pattern;
  }();
  // Registered after root is built: exit runs handlers and static destructors in reverse order, so
  // RemoveRoot still finds the string alive.
  static const bool registered = [] { return ::atexit(RemoveRoot) == 0; }();
  (void)registered;
  return root;
}

const std::string& AppFolder() {
  static const std::string app = [] {
    const fs::path dir = fs::path(TempRoot()) / "app";
    fs::create_directories(dir);
    SetBaseString(kValApplicationPath, FromUtf8(dir.string()));
    return dir.string();
  }();
  return app;
}

void SetBaseString(const wchar_t* name, const std::wstring& value) {
  TempRoot();
  PutRegSetting(platform::HKEY_LOCAL_MACHINE, kRegBaseKey, name, value.c_str(), platform::REG_SZ);
}

void SetBaseDword(const wchar_t* name, uint32_t value) {
  TempRoot();
  PutRegSetting(platform::HKEY_LOCAL_MACHINE, kRegBaseKey, name, &value, platform::REG_DWORD);
}

}  // namespace rix::fuzz

/*
 * Finds, loads and reads the resource library for the user's language. LoadResourceDll gets the
 * system language from the environment and the installed language by briefly loading libraries,
 * lets ChooseResourceLibrary turn both into a path, and opens that path with LoadPath. The
 * resulting object owns the library handle, and its lookup function serves LibraryLanguage as well
 * as LoadString. Folder arguments are joined to names by plain concatenation, so they must end
 * with "/".
 */
#include "resource_dll.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/platform/dynlib.h"
#include "rix/platform/registry.h"
#include "rixsdk/rixsdk_resource.h"

namespace crashwire {

namespace {

constexpr const wchar_t* kSuiteKey = L"Software\\Halvik\\PelvaneNTCorp\\CurrentVersion";
constexpr const char* kLanguageProbe = "zivozoda.so";

bool HasDirectory(const std::string& name) { return name.find('/') != std::string::npos; }

std::string Resolve(const std::string& name, const std::string& programDir) {
  // Any "/" counts as a directory, so "./a.so" stays as it is, while "a.so" with "/opt/x/" becomes
  // "/opt/x/a.so".
  return HasDirectory(name) ? name : programDir + name;
}

std::string ApplicationPath() {
  uint32_t type = 0;
  std::string data;
  rix::platform::HKEY key = 0;
  if (rix::platform::RegOpenKey(rix::platform::HKEY_LOCAL_MACHINE, kSuiteKey,
                                rix::platform::KEY_QUERY_VALUE, &key) != 0) {
    return {};
  }
  const uint32_t rc = rix::platform::RegGetValue(key, rix::kValApplicationPath, &type, &data);
  // Closed before the result is examined, so the failure returns below do not leak the key.
  rix::platform::RegCloseKey(key);
  if (rc != 0 || (type != rix::platform::REG_SZ && type != rix::platform::REG_EXPAND_SZ)) return {};
  std::wstring text = rix::FromUtf16Le(data.data(), data.size());
  // Registry strings can carry their terminating NUL in the data; left in, it would become part of
  // the path.
  if (const size_t nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
  return rix::ToUtf8(text);
}

}  // namespace

uint16_t LanguageFromLocale(std::string_view locale) {
  // Cutting the encoding and modifier first lets "C.UTF-8" match "C" below.
  const size_t cut = locale.find_first_of(".@");
  locale = locale.substr(0, cut);
  if (locale.empty() || locale == "C" || locale == "POSIX") return 0x0409;
  const std::string_view language = locale.substr(0, locale.find('_'));
  const std::string_view territory =
      locale.find('_') == std::string_view::npos ? "" : locale.substr(locale.find('_') + 1);
  // Chinese is decided by territory, since its table rows have no bare language suffix; "zh" alone
  // gives 0x0804.
  if (language == "zh") {
    return (territory == "TW" || territory == "HK" || territory == "MO") ? 0x0404 : 0x0804;
  }
  for (const LanguageRow& row : kLanguageTable) {
    // Rows with a region in the suffix are passed over; "pt_BR" is compared as "pt" and gives
    // 0x0416.
    if (std::strchr(row.suffix, '_') == nullptr && language == row.suffix) return row.id;
  }
  return kOtherLanguage;
}

uint16_t SystemDefaultLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset, and the next one is tried.
    if (value != nullptr && value[0] != '\0') return LanguageFromLocale(value);
  }
  return LanguageFromLocale("");
}

uint16_t LibraryLanguage(const std::string& path) {
  auto library = ResourceLibrary::LoadPath(path);
  if (!library) return 0;
  const void* data = nullptr;
  size_t size = 0;
  // Fewer than two bytes cannot hold the language id, so the read below stays within the data.
  if (library->m_lookup(1, "TRANSLATION", &data, &size) != 1 || size < 2) return 0;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Assembled low byte first, whatever the host's byte order: 0x11, 0x04 gives 0x0411. The value
  // is computed before `library` unloads on return.
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint16_t GetInstalledLanguage(const std::string& name, const std::string& programDir) {
  if (!name.empty()) {
    if (const uint16_t language = LibraryLanguage(Resolve(name, programDir)); language != 0) {
      return language;
    }
  }
  std::string path = ApplicationPath();
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return 0;
  // The separator is kept so that the probe's name can be appended directly.
  path.resize(slash + 1);
  return LibraryLanguage(path + kLanguageProbe);
}

std::string ChooseResourceLibrary(const std::string& programDir, const std::string& name,
                                  uint16_t systemLanguage, uint16_t installedLanguage,
                                  const std::function<bool(const std::string&)>& exists) {
  // An installed language of 0 never matches here, because SystemDefaultLanguage does not return
  // 0; the suffixed names are then tried.
  if (systemLanguage == installedLanguage) return Resolve(name, programDir);
  const size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? programDir : name.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  // Only the last dot splits the name: "texts.v2.so" for Japanese is tried as "texts.v2_ja.so",
  // then "texts.v2_en.so".
  const size_t dot = file.rfind('.');
  const std::string base = dot == std::string::npos ? file : file.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : file.substr(dot);
  for (const LanguageRow& row : kLanguageTable) {
    if (row.id != systemLanguage) continue;
    const std::string candidate = dir + base + "_" + row.suffix + ext;
    if (exists(candidate)) return candidate;
  }
  const std::string english = dir + base + "_en" + ext;
  // The plain name is returned untested; if it is missing, the failure shows when LoadPath opens
  // it.
  return exists(english) ? english : dir + base + ext;
}

std::string ResourceFolder(const std::string& programDir, const std::string& libraryDir,
                           const std::string& name) {
  std::error_code error;
  // With the error_code overload, a file that cannot be examined counts as absent instead of
  // throwing.
  if (std::filesystem::is_regular_file(programDir + name, error)) return programDir;
  if (!libraryDir.empty() && std::filesystem::is_regular_file(libraryDir + name, error)) {
    return libraryDir;
  }
  return programDir;
}

std::unique_ptr<ResourceLibrary> ResourceLibrary::LoadResourceDll(const std::string& name,
                                                                  const std::string& folder) {
  const std::string path =
      ChooseResourceLibrary(folder, name, SystemDefaultLanguage(),
                            GetInstalledLanguage(name, folder), [](const std::string& candidate) {
                              std::error_code error;
                              return std::filesystem::is_regular_file(candidate, error);
                            });
  return LoadPath(path);
}

std::unique_ptr<ResourceLibrary> ResourceLibrary::LoadPath(const std::string& path) {
  void* handle = rix::platform::LoadDynamicLibrary(path);
  if (handle == nullptr) return nullptr;
  auto lookup = reinterpret_cast<LookupFn>(
      rix::platform::FindLibrarySymbol(handle, RIXSDK_RESOURCE_LOOKUP_NAME));
  if (lookup == nullptr) {
    // No object owns the handle yet, so it must be released here; after construction the
    // destructor does it.
    rix::platform::FreeDynamicLibrary(handle);
    return nullptr;
  }
  return std::unique_ptr<ResourceLibrary>(new ResourceLibrary(handle, lookup, path));
}

ResourceLibrary::ResourceLibrary(void* handle, LookupFn lookup, std::string path)
    : m_handle(handle), m_lookup(lookup), m_path(std::move(path)) {}

ResourceLibrary::~ResourceLibrary() { rix::platform::FreeDynamicLibrary(m_handle); }

bool ResourceLibrary::LoadString(int id, std::string* text) const {
  const void* data = nullptr;
  size_t size = 0;
  if (m_lookup(id, RIXSDK_RES_TYPE_STRING, &data, &size) != 1) return false;
  // Copies by length, so the text needs no terminator and outlives the library. On failure `text`
  // is left untouched.
  text->assign(static_cast<const char*>(data), size);
  return true;
}

}  // namespace crashwire

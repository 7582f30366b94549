// The resource library that crash reports take their texts from, chosen by
// language.
//
// A resource library follows the SDK's resource contract (RixResource_Lookup):
// strings by id (UTF-8), and its language as resource "TRANSLATION" 1 (first
// 16-bit word: the language id). The system's default language comes from the
// locale variables (LC_ALL, then LC_MESSAGES, then LANG), mapped to the
// language ids of the table below.
//
// Names without a directory are taken from the resource folder (see
// ResourceFolder), never searched along the loader's path.
//
// Thread contract: free functions without shared state; a ResourceLibrary is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace crashwire {

struct LanguageRow {
  uint16_t id;
  const char* suffix;
};
inline constexpr LanguageRow kLanguageTable[] = {
    {0x0409, "en"}, {0x0404, "zh_tw"}, {0x0804, "zh_cn"}, {0x0411, "ja"}, {0x0412, "ko"},
    {0x040C, "fr"}, {0x0407, "de"},    {0x040A, "es"},    {0x0410, "it"}, {0x0416, "pt"},
};
// Language id standing for any language the table does not know.
inline constexpr uint16_t kOtherLanguage = 0x0C00;

// "ja_JP.UTF-8" -> 0x0411; "C", "POSIX" and "" -> 0x0409 (English);
// a language the table does not know -> kOtherLanguage.
uint16_t LanguageFromLocale(std::string_view locale);
uint16_t SystemDefaultLanguage();

// The language of the resource library at `path`; 0 when it cannot be loaded
// or has no language.
uint16_t LibraryLanguage(const std::string& path);

// The language the suite was installed in: that of `name` (resolved against
// `programDir`), else that of "zivozoda.so" in the folder of the registry
// value "Application Path" under the suite's key (HKLM
// "Software\Halvik\PelvaneNTCorp\CurrentVersion"); 0 when neither is known.
uint16_t GetInstalledLanguage(const std::string& name, const std::string& programDir);

// Which file LoadResourceDll loads for `name`, given both languages:
// the name itself when the languages match; else <dir>/<base>_<suffix><ext>
// for the system language when that file exists; else <dir>/<base>_en<ext>
// when it exists; else <dir>/<base><ext>. <dir> is the name's own directory,
// or `programDir` (ending with "/") when it has none.
std::string ChooseResourceLibrary(const std::string& programDir, const std::string& name,
                                  uint16_t systemLanguage, uint16_t installedLanguage,
                                  const std::function<bool(const std::string&)>& exists);

// The folder that resource libraries named without a directory are taken
// from: the program's own (`programDir`) when it holds `name`, else that of
// libcrashwire itself (`libraryDir`, as installed: programs in bin, the library
// and its resource libraries in the private library folder) when that holds
// it, else the program's. Both end with "/" (`libraryDir` may be empty).
std::string ResourceFolder(const std::string& programDir, const std::string& libraryDir,
                           const std::string& name);

class ResourceLibrary {
 public:
  // Loads the library chosen for `name` by the language rule, a name without
  // a directory taken from `folder` (ending with "/"); nullptr when it cannot
  // be loaded or does not follow the resource contract.
  static std::unique_ptr<ResourceLibrary> LoadResourceDll(const std::string& name,
                                                          const std::string& folder);
  static std::unique_ptr<ResourceLibrary> LoadPath(const std::string& path);
  ~ResourceLibrary();
  ResourceLibrary(const ResourceLibrary&) = delete;
  ResourceLibrary& operator=(const ResourceLibrary&) = delete;

  // String `id`; false when the library has none.
  bool LoadString(int id, std::string* text) const;
  const std::string& Path() const { return m_path; }

 private:
  using LookupFn = int (*)(int, const char*, const void**, size_t*);
  ResourceLibrary(void* handle, LookupFn lookup, std::string path);
  friend uint16_t LibraryLanguage(const std::string& path);

  void* m_handle;
  LookupFn m_lookup;
  std::string m_path;
};

}  // namespace crashwire

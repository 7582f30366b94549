// Directory helpers: the application folder (registry value `Application
// Path` of the base key) and paths below it.
#include <cwchar>
#include <string>

#include "rix/common/cntrixutil_RegKey.h"
#include "rix/common/trace.h"

namespace rix {
namespace {

constexpr const wchar_t* kSource = L"cntrixutil_Util";

// The longest text a registry read can return (1024 characters + NUL).
constexpr uint32_t kReadChars = 1025;

void Clear(wchar_t* buffer, uint32_t capacity) {
  if (buffer != nullptr && capacity > 0) buffer[0] = L'\0';
}

}  // namespace

int SetCurrentDir(wchar_t* buffer, uint32_t capacity) {
  // Read with room for any stored text: a path that does not fit the
  // caller's buffer fails instead of being cut to a different folder.
  wchar_t path[kReadChars] = {};
  const int ok = GetRegStrSetting(platform::HKEY_LOCAL_MACHINE, kRegBaseKey, kValApplicationPath,
                                  path, kReadChars, nullptr);
  const size_t length = std::wcslen(path);
  if (ok == 0 || length == 0 || buffer == nullptr || length >= capacity) {
    Clear(buffer, capacity);
    TraceW(kTraceError, kSource, __LINE__,
           L"[RIX Client Util][SetCurrentDir] Could not obtain the Quenta client applicatin path "
           L"successfully.");
    return 0;
  }
  std::wmemcpy(buffer, path, length + 1);
  return 1;
}

int GetRixDirs(wchar_t* buffer, uint32_t capacity, const wchar_t* subPath) {
  if (buffer == nullptr || subPath == nullptr || capacity == 0) {
    TraceW(kTraceError, kSource, __LINE__,
           L"[RIX Client Util][GetRixDirs] Input parameters were invalid");
    return 0;
  }
  if (SetCurrentDir(buffer, capacity) == 0) return 0;

  // Sub-paths are written with "\" or "/"; they join the folder with exactly
  // one "/".
  std::wstring sub(subPath);
  for (wchar_t& ch : sub) {
    if (ch == L'\\') ch = L'/';
  }
  const size_t first = sub.find_first_not_of(L'/');
  if (first == std::wstring::npos) return 1;  // nothing to append
  std::wstring joined(buffer);
  while (joined.size() > 1 && joined.back() == L'/') joined.pop_back();
  if (joined != L"/") joined += L'/';
  joined.append(sub, first, std::wstring::npos);
  if (joined.size() >= capacity) {
    TraceW(kTraceError, kSource, __LINE__,
           L"[RIX Client Util][GetRixDirs] The path '%ls' joined with '%ls' does not fit in %u "
           L"characters.",
           buffer, subPath, static_cast<unsigned>(capacity));
    Clear(buffer, capacity);
    return 0;
  }
  std::wmemcpy(buffer, joined.c_str(), joined.size() + 1);
  return 1;
}

}  // namespace rix

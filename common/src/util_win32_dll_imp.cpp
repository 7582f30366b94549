#include "rix/common/util_win32_dll_imp.h"

#include <cstdarg>
#include <cwchar>
#include <utility>

#include "rix/platform/text.h"
#include "rix/platform/dynlib.h"
#include "rix/platform/error.h"

namespace rix {
namespace {

// Keeps what follows the last slash or backslash: "src\a/b.cpp" gives "b.cpp", and a path ending
// in a separator gives an empty name.
template <typename Char>
std::wstring FileNamePart(const Char* sourcePath) {
  if (sourcePath == nullptr) return {};
  const Char* name = sourcePath;
  for (const Char* p = sourcePath; *p; ++p) {
    if (*p == Char('/') || *p == Char('\\')) name = p + 1;
  }
  // One-byte characters are taken as UTF-8; the discarded branch would not compile for them.
  if constexpr (sizeof(Char) == 1) {
    return FromUtf8(name);
  } else {
    return std::wstring(name);
  }
}

std::wstring Format(const wchar_t* format, ...) {
  // vswprintf returns a negative value for a short buffer without telling the size needed, so the
  // buffer is doubled until the text fits.
  std::wstring out(256, L'\0');
  for (;;) {
    va_list args;
    // Each attempt consumes the argument list, so it has to be started afresh.
    va_start(args, format);
    const int n = std::vswprintf(out.data(), out.size(), format, args);
    va_end(args);
    if (n >= 0) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    // An encoding error is negative too and would never be cured by growth; after a failed try
    // with 2097152 characters the result is empty.
    if (out.size() > (1u << 20)) return {};
    out.resize(out.size() * 2);
  }
}

[[noreturn]] void ThrowSystem(int line) {
  const auto code = static_cast<int>(platform::GetLastError());
  throw OS::CSystemException(std::make_shared<OS::CSystemExceptionImp>(
      code, __FILE_NAME__, line, FromUtf8(platform::DynamicLibraryError())));
}

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

}  // namespace

namespace OS {

// ---- CException -----------------------------------------------------------

CException::CException(int code) : m_code(code) {}
CException::CException(int code, const char* sourcePath, int line)
    : m_code(code), m_file(FileNamePart(sourcePath)), m_line(line) {}
CException::CException(int code, const wchar_t* sourcePath, int line)
    : m_code(code), m_file(FileNamePart(sourcePath)), m_line(line) {}
CException::~CException() = default;

int CException::GetCode() const { return m_code; }

std::wstring CException::GetText() const { return Format(L"%d", m_code); }

std::wstring CException::GetDescription() const {
  if (m_file.empty()) return GetText();
  return Format(L"%ls, (%d), [%ls|%d]", GetText().c_str(), GetCode(), m_file.c_str(), m_line);
}

// ---- CSystemExceptionImp / CSystemException ---------------------------------

CSystemExceptionImp::CSystemExceptionImp(int code, const char* sourcePath, int line,
                                         std::wstring detail)
    : CException(code, sourcePath, line), m_detail(std::move(detail)) {}
CSystemExceptionImp::~CSystemExceptionImp() = default;

std::wstring CSystemExceptionImp::GetText() const {
  std::wstring message = FromUtf8(platform::ErrorMessage(static_cast<uint32_t>(m_code)));
  // Either a file name or a non-zero line is enough to add the bracketed location.
  const bool located = !m_file.empty() || m_line != 0;
  if (message.empty()) {
    // With no message for m_code, the last error as it stands during this call is shown beside it,
    // and m_detail is left out.
    const auto lastError = static_cast<int>(platform::GetLastError());
    if (located) {
      return Format(L"%d, (%d), [%ls|%d]", lastError, m_code, m_file.c_str(), m_line);
    }
    return Format(L"(%d, %d)", lastError, m_code);
  }
  if (!m_detail.empty()) {
    // Keep the message's closing line break last: "<message> (<detail>)\r\n".
    size_t end = message.size();
    while (end > 0 && (message[end - 1] == L'\r' || message[end - 1] == L'\n')) --end;
    message.insert(end, L" (" + m_detail + L")");
  }
  if (located) {
    return Format(L"%ls, (%d), [%ls|%d]", message.c_str(), m_code, m_file.c_str(), m_line);
  }
  return Format(L"%ls (%d)", message.c_str(), m_code);
}

CSystemException::CSystemException(std::shared_ptr<const CSystemExceptionImp> imp)
    : m_imp(std::move(imp)) {}
CSystemException::~CSystemException() = default;

int CSystemException::GetCode() const { return m_imp ? m_imp->GetCode() : 0; }
std::wstring CSystemException::GetText() const { return m_imp ? m_imp->GetText() : L""; }

// ---- CDllImp / CDll ---------------------------------------------------------

CDllImp::~CDllImp() {
  if (m_module != nullptr) platform::FreeDynamicLibrary(m_module);
}

void CDllImp::Load(const std::wstring& path) { LoadWith(path, &platform::LoadDynamicLibrary); }

void CDllImp::LoadTrusted(const std::wstring& path) {
  LoadWith(path, &platform::LoadTrustedDynamicLibrary);
}

void CDllImp::LoadWith(const std::wstring& path, void* (*loader)(const std::string&)) {
  if (m_module != nullptr) Free();
  m_path = path;
  void* module = loader(ToUtf8(path));
  if (module == nullptr) ThrowSystem(__LINE__);
  m_module = module;
}

void CDllImp::Free() {
  if (m_module == nullptr) return;
  if (!platform::FreeDynamicLibrary(m_module)) ThrowSystem(__LINE__);
  // Cleared only after success, so a failed Free can be tried again.
  m_module = nullptr;
}

void* CDllImp::GetProc(const std::wstring& name) {
  if (name.find(L'\0') != std::wstring::npos) {
    // The name cannot be expressed as an entry name.
    platform::SetLastError(platform::kErrInvalidParameter);
    // ThrowSystem takes its code from the last error, which is why it is set just before.
    ThrowSystem(__LINE__);
  }
  void* address = platform::FindLibrarySymbol(m_module, ToUtf8(name));
  // A null address counts as failure, so callers never receive null.
  if (address == nullptr) ThrowSystem(__LINE__);
  return address;
}

CDll::CDll() : m_imp(std::make_unique<CDllImp>()) {}

CDll::CDll(const std::wstring& path) : CDll() { m_imp->Load(path); }

CDll::~CDll() {
  try {
    // If this throws, m_module is still set and the destructor of CDllImp tries once more,
    // ignoring the outcome.
    m_imp->Free();
  } catch (const CException&) {
    // Nothing can be done about a library that refuses to unload.
  }
}

void CDll::Load(const std::wstring& path) { m_imp->Load(path); }
void CDll::LoadTrusted(const std::wstring& path) { m_imp->LoadTrusted(path); }
void CDll::Free() { m_imp->Free(); }
void* CDll::GetProc(const std::wstring& name) { return m_imp->GetProc(name); }
std::wstring CDll::GetPath() const { return m_imp->GetPath(); }

}  // namespace OS

// ---- CDllEntries ------------------------------------------------------------

CDllEntries::CDllEntries(const std::wstring& path, const std::vector<std::wstring>& entryNames)
    : CDllEntries(path, entryNames, false) {}

CDllEntries::CDllEntries(const std::wstring& path, const std::vector<std::wstring>& entryNames,
                         bool trustedFileOnly) {
  if (trustedFileOnly) {
    m_dll.LoadTrusted(path);
  } else {
    m_dll.Load(path);
  }
  for (const std::wstring& name : entryNames) m_entries[name] = m_dll.GetProc(name);
}

// Unknown names give null instead of an exception. An address is usable only while the library
// stays loaded.
void* CDllEntries::GetEntry(const std::wstring& name) const {
  const auto it = m_entries.find(name);
  return it == m_entries.end() ? nullptr : it->second;
}

void* CDllEntries::GetEntry(const wchar_t* name) const {
  return GetEntry(std::wstring(name ? name : L""));
}

namespace OS {

// ---- CDllManager ------------------------------------------------------------

CDllManager::CDllManager() = default;
CDllManager::~CDllManager() = default;

CDllEntries* CDllManager::LoadDll(const std::wstring& path,
                                  const std::vector<std::wstring>& entryNames) {
  if (CDllEntries* found = FindDll(path)) return found;
  auto record = std::make_shared<CDllEntries>(path, entryNames, m_trustedOnly);
  CDllEntries* result = record.get();
  m_dlls.emplace(path, std::move(record));
  return result;
}

CDllEntries* CDllManager::LoadDll(const wchar_t* path,
                                  const std::vector<std::wstring>& entryNames) {
  return LoadDll(std::wstring(path ? path : L""), entryNames);
}

CDllEntries* CDllManager::FindDll(const std::wstring& path) const {
  const auto it = m_dlls.find(path);
  return it == m_dlls.end() ? nullptr : it->second.get();
}

CDllEntries* CDllManager::FindDll(const wchar_t* path) const {
  return FindDll(std::wstring(path ? path : L""));
}

// Shares ownership, so the record and its library outlive UnloadDll until the last holder lets go.
// Pointers from LoadDll and FindDll give no such hold.
std::shared_ptr<CDllEntries> CDllManager::AcquireDll(const std::wstring& path) const {
  const auto it = m_dlls.find(path);
  return it == m_dlls.end() ? nullptr : it->second;
}

void CDllManager::UnloadDll(const std::wstring& path) { m_dlls.erase(path); }

void CDllManager::UnloadDll(const wchar_t* path) { UnloadDll(std::wstring(path ? path : L"")); }

void CDllManager::UnloadAllDlls() { m_dlls.clear(); }

std::wstring SCharAdapter::Adapt(const std::wstring& component) const { return component; }

}  // namespace OS

// ---- paths --------------------------------------------------------------------

void SplitPath(const std::wstring& path, std::vector<std::wstring>& components,
               const OS::SWordsAdapter& adapter) {
  size_t start = 0;
  // Runs of separators yield no components: "/usr//lib" appends "usr" and "lib". Existing elements
  // of the vector are kept.
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (end > start) {
      std::wstring adapted = adapter.Adapt(path.substr(start, end - start));
      // An adapter drops a component by returning an empty string for it.
      if (!adapted.empty()) components.push_back(std::move(adapted));
    }
    start = end + 1;
  }
}

void SplitPath(const wchar_t* path, std::vector<std::wstring>& components,
               const OS::SWordsAdapter& adapter) {
  SplitPath(std::wstring(path ? path : L""), components, adapter);
}

std::wstring CombinePath(const std::wstring& base, const std::wstring& tail) {
  std::wstring result;
  if (base.empty()) {
    result = tail;
  } else if (IsSeparator(base.back())) {
    // At most one separator of the tail is dropped: "a/" and "/b" give "a/b".
    result = base + (!tail.empty() && IsSeparator(tail.front()) ? tail.substr(1) : tail);
  } else {
    result = base;
    // An empty tail adds no separator, so "a" stays "a".
    if (!tail.empty() && !IsSeparator(tail.front())) result += L'/';
    result += tail;
  }
  // A result that is too long becomes empty, never a shortened path that would name something
  // else.
  if (result.size() > kMaxPathLength) return {};
  return result;
}

}  // namespace rix

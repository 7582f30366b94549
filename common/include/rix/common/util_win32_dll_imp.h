// Shared libraries loaded by path with their entry points bound by name, the
// exceptions of the OS:: classes, and two path helpers.
//
// Thread contract: CException and its subclasses are immutable values. CDll,
// CDllEntries and CDllManager are not synchronised: one thread at a time (the
// plug-in host guards its manager with its own lock). SplitPath and CombinePath
// are pure functions.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rix {
namespace OS {

// Base of the exceptions thrown by the OS:: classes. `file` is the file-name part
// (with extension) of the source path given at construction.
class CException {
 public:
  CException() = default;
  explicit CException(int code);
  CException(int code, const char* sourcePath, int line);
  CException(int code, const wchar_t* sourcePath, int line);
  virtual ~CException();

  virtual int GetCode() const;
  // The code in decimal.
  virtual std::wstring GetText() const;
  // "<text>, (<code>), [<file>|<line>]" when a file is known, else GetText().
  virtual std::wstring GetDescription() const;

  const std::wstring& GetFile() const { return m_file; }
  int GetLine() const { return m_line; }

 protected:
  int m_code = 0;
  std::wstring m_file;
  int m_line = 0;
};

// A failed system call: the code is a Windows-compatible error code.
// `detail` is the loader's own text (may be empty); it is shown inside the
// system message.
class CSystemExceptionImp : public CException {
 public:
  CSystemExceptionImp(int code, const char* sourcePath, int line, std::wstring detail = {});
  ~CSystemExceptionImp() override;

  // "<message>, (<code>), [<file>|<line>]" (or "<message> (<code>)" without a
  // location); when the code has no message, "<last error>, (<code>), [<file>|<line>]"
  // (or "(<last error>, <code>)").
  std::wstring GetText() const override;

 private:
  std::wstring m_detail;
};

// What the OS:: classes throw. Code and text come from its CSystemExceptionImp;
// its own code stays 0 and its file empty, so GetDescription() is the text.
class CSystemException : public CException {
 public:
  explicit CSystemException(std::shared_ptr<const CSystemExceptionImp> imp);
  ~CSystemException() override;

  int GetCode() const override;
  std::wstring GetText() const override;

 private:
  std::shared_ptr<const CSystemExceptionImp> m_imp;
};

// A loaded library: the native handle and the path it was loaded from.
class CDllImp {
 public:
  CDllImp() = default;
  virtual ~CDllImp();
  CDllImp(const CDllImp&) = delete;
  CDllImp& operator=(const CDllImp&) = delete;

  // Frees a library already held, then loads `path` (RTLD_NOW | RTLD_LOCAL;
  // dependencies are found through the library's own run path).
  virtual void Load(const std::wstring& path);
  // The same, only for a file that no account but root or this process's own
  // can change (platform::CheckTrustedFile); any other throws CSystemException
  // (5) saying why.
  void LoadTrusted(const std::wstring& path);
  // Frees the library; on failure the handle is kept and CSystemException thrown.
  virtual void Free();
  // Address of the exported `name`; throws CSystemException (127) when missing.
  virtual void* GetProc(const std::wstring& name);

  bool IsLoaded() const { return m_module != nullptr; }
  const std::wstring& GetPath() const { return m_path; }

 private:
  // Load through `loader` (one of the platform's library loaders).
  void LoadWith(const std::wstring& path, void* (*loader)(const std::string&));

  void* m_module = nullptr;
  std::wstring m_path;
};

// A library owned by this object; freed when the object ends.
class CDll {
 public:
  CDll();
  // Loads `path` at once (throws CSystemException on failure).
  explicit CDll(const std::wstring& path);
  // Frees the library. A failure to free is swallowed here (a destructor must not
  // throw); call Free() first to see it.
  virtual ~CDll();
  CDll(const CDll&) = delete;
  CDll& operator=(const CDll&) = delete;

  virtual void Load(const std::wstring& path);
  // Load, only for a file that no other account can change (CDllImp::LoadTrusted).
  void LoadTrusted(const std::wstring& path);
  virtual void Free();
  virtual void* GetProc(const std::wstring& name);
  virtual std::wstring GetPath() const;

 private:
  std::unique_ptr<CDllImp> m_imp;
};

}  // namespace OS

// One library of the manager with the entry points bound when it was loaded.
class CDllEntries {
 public:
  // Loads `path` and binds every name of `entryNames` in order; throws
  // CSystemException (and frees the library) when any step fails.
  CDllEntries(const std::wstring& path, const std::vector<std::wstring>& entryNames);
  // The same; with `trustedFileOnly` only a file no other account can change
  // is loaded (CDllImp::LoadTrusted).
  CDllEntries(const std::wstring& path, const std::vector<std::wstring>& entryNames,
              bool trustedFileOnly);
  CDllEntries(const CDllEntries&) = delete;
  CDllEntries& operator=(const CDllEntries&) = delete;

  // The address bound for `name` at load time; nullptr for a name that was not
  // listed (even when the library exports it). A null name reads as "".
  void* GetEntry(const std::wstring& name) const;
  void* GetEntry(const wchar_t* name) const;

  OS::CDll& Dll() { return m_dll; }

 private:
  OS::CDll m_dll;
  std::map<std::wstring, void*> m_entries;
};

namespace OS {

// One loaded instance per path (compared exactly, case-sensitive). The records
// stay at the same address until UnloadDll of their path or the manager's end.
// A record is shared-owned: a holder of AcquireDll's reference keeps the library
// loaded after UnloadDll or the manager's end, until it lets the reference go.
class CDllManager {
 public:
  CDllManager();
  virtual ~CDllManager();
  CDllManager(const CDllManager&) = delete;
  CDllManager& operator=(const CDllManager&) = delete;

  // The record of `path`, loading it with `entryNames` bound when it is not held
  // yet (the names are ignored for a path already held). Throws CSystemException;
  // a failed load leaves nothing loaded. A null path reads as "".
  CDllEntries* LoadDll(const std::wstring& path, const std::vector<std::wstring>& entryNames);
  CDllEntries* LoadDll(const wchar_t* path, const std::vector<std::wstring>& entryNames);
  // The record of `path`, or nullptr.
  CDllEntries* FindDll(const std::wstring& path) const;
  CDllEntries* FindDll(const wchar_t* path) const;
  // A shared reference to the record of `path`, or none.
  std::shared_ptr<CDllEntries> AcquireDll(const std::wstring& path) const;
  // Frees the library of `path` and forgets it; nothing happens for an unknown path.
  void UnloadDll(const std::wstring& path);
  void UnloadDll(const wchar_t* path);
  // Forgets every record (each library is freed once no holder is left).
  void UnloadAllDlls();
  // From now on LoadDll loads only files that no account but root or this
  // process's own can change (CDllImp::LoadTrusted); others throw (5).
  void RequireTrustedFiles(bool required) { m_trustedOnly = required; }

 private:
  std::map<std::wstring, std::shared_ptr<CDllEntries>> m_dlls;
  bool m_trustedOnly = false;
};

// Transforms one path component for SplitPath; an empty result drops it.
struct SWordsAdapter {
  virtual ~SWordsAdapter() = default;
  virtual std::wstring Adapt(const std::wstring& component) const = 0;
};

// Keeps every component as it is.
struct SCharAdapter : SWordsAdapter {
  std::wstring Adapt(const std::wstring& component) const override;
};

}  // namespace OS

// Maximum length of a path built by CombinePath.
inline constexpr size_t kMaxPathLength = 260;

// Appends the components of `path` to `components`: the path is cut at every "/"
// (and at every "\\", the separator of texts written for the old platform); each
// non-empty piece goes through `adapter` and a non-empty result is appended.
// A null path reads as "".
void SplitPath(const wchar_t* path, std::vector<std::wstring>& components,
               const OS::SWordsAdapter& adapter = OS::SCharAdapter());
void SplitPath(const std::wstring& path, std::vector<std::wstring>& components,
               const OS::SWordsAdapter& adapter = OS::SCharAdapter());

// Joins `base` and `tail` with exactly one "/" when both are non-empty (a "\\"
// ending the base or starting the tail counts as a separator too); an empty base
// gives `tail`, an empty tail gives `base`. A result longer than kMaxPathLength
// characters is refused: the answer is then empty.
std::wstring CombinePath(const std::wstring& base, const std::wstring& tail);

}  // namespace rix

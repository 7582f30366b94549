// The three exports of libcrashwire. No exception leaves them.
#include <filesystem>
#include <string>

#include "crash_report_posix.h"
#include "minidump_writer_posix.h"
#include "resource_dll.h"
#include "rix/platform/text.h"
#include "rix/crashwire/crashwire.h"
#include "rix/platform/dynlib.h"
#include "rix/platform/process.h"
#include "rix/platform/registry.h"

namespace crashwire {

namespace {

constexpr const wchar_t* kEventLogKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Halvik Sentrel Client";

// The report entries of this system: the dump writer and the report spool.
// Making one allocates nothing, so it may be made inside a signal handler.
class CWerPacker {
 public:
  // The answer is taken once here, so later checks only read a stored flag and make no call of
  // their own.
  CWerPacker() : m_bound(MinidumpSupported()) {}
  virtual ~CWerPacker() = default;
  bool ReportEntriesBound() const { return m_bound; }

 private:
  bool m_bound;
};

// Stores the text as UTF-16LE with its two-byte terminator, which the size passed on includes.
// "ab" becomes 4 bytes of text plus 2 zero bytes, so 6 is passed. The result goes back unchanged,
// and the caller takes 0 as success.
uint32_t SetText(rix::platform::HKEY key, const wchar_t* name, const std::wstring& value) {
  std::string bytes = rix::ToUtf16Le(value);
  bytes.append(2, '\0');
  return rix::platform::RegSetValue(key, name, rix::platform::REG_EXPAND_SZ, bytes.data(),
                                    static_cast<uint32_t>(bytes.size()));
}

uint32_t SetNumber(rix::platform::HKEY key, const wchar_t* name, uint32_t value) {
  // The bytes are laid out by shifts, lowest first, so the stored form doesn't depend on the byte
  // order of the machine: 7 is stored as 07 00 00 00.
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return rix::platform::RegSetValue(key, name, rix::platform::REG_DWORD, bytes, sizeof bytes);
}

// The folder of `path` with its "/"; empty when it has none.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The folder libcrashwire was loaded from, without the "bin/../lib" of a run path.
std::string LibraryFolder() {
  const std::string path =
      rix::platform::LoadedObjectPath(reinterpret_cast<const void*>(&FolderOf));
  if (path.empty()) return {};
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
  return FolderOf(error ? path : canonical.string());
}

int AddEventSource() {
  CWerPacker packer;
  const std::string programDir = FolderOf(rix::platform::CurrentExecutablePath());
  if (programDir.empty()) return 0;
  const std::wstring messageFile = rix::FromUtf8(
      ResourceFolder(programDir, LibraryFolder(), kResourceLibraryName) + kResourceLibraryName);
  rix::platform::HKEY key = 0;
  if (rix::platform::RegCreateKey(rix::platform::HKEY_LOCAL_MACHINE, kEventLogKey,
                                  rix::platform::KEY_SET_VALUE, &key, nullptr) != 0) {
    return 0;
  }
  const bool ok = SetText(key, L"EventMessageFile", messageFile) == 0 &&
                  SetText(key, L"CategoryMessageFile", messageFile) == 0 &&
                  SetText(key, L"ParameterMessageFile", messageFile) == 0 &&
                  SetNumber(key, L"TypesSupported", 7) == 0 &&
                  SetNumber(key, L"CategoryCount", 1) == 0;
  rix::platform::RegCloseKey(key);
  return ok ? 1 : 0;
}

// Gathers what a crash report needs while the program is still healthy.
__attribute__((constructor)) void PrepareOnLoad() {
  try {
    PrepareCrashSetup(rix::platform::CurrentExecutablePath(), LibraryFolder());
  } catch (...) {
    // Without the setup, werCreateWERReport answers 0.
  }
}

}  // namespace

}  // namespace crashwire

extern "C" {

CRASHWIRE_API int werVistaOrLater(void) { return crashwire::MinidumpSupported() ? 1 : 0; }

CRASHWIRE_API int werAddEventSource(void) {
  try {
    return crashwire::AddEventSource();
  } catch (...) {
    return 0;
  }
}

// Runs inside a fatal-signal handler: only async-signal-safe work below.
CRASHWIRE_API int werCreateWERReport(int32_t* submitResult, uint32_t exceptionCode,
                                     const WerExceptionPointers* exceptionPointers) {
  // Set before any check, so that every early return leaves the caller a defined value.
  if (submitResult != nullptr) *submitResult = WER_SUBMIT_NOT_SUBMITTED;
  crashwire::CWerPacker packer;
  // The context is required because the dump takes the registers and the stack pointer from it. A
  // null ExceptionRecord is let through: the dump writer then leaves the exception's flags and
  // address at zero.
  if (!packer.ReportEntriesBound() || submitResult == nullptr || exceptionPointers == nullptr ||
      exceptionPointers->ContextRecord == nullptr || !crashwire::CurrentCrashSetup().ready) {
    return 0;
  }
  return crashwire::FileCrashReport(
      submitResult, exceptionCode, exceptionPointers->ExceptionRecord,
      static_cast<const ucontext_t*>(exceptionPointers->ContextRecord));
}

}  // extern "C"

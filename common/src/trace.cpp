// The process-wide trace facility.
//
// Nothing here takes a lock. The shared state is:
//  - the identity (module tag, module file name): an immutable record
//    published through an atomic pointer; replaced records stay reachable
//    (TraceInit runs a handful of times per process), so a reader never sees
//    a record freed under it;
//  - the gate (available flag, retry counter, failure tick): three atomics; a
//    lost update only shifts the next retry;
//  - the debug library: an immutable record of handle and entries behind an
//    atomic pointer; TraceFree unpublishes it and waits for the calls in
//    flight before unloading.
#include "rix/common/trace.h"

#include <errno.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>
#include <thread>

#include "rix/common/logcl_Command.h"
#include "rix/platform/text.h"
#include "rix/platform/clock.h"
#include "rix/platform/dynlib.h"
#include "rix/platform/error.h"
#include "rix/platform/file.h"
#include "rix/platform/process.h"

namespace rix {
namespace {

constexpr size_t kBufferChars = kTraceMaxLine + 1;
// WritePrefix copies the tag and the module name without checking for room, so these two limits
// are what keep it inside the buffer. The longest prefix is 1023 + 259 + 4 brackets = 1286
// characters, and kBufferChars must stay above that.
constexpr size_t kMaxTagChars = 1023;
constexpr size_t kMaxModuleChars = 259;

// ---------------------------------------------------------------- identity

struct Identity {
  // Both forms are prepared when the tag is published, so a trace call does not have to convert
  // it.
  std::wstring tagW;
  std::string tagA;
  const Identity* older = nullptr;  // keeps replaced records reachable
};

std::atomic<const Identity*> g_identity{nullptr};

// A null tag publishes an empty record, which replaces the earlier tag and makes lines start with
// "[]". The UTF-8 form is cut a second time because 1023 wide characters may need more than 1023
// bytes.
void PublishTag(const wchar_t* tag) {
  auto* fresh = new Identity;
  if (tag != nullptr) {
    fresh->tagW.assign(tag, wcsnlen(tag, kMaxTagChars));
    fresh->tagA = ToUtf8(fresh->tagW);
    if (fresh->tagA.size() > kMaxTagChars) fresh->tagA.resize(kMaxTagChars);
  }
  const Identity* current = g_identity.load(std::memory_order_acquire);
  // If another thread publishes first, the failed exchange reloads `current` and the link is set
  // again. Without that, the other thread's record would drop out of the chain. The record is
  // filled in before this point, as readers may use it the moment the exchange succeeds.
  do {
    fresh->older = current;
  } while (!g_identity.compare_exchange_weak(current, fresh, std::memory_order_acq_rel,
                                             std::memory_order_acquire));
}

struct ModuleName {
  std::wstring wide;
  std::string narrow;
};

// The running program's file name (after the last "/" of its path), taken once.
const ModuleName& Module() {
  static const ModuleName name = [] {
    ModuleName n;
    std::string base = platform::CurrentExecutablePath();
    constexpr std::string_view kDeleted = " (deleted)";  // the file was replaced meanwhile
    if (base.size() > kDeleted.size() && base.ends_with(kDeleted)) {
      base.resize(base.size() - kDeleted.size());
    }
    // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole string is kept.
    base = base.substr(base.rfind('/') + 1);
    if (base.empty() && program_invocation_short_name != nullptr) {
      base = program_invocation_short_name;
    }
    if (base.size() > kMaxModuleChars) base.resize(kMaxModuleChars);
    n.narrow = base;
    n.wide = FromUtf8(base);
    return n;
  }();
  return name;
}

// ---------------------------------------------------------------- gate

std::atomic<bool> g_available{true};
// Counts the calls turned away while the gate is closed.
std::atomic<uint32_t> g_retryCounter{0};
std::atomic<uint64_t> g_failureTick{0};

// The variable is read once per process, so later changes have no effect. An unset, empty or
// overflowing value, or one with trailing text such as "500ms", falls back to kTraceRetryMs.
uint64_t RetryMs() {
  static const uint64_t ms = [] {
    const char* value = std::getenv("RIX_TRACE_RETRY_MS");
    if (value == nullptr || *value == '\0') return static_cast<uint64_t>(kTraceRetryMs);
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0') return static_cast<uint64_t>(kTraceRetryMs);
    return static_cast<uint64_t>(parsed);
  }();
  return ms;
}

// After a failed send, calls are dropped until enough of them were turned away and more than
// RetryMs() has passed since the failure. fetch_add returns the old count, so if kTraceRetryCalls
// were 10, ten calls would return on the count alone and the eleventh would look at the clock. If
// it is still too early, the counting starts again from 0.
bool GateOpen() {
  if (g_available.load(std::memory_order_relaxed)) return true;
  if (g_retryCounter.fetch_add(1, std::memory_order_relaxed) < kTraceRetryCalls) return false;
  g_retryCounter.store(0, std::memory_order_relaxed);
  const uint64_t now = platform::TickCount64();
  if (now - g_failureTick.load(std::memory_order_relaxed) <= RetryMs()) return false;
  // The call that opens the gate serves as the probe: its own send follows, and RecordSendResult
  // closes the gate again if that fails.
  g_available.store(true, std::memory_order_relaxed);
  return true;
}

// The flag is shared, so one failed send on one thread holds back trace calls of the whole
// process.
void RecordSendResult(bool delivered) {
  if (delivered) {
    g_available.store(true, std::memory_order_relaxed);
  } else {
    g_failureTick.store(platform::TickCount64(), std::memory_order_relaxed);
    g_available.store(false, std::memory_order_relaxed);
  }
}

// ---------------------------------------------------------------- test sink

struct SinkBinding {
  // Function and context sit in one record behind one pointer, so a reader cannot pair the
  // function of one binding with the context of another.
  TraceSinkForTesting sink;
  void* context;
  const SinkBinding* older;
};
std::atomic<const SinkBinding*> g_sink{nullptr};
std::atomic<const SinkBinding*> g_sinkHistory{nullptr};  // keeps old bindings reachable

// ---------------------------------------------------------------- debug library

struct DebugLibrary {
  void* handle = nullptr;
  // An entry stays null when the library does not export it, so users must test the ones they
  // need, as TraceLibW does.
  SdInitDebugWithIni0200Fn init = nullptr;
  SdTraceA0200Fn traceA = nullptr;
  SdTraceW0200Fn traceW0200 = nullptr;
  SdTraceWFn traceW = nullptr;
};

std::atomic<DebugLibrary*> g_library{nullptr};
// Counts the TraceLibW calls in progress. They raise the count before loading g_library, while
// TraceInit and TraceFree swap the pointer before reading the count. With sequentially consistent
// order on both sides, either the call sees the new pointer or the swapping thread sees the call
// and waits. Weakening the order or changing the sequence on either side could unload a library in
// use.
std::atomic<int> g_libraryUsers{0};

// Loads the library and binds its entries; nullptr when it cannot be loaded.
DebugLibrary* LoadDebugLibrary(const std::string& path) {
  platform::LibraryHandle handle = platform::LoadDynamicLibrary(path);
  if (handle == nullptr) return nullptr;
  auto* library = new DebugLibrary;
  library->handle = handle;
  library->init = reinterpret_cast<SdInitDebugWithIni0200Fn>(
      platform::FindLibrarySymbol(handle, "SD_InitDebug_with_Ini_0200"));
  library->traceW0200 =
      reinterpret_cast<SdTraceW0200Fn>(platform::FindLibrarySymbol(handle, "SD_TraceW_0200"));
  library->traceA =
      reinterpret_cast<SdTraceA0200Fn>(platform::FindLibrarySymbol(handle, "SD_TraceA_0200"));
  library->traceW = reinterpret_cast<SdTraceWFn>(platform::FindLibrarySymbol(handle, "SD_TraceW"));
  return library;
}

void UnloadDebugLibrary(DebugLibrary* library) {
  if (library->handle != nullptr) platform::FreeDynamicLibrary(library->handle);
  delete library;
}

// ---------------------------------------------------------------- formatting

size_t WritePrefix(wchar_t* buffer) {
  // The pointer is loaded once, so length and text come from the same record even if another tag
  // is published meanwhile. With the tag -RIX- and a program named prog this writes
  // "[-RIX-][prog]" and returns 7 + 6 = 13. No NUL is written; the zeroed buffer supplies it.
  const Identity* id = g_identity.load(std::memory_order_acquire);
  const std::wstring& module = Module().wide;
  size_t n = 0;
  buffer[n++] = L'[';
  if (id != nullptr) {
    wmemcpy(buffer + n, id->tagW.data(), id->tagW.size());
    n += id->tagW.size();
  }
  buffer[n++] = L']';
  buffer[n++] = L'[';
  wmemcpy(buffer + n, module.data(), module.size());
  n += module.size();
  buffer[n++] = L']';
  return n;
}

// Uses the UTF-8 forms, so the returned length counts bytes and may differ from that of the wide
// prefix.
size_t WritePrefix(char* buffer) {
  const Identity* id = g_identity.load(std::memory_order_acquire);
  const std::string& module = Module().narrow;
  size_t n = 0;
  buffer[n++] = '[';
  if (id != nullptr) {
    memcpy(buffer + n, id->tagA.data(), id->tagA.size());
    n += id->tagA.size();
  }
  buffer[n++] = ']';
  buffer[n++] = '[';
  memcpy(buffer + n, module.data(), module.size());
  n += module.size();
  buffer[n++] = ']';
  return n;
}

// Formats prefix + text into `buffer` (kBufferChars, zeroed by the caller).
// Output that does not fit is cut; the last character always stays NUL.
void FormatLine(wchar_t* buffer, const wchar_t* format, va_list args) {
  const size_t prefix = WritePrefix(buffer);
  // A null format leaves just the prefix as the line.
  if (format != nullptr) vswprintf(buffer + prefix, kBufferChars - prefix, format, args);
  buffer[kBufferChars - 1] = L'\0';
}

void FormatLine(char* buffer, const char* format, va_list args) {
  const size_t prefix = WritePrefix(buffer);
  if (format != nullptr) vsnprintf(buffer + prefix, kBufferChars - prefix, format, args);
  buffer[kBufferChars - 1] = '\0';
}

// ---------------------------------------------------------------- routing

// A trace call leaves errno and the thread's last error as it found them, so
// that a caller may trace a failure and then read its code.
class PreservedErrors {
 public:
  PreservedErrors() : errno_(errno), lastError_(platform::GetLastError()) {}
  ~PreservedErrors() {
    platform::SetLastError(lastError_);
    // errno is restored last, so nothing that SetLastError does can disturb it.
    errno = errno_;
  }
  PreservedErrors(const PreservedErrors&) = delete;
  PreservedErrors& operator=(const PreservedErrors&) = delete;

 private:
  int errno_;
  uint32_t lastError_;
};

// A test sink takes the place of the log server, and its result counts as the delivery result, so
// a sink that returns false closes the gate. The record only points at the caller's buffers, so a
// sink must copy any text it wants to keep after it returns.
bool SendWide(int level, const wchar_t* sourceFile, int line, const wchar_t* text) {
  const int64_t now = platform::UnixTimeSeconds();
  const uint32_t pid = platform::CurrentProcessId();
  const uint32_t tid = platform::CurrentThreadId();
  const wchar_t* file = sourceFile != nullptr ? sourceFile : L"";
  if (const SinkBinding* binding = g_sink.load(std::memory_order_acquire)) {
    const TraceRecord record{now, pid, tid, level, file, line, text};
    return binding->sink(record, binding->context);
  }
  return LogServerWrite(static_cast<int32_t>(now), pid, tid, level, file, line, text);
}

// Sinks take wide text only, so both strings are converted for them and live just until the sink
// returns. The log server gets the bytes as they are.
bool SendNarrow(int level, const char* sourceFile, int line, const char* text) {
  const char* file = sourceFile != nullptr ? sourceFile : "";
  if (const SinkBinding* binding = g_sink.load(std::memory_order_acquire)) {
    const std::wstring wideFile = FromUtf8(file);
    const std::wstring wideText = FromUtf8(text);
    const TraceRecord record{platform::UnixTimeSeconds(),
                             platform::CurrentProcessId(),
                             platform::CurrentThreadId(),
                             level,
                             wideFile.c_str(),
                             line,
                             wideText.c_str()};
    return binding->sink(record, binding->context);
  }
  return LogServerWriteA(static_cast<int32_t>(platform::UnixTimeSeconds()),
                         platform::CurrentProcessId(), platform::CurrentThreadId(), level, file,
                         line, text);
}

// The gate is tested before anything is formatted, so calls cost little while the log server
// cannot be reached. The send result goes straight back into the gate.
void VTraceWide(int level, const wchar_t* sourceFile, int line, const wchar_t* format,
                va_list args) {
  if (!GateOpen()) return;
  const PreservedErrors preserved;
  wchar_t buffer[kBufferChars] = {};
  FormatLine(buffer, format, args);
  RecordSendResult(SendWide(level, sourceFile, line, buffer));
}

// Shares the gate with the wide path: a failed narrow send also holds back wide lines.
void VTraceNarrow(int level, const char* sourceFile, int line, const char* format, va_list args) {
  if (!GateOpen()) return;
  const PreservedErrors preserved;
  char buffer[kBufferChars] = {};
  FormatLine(buffer, format, args);
  RecordSendResult(SendNarrow(level, sourceFile, line, buffer));
}

// A null pointer becomes an empty string, which TraceInit takes to mean that no library was given.
std::string Narrow(const wchar_t* text, size_t maxBytes) {
  std::string out = text != nullptr ? ToUtf8(text) : std::string();
  if (out.size() > maxBytes) out.resize(maxBytes);
  return out;
}

}  // namespace

// Returns true only if a debug library was loaded and its init entry called. False does not mean
// that tracing is off, since TraceW and TraceA do not go through that library. A call that loads
// no library still replaces the tag but leaves an earlier library in place.
bool TraceInit(const wchar_t* settingsPath, const wchar_t* libraryPath, const wchar_t* moduleTag,
               bool noLibrary) {
  const std::string settings = Narrow(settingsPath, kMaxModuleChars);
  const std::string library = Narrow(libraryPath, kMaxModuleChars);
  PublishTag(moduleTag);

  bool initialised = false;
  if (!noLibrary && !library.empty()) {
    if (DebugLibrary* loaded = LoadDebugLibrary(library)) {
      if (loaded->init != nullptr) {
        // The library is initialised before it is published below, so no TraceLibW call can reach
        // it half set up.
        loaded->init(settings.c_str(), __DATE__, __TIME__);
        initialised = true;
      }
      DebugLibrary* previous = g_library.exchange(loaded, std::memory_order_seq_cst);
      if (previous != nullptr) {
        while (g_libraryUsers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
        // Calls that picked up the old pointer are still counted in g_libraryUsers; unloading
        // before they leave would remove code that they are running.
        UnloadDebugLibrary(previous);
      }
    }
  }
  (void)Module();
  return initialised;
}

void TraceW(int level, const wchar_t* sourceFile, int line, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  VTraceWide(level, sourceFile, line, format, args);
  va_end(args);
}

void TraceA(int level, const char* sourceFile, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VTraceNarrow(level, sourceFile, line, format, args);
  va_end(args);
}

void TraceMsgW(int level, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  VTraceWide(level, L"", 1, format, args);
  va_end(args);
}

void TraceMsgA(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VTraceNarrow(level, "", 1, format, args);
  va_end(args);
}

// Writes to the debug library alone, past the gate and the log server. The call does nothing
// unless a library is published that has all three entries tested below.
void TraceLibW(int level, const wchar_t* sourceFile, int line, const wchar_t* format, ...) {
  g_libraryUsers.fetch_add(1, std::memory_order_seq_cst);
  const DebugLibrary* library = g_library.load(std::memory_order_seq_cst);
  if (library != nullptr && library->init != nullptr && library->traceW0200 != nullptr &&
      library->traceW != nullptr) {
    const PreservedErrors preserved;
    wchar_t buffer[kBufferChars] = {};
    va_list args;
    va_start(args, format);
    FormatLine(buffer, format, args);
    va_end(args);
    library->traceW(0, 0, 0, sourceFile != nullptr ? sourceFile : L"", line, level, buffer);
  }
  // This must be reached on every path, also when no library was found, or TraceFree would wait
  // forever.
  g_libraryUsers.fetch_sub(1, std::memory_order_seq_cst);
}

// Does nothing if no library is published, so it may be called repeatedly. It must not be called
// from inside a TraceLibW call, because it would then wait for its own caller to finish.
void TraceFree() {
  DebugLibrary* library = g_library.exchange(nullptr, std::memory_order_seq_cst);
  if (library == nullptr) return;
  while (g_libraryUsers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  UnloadDebugLibrary(library);
}

int InitProgramTrace() {
  const std::wstring widePath = FromUtf8(platform::ConfigFilePath("SntDebug.ini"));
  TraceInit(widePath.c_str(), nullptr, L"-RIX-", true);
  return 1;
}

// A null sink switches back to the log server. Replaced bindings are kept in g_sinkHistory because
// a trace call on another thread may still be using one; for the same reason the old context must
// stay valid until such calls have ended.
void SetTraceSinkForTesting(TraceSinkForTesting sink, void* context) {
  const SinkBinding* binding = nullptr;
  if (sink != nullptr) {
    auto* fresh = new SinkBinding{sink, context, nullptr};
    const SinkBinding* history = g_sinkHistory.load(std::memory_order_acquire);
    do {
      fresh->older = history;
    } while (!g_sinkHistory.compare_exchange_weak(history, fresh, std::memory_order_acq_rel,
                                                  std::memory_order_acquire));
    binding = fresh;
  }
  g_sink.store(binding, std::memory_order_release);
  // The gate is reset so that a failure recorded before the switch does not hold back the first
  // lines meant for the new sink.
  g_retryCounter.store(0, std::memory_order_relaxed);
  g_failureTick.store(0, std::memory_order_relaxed);
  g_available.store(true, std::memory_order_relaxed);
}

}  // namespace rix

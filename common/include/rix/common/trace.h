// The process-wide trace facility.
//
// A trace call formats one line, "[" + module tag + "][" + program file name +
// "]" + text (at most 4095 characters), and hands it to the log server. While
// the log server is absent the call costs one counter update.
//
// Formats are printf-style. In wide formats a wide text argument is "%ls"
// (this platform's swprintf reads "%s" as a narrow text).
#pragma once

#include <cstdint>

namespace rix {

// Levels used by the call sites.
enum TraceLevel : int {
  kTraceFatal = 2,    // a failure that stops the operation
  kTraceError = 4,    // an error the operation survives
  kTraceWarning = 5,  // a warning, and transport traces
  kTraceThread = 6,   // thread start and end
  kTraceInfo = 8,     // progress and information
  kTraceD = 'D',
  kTraceI = 'I',
  kTraceW = 'W',
  kTraceE = 'E',
};

inline constexpr int kTraceMaxLine = 4095;

bool TraceInit(const wchar_t* settingsPath, const wchar_t* libraryPath, const wchar_t* moduleTag,
               bool noLibrary);
void TraceW(int level, const wchar_t* sourceFile, int line, const wchar_t* format, ...);
void TraceA(int level, const char* sourceFile, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void TraceMsgW(int level, const wchar_t* format, ...);
void TraceMsgA(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TraceLibW(int level, const wchar_t* sourceFile, int line, const wchar_t* format, ...);
void TraceFree();
int InitProgramTrace();

// The optional debug-trace library is a shared object bound by these entry
// names. TraceInit calls the init entry with the settings path, the build date
// ("Mmm dd yyyy") and the build time ("hh:mm:ss"). TraceLibW lines go to
// SD_TraceW(0, 0, 0, sourceFile, line, level, text), and only when
// SD_TraceW_0200 is exported too; SD_TraceA_0200(sourceFile, line, level,
// "%s", text) is bound for narrow lines.
using SdInitDebugWithIni0200Fn = int (*)(const char* settingsPath, const char* buildDate,
                                         const char* buildTime);
using SdTraceA0200Fn = void (*)(const char* sourceFile, int line, int level, const char* format,
                                ...);
using SdTraceW0200Fn = void (*)(const wchar_t* sourceFile, int line, int level,
                                const wchar_t* format, ...);
using SdTraceWFn = void (*)(int reserved1, int reserved2, int reserved3, const wchar_t* sourceFile,
                            int line, int level, const wchar_t* text);

// Waiting time after a failed send before the log server is tried again, in
// milliseconds: 5000, or $RIX_TRACE_RETRY_MS (read once, meant for tests).
inline constexpr uint32_t kTraceRetryMs = 5000;
// Trace calls dropped outright after a failed send before the time is checked.
inline constexpr uint32_t kTraceRetryCalls = 10;

// Test seam: while set, every line that would go to the log server goes to
// `sink` instead (its result plays the log server's answer). Pass nullptr to
// restore the log server. Each call also reopens the gate, so every test
// starts with the log server marked available. Not for production code.
struct TraceRecord {
  int64_t time;
  uint32_t processId;
  uint32_t threadId;
  int level;
  const wchar_t* sourceFile;
  int line;
  const wchar_t* message;  // the whole formatted line, prefix included
};
using TraceSinkForTesting = bool (*)(const TraceRecord& record, void* context);
void SetTraceSinkForTesting(TraceSinkForTesting sink, void* context);

}  // namespace rix

// Convenience: trace with the caller's file name and line.
#define RIX_TRACE(level, ...) \
  ::rix::TraceW((level), RIX_WIDEN(__FILE_NAME__), __LINE__, __VA_ARGS__)
#define RIX_WIDEN2(x) L##x
#define RIX_WIDEN(x) RIX_WIDEN2(x)

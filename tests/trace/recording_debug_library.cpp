/*
 * Turns each call of the debug-library entry points into one line of text in a shared list, so a
 * test can compare what arrived and in which order. The entry points build their line from the
 * arguments and append it under a mutex. TestDbg_Calls hands out the list itself, not a copy and
 * without the lock, so it should be read or cleared only while nobody traces.
 */
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "recording_debug_library.h"

// C linkage keeps the plain names that dlsym looks up, and default visibility exports them even in
// a build that hides symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;
std::vector<std::wstring> g_calls;

std::wstring Widen(const char* text) {
  std::wstring out;
  // Null reads as empty text. The step through unsigned char keeps bytes from 0x80 up from turning
  // into negative values.
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
  }
  return out;
}

void Record(std::wstring call) {
  std::lock_guard lock(g_mutex);
  g_calls.push_back(std::move(call));
}

}  // namespace

EXPORT std::vector<std::wstring>* TestDbg_Calls() { return &g_calls; }

EXPORT int SD_InitDebug_with_Ini_0200(const char* settings, const char* date, const char* time) {
  Record(L"I|" + Widen(settings) + L"|" + Widen(date) + L"|" + Widen(time));
  return 1;
}

EXPORT void SD_TraceA_0200(const char* file, int line, int level, const char* format, ...) {
  char text[8192];
  va_list args;
  va_start(args, format);
  // Text beyond 8191 characters is cut, and the buffer still ends with a terminator.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Record(L"A|" + Widen(file) + L"|" + std::to_wstring(line) + L"|" + std::to_wstring(level) + L"|" +
         Widen(text));
}

EXPORT void SD_TraceW_0200(const wchar_t*, int, int, const wchar_t*, ...) {
  // A call here leaves an entry that no expected list contains, so the comparing test fails.
  Record(L"W0200 must not be called");
}

EXPORT void SD_TraceW(int r1, int r2, int r3, const wchar_t* file, int line, int level,
                      const wchar_t* text) {
  Record(L"W|" + std::to_wstring(r1) + L"," + std::to_wstring(r2) + L"," + std::to_wstring(r3) +
         L"|" + std::wstring(file) + L"|" + std::to_wstring(line) + L"|" + std::to_wstring(level) +
         L"|" + std::wstring(text));
}

// The crash report filed from a fatal-signal handler, and the setup it needs.
//
// Everything that cannot be done in a signal handler (loading the resource
// library, reading the program's path, the time zone, the system facts) is
// done once by PrepareCrashSetup, normally when the library is loaded. The
// handler side (FileCrashReport and its helpers) is async-signal-safe: fixed
// buffers, no allocation, no locks, only plain system calls.
//
// Files in shared folders are created exclusively (O_EXCL | O_NOFOLLOW, mode
// 0600): a name that exists already, a planted symbolic link included, is
// never opened; the next free name ("-1", "-2", ... before the extension) is
// taken instead.
//
// Thread contract: PrepareCrashSetup runs before any crash can be reported
// (at load time, or in a test before any other thread starts); afterwards the
// setup is only read. FileCrashReport files one report at a time.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "minidump_writer_posix.h"

namespace crashwire {

// The description is held in this many characters, terminator included.
inline constexpr size_t kDescriptionChars = 260;
// Resource texts are at most this many characters.
inline constexpr size_t kResourceTextChars = 259;
inline constexpr uint32_t kEventIdCrash = 0xC0020001;
inline constexpr const char* kEventSourceName = "Halvik Sentrel Client";
inline constexpr const char* kResourceLibraryName = "ZERarEdi.so";
inline constexpr int kStringDumpHeading = 125;
inline constexpr int kStringEventType = 126;
inline constexpr int kStringDescription = 127;

struct CrashSetup {
  bool ready = false;          // the resource texts are loaded
  char programDir[1024] = {};  // ends with "/"
  char programName[256] = {};
  char tempDir[1024] = {};  // ends with "/"
  char eventType[kResourceTextChars * 4 + 1] = {};
  char descriptionFormat[kResourceTextChars * 4 + 1] = {};
  char dumpHeading[kResourceTextChars * 4 + 1] = {};
  char syslogSocket[108] = {};
  long utcOffsetSeconds = 0;
  SystemFacts system;
};

// Gathers the setup for the program at `programPath` (its directory holds
// "sentrel.ini" and the spool folder "Temp") calling libcrashwire from
// `libraryDir` (ending with "/"; empty when unknown). The resource library
// comes from ResourceFolder of the two. The temporary folder is $TMPDIR, else
// /tmp; the syslog socket is /dev/log unless the test-only variable
// RIX_TEST_SYSLOG_SOCKET names another. True when the resource texts were
// loaded. Not for signal handlers.
bool PrepareCrashSetup(const std::string& programPath, const std::string& libraryDir = "");
const CrashSetup& CurrentCrashSetup();

// `format` with its first integer conversion (%d, %u, %x, %X with optional
// "0" flag and width) replaced by `code` and "%%" read as "%"; other text is
// copied as it stands. Then cut to fit `capacity` characters (UTF-8 code
// points) with the terminator. Returns the number of bytes written.
size_t FormatDescription(char* out, size_t outBytes, size_t capacity, const char* format,
                         uint32_t code);

// The integer value of `key` in `section` of the settings file at `path`
// (names compared without regard to ASCII case; leading digits of the value
// with an optional sign); `fallback` when the file, section, key or number
// is missing.
long ReadProfileInt(const char* path, const char* section, const char* key, long fallback);

// Files the report: the minidump in the temporary folder, the report in the
// spool folder "Temp" beside the program, or in the temporary folder when that
// spool cannot be made or written. A dump that cannot be written takes the
// report with it. 1 when it was filed (and *submitResult set to 1), else 0.
int FileCrashReport(int32_t* submitResult, uint32_t exceptionCode, const siginfo_t* info,
                    const ucontext_t* context);

}  // namespace crashwire

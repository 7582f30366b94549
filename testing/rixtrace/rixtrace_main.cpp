// rixtrace: traces a message through the trace facility, as the programs do.
//
// Exit status: 0 when the lines were handed to the log server, 1 when no log
// server runs, 2 for a bad command line.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rix/build_info.h"
#include "rix/common/logcl_Command.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/error.h"
#include "rix/platform/message_pipe.h"

namespace {

constexpr const char* kUsage = R"(Usage: rixtrace [--level N] [--count K] MESSAGE...

Writes MESSAGE (the words joined by blanks) K times (default 1) as a trace
line of level N (default 8) through the trace facility, which sends it to the
log server on "Log_ServerNamePipe" in the runtime directory ($RIX_RUNTIME_DIR).
A level may also be given as one letter: D, I, W or E.

Exit status: 0 when a log server was running, 1 when none was, 2 for a bad
command line.
)";

bool ParseNumber(const char* text, long min, long max, long* value) {
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

// A number, or one of the letters D, I, W, E (which travel as their codes).
bool ParseLevel(const char* text, long* value) {
  if (text[0] != '\0' && text[1] == '\0' && std::strchr("DIWE", text[0]) != nullptr) {
    *value = text[0];
    return true;
  }
  return ParseNumber(text, INT32_MIN, INT32_MAX, value);
}

}  // namespace

int main(int argc, char** argv) {
  if (rix::PrintVersionIfAsked(argc, argv, "rixtrace")) return 0;
  long level = rix::kTraceInfo;
  long count = 1;
  std::string message;
  bool words = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!words && (arg == "-h" || arg == "--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!words && (arg == "--level" || arg == "--count")) {
      long value = 0;
      const bool isLevel = arg == "--level";
      const bool valid = i + 1 < argc && (isLevel ? ParseLevel(argv[i + 1], &value)
                                                  : ParseNumber(argv[i + 1], 1, 1000000, &value));
      if (!valid) {
        std::fprintf(stderr, "rixtrace: %s needs a %s\n", arg.c_str(),
                     isLevel ? "level (a number or D, I, W, E)" : "count from 1 to 1000000");
        return 2;
      }
      (isLevel ? level : count) = value;
      ++i;
      continue;
    }
    if (!words && arg == "--") {
      words = true;
      continue;
    }
    if (!words && arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "rixtrace: unknown option '%s' (see --help)\n", arg.c_str());
      return 2;
    }
    words = true;
    if (!message.empty()) message += ' ';
    message += arg;
  }
  if (!words) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Trace calls never report a lost line: ask first whether anyone listens.
  uint32_t error = 0;
  if (rix::platform::MessagePipeConnection::Connect(rix::kLogServerPipeName, 1000, &error) ==
      nullptr) {
    std::fprintf(stderr, "rixtrace: no log server serves %s (error %u)\n", rix::kLogServerPipeName,
                 error);
    return 1;
  }

  rix::InitProgramTrace();
  const std::wstring text = rix::FromUtf8(message);
  for (long i = 0; i < count; ++i) {
    rix::TraceW(static_cast<int>(level), L"rixtrace.cpp", __LINE__, L"%ls", text.c_str());
  }
  rix::TraceFree();
  return 0;
}

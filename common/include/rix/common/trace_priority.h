// What a trace level means in the syslog priorities the systemd journal and
// its tools speak (journalctl -p): the one mapping for every writer and
// every filter of trace lines.
#pragma once

#include <string_view>

namespace rix {

// The syslog priorities (syslog.h), without that header's macros.
enum SyslogPriority : int {
  kPriorityEmerg = 0,
  kPriorityAlert = 1,
  kPriorityCrit = 2,
  kPriorityErr = 3,
  kPriorityWarning = 4,
  kPriorityNotice = 5,
  kPriorityInfo = 6,
  kPriorityDebug = 7,
};

// The priority of a trace level, by what the call sites mean by it:
//   2 (and 3)  a failure that stops the operation      err
//   4          an error the operation survives          warning
//   5          a warning, a transport trace              notice
//   6 to 8     thread start and end, progress            info
//   'E' 'W' 'I' 'D' (the plug-in host, the HTTP layer)  err, warning, info, debug
// Every other number is debug: the KIPC transport levels read from
// SntDebug.ini (1 and 10 unless configured), 0, negative levels, 9 and up.
constexpr int SyslogPriorityOfTraceLevel(int level) {
  switch (level) {
    case 2:
    case 3:
    case 'E':
      return kPriorityErr;
    case 4:
    case 'W':
      return kPriorityWarning;
    case 5:
      return kPriorityNotice;
    case 6:
    case 7:
    case 8:
    case 'I':
      return kPriorityInfo;
    default:
      return kPriorityDebug;
  }
}

// A priority as journalctl -p takes it: a name ("emerg" ... "debug", also
// "error", "warn", "crit", "panic") or a digit 0 to 7. False for anything else.
constexpr bool ParseSyslogPriority(std::string_view text, int* priority) {
  struct Name {
    std::string_view name;
    int priority;
  };
  constexpr Name kNames[] = {
      {"emerg", kPriorityEmerg},     {"panic", kPriorityEmerg},  {"alert", kPriorityAlert},
      {"crit", kPriorityCrit},       {"err", kPriorityErr},      {"error", kPriorityErr},
      {"warning", kPriorityWarning}, {"warn", kPriorityWarning}, {"notice", kPriorityNotice},
      {"info", kPriorityInfo},       {"debug", kPriorityDebug},
  };
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '7') {
    *priority = text[0] - '0';
    return true;
  }
  for (const Name& n : kNames) {
    if (n.name == text) {
      *priority = n.priority;
      return true;
    }
  }
  return false;
}

}  // namespace rix

// rixlogd: the log server. Receives the LOG_WRITE commands that the programs'
// trace facility sends to "Log_ServerNamePipe" and writes one line each.
//
// Exit status: 0 after SIGTERM, SIGINT or SIGHUP, 1 when the pipe cannot be served or
// the output cannot be opened, 2 for a bad command line.
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "journal_writer.h"
#include "log_server.h"
#include "rix/common/trace_priority.h"
#include "rix/build_info.h"
#include "rix/platform/error.h"
#include "rix/platform/signals.h"
#include "rix/platform/sync.h"

namespace {

// kUsage states these three values in words, so a change has to be made in both places.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The defaults quoted in this text (200, 262144, 10000) are typed by hand. They mirror
// ServerOptions in log_server.h, where 256 * 1024 gives the 262144, so a new default there has to
// be repeated here.
constexpr const char* kUsage =
    R"(Usage: rixlogd [--file PATH] [--journal] [--min-level N] [--priority P]
               [BUDGET OPTIONS]

Serves the pipe "Log_ServerNamePipe" in the runtime directory ($RIX_RUNTIME_DIR)
and writes every trace line it receives as one line:

  2026-01-02T03:04:05Z sender=0/1234 pid=1234 tid=1240 level=5 source.cpp:42 [-RIX-][rixagent]text

(time in UTC; the sender: the uid and process id of the client's end of the
connection, as the kernel tells them; then the process id, thread id, level,
source file and line, and the line as the client sent them). Control
characters in a text are written as \n, \r or \xHH. A command that is not a
well-formed LOG_WRITE is reported on a line of its own, "rixlogd: malformed
command from uid U pid N: REASON", and the server goes on.

Every account may send lines. Each account other than the server's own and
root has a budget of lines and bytes per second; what it sends beyond that is
dropped, and once per report interval a line "rixlogd: dropped N lines from
uid U over its budget ..." tells how much.

Options:
  --file PATH     append to PATH (created if missing) instead of writing to
                  standard output; every line is flushed as it is written
  --journal       also write every line to the systemd journal, with the
                  syslog priority of its level and named after the program
                  and process that wrote it (journalctl -t rixagent); where
                  standard output is not the journal's stream, the lines go
                  to standard output with the priority in front ("<4>...");
                  without --file, only this is written
  --min-level N   drop lines whose level is above N (smaller levels are more
                  severe: 2 fatal, 4 error, 5 warning, 8 information)
  --priority P    keep only lines whose level means syslog priority P or a
                  more severe one, as the journal files them: P is emerg,
                  alert, crit, err, warning, notice, info, debug or 0 to 7.
                  "warning" keeps the failures, errors and warnings of every
                  component (levels 2, 3, 4, 'E', 'W'); "notice" adds level 5
                  (warnings and transport traces), "info" the progress lines

Budget options (0 is no limit):
  --account-lines N     lines per second of each other account (default 200)
  --account-bytes N     bytes per second of each other account (default 262144;
                        a line's bytes are its UTF-16 command)
  --trusted-lines N     the same for the server's own account and root
  --trusted-bytes N     (default 0 for both)
  --drop-report-ms N    how often dropped lines are reported (default 10000)
  -h, --help      show this text
  --version       show the version

Under systemd (Type=notify) the server reports READY=1 once it serves the pipe.
SIGTERM, SIGINT and SIGHUP end the server; what clients sent before is still
written.
Exit status: 0 after a signal, 1 when the pipe is served already or the output
cannot be opened, 2 for a bad command line.
)";

// Parse fills this and main reads it. journal is only a flag because options.journal needs a
// pointer to a JournalWriter, which main creates after parsing.
struct CommandLine {
  std::string file;
  rixlogd::ServerOptions options;
  bool help = false;
  bool journal = false;
};

// Accepts plain decimal digits up to 4294967295 and leaves *value alone on failure. The first
// character is tested because strtoull skips leading blanks and takes a sign, so " 5" and "+5"
// would otherwise pass.
bool ParseCount(const std::string& text, uint64_t* value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  // strtoull tells an overflow through errno and never clears it, so an old value would look like
  // a failure.
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  // *end catches trailing text: "10k" stops at the k. The UINT32_MAX cap keeps the cast to the
  // 32-bit fields in Parse lossless; it applies to the byte counts too, although their fields have
  // 64 bits.
  if (errno != 0 || *end != '\0' || parsed > UINT32_MAX) return false;
  *value = parsed;
  return true;
}

// The uint64_t or uint32_t field a budget option sets.
struct CountOption {
  const char* name;
  // Each row of the table in Parse sets one of wide and narrow and leaves the other null; Parse
  // writes through the one that is set.
  uint64_t* wide;
  uint32_t* narrow;
};

// Takes negative numbers, unlike ParseCount, since a level is signed.
bool ParseLevel(const char* text, int32_t* level) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // end == text means that no digit was read, which is how an empty value is refused. The range
  // test matters where long has 64 bits: 3000000000 fits a long but not an int32_t.
  if (errno != 0 || end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
    return false;
  }
  *level = static_cast<int32_t>(value);
  return true;
}

// False with a message on stderr for a bad command line.
bool Parse(int argc, char** argv, CommandLine* cmd) {
  // An option whose value is a separate argument also consumes that argument, so i moves by two. A
  // repeated option overwrites its earlier value.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    std::string name = arg;
    // Only the first "=" splits: "--file=/tmp/a=b" gives the name "--file" and the value
    // "/tmp/a=b". The rfind call with position 0 is a test for the leading "--".
    if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    // Parsing goes on after --help, so a bad argument behind it still ends in exit status 2
    // without the help text.
    if (name == "-h" || name == "--help") {
      cmd->help = true;
      continue;
    }
    // With a value attached, as in "--journal=x", this does not match and the argument is refused
    // as unknown below.
    if (name == "--journal" && !hasValue) {
      cmd->journal = true;
      continue;
    }
    rixlogd::ServerOptions& o = cmd->options;
    // The pointers lead straight into cmd->options, so a new numeric option needs one more row
    // here and its lines in kUsage, but no branch of its own.
    const CountOption counts[] = {
        {"--account-lines", nullptr, &o.otherBudget.linesPerSecond},
        {"--account-bytes", &o.otherBudget.bytesPerSecond, nullptr},
        {"--trusted-lines", nullptr, &o.trustedBudget.linesPerSecond},
        {"--trusted-bytes", &o.trustedBudget.bytesPerSecond, nullptr},
        {"--drop-report-ms", nullptr, &o.dropReportMs},
    };
    const CountOption* count = nullptr;
    for (const CountOption& c : counts) count = name == c.name ? &c : count;
    if (name != "--file" && name != "--min-level" && name != "--priority" && count == nullptr) {
      std::fprintf(stderr, "rixlogd: unknown argument '%s' (see --help)\n", arg.c_str());
      return false;
    }
    // A separate value is taken as it stands, even with a leading dash, which is what makes
    // "--min-level -1" work.
    if (!hasValue) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "rixlogd: %s needs a value\n", name.c_str());
        return false;
      }
      value = argv[++i];
    }
    if (count != nullptr) {
      uint64_t parsed = 0;
      // Zero means no limit for the four budgets but is refused for the report interval; the
      // message names the lower bound that applies.
      if (!ParseCount(value, &parsed) || (name == "--drop-report-ms" && parsed == 0)) {
        std::fprintf(stderr, "rixlogd: %s needs a number from %d to 4294967295, not '%s'\n",
                     name.c_str(), name == "--drop-report-ms" ? 1 : 0, value.c_str());
        return false;
      }
      if (count->wide) *count->wide = parsed;
      if (count->narrow) *count->narrow = static_cast<uint32_t>(parsed);
    } else if (name == "--file") {
      // "--file=" has to be refused here, because main takes an empty path to mean that no file
      // was asked for.
      if (value.empty()) {
        std::fprintf(stderr, "rixlogd: --file needs a path\n");
        return false;
      }
      cmd->file = value;
    } else if (name == "--priority") {
      int priority = 0;
      if (!rix::ParseSyslogPriority(value, &priority)) {
        std::fprintf(stderr,
                     "rixlogd: --priority needs a syslog priority (emerg, alert, crit, err, "
                     "warning, notice, info, debug or 0 to 7), not '%s'\n",
                     value.c_str());
        return false;
      }
      // maxPriority and minLevel are optionals, so a limit of 0 stays distinct from leaving the
      // option out.
      cmd->options.maxPriority = priority;
    } else {
      int32_t level = 0;
      if (!ParseLevel(value.c_str(), &level)) {
        std::fprintf(stderr, "rixlogd: --min-level needs a number, not '%s'\n", value.c_str());
        return false;
      }
      cmd->options.minLevel = level;
    }
  }
  return true;
}

}  // namespace

// The order of the steps matters: signals are set up before the server exists, the output is
// opened before the pipe name is claimed, and readiness is reported only once a signal can already
// end the server.
int main(int argc, char** argv) {
  // Has to come before Parse, which has no case for --version and would refuse it as unknown.
  if (rix::PrintVersionIfAsked(argc, argv, "rixlogd")) return 0;
  CommandLine cmd;
  if (!Parse(argc, argv, &cmd)) return kExitUsage;
  if (cmd.help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }

  // Termination signals are taken by the platform's handler thread; every
  // other thread (including those the platform starts) inherits the blocked
  // mask.
  uint32_t error = 0;
  std::shared_ptr<rix::platform::TerminationSignals> signals =
      rix::platform::TerminationSignals::Create(&error);
  if (signals == nullptr) {
    std::fprintf(stderr, "rixlogd: cannot take the termination signals: %s\n",
                 rix::platform::ErrorMessage(error).c_str());
    return kExitFailed;
  }
  // A stop signal that comes while the program ends goes with it.
  signals->KeepBlockedToTheEnd();
  rix::platform::IgnoreBrokenPipe();

  // Without options the lines go to stdout. With --journal alone out stays null and only the
  // journal writer gets them; --file sets out in either case, so both options together write to
  // both.
  std::FILE* out = cmd.journal ? nullptr : stdout;
  // Declared before the server because the options carry a plain pointer to it: locals are
  // destroyed in reverse order, so the writer outlives the server.
  rixlogd::JournalWriter journal(stdout);
  if (cmd.journal) cmd.options.journal = &journal;
  if (!cmd.file.empty()) {
    // "a" puts each write at the current end of the file, and "e" sets close-on-exec so that a
    // program started from here does not inherit the descriptor.
    out = std::fopen(cmd.file.c_str(), "ae");
    if (out == nullptr) {
      std::fprintf(stderr, "rixlogd: cannot open %s: %s\n", cmd.file.c_str(), std::strerror(errno));
      return kExitFailed;
    }
  }

  rixlogd::LogServer server(out, cmd.options);
  // Start prints its own message when it fails, so none is added here.
  if (!server.Start()) return kExitFailed;
  auto stop = rix::platform::Event::CreateLocal(true, false);
  if (stop == nullptr) return kExitFailed;

  // The callback runs on the handler thread and not inside a signal handler, so it may call
  // sd_notify, which is not async-signal-safe. It holds its own copy of stop.
  const bool handled = signals->OnSignal(
      [stop](int) {
        // Sent before the event is set, so systemd hears of the stop before Run can return and the
        // process can end.
        sd_notify(0, "STOPPING=1");
        stop->Set();
      },
      &error);
  if (!handled) {
    std::fprintf(stderr, "rixlogd: cannot take the termination signals: %s\n",
                 rix::platform::ErrorMessage(error).c_str());
    return kExitFailed;
  }
  // Goes to stderr to keep it out of the trace lines, which may be on stdout.
  std::fprintf(stderr, "rixlogd: serving Log_ServerNamePipe\n");
  std::fflush(stderr);
  // Clients connect from here on, so the service manager may start the
  // programs that trace (kvlisten.service is ordered after this one).
  sd_notify(0, "READY=1\nSTATUS=serving Log_ServerNamePipe");

  const bool ok = server.Run(*stop);
  signals.reset();  // ends the handler thread
  // Closed only after Run has returned, since the server writes through it until then. out is null
  // with --journal alone, and fclose must not be given null.
  if (out != nullptr && out != stdout) std::fclose(out);
  return ok ? kExitOk : kExitFailed;
}

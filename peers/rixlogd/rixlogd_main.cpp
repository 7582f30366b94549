// rixlogd: the log server. Receives the LOG_WRITE commands that the programs'
// trace facility sends to "Log_ServerNamePipe" and writes one line each.
//
// Exit status: 0 after SIGTERM or SIGINT, 1 when the pipe cannot be served or
// the output cannot be opened, 2 for a bad command line.
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "journal_writer.h"
#include "log_server.h"
#include "rix/build_info.h"
#include "rix/platform/sync.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage = R"(Usage: rixlogd [--file PATH] [--journal] [--min-level N]

Serves the pipe "Log_ServerNamePipe" in the runtime directory ($RIX_RUNTIME_DIR)
and writes every trace line it receives as one line:

  2026-01-02T03:04:05Z pid=1234 tid=1240 level=5 source.cpp:42 [-RIX-][rixagent]text

(time in UTC, then process id, thread id, level, source file and line, and the
line as traced). Control characters in a text are written as \n, \r or \xHH.
A command that is not a well-formed LOG_WRITE is reported on a line of its own,
"rixlogd: malformed command from pid N: REASON", and the server goes on.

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
  -h, --help      show this text
  --version       show the version

Under systemd (Type=notify) the server reports READY=1 once it serves the pipe.
SIGTERM and SIGINT end the server; what clients sent before is still written.
Exit status: 0 after a signal, 1 when the pipe is served already or the output
cannot be opened, 2 for a bad command line.
)";

// Parse fills this from the arguments. The journal pointer inside options stays null there; main
// sets it once the writer exists.
struct CommandLine {
  std::string file;
  rixlogd::ServerOptions options;
  bool help = false;
  bool journal = false;
};

// Accepts a whole decimal number within int32_t, negative ones included. For "5x" strtol stops at
// the x, so the text is refused, and for an empty text end stays equal to text. On failure the
// caller's level is left as it was.
bool ParseLevel(const char* text, int32_t* level) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so a value left by an earlier call would
  // look like a failure.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
    return false;
  }
  *level = static_cast<int32_t>(value);
  return true;
}

// False with a message on stderr for a bad command line.
bool Parse(int argc, char** argv, CommandLine* cmd) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    std::string name = arg;
    // Only arguments that begin with two dashes are split, and at the first '=': "--file=/tmp/a=b"
    // gives the name "--file" and the value "/tmp/a=b".
    if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    if (name == "-h" || name == "--help") {
      // Parsing goes on after this, so a bad argument later in the line still ends in the usage
      // error instead of the help text.
      cmd->help = true;
      continue;
    }
    // "--journal=x" does not match here and is refused below as an unknown argument.
    if (name == "--journal" && !hasValue) {
      cmd->journal = true;
      continue;
    }
    if (name != "--file" && name != "--min-level") {
      std::fprintf(stderr, "rixlogd: unknown argument '%s' (see --help)\n", arg.c_str());
      return false;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "rixlogd: %s needs a value\n", name.c_str());
        return false;
      }
      // The next argument is taken as it stands, even with a leading dash, which is what lets
      // "--min-level -1" work. The step of i keeps it from being read as an option too.
      value = argv[++i];
    }
    if (name == "--file") {
      if (value.empty()) {
        std::fprintf(stderr, "rixlogd: --file needs a path\n");
        return false;
      }
      cmd->file = value;
    } else {
      int32_t level = 0;
      if (!ParseLevel(value.c_str(), &level)) {
        std::fprintf(stderr, "rixlogd: --min-level needs a number, not '%s'\n", value.c_str());
        return false;
      }
      // A repeated option replaces the earlier value, so the last one counts.
      cmd->options.minLevel = level;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (rix::PrintVersionIfAsked(argc, argv, "rixlogd")) return 0;
  CommandLine cmd;
  if (!Parse(argc, argv, &cmd)) return kExitUsage;
  if (cmd.help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }

  // Signals are taken by one thread with sigwait; every other thread
  // (including those the platform starts) inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // This must come before any thread is started. A signal that arrives before signalThread reaches
  // sigwait stays pending instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of killing the
  // server.
  signal(SIGPIPE, SIG_IGN);

  // Three cases: no option gives standard output, --journal alone gives no stream, and --file
  // below replaces either with the opened file.
  std::FILE* out = cmd.journal ? nullptr : stdout;
  // Declared before the server, which may hold a pointer to it through the options, so it is
  // destroyed after the server.
  rixlogd::JournalWriter journal(stdout);
  if (cmd.journal) cmd.options.journal = &journal;
  if (!cmd.file.empty()) {
    out = std::fopen(cmd.file.c_str(), "ae");
    if (out == nullptr) {
      std::fprintf(stderr, "rixlogd: cannot open %s: %s\n", cmd.file.c_str(), std::strerror(errno));
      return kExitFailed;
    }
  }

  rixlogd::LogServer server(out, cmd.options);
  // Both early returns come before the signal thread exists; leaving main with a joinable
  // std::thread would call std::terminate.
  if (!server.Start()) return kExitFailed;
  auto stop = rix::platform::Event::CreateLocal(true, false);
  if (stop == nullptr) return kExitFailed;

  // The thread reads signals by reference, which holds because main joins it before that variable
  // goes away.
  std::thread signalThread([&signals, stop] {
    int received = 0;
    sigwait(&signals, &received);
    sd_notify(0, "STOPPING=1");
    stop->Set();
  });
  std::fprintf(stderr, "rixlogd: serving Log_ServerNamePipe\n");
  std::fflush(stderr);
  // Clients connect from here on, so the service manager may start the
  // programs that trace (kvlisten.service is ordered after this one).
  sd_notify(0, "READY=1\nSTATUS=serving Log_ServerNamePipe");

  const bool ok = server.Run(*stop);
  // When Run ended by an error, no signal has come and the thread still waits in sigwait, so the
  // join would hang. SIGTERM is blocked everywhere, so this only wakes the thread.
  if (!stop->IsSignaled()) pthread_kill(signalThread.native_handle(), SIGTERM);
  signalThread.join();
  // Only a file opened above is closed here, after Run has finished writing to it.
  if (out != nullptr && out != stdout) std::fclose(out);
  return ok ? kExitOk : kExitFailed;
}

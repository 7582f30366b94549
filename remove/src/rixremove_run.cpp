// rixremove-run: starts the uninstaller the way the security client's removal
// does. It creates the event "RIXREMOVE_PROC_EVENT", starts rixremove, waits
// for it, and signals the event on SIGINT, SIGTERM or SIGHUP (or when another
// rixremove-run is called with --stop), which makes rixremove stop early.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rix/build_info.h"
#include "rix/platform/error.h"
#include "rix/platform/process.h"
#include "rix/platform/signals.h"
#include "rix/platform/sync.h"

namespace {

// Must equal kUninstallerTerminateEventName, the name rixremove opens at start-up; with a
// different name its start-up checks would fail.
constexpr const char* kTerminateEventName = "RIXREMOVE_PROC_EVENT";
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage = R"(Usage: rixremove-run [--program PATH]
       rixremove-run --stop
       rixremove-run --help

Runs the uninstaller rixremove as the security client's removal does: creates
the event "RIXREMOVE_PROC_EVENT", starts rixremove (by default the one beside
this program) and waits for it. SIGINT, SIGTERM or SIGHUP signal the event:
rixremove then terminates the uninstaller that runs (with all its processes),
starts and terminates the remaining ones at once, and exits.

  --program PATH  the uninstaller to start instead of the one beside this program
  --stop          signal the event of the rixremove-run that is running, and exit

Named objects live in $RIX_RUNTIME_DIR (see the platform notes).

Exit status: rixremove's (0 after a run, 255 when its start-up checks
failed); 1 when it could not be started or the event could not be made (or,
with --stop, when no rixremove-run is running); 2 for a bad command line.
)";

struct CommandLine {
  bool help = false;
  bool stop = false;
  std::string program;
};

// Reads the arguments left to right and stops at the first one it does not accept, after printing
// the usage. A repeated --program keeps the last path. --program without a following non-empty
// path, and --program= with nothing after it, count as unexpected arguments.
bool Parse(int argc, char** argv, CommandLine* cmd) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      cmd->help = true;
    } else if (arg == "--stop") {
      cmd->stop = true;
    } else if (arg == "--program" && i + 1 < argc && argv[i + 1][0] != '\0') {
      cmd->program = argv[++i];
    } else if (arg.rfind("--program=", 0) == 0 && arg.size() > 10) {
      // 10 is the length of "--program=", so --program=/tmp/x leaves /tmp/x.
      cmd->program = arg.substr(10);
    } else {
      std::fprintf(stderr, "rixremove-run: unexpected argument '%s'\n\n%s", arg.c_str(), kUsage);
      return false;
    }
  }
  if (cmd->stop && !cmd->program.empty()) {
    std::fprintf(stderr, "rixremove-run: --stop takes no --program\n");
    return false;
  }
  return true;
}

// Trailing line breaks are cut so that the text fits inside a one-line message; if nothing
// remains, code 5 reads as "error 5".
std::string Message(uint32_t code) {
  std::string text = rix::platform::ErrorMessage(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

// Opens the event and never creates it: if the open fails, it reports that no starter is running.
// Set only asks for the stop, and this returns without waiting for rixremove to end.
int Stop() {
  uint32_t error = 0;
  std::shared_ptr<rix::platform::Event> event =
      rix::platform::Event::Open(kTerminateEventName, &error);
  if (event == nullptr) {
    std::fprintf(stderr, "rixremove-run: no rixremove-run is running (%s: %s)\n",
                 kTerminateEventName, Message(error).c_str());
    return kExitFailed;
  }
  if (!event->Set()) {
    std::fprintf(stderr, "rixremove-run: cannot signal %s: %s\n", kTerminateEventName,
                 Message(rix::platform::GetLastError()).c_str());
    return kExitFailed;
  }
  std::fprintf(stderr, "rixremove-run: asked rixremove to stop\n");
  return 0;
}

// Replaces the file name in this program's own path: /opt/rix/rixremove-run gives
// /opt/rix/rixremove. A path without a slash gives the bare name.
std::string DefaultProgram() {
  const std::string self = rix::platform::CurrentExecutablePath();
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? "rixremove" : self.substr(0, slash + 1) + "rixremove";
}

// The order matters: signals are taken first, then the event is created, then rixremove is
// started, because rixremove opens the event during its start-up checks and exits with 255 when it
// is absent. `event` stays in scope for the whole wait.
int Run(const std::string& program) {
  // Before any thread exists, so that every thread keeps the signals blocked.
  uint32_t error = 0;
  std::shared_ptr<rix::platform::TerminationSignals> signals =
      rix::platform::TerminationSignals::Create(&error);
  if (signals == nullptr) {
    std::fprintf(stderr, "rixremove-run: cannot take signals: %s\n", Message(error).c_str());
    return kExitFailed;
  }

  std::shared_ptr<rix::platform::Event> event =
      rix::platform::Event::Create(kTerminateEventName, true, false, &error);
  if (event == nullptr) {
    std::fprintf(stderr, "rixremove-run: cannot create %s: %s\n", kTerminateEventName,
                 Message(error).c_str());
    return kExitFailed;
  }
  // Create also succeeds on an existing event and reports that through `error`. Going on would let
  // two runs share one stop request.
  if (error == rix::platform::kErrAlreadyExists) {
    std::fprintf(stderr, "rixremove-run: another rixremove-run is running (%s exists)\n",
                 kTerminateEventName);
    return kExitFailed;
  }

  // A group of its own: a Ctrl-C on the terminal reaches this starter only,
  // which turns it into an orderly stop.
  rix::platform::SpawnOptions options;
  options.newProcessGroup = true;
  std::shared_ptr<rix::platform::Process> remover =
      rix::platform::Process::Spawn(std::vector<std::string>{program}, options, &error);
  if (remover == nullptr) {
    std::fprintf(stderr, "rixremove-run: cannot start %s: %s\n", program.c_str(),
                 Message(error).c_str());
    return kExitFailed;
  }
  std::fprintf(stderr, "rixremove-run: started %s (pid %u)\n", program.c_str(), remover->Pid());
  std::fflush(stderr);

  // rixremove comes first, so if it has ended and a signal is pending too, its end wins and the
  // loop is left.
  rix::platform::Waitable* objects[] = {remover.get(), signals.get()};
  for (;;) {
    const uint32_t result = rix::platform::WaitAny(objects, rix::platform::kInfinite);
    if (result == rix::platform::kWaitObject0) break;
    if (result == rix::platform::kWaitObject0 + 1) {
      // Take may return 0, and then the event is not set. After a real signal the loop goes on,
      // since rixremove still has to terminate its uninstallers and exit.
      if (const int sig = signals->Take()) {
        std::fprintf(stderr, "rixremove-run: signal %d, asking rixremove to stop\n", sig);
        event->Set();
      }
      continue;
    }
    std::fprintf(stderr, "rixremove-run: wait failed: %s\n",
                 Message(rix::platform::GetLastError()).c_str());
    // When the combined wait fails, this waits for the process alone, so that its exit code is not
    // read while it still runs.
    remover->Wait(rix::platform::kInfinite);
    break;
  }
  const uint32_t code = remover->ExitCode();
  std::fprintf(stderr, "rixremove-run: rixremove ended with status %u\n", code & 0xFFu);
  // Keeps the low eight bits, the range of a POSIX exit status: -1 becomes 255.
  return static_cast<int>(code & 0xFFu);
}

}  // namespace

int main(int argc, char** argv) {
  if (rix::PrintVersionIfAsked(argc, argv, "rixremove-run")) return 0;
  CommandLine cmd;
  if (!Parse(argc, argv, &cmd)) return kExitUsage;
  // --help wins over --stop when both are given.
  if (cmd.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd.stop) return Stop();
  return Run(cmd.program.empty() ? DefaultProgram() : cmd.program);
}

// kvlisten: the listener that starts the add-on service manager (rixagent),
// forwards the management server's commands to it and stops it.
//
// The manager supervises its listener by executable name ("KvListen.exe",
// compared without regard to case and with ".exe" ignored), so this program
// must run from a file named kvlisten (any letter case).
//
// Exit status: 0 after a stop, 1 when it cannot start, 2 bad usage.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_forwarder.h"
#include "http_commands.h"
#include "kvlisten_log.h"
#include "manager_supervisor.h"
#include "rix/build_info.h"
#include "rix/common/trace.h"
#include "rix/platform/error.h"
#include "rix/platform/process.h"
#include "rix/platform/signals.h"
#include "rix/platform/sync.h"

namespace kvlisten {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// How long a command waits for the manager's endpoint (a manager starting or
// restarting after its back-off).
constexpr uint32_t kPatienceMs = 120000;

const char kUsage[] =
    "Usage: kvlisten [--manager PATH] [--command PARAMS]... [--http-port PORT]\n"
    "                [--http-token-file FILE] [--no-stdin] [--once]\n"
    "       kvlisten --help\n"
    "\n"
    "The listener of the add-on service manager. It creates the events\n"
    "KVLISTEN_READY and RIXAGENT_PROC_EVENT, starts the manager, signals ready,\n"
    "and forwards every server command (a parameter string such as\n"
    "'Cmd=DoRequestBinary&SvcID=svc&Data=SGVsbG8=&DataSize=5') to the manager's\n"
    "endpoint 9 as a SERVER_COMMAND request. A manager that ends is started again after a\n"
    "back-off (1 s doubling up to 60 s). SIGTERM, SIGINT or SIGHUP stops the\n"
    "manager (terminate event, then up to TimeOutOfRixagent ms before it is\n"
    "killed) and ends the listener. It runs in the foreground and logs to\n"
    "standard error.\n"
    "\n"
    "Commands come from:\n"
    "  --command PARAMS      the command line (repeatable), in order\n"
    "  standard input        one parameter string a line (unless --no-stdin)\n"
    "  --http-port PORT      POST the parameter string to http://127.0.0.1:PORT/\n"
    "                        with 'Authorization: Bearer <token>'; 0 picks a free\n"
    "                        port (logged). The token is made at every start and\n"
    "                        written (mode 0600) to --http-token-file, by default\n"
    "                        kvlisten_http.token in this account's runtime\n"
    "                        folder, $RIX_RUNTIME_DIR/<uid> (/run/rix/0 for root).\n"
    "                        The body is read only after the token was checked,\n"
    "                        and at most 1 MiB of it; a request must be complete\n"
    "                        in 10 s.\n"
    "\n"
    "Other options:\n"
    "  --manager PATH        the manager program (default: rixagent beside kvlisten)\n"
    "  --once                stop once the command-line commands and standard\n"
    "                        input (to its end) were delivered to the manager\n"
    "                        (which may still be handling the last of them)\n"
    "\n"
    "The RIX_* environment variables (RIX_RUNTIME_DIR, RIX_REGISTRY,\n"
    "RIX_CONFIG_DIR) decide the roots; the manager inherits them.\n"
    "Exit status: 0 after a stop, 1 when it cannot start, 2 bad usage.\n";

struct Options {
  std::string managerPath;
  std::vector<std::string> commands;
  std::optional<int> httpPort;
  std::string tokenFile;
  bool readStdin = true;
  bool once = false;
  bool help = false;
};

int Usage(const std::string& error) {
  std::fprintf(stderr, "kvlisten: %s\nTry 'kvlisten --help'.\n", error.c_str());
  return kExitUsage;
}

std::string Parse(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options->help = true;
      return "";
    }
    if (arg == "--once") {
      options->once = true;
      continue;
    }
    if (arg == "--no-stdin") {
      options->readStdin = false;
      continue;
    }
    if (arg != "--manager" && arg != "--command" && arg != "--http-port" &&
        arg != "--http-token-file") {
      return "unknown option '" + arg + "'";
    }
    if (i + 1 >= argc) return "option " + arg + " needs a value";
    const std::string value = argv[++i];
    if (arg == "--manager") {
      options->managerPath = value;
    } else if (arg == "--command") {
      if (value.empty()) return "--command needs a parameter string";
      options->commands.push_back(value);
    } else if (arg == "--http-token-file") {
      options->tokenFile = value;
    } else {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
        return "--http-port needs a port number from 0 to 65535";
      }
      options->httpPort = static_cast<int>(port);
    }
  }
  return "";
}

std::string Beside(const std::string& name) {
  const std::string self = rix::platform::CurrentExecutablePath();
  const size_t slash = self.find_last_of('/');
  return slash == std::string::npos ? name : self.substr(0, slash + 1) + name;
}

uint32_t TestSetting(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

// Reads parameter strings from standard input, one a line. Shares only
// owned objects: it may still wait for input when the listener ends.
void ReadStandardInput(std::shared_ptr<CommandForwarder> forwarder,
                       std::shared_ptr<rix::platform::Event> stop, bool once) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) forwarder->Post(line, "standard input");
  }
  if (once) {
    forwarder->WaitIdle(kPatienceMs + 30000);
    Log(LogLevel::kInfo, "all commands were handled; stopping (--once)");
    stop->Set();
  }
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

int Run(const Options& options, rix::platform::TerminationSignals& signals) {
  SupervisorOptions supervision;
  supervision.managerPath = options.managerPath.empty() ? Beside("rixagent") : options.managerPath;
  // Test-only: a shorter first back-off.
  supervision.firstBackoffMs = TestSetting("RIX_TEST_KVLISTEN_BACKOFF_MS", 1000);

  auto stop = rix::platform::Event::CreateLocal(true, false);
  if (!stop) return kExitFailure;
  ManagerSupervisor supervisor(supervision);
  if (!supervisor.CreateEvents()) return kExitFailure;
  auto forwarder = std::make_shared<CommandForwarder>(kPatienceMs);
  if (!forwarder->Start()) return kExitFailure;
  if (!supervisor.StartManager()) return kExitFailure;

  HttpCommands http;
  if (options.httpPort) {
    const std::string tokenFile = options.tokenFile.empty()
                                      ? rix::platform::RuntimeDir() + "/kvlisten_http.token"
                                      : options.tokenFile;
    HttpOptions httpOptions;
    // Test-only: a shorter deadline for a whole request.
    httpOptions.requestDeadlineMs =
        TestSetting("RIX_TEST_KVLISTEN_HTTP_DEADLINE_MS", httpOptions.requestDeadlineMs);
    if (!http.Start(*options.httpPort, tokenFile, forwarder, httpOptions)) {
      supervisor.StopManager();
      return kExitFailure;
    }
  }
  for (const std::string& command : options.commands) forwarder->Post(command, "the command line");
  if (options.readStdin) {
    std::thread(ReadStandardInput, forwarder, stop, options.once).detach();
  } else if (options.once) {
    std::thread([forwarder, stop] {
      forwarder->WaitIdle(kPatienceMs + 30000);
      stop->Set();
    }).detach();
  }
  supervisor.SignalReady();

  // Termination signals (held until now) are taken from here on by the
  // platform's handler thread; every other thread has them blocked.
  uint32_t error = 0;
  const bool handled = signals.OnSignal(
      [stop](int signo) {
        Log(LogLevel::kInfo, std::string("received ") + SignalName(signo));
        stop->Set();
      },
      &error);
  if (!handled) {
    Log(LogLevel::kFailure,
        "cannot take the termination signals: " + rix::platform::ErrorMessage(error));
    http.Stop();
    forwarder->Stop();
    supervisor.StopManager();
    return kExitFailure;
  }

  supervisor.Supervise(*stop);
  http.Stop();
  forwarder->Stop();
  supervisor.StopManager();
  Log(LogLevel::kInfo, "stopped");
  return 0;
}

}  // namespace
}  // namespace kvlisten

int main(int argc, char** argv) {
  if (rix::PrintVersionIfAsked(argc, argv, "kvlisten")) return 0;
  using namespace kvlisten;
  Options options;
  const std::string error = Parse(argc, argv, &options);
  if (!error.empty()) return Usage(error);
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Blocked before any thread starts, so that every thread inherits the mask.
  uint32_t signalError = 0;
  std::shared_ptr<rix::platform::TerminationSignals> signals =
      rix::platform::TerminationSignals::Create(&signalError);
  if (signals == nullptr) {
    std::fprintf(stderr, "kvlisten: cannot take the termination signals: %s\n",
                 rix::platform::ErrorMessage(signalError).c_str());
    return kExitFailure;
  }
  // A stop signal that comes while the program ends goes with it.
  signals->KeepBlockedToTheEnd();
  rix::platform::IgnoreBrokenPipe();

  rix::InitProgramTrace();
  int status = kExitFailure;
  try {
    status = Run(options, *signals);
  } catch (const std::exception& e) {
    Log(LogLevel::kFailure, e.what());
  }
  // The handler thread ends before the trace facility goes.
  signals.reset();
  rix::TraceFree();
  // Not fflush(nullptr): the input thread holds the lock of stdin while it reads.
  std::fflush(stdout);
  std::fflush(stderr);
  // The input thread may still wait; leave without running static
  // destructors under it.
  std::_Exit(status);
}

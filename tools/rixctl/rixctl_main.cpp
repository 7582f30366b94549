// rixctl: configure, check and watch rix on this machine.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ctl_check.h"
#include "ctl_commands.h"
#include "ctl_config.h"
#include "ctl_status.h"
#include "rix/build_info.h"
#include "rix/common/trace.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;

constexpr const char* kUsage = R"USAGE(Usage: rixctl COMMAND [OPTIONS]

Configures, checks and shows rix on this machine: the registry, the settings
files and the services, as an administrator (root) uses them.

Commands:
  config set NAME=VALUE... [--proxy-password | --password-file FILE]
                  writes settings after checking every one of them, for example
                    rixctl config set server=mgmt.example.org port=8080 \
                        vpath=/rix guid={0D5E3F4A-1111-4222-8333-944455556666}
                  Names: server, port, vpath, guid, app, proxy-user,
                  engine-key, proxy=HOST:PORT (proxy=none: no proxy), and
                  the name of any setting of 'rixctl config show'. The
                  proxy password is never taken from the command line:
                  --proxy-password asks for it (without echo on a terminal,
                  else one line of standard input), --password-file reads
                  the first line of FILE; it is stored protected ("!CRYPT!").
  config show [--json | --markdown]
                  every setting with its value, its default and where it
                  lives; secrets are never shown. --markdown prints the
                  settings table of the documentation (no values).
  check [--timeout MS]
                  is the configuration complete and well formed, does the
                  server's dispatcher answer (one request, as the manager
                  makes it, within MS milliseconds, default 10000), is the
                  update engine's key there, are the folders and their modes
                  as the package makes them, are the units enabled. One line
                  per finding; each problem says what to do.
  status [--json] [--timeout MS]
                  the services and their processes, whether the manager
                  answers (within MS, default 5000), each plug-in with its
                  loaded state and last update, the last exchange with the
                  server, and how to send a command.
  send [--port N] [--token-file FILE] PARAMETERS
                  sends a server command to the manager through the
                  listener's loopback HTTP port, for example
                    rixctl send 'Cmd=DoRequestText&SvcID=com.example.hello'

Options:
  -h, --help      show this text
  --version       show the version

The registry, the configuration folder and the runtime root are those of
RIX_REGISTRY, RIX_CONFIG_DIR and RIX_RUNTIME_DIR when set, else
/var/lib/rix/registry.db, /etc/rix and /run/rix (the installation's).

Exit status: 0 success (check: no problem; status: everything runs and the
manager answers), 1 failure or problems found, 2 a bad command line or value.
)USAGE";

int Usage(const std::string& error) {
  std::fprintf(stderr, "rixctl: %s\nTry 'rixctl --help'.\n", error.c_str());
  return kExitUsage;
}

bool ParseMs(const std::string& text, int* out) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 1 || value > 3600000) return false;
  *out = static_cast<int>(value);
  return true;
}

int ConfigCommand(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("config needs 'set' or 'show'");
  if (args[0] == "show") {
    rix::ctl::ShowForm form = rix::ctl::ShowForm::kTable;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--json") {
        form = rix::ctl::ShowForm::kJson;
      } else if (args[i] == "--markdown") {
        form = rix::ctl::ShowForm::kMarkdown;
      } else if (args[i] == "--names") {
        form = rix::ctl::ShowForm::kNames;  // for the shell's completion
      } else {
        return Usage("config show: unknown option '" + args[i] + "'");
      }
    }
    return rix::ctl::ConfigShow(form);
  }
  if (args[0] != "set") return Usage("config needs 'set' or 'show', not '" + args[0] + "'");
  rix::ctl::SetRequest request;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--proxy-password") {
      request.proxyPassword = true;
    } else if (args[i] == "--password-file") {
      if (i + 1 >= args.size()) return Usage("--password-file needs a file");
      request.passwordFile = args[++i];
    } else if (args[i].rfind("--", 0) == 0) {
      return Usage("config set: unknown option '" + args[i] + "'");
    } else {
      request.assignments.push_back(args[i]);
    }
  }
  if (request.proxyPassword && !request.passwordFile.empty()) {
    return Usage("give --proxy-password or --password-file, not both");
  }
  return rix::ctl::ConfigSet(request);
}

int CheckCommand(const std::vector<std::string>& args) {
  rix::ctl::CheckOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--timeout" && i + 1 < args.size()) {
      if (!ParseMs(args[++i], &options.timeoutMs)) return Usage("--timeout needs 1 to 3600000 ms");
    } else {
      return Usage("check: unknown option '" + args[i] + "'");
    }
  }
  return rix::ctl::RunCheck(options);
}

int StatusCommand(const std::vector<std::string>& args) {
  rix::ctl::StatusOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      options.json = true;
    } else if (args[i] == "--timeout" && i + 1 < args.size()) {
      if (!ParseMs(args[++i], &options.timeoutMs)) return Usage("--timeout needs 1 to 3600000 ms");
    } else {
      return Usage("status: unknown option '" + args[i] + "'");
    }
  }
  return rix::ctl::RunStatus(options);
}

int SendCommand(const std::vector<std::string>& args) {
  rix::ctl::SendRequest request;
  bool haveParams = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) {
      char* end = nullptr;
      const long port = std::strtol(args[++i].c_str(), &end, 10);
      if (*end != '\0' || port < 1 || port > 65535) return Usage("--port needs 1 to 65535");
      request.port = static_cast<int>(port);
    } else if (args[i] == "--token-file" && i + 1 < args.size()) {
      request.tokenFile = args[++i];
    } else if (args[i].rfind("--", 0) == 0 || haveParams) {
      return Usage("send: unexpected '" + args[i] + "' (give one parameter string, quoted)");
    } else {
      request.params = args[i];
      haveParams = true;
    }
  }
  if (!haveParams)
    return Usage("send needs a parameter string, for example 'Cmd=DoRequestText&SvcID=ID'");
  return rix::ctl::SendCommand(request);
}

}  // namespace

int main(int argc, char** argv) {
  if (rix::PrintVersionIfAsked(argc, argv, "rixctl")) return kExitOk;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
  }
  if (args.empty()) return Usage("a command is needed: config, check, status or send");
  rix::InitProgramTrace();
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "config") return ConfigCommand(args);
  if (command == "check") return CheckCommand(args);
  if (command == "status") return StatusCommand(args);
  if (command == "send") return SendCommand(args);
  return Usage("unknown command '" + command + "'");
}

// rixsdk: the plug-in SDK from a shell.
//
// Exit status: 0 success, 1 failure (the manager's or the SDK's), 2 bad usage.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rix/build_info.h"
#include "rix/platform/error.h"
#include "rix/platform/process.h"
#include "rixsdk/rixsdk.h"
#include "rixsdk_list.h"
#include "rixsdk_outcome.h"

namespace rix::sdk::cli {
namespace {

// Turns a command line into one SDK call, or into a catalogue listing, and its outcome into an
// exit status. main answers version and help requests, Parse checks the remaining arguments
// against the table in Commands, and Run dispatches to Report, RunCgi or RunList. Bad usage
// therefore ends before any message is sent to the manager. Results go to standard output and
// diagnostics to standard error, so scripts can read the two apart.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr uint32_t kDefaultTimeoutMs = 30000;
// A relay waits for the server: the manager's own CGI time-out (180 s) plus a margin.
constexpr uint32_t kDefaultCgiTimeoutMs = 200000;

const char kUsage[] =
    "Usage:\n"
    "  rixsdk register --id ID --dll PATH --ui PATH --cmd TEXT --uninstall CMD\n"
    "                  --resources PATH [--version V] [--addon-version V]\n"
    "  rixsdk unregister --id ID\n"
    "  rixsdk load --id ID [--dll PATH]\n"
    "  rixsdk unload --id ID\n"
    "  rixsdk status [--id ID]\n"
    "  rixsdk cgi --id ID (--data TEXT | --data @FILE) [--out FILE]\n"
    "  rixsdk list\n"
    "  rixsdk dev PLUGIN_FOLDER|PLUGIN_LIBRARY [--id ID] [--priority P]\n"
    "  rixsdk dev send TEXT | retrieve TEXT | relay TEXT | reload | page |\n"
    "             unregister | stop\n"
    "  rixsdk --help\n"
    "\n"
    "Talks to the add-on service manager (rixagent) through the plug-in SDK.\n"
    "\n"
    "register    registers (adds or updates) a plug-in service and waits (up to\n"
    "            the time-out) for the manager's record of it: success means the\n"
    "            catalogue holds it and its plug-in library (if any) is loaded;\n"
    "            otherwise the manager's reason is printed.\n"
    "unregister  removes a service's registration.\n"
    "load        loads a service's plug-in library (the registered one unless\n"
    "            --dll is given); unload unloads it. A failure prints the reason\n"
    "            the manager recorded (the loader's message, a missing export).\n"
    "status      asks whether the manager serves (prints 'available'); with --id\n"
    "            also the service's state: loaded or not, and the outcome of its\n"
    "            last request with the reason of a failure.\n"
    "cgi         relays a request to the management server for service ID and\n"
    "            writes the server's answer to standard output (or --out FILE);\n"
    "            the relay result (the HTTP status, 0 when nothing was posted, -1\n"
    "            after a time-out) goes to standard error. Success is a 2xx result.\n"
    "list        shows the registered services from the catalogue: ID, versions,\n"
    "            name, plug-in library, whether the manager has it loaded, UI\n"
    "            program, uninstall command and the result of its last update;\n"
    "            below the table, each service whose last request failed, why.\n"
    "dev         the whole system for one plug-in in a private temporary root,\n"
    "            with its lines shown as they come (rixsdk dev --help).\n"
    "\n"
    "Options of every command:\n"
    "  --timeout MS  give up after MS milliseconds (default 30000; cgi 200000;\n"
    "                0: wait as long as the manager's IPC time-out)\n"
    "  --json        print the outcome as one JSON object, for scripts\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 bad usage.\n";

int Usage(const std::string& error) {
  std::fprintf(stderr, "rixsdk: %s\nTry 'rixsdk --help'.\n", error.c_str());
  return kExitUsage;
}

struct Command {
  // Parse accepts only these names after the command. --json and --timeout are handled there for
  // all commands and are not listed.
  std::set<std::string> options;   // value options it takes
  std::set<std::string> required;  // of those, the ones it needs
};

const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> commands = {
      {"register",
       {{"--id", "--dll", "--ui", "--cmd", "--uninstall", "--resources", "--version",
         "--addon-version"},
        {"--id", "--dll", "--ui", "--cmd", "--uninstall", "--resources"}}},
      {"unregister", {{"--id"}, {"--id"}}},
      {"load", {{"--id", "--dll"}, {"--id"}}},
      {"unload", {{"--id"}, {"--id"}}},
      {"status", {{"--id"}, {}}},
      {"cgi", {{"--id", "--data", "--out"}, {"--id", "--data"}}},
      {"list", {{}, {}}},
  };
  return commands;
}

struct Options {
  std::string command;
  std::map<std::string, std::string> values;
  // Unset means the command's default applies, while an explicit 0 is passed on and lifts the
  // caller's limit.
  std::optional<uint32_t> timeoutMs;
  bool json = false;
  // Gives null for an option that was not given, which the SDK takes as an empty text. The pointer
  // belongs to the map and holds until that value is changed.
  const char* Get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : it->second.c_str();
  }
};

std::optional<uint32_t> ParseMs(const std::string& text) {
  // Ten digits are enough for the largest 32-bit value, 4294967295, and keep the 64-bit sum from
  // overflowing.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // Ten digits can still be too large: 4294967296 passes the length test and is refused here.
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Returns an empty text on success, otherwise the message for Usage. It reads argv[1] at once, so
// the caller must have checked that a command is present.
std::string Parse(int argc, char** argv, Options* options) {
  options->command = argv[1];
  const auto found = Commands().find(options->command);
  if (found == Commands().end()) return "unknown command '" + options->command + "'";
  const Command& command = found->second;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      options->json = true;
      continue;
    }
    if (arg != "--timeout" && command.options.count(arg) == 0) {
      return "unknown option '" + arg + "' for '" + options->command + "'";
    }
    if (i + 1 >= argc) return "option " + arg + " needs a value";
    // The next argument is taken as the value whatever it looks like: after "--cmd", the word
    // "--json" is stored as text and does not switch the output form.
    const std::string value = argv[++i];
    if (arg == "--timeout") {
      options->timeoutMs = ParseMs(value);
      if (!options->timeoutMs) return "option --timeout: '" + value + "' is not a number of ms";
    } else {
      // When an option is repeated, the last value wins.
      options->values[arg] = value;
    }
  }
  // Only presence is checked, so an empty --dll or --ui passes. The ID alone must also have
  // content, which the next test ensures.
  for (const std::string& name : command.required) {
    if (options->values.count(name) == 0) return name + " is required";
  }
  if (const char* id = options->Get("--id"); id != nullptr && *id == '\0') {
    return "--id must not be empty";
  }
  return "";
}

// The outcome of a command that answers with a status. `reason`: what the
// manager recorded about a failure.
int Report(const Options& options, int result, int expected, const std::string& reason = "") {
  const bool ok = result == expected;
  if (options.json) {
    std::printf("{\"command\":%s,\"result\":%d,\"ok\":%s,\"text\":%s%s}\n",
                JsonString(options.command).c_str(), result, ok ? "true" : "false",
                JsonString(rixsdk_result_text(result)).c_str(),
                reason.empty() ? "" : (",\"reason\":" + JsonString(reason)).c_str());
  } else if (ok) {
    std::printf("%s: %s\n", options.command.c_str(),
                result == RIXSDK_STATUS_AVAILABLE ? "available" : "done");
  }
  if (!ok) {
    std::fprintf(stderr, "rixsdk: %s failed: %s (%d)", options.command.c_str(),
                 rixsdk_result_text(result), result);
    if (const uint32_t ipc = rixsdk_last_ipc_error(); ipc != 0) {
      std::fprintf(stderr, ", KIPC status 0x%08X", ipc);
    }
    if (!reason.empty()) std::fprintf(stderr, ": %s", reason.c_str());
    std::fputc('\n', stderr);
  }
  return ok ? 0 : kExitFailure;
}

// load, unload, unregister: the manager's status, with its recorded reason
// when it failed.
template <typename Call>
int ReportWithReason(const Options& options, Call call) {
  const std::string id = options.Get("--id");
  const std::optional<SdkRequestResult> before = LastRequest(id);
  const int result = call();
  std::string reason;
  if (result == RIXSDK_STATUS_FAILED) {
    const std::optional<SdkRequestResult> after = LastRequest(id);
    if (after && !after->ok && (!before || after->serial != before->serial)) {
      reason = after->reason;
    }
  }
  return Report(options, result, RIXSDK_STATUS_OK, reason);
}

// A registration has no answer: it is confirmed by the manager's record of it,
// written once the catalogue was updated and the library loaded (or not).
int RunRegister(const Options& options, const rixsdk_registration& r, uint32_t timeoutMs) {
  const std::optional<SdkRequestResult> before = LastRequest(r.id);
  const auto started = std::chrono::steady_clock::now();
  const int rc = rixsdk_register(&r, timeoutMs);
  if (rc != RIXSDK_STATUS_OK) return Report(options, rc, RIXSDK_STATUS_OK);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const uint32_t left = timeoutMs == 0 ? kDefaultTimeoutMs
                        : spent.count() >= timeoutMs
                            ? 0
                            : timeoutMs - static_cast<uint32_t>(spent.count());
  if (!ManagerRecordsReadable()) {
    // Another account's client may not see the manager's registry at all.
    if (!options.json) {
      std::printf("register: delivered (not confirmed: the manager's records are not readable "
                  "here)\n");
    } else {
      Report(options, RIXSDK_STATUS_OK, RIXSDK_STATUS_OK);
    }
    return 0;
  }
  const std::optional<SdkRequestResult> outcome = AwaitNewRequest(r.id, before, left);
  if (!outcome) {
    return Report(options, RIXSDK_E_TIMEOUT, RIXSDK_STATUS_OK,
                  "the registration was delivered, but the manager recorded no outcome of it "
                  "within the time-out (see 'rixsdk list' and the manager's trace)");
  }
  if (!outcome->ok) return Report(options, RIXSDK_STATUS_FAILED, RIXSDK_STATUS_OK, outcome->reason);
  return Report(options, RIXSDK_STATUS_OK, RIXSDK_STATUS_OK);
}

// status --id: the manager's answer, then what it recorded about the service.
// The catalogue with the manager's state (loaded only while `running`); false
// with a message when it cannot be read.
bool ReadServices(bool running, std::vector<ServiceRow>* rows, std::string* path) {
  std::string error;
  if (!ReadCatalogue(rows, path, &error)) {
    std::fprintf(stderr, "rixsdk: %s\n", error.c_str());
    return false;
  }
  AddManagerState(rows, running);
  return true;
}

int RunServiceStatus(const Options& options, uint32_t timeoutMs) {
  const std::string id = options.Get("--id");
  const int result = rixsdk_query_status(timeoutMs);
  const bool available = result == RIXSDK_STATUS_AVAILABLE;
  std::vector<ServiceRow> rows;
  std::string path;
  if (!ReadServices(available, &rows, &path)) return kExitFailure;
  const ServiceRow* row = nullptr;
  for (const ServiceRow& candidate : rows) row = candidate.id == id ? &candidate : row;
  const std::optional<SdkRequestResult> last = LastRequest(id);
  if (options.json) {
    std::string out = "{\"command\":\"status\",\"result\":" + std::to_string(result) +
                      ",\"ok\":" + (available && row ? "true" : "false") +
                      ",\"id\":" + JsonString(id) + ",\"registered\":" + (row ? "true" : "false") +
                      ",\"loaded\":" + (row && row->loaded ? "true" : "false") +
                      ",\"last_request\":";
    out += last ? "{\"operation\":" + JsonString(last->operation) +
                      ",\"ok\":" + (last->ok ? "true" : "false") +
                      ",\"time\":" + JsonString(last->time) +
                      ",\"reason\":" + JsonString(last->reason) + "}"
                : std::string("null");
    std::printf("%s}\n", out.c_str());
  } else {
    std::printf("status: %s\n", available ? "available" : rixsdk_result_text(result));
    std::printf("%s: %s", id.c_str(),
                !row ? "not registered" : row->loaded ? "loaded" : "not loaded");
    if (last) std::printf("; last %s", DescribeRequest(*last).c_str());
    std::printf("\n");
  }
  return available && row ? 0 : kExitFailure;
}

int RunCgi(const Options& options, uint32_t timeoutMs) {
  // The lookup cannot throw, because Parse refuses "cgi" without --data.
  std::string body = options.values.at("--data");
  // A leading @ names a file, read in binary so that its bytes are relayed unchanged. A text that
  // itself starts with @ has to be passed through a file.
  if (!body.empty() && body[0] == '@') {
    std::ifstream in(body.substr(1), std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "rixsdk: cannot read file '%s'\n", body.substr(1).c_str());
      return kExitFailure;
    }
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  int32_t relay = 0;
  void* answer = nullptr;
  size_t answerSize = 0;
  const int rc = rixsdk_cgi_call(options.Get("--id"), body.data(), body.size(), timeoutMs, &relay,
                                 &answer, &answerSize);
  // Here the exchange itself failed and there is no relay result to show. Once past this line,
  // success depends on the relay result alone.
  if (rc != RIXSDK_STATUS_OK) return Report(options, rc, RIXSDK_STATUS_OK);
  // The answer is copied so that the library's buffer can be released before the early return
  // below.
  const std::string bytes(static_cast<const char*>(answer), answerSize);
  rixsdk_free(answer);
  // A relay result of 204 gives exit status 0, while 404, 0 and -1 give 1.
  const bool ok = relay >= 200 && relay < 300;
  // The answer is written whatever the relay result, so the body of an error answer is kept as
  // well.
  if (const char* out = options.Get("--out")) {
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    if (!(file << bytes)) {
      std::fprintf(stderr, "rixsdk: cannot write file '%s'\n", out);
      return kExitFailure;
    }
  }
  if (options.json) {
    // "result" is the library's status and is 0 at this point, while "ok" follows the relay: a 404
    // prints result 0, ok false and relay_result 404. With --out the answer is left out and only
    // its size is given.
    std::printf(
        "{\"command\":\"cgi\",\"result\":0,\"ok\":%s,\"relay_result\":%d,"
        "\"answer_size\":%zu%s}\n",
        ok ? "true" : "false", relay, bytes.size(),
        options.Get("--out") ? "" : (",\"answer\":" + JsonString(bytes)).c_str());
  } else {
    // Written by length, so null bytes in the answer do not cut it short. The summary goes to
    // standard error to keep standard output to the answer alone.
    if (!options.Get("--out")) std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fprintf(stderr, "rixsdk: relay result %d, %zu answer bytes\n", relay, bytes.size());
  }
  return ok ? 0 : kExitFailure;
}

int RunList(const Options& options) {
  // Loaded libraries are the running manager's; its last marks may be stale.
  const bool running =
      rixsdk_query_status(options.timeoutMs.value_or(kDefaultTimeoutMs)) == RIXSDK_STATUS_AVAILABLE;
  std::vector<ServiceRow> rows;
  std::string path;
  if (!ReadServices(running, &rows, &path)) return kExitFailure;
  const std::string text =
      options.json ? FormatJson(rows, path, running) : FormatTable(rows, running);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

// `rixsdk dev`: the session script, installed in libexec/rix (beside the
// program in a build tree), takes over this process, so that Ctrl-C reaches
// it alone and it stops what it started.
int RunDev(int argc, char** argv) {
  const std::string self = rix::platform::CurrentExecutablePath();
  const std::string dir = self.substr(0, self.rfind('/'));
  std::string script;
  for (const std::string& candidate :
       {dir + "/../" RIXSDK_DEV_LIBEXEC "/rixsdk-dev", dir + "/rixsdk-dev"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      script = candidate;
      break;
    }
  }
  if (script.empty()) {
    std::fprintf(stderr, "rixsdk: rixsdk-dev is not installed beside %s\n", self.c_str());
    return kExitFailure;
  }
  setenv("RIXSDK_DEV_BIN", dir.c_str(), 1);
  std::vector<std::string> args{script};
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  const uint32_t error = rix::platform::ReplaceProcess(args);
  std::fprintf(stderr, "rixsdk: cannot run %s: %s\n", script.c_str(),
               rix::platform::ErrorMessage(error).c_str());
  return kExitFailure;
}

int Run(const Options& options) {
  const std::string& c = options.command;
  const uint32_t timeout =
      options.timeoutMs.value_or(c == "cgi" ? kDefaultCgiTimeoutMs : kDefaultTimeoutMs);
  if (c == "register") {
    rixsdk_registration r{};
    r.id = options.Get("--id");
    r.service_version = options.Get("--version");
    r.addon_version = options.Get("--addon-version");
    r.plugin_path = options.Get("--dll");
    r.ui_path = options.Get("--ui");
    r.ui_command = options.Get("--cmd");
    r.uninstall_command = options.Get("--uninstall");
    r.resource_path = options.Get("--resources");
    return RunRegister(options, r, timeout);
  }
  const char* id = options.Get("--id");
  if (c == "unregister") {
    return ReportWithReason(options, [&] { return rixsdk_unregister(id, timeout); });
  }
  if (c == "load") {
    return ReportWithReason(options,
                            [&] { return rixsdk_load(id, options.Get("--dll"), timeout); });
  }
  if (c == "unload") {
    return ReportWithReason(options, [&] { return rixsdk_unload(id, timeout); });
  }
  if (c == "status" && id != nullptr) return RunServiceStatus(options, timeout);
  if (c == "status") return Report(options, rixsdk_query_status(timeout), RIXSDK_STATUS_AVAILABLE);
  if (c == "cgi") return RunCgi(options, timeout);
  return RunList(options);
}

}  // namespace
}  // namespace rix::sdk::cli

int main(int argc, char** argv) {
  if (rix::PrintVersionIfAsked(argc, argv, "rixsdk")) return 0;
  using namespace rix::sdk::cli;
  if (argc < 2) return Usage("a command is required");
  if (std::strcmp(argv[1], "dev") == 0) return RunDev(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (std::strcmp(argv[1], "help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Options options;
  const std::string error = Parse(argc, argv, &options);
  if (!error.empty()) return Usage(error);
  const int status = Run(options);
  std::fflush(nullptr);
  // A query given up after its time-out may still run in the library: leave
  // without running static destructors under it.
  _Exit(status);
}

// rixmgmtd: a stand-in for the management server, for tests and the demo.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "mgmt_server.h"
#include "rix/build_info.h"
#include "rix/platform/error.h"
#include "rix/platform/signals.h"

#if defined(__SANITIZE_THREAD__)
// cpp-httplib comes as a shared library that is not built for TSan. Its
// function-local statics (the parsers' regular expressions) are guarded inline,
// out of TSan's sight, so the first request's worker initialising one and the
// next worker reading it are reported as a race.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage = R"(Usage: rixmgmtd [OPTIONS]

Serves what the client relies on of its management server:

  POST {VirtualPath}/isapiRixDispatcher.dll?ID=<service id>&GUID=<client>
      the dispatcher CGI; each service id answers with its behaviour
  GET  /sentrel/download/<path>
      any file below the download folder (Range requests answered with 206)

Every request is logged as it arrives (request line, every header, body
size) and when it is answered (status and size), one line each, prefixed with
the time in UTC and the peer's address:port.

Options:
  --listen ADDR          address to listen on (default 127.0.0.1)
  --port N               port (default 0: any free port)
  --port-file FILE       write the port there once listening (whole, by rename)
  --tls-cert FILE        serve HTTPS with this certificate (PEM) ...
  --tls-key FILE         ... and this key (PEM)
  --download-dir DIR     the folder served below /sentrel/download
  --service ID=BEHAVIOUR the answer of the dispatcher for service ID (repeatable)
  --default BEHAVIOUR    the answer for other ids (default: echo)
  --log FILE             append the log there (default: standard error)
  --threads N            request threads (default 32)
  -h, --help             show this text

Behaviours:
  echo                   200 with the request body
  status:CODE[:BODY]     CODE with BODY (the rest of the text; may be empty)
  size:N                 200 with N bytes of "0123456789..."
  delay:MS[:BEHAVIOUR]   wait MS milliseconds, then BEHAVIOUR (default echo)
  hang                   never answer (until the server stops)

SIGTERM, SIGINT and SIGHUP stop the server.
Exit status: 0 after a signal, 1 when it cannot listen or open its files,
2 for a bad command line.
)";

bool ParseInt(const char* text, int min, int max, int& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < min || value > max) return false;
  out = static_cast<int>(value);
  return true;
}

int Usage(const char* message) {
  std::fprintf(stderr, "rixmgmtd: %s\nTry 'rixmgmtd --help'.\n", message);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (rix::PrintVersionIfAsked(argc, argv, "rixmgmtd")) return 0;
  mgmt::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (i + 1 >= argc) return Usage(("missing value after " + arg).c_str());
    const char* value = argv[++i];
    if (arg == "--listen") {
      options.listen = value;
    } else if (arg == "--port") {
      if (!ParseInt(value, 0, 65535, options.port)) return Usage("bad --port");
    } else if (arg == "--threads") {
      if (!ParseInt(value, 1, 1024, options.threads)) return Usage("bad --threads");
    } else if (arg == "--port-file") {
      options.portFile = value;
    } else if (arg == "--tls-cert") {
      options.certFile = value;
    } else if (arg == "--tls-key") {
      options.keyFile = value;
    } else if (arg == "--download-dir") {
      options.downloadDir = value;
    } else if (arg == "--log") {
      options.logFile = value;
    } else if (arg == "--service") {
      std::string id;
      mgmt::Behaviour behaviour;
      if (!mgmt::ParseServiceRule(value, id, behaviour)) {
        return Usage(("bad --service " + std::string(value)).c_str());
      }
      options.behaviours.byId[id] = behaviour;
    } else if (arg == "--default") {
      auto behaviour = mgmt::ParseBehaviour(value);
      if (!behaviour) return Usage(("bad --default " + std::string(value)).c_str());
      options.behaviours.fallback = *behaviour;
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }
  if (options.certFile.empty() != options.keyFile.empty()) {
    return Usage("--tls-cert and --tls-key go together");
  }

  // Termination signals are taken by the platform's handler thread; every
  // other thread inherits the blocked mask.
  uint32_t error = 0;
  std::shared_ptr<rix::platform::TerminationSignals> signals =
      rix::platform::TerminationSignals::Create(&error);
  if (signals == nullptr) {
    std::fprintf(stderr, "rixmgmtd: cannot take the termination signals: %s\n",
                 rix::platform::ErrorMessage(error).c_str());
    return kExitFailed;
  }
  // A stop signal that comes while the program ends goes with it.
  signals->KeepBlockedToTheEnd();
  rix::platform::IgnoreBrokenPipe();

  mgmt::MgmtServer server(options);
  if (!server.Start()) return kExitFailed;
  if (!signals->OnSignal([&server](int) { server.Stop(); }, &error)) {
    std::fprintf(stderr, "rixmgmtd: cannot take the termination signals: %s\n",
                 rix::platform::ErrorMessage(error).c_str());
    return kExitFailed;
  }
  server.Run();
  // Run ends after a stop (or on its own failure); the handler goes before the server.
  signals.reset();
  return kExitOk;
}

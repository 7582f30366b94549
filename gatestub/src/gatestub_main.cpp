// gatestub: stands in for the suite's personal-firewall service where the
// service must exist and be controllable but does no work. Started by systemd
// (Type=notify) it reports READY and its state; started from a shell it ends
// at once with exit code 0.
//
// The one program that makes its own system calls instead of going through
// platform/: its signals are service controls, not termination requests
// (SIGUSR1 pauses, SIGUSR2 continues, SIGHUP interrogates, which
// platform::TerminationSignals would all take as a stop), and it speaks only
// the service manager's notification datagrams, which nothing else here needs.
// It links nothing of the platform layer or the common runtime.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "notify_posix.h"
#include "rix/build_info.h"
#include "service_status.h"
#include "signals_posix.h"

namespace {

constexpr const char* kHelp =
    "Usage: gatestub [--help]\n"
    "Placeholder firewall service \"gatestub\" for systemd (Type=notify). It does no work:\n"
    "it reports itself running and answers the service controls by reporting the matching\n"
    "state through STATUS= lines (state and checkpoint):\n"
    "  SIGTERM, SIGINT  stop: reports \"stopped\" and exits with code 0\n"
    "  SIGUSR1          pause: reports \"paused\"; each pause in a row raises the checkpoint\n"
    "  SIGUSR2          continue: reports \"running\" with checkpoint 0\n"
    "  SIGHUP           interrogate: changes nothing\n"
    "Without NOTIFY_SOCKET (not started by the service manager) it exits 0 at once.\n";

bool Report(gatestub::NotifySocket& socket, const gatestub::ServiceStatus& status, bool first) {
  std::string error;
  if (socket.Send(gatestub::NotifyText(status, first), &error)) return true;
  std::fprintf(stderr, "gatestub: cannot notify the service manager: %s\n", error.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (rix::PrintVersionIfAsked(argc, argv, "gatestub")) return 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    std::fprintf(stderr, "gatestub: unknown argument %s (try --help)\n", argv[i]);
    return 2;
  }
  std::string error;
  std::unique_ptr<gatestub::NotifySocket> socket = gatestub::NotifySocket::FromEnvironment(&error);
  if (!socket) {
    // Not started by the service manager: nothing to serve.
    if (!error.empty()) std::fprintf(stderr, "gatestub: %s\n", error.c_str());
    return 0;
  }
  if (!gatestub::BlockControlSignals()) {
    std::fprintf(stderr, "gatestub: cannot block the control signals\n");
    return 1;
  }
  gatestub::ServiceStatusKeeper keeper;
  Report(*socket, keeper.Status(), true);
  while (keeper.Status().currentState != gatestub::ServiceState::kStopped) {
    if (keeper.Apply(gatestub::WaitControl())) Report(*socket, keeper.Status(), false);
  }
  return 0;
}

/*
 * Maps blocked signals to service controls, with one signal set shared by blocking and waiting so
 * that the two cannot differ.
 */
#include "signals_posix.h"

#include <signal.h>

#include <cerrno>

namespace gatestub {

namespace {

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, signo);
  return set;
}

}  // namespace

// Must succeed before WaitControl is used: an unblocked SIGTERM would end the process by its
// default action instead of staying pending for the next wait.
bool BlockControlSignals() {
  const sigset_t set = ControlSignals();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

ServiceControl WaitControl() {
  const sigset_t set = ControlSignals();
  for (;;) {
    const int signo = sigwaitinfo(&set, nullptr);
    switch (signo) {
      case SIGTERM:
      case SIGINT:
        return ServiceControl::kStop;
      case SIGUSR1:
        return ServiceControl::kPause;
      case SIGUSR2:
        return ServiceControl::kContinue;
      case SIGHUP:
        return ServiceControl::kInterrogate;
      default:
        break;  // EINTR
    }
  }
}

}  // namespace gatestub

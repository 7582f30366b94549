// The signals that stand for service controls, taken synchronously.
//
//   SIGTERM, SIGINT  stop (SIGTERM is what the service manager sends)
//   SIGUSR1          pause
//   SIGUSR2          continue
//   SIGHUP           interrogate (changes nothing)
//
// Block them in the main thread before any other thread starts, then take them
// one at a time with WaitControl.
#pragma once

#include "service_status.h"

namespace gatestub {

// Blocks the control signals in the calling thread; false on failure.
bool BlockControlSignals();
// Waits for the next control signal and answers its control.
ServiceControl WaitControl();

}  // namespace gatestub

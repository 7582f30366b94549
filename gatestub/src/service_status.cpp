/*
 * Turns service controls into a status record and renders that record as notification text. Apply
 * updates the state, the checkpoint and the pause counter together, and its result tells the
 * caller whether to report. NotifyText only reads the record.
 */
#include "service_status.h"

namespace gatestub {

bool ServiceStatusKeeper::Apply(ServiceControl control) {
  switch (control) {
    case ServiceControl::kStop:
    case ServiceControl::kShutdown:
      m_pauseCount = 0;
      m_status.checkPoint = 0;
      m_status.currentState = ServiceState::kStopped;
      break;
    case ServiceControl::kPause:
      // Pausing while already paused still counts: two pauses in a row give checkpoint 2, and a
      // pause after a continue gives 1 again.
      ++m_pauseCount;
      m_status.checkPoint = m_pauseCount;
      m_status.currentState = ServiceState::kPaused;
      break;
    case ServiceControl::kContinue:
      m_pauseCount = 0;
      m_status.checkPoint = 0;
      m_status.currentState = ServiceState::kRunning;
      break;
    default:
      return false;
  }
  m_status.waitHint = 0;
  m_status.win32ExitCode = 0;
  m_status.controlsAccepted = kAcceptedControls;
  return true;
}

const char* StateName(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped:
      return "stopped";
    case ServiceState::kPaused:
      return "paused";
    // Shares the final return with values outside the enum, so the result is never null.
    case ServiceState::kRunning:
      break;
  }
  return "running";
}

std::string NotifyText(const ServiceStatus& status, bool first) {
  std::string text;
  if (first) text += "READY=1\n";
  if (status.currentState == ServiceState::kStopped) text += "STOPPING=1\n";
  text += "STATUS=";
  text += StateName(status.currentState);
  text += " (state " + std::to_string(static_cast<uint32_t>(status.currentState)) +
          ", checkpoint " + std::to_string(status.checkPoint) + ")";
  return text;
}

}  // namespace gatestub

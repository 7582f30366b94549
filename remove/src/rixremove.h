// The uninstaller's pieces shared by its main routine and its worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rix/platform/process.h"
#include "rix/platform/sync.h"

namespace rix {

// Named events: the single-instance marker (also the worker's stop signal,
// through a second handle) and the starter's terminate request.
inline constexpr const char* kUninstallerEventName = "RIXREMOVE";
inline constexpr const char* kUninstallerTerminateEventName = "RIXREMOVE_PROC_EVENT";

// Waits in milliseconds.
inline constexpr uint32_t kOverallWaitWithoutCount = 600000;  // RixNum unreadable
inline constexpr uint32_t kOverallWaitExtra = 5;              // added to budget x RixNum
inline constexpr uint32_t kUninstallerWait = 600000;          // one uninstaller, fixed
inline constexpr uint32_t kTerminatedUninstallerWait = 600000;
inline constexpr uint32_t kWorkerStopWait = 10000;
// The longest finite wait: an overall wait beyond it is cut to it, never
// wrapped round to a short one or to "no limit".
inline constexpr uint32_t kLongestWait = 0xFFFFFFFEu;

// Longest uninstall command accepted, in UTF-16 units.
inline constexpr size_t kMaxUninstallCmd = 260;

// `ms` as it is waited: multiplied by $RIX_TEST_TIME_SCALE when that holds a
// positive number (a setting for tests only), at least 1 when `ms` is not 0,
// and at most kLongestWait.
uint32_t ScaledWait(uint64_t ms);

// The worker thread: runs the uninstall command of every service in the
// catalogue, in ascending ID order, one at a time. 0, or -1 when the catalogue
// could not be read. Everything it uses is its own or shared-owned, so it may
// outlive the main routine's interest in it.
int UninstallWorker(std::shared_ptr<platform::Event> stopEvent);

// Starts one uninstall command without a shell, in a process group of its own,
// with standard input from /dev/null. nullptr (and a trace line) on failure.
std::shared_ptr<platform::Process> LaunchUninstallCmd(const std::wstring& command,
                                                      const std::wstring& id);

}  // namespace rix

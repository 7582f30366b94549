// systemd as rixctl sees it: whether it runs as PID 1, and systemctl's answer
// about a unit.
//
// Test-only: RIX_TEST_SYSTEMD=1 or 0 says whether systemd runs, in place of
// looking (the tests then put a systemctl of their own first on PATH).
#pragma once

#include <string>

namespace rix::ctl {

bool SystemdRunning();

// `systemctl QUESTION --quiet UNIT` (is-enabled, is-active, is-failed): 1 for
// yes, 0 for no, -1 when systemctl could not be run or did not answer.
int AskSystemctl(const std::string& question, const std::string& unit);

}  // namespace rix::ctl

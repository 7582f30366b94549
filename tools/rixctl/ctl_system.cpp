#include "ctl_system.h"

#include <cstdlib>
#include <filesystem>

#include "rix/platform/error.h"
#include "rix/platform/process.h"

namespace rix::ctl {

bool SystemdRunning() {
  if (const char* forced = std::getenv("RIX_TEST_SYSTEMD"); forced != nullptr && *forced != '\0') {
    return std::string(forced) == "1";
  }
  // As sd_booted(3): systemd as PID 1 makes this folder.
  std::error_code ec;
  return std::filesystem::is_directory("/run/systemd/system", ec);
}

int AskSystemctl(const std::string& question, const std::string& unit) {
  platform::SpawnOptions options;
  options.stdinFromNull = true;
  uint32_t error = 0;
  const auto process =
      platform::Process::Spawn({"systemctl", question, "--quiet", unit}, options, &error);
  if (!process) return -1;
  if (process->Wait(30000) != platform::kWaitObject0) {
    process->Terminate(1);
    return -1;
  }
  const uint32_t code = process->ExitCode();
  return code == 0 ? 1 : 0;
}

}  // namespace rix::ctl

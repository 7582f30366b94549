// One connection's bytes as rixlogd reads them: ParseLogWrite, and for a
// well-formed command the line it writes, which must stay one line.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "log_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rixlogd::LogWrite command;
  std::string reason;
  if (!rixlogd::ParseLogWrite(rix::fuzz::Bytes(data, size), &command, &reason)) return 0;
  const std::string line = rixlogd::FormatLogLine(command, {0, 1});
  if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}

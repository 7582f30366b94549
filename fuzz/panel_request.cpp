// The panel listener's request parsing: the bytes a client sent, as the
// connection thread hands them to ParseRixUIRequest (at most the listener's
// request cap and one more read). The command line a click would start is
// built and split as the spawn splits it, accepted or not (the block check
// is what a forger cannot pass, not what the fuzzer should stop at).
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "rix/platform/text.h"
#include "rix/panel/cntrixuimgr_Listener.h"
#include "rix/platform/process.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  rix::fuzz::TempRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > rix::kListenerRequestCap + 4096) return 0;
  const rix::RixUICommand command = rix::ParseRixUIRequest(rix::fuzz::Bytes(data, size));
  const std::wstring line = rix::MakeRixUICommandLine(command.programPath, command.commandText);
  (void)rix::platform::SplitCommandLine(rix::ToUtf8(line));
  return 0;
}

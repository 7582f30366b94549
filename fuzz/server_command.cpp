// The server command text as the listener endpoint receives it (UTF-16LE in a
// SERVER_COMMAND request) through IPCRixRcvCallback into
// RixProcessCommandParam. The dispatcher has neither plug-in host nor update
// manager, so a well-formed command is parsed and decoded but acts on nothing.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "rix/agent/rixagent_CmdDispatcher.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  rix::fuzz::TempRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> payload(data, data + size);
  KIPC_COMMAND record{};
  record.dwCmdType = KIPC_REQUEST;
  record.IpcInfo.Request.dwID = rix::SERVER_COMMAND;
  record.IpcInfo.Request.Data.dwSize = static_cast<uint32_t>(payload.size());
  record.IpcInfo.Request.Data.lpData = payload.empty() ? nullptr : payload.data();
  rix::IPCRixRcvCallback(&record, 0);
  return 0;
}

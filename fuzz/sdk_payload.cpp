// Every SDK payload through the manager's SDK endpoint callback. The first
// input byte picks the command (register, unregister, CGI call, status, unload,
// load, or an unknown one) and whether it came as a request or a query; the
// rest is the command's data, in a buffer of exactly its size. No plug-in host
// is attached, so nothing is loaded or registered; a CGI call goes to a closed
// port of this machine, as the temporary registry names it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "rix/agent/rixagent_CmdDispatcher.h"
#include "rix/common/cntrixutil_RegKey.h"

namespace {

constexpr uint32_t kIds[] = {rix::SDK_REGISTER,
                             rix::SDK_UNREGISTER,
                             rix::SDK_CGI_CALL,
                             rix::SDK_QUERY_STATUS,
                             rix::SDK_UNLOAD_PLUGIN,
                             rix::SDK_LOAD_PLUGIN,
                             0x1B00,
                             rix::SERVER_COMMAND};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  rix::fuzz::TempRoot();
  rix::fuzz::SetBaseString(rix::kValServer, L"127.0.0.1");
  rix::fuzz::SetBaseDword(rix::kValServerPort, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  std::vector<uint8_t> payload(data + 1, data + size);
  KIPC_COMMAND record{};
  record.dwCmdType = (selector & 0x80) ? KIPC_QUERY : KIPC_REQUEST;
  record.IpcInfo.Request.dwID = kIds[selector % (sizeof kIds / sizeof kIds[0])];
  record.IpcInfo.Request.Data.dwSize = static_cast<uint32_t>(payload.size());
  record.IpcInfo.Request.Data.lpData = payload.empty() ? nullptr : payload.data();
  // Without a receiving endpoint the replies are not sent: the parsing is what counts.
  rix::RixSDKIPCRcvCallback(&record, 0);
  return 0;
}

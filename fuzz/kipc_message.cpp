// A KIPC message as a receiving endpoint gets it: the input goes as one
// connection to a real endpoint's pipe (record + data, whatever sizes the
// record declares), and the endpoint's accept thread reads, checks and
// dispatches it. A well-formed sentinel request follows every input, so the
// harness knows when the endpoint is done with it. The callback reads every
// data byte it is given and answers queries, so that a buffer shorter than
// its declared size shows up under ASan.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "fuzz_support.h"
#include "rix/common/pipe_Server.h"
#include "rix/platform/text.h"
#include "rix/kipc/kipc.h"
#include "rix/kipc/kipc_wire.h"

namespace {

constexpr uint32_t kEndpointId = KIPC_ID_RIXSDK;
constexpr uint32_t kSentinelId = 0x5E471E1u;

std::mutex g_lock;
std::condition_variable g_seen;
uint64_t g_sentinels = 0;
KIPC_HANDLE g_endpoint = nullptr;
volatile uint8_t g_sink = 0;

int Callback(KIPC_COMMAND* record, uint32_t /*userValue*/) {
  const auto* data = static_cast<const uint8_t*>(record->IpcInfo.Request.Data.lpData);
  const uint32_t size = record->IpcInfo.Request.Data.dwSize;
  uint8_t sum = 0;
  if (data != nullptr) {
    for (uint32_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  }
  g_sink = sum;
  if (record->dwCmdType == KIPC_QUERY) {
    // Echo a few bytes back; the asker's reply pipe does not exist.
    const uint32_t answer = size < 16 ? size : 16;
    if (KIPC_ReplyCommand(record, answer, g_endpoint) == KIPC_RC_SUCCESS && answer > 0) {
      KIPC_CmdDataCopy(record, data, g_endpoint);
    }
  }
  if (record->dwCmdType == KIPC_REQUEST && record->IpcInfo.Request.dwID == kSentinelId) {
    std::lock_guard<std::mutex> guard(g_lock);
    ++g_sentinels;
    g_seen.notify_all();
  }
  return 0;
}

std::wstring PipeName() { return rix::FromUtf8(rix::kipc::ReceiverPipeName(kEndpointId, 0)); }

bool Send(const void* bytes, size_t size) {
  rix::CPipeClient client;
  if (!client.Open(PipeName())) return false;
  uint32_t length = static_cast<uint32_t>(size);
  const bool written = size == 0 || client.Write(bytes, &length);
  client.Close();
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  rix::fuzz::TempRoot();
  g_endpoint = KIPC_Init(Callback, 0, "fuzz receiver");
  if (g_endpoint == nullptr || KIPC_ReceiveStart(kEndpointId, g_endpoint) != KIPC_RC_SUCCESS) {
    __builtin_trap();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t before = 0;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    before = g_sentinels;
  }
  Send(data, size);
  KIPC_COMMAND sentinel{};
  sentinel.dwCmdType = KIPC_REQUEST;
  sentinel.IpcInfo.Request.dwID = kSentinelId;
  const std::vector<uint8_t> message = rix::kipc::EncodeMessage(sentinel, nullptr);
  if (!Send(message.data(), message.size())) __builtin_trap();
  std::unique_lock<std::mutex> guard(g_lock);
  // A receiver that never takes the sentinel is a hang: libFuzzer's -timeout reports it.
  g_seen.wait(guard, [&] { return g_sentinels > before; });
  return 0;
}

// One exchange with the manager's SDK endpoint, bounded by the caller's
// time-out.
//
// The exchange runs on a pooled worker thread that holds its KIPC endpoint, its
// message and its answer through one shared state. When the caller's time-out
// passes first, the caller returns and the worker is left to finish on its
// own (the KIPC library's own time-out ends it) and cleans up after itself,
// so nothing it touches belongs to the caller.
//
// Thread contract: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rix::sdk {

struct CallResult {
  int result = 0;               // 0, or an RIXSDK_E_* failure
  uint32_t ipcError = 0;        // the KIPC code behind RIXSDK_E_IPC / _NO_MANAGER
  std::vector<uint8_t> answer;  // the data of a query's answer
};

// Sends `payload` as command `commandId` to the SDK endpoint, as a query when
// `query` is true (waiting for the answer) or else as a one-way request
// (waiting until it was delivered). `timeoutMs` 0: no limit of the caller's.
CallResult Exchange(uint32_t commandId, bool query, const std::vector<uint8_t>& payload,
                    uint32_t timeoutMs);

}  // namespace rix::sdk

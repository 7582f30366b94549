// A stand-in for the manager's SDK endpoint: receives on id 10 in this
// process with the KIPC library, records every message and answers queries
// with bytes chosen by the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "rix/kipc/kipc.h"

namespace rix::sdk::testing {

struct Received {
  uint32_t type = 0;
  uint32_t command = 0;
  std::vector<uint8_t> data;
};

class SdkReceiver {
 public:
  SdkReceiver() {
    instance_ = this;
    handle_ = KIPC_Init(&SdkReceiver::Callback, 0, "sdk test receiver");
    startError_ =
        handle_ == nullptr ? KIPC_RC_NO_HANDLE : KIPC_ReceiveStart(KIPC_ID_RIXSDK, handle_);
    started_ = startError_ == 0;
  }
  ~SdkReceiver() {
    Release();
    if (handle_ != nullptr) {
      KIPC_ReceiveStop(handle_);
      KIPC_DeInit(&handle_);
    }
    instance_ = nullptr;
  }
  bool started() const { return started_; }
  // What KIPC answered to the start (0 when started).
  uint32_t startError() const { return startError_; }

  // The answer to queries of `command` (none set: an empty answer).
  void Answer(uint32_t command, std::vector<uint8_t> bytes) {
    std::lock_guard guard(lock_);
    answers_[command] = std::move(bytes);
  }
  // Holds every callback until Release().
  void Hold() {
    std::lock_guard guard(lock_);
    held_ = true;
  }
  void Release() {
    std::lock_guard guard(lock_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits (bounded) for the n-th message (1-based) and returns a copy.
  bool WaitFor(size_t n, Received* out, int timeoutMs = 20000) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                           [&] { return received_.size() >= n; })) {
      return false;
    }
    *out = received_[n - 1];
    return true;
  }
  size_t Count() {
    std::lock_guard guard(lock_);
    return received_.size();
  }

 private:
  static int Callback(KIPC_COMMAND* record, uint32_t) {
    SdkReceiver* self = instance_;
    Received got;
    got.type = record->dwCmdType;
    got.command = record->IpcInfo.Request.dwID;
    const auto* data = static_cast<const uint8_t*>(record->IpcInfo.Request.Data.lpData);
    if (data != nullptr) got.data.assign(data, data + record->IpcInfo.Request.Data.dwSize);
    std::vector<uint8_t> answer;
    {
      std::unique_lock guard(self->lock_);
      self->received_.push_back(got);
      self->changed_.notify_all();
      self->changed_.wait_for(guard, std::chrono::seconds(60), [&] { return !self->held_; });
      answer = self->answers_[got.command];
    }
    if (record->dwCmdType == KIPC_QUERY) {
      const auto size = static_cast<uint32_t>(answer.size());
      if (KIPC_ReplyCommand(record, size, self->handle_) == 0 && size != 0) {
        KIPC_CmdDataCopy(record, answer.data(), self->handle_);
      }
    }
    return 0;
  }

  static inline SdkReceiver* instance_ = nullptr;
  KIPC_HANDLE handle_ = nullptr;
  bool started_ = false;
  uint32_t startError_ = 0;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  std::map<uint32_t, std::vector<uint8_t>> answers_;
  bool held_ = false;
};

}  // namespace rix::sdk::testing

// The forwarding worker (command_forwarder.h).
#include "command_forwarder.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "kvlisten_log.h"
#include "rix/platform/text.h"
#include "rix/kipc/KIPCObj.h"
#include "rix/kipc/kipc.h"
#include "rix/platform/error.h"

namespace kvlisten {
namespace {

// How long a delivery may take before it is logged as late (for tests:
// RIX_TEST_KVLISTEN_DELIVERY_MS), and how often a command without a receiver
// is tried again.
constexpr uint32_t kDeliveryMs = 10000;
constexpr auto kRetryPeriod = std::chrono::milliseconds(200);
// SendOnce: the listener stopped while the command was still on its way.
constexpr uint32_t kStillOnItsWay = 0xFFFFFFFF;

uint32_t DeliveryMs() {
  const char* text = std::getenv("RIX_TEST_KVLISTEN_DELIVERY_MS");
  return text != nullptr && *text != '\0' ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10))
                                          : kDeliveryMs;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

struct CommandForwarder::State {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::pair<std::string, std::string>> queue;  // (parameters, source)
  bool stopping = false;
  uint64_t posted = 0;
  uint64_t handled = 0;
  uint32_t patienceMs = 0;
  KIPC_HANDLE handle = nullptr;
  std::thread worker;

  // One attempt: 0 once delivered, else the KIPC status, or kStillOnItsWay.
  // A request once queued is delivered or fails in its own time: a delivery
  // that takes long (the manager does not take its messages) is logged and
  // waited for to its end, or until the listener stops.
  uint32_t SendOnce(const std::string& bytes, const std::string& parameters,
                    const std::string& source) {
    KIPC_COMMAND record{};
    const auto size = static_cast<uint32_t>(bytes.size());
    uint32_t rc = KIPC_CreateCommand(&record, KIPC_REQUEST, kServerCommand, size, handle);
    if (rc == 0 && size != 0) rc = KIPC_CmdDataCopy(&record, bytes.data(), handle);
    KIPC_COMMAND sent = record;  // holds our data buffer
    if (rc == 0) rc = KIPC_SendData(&record, KIPC_ID_RIXAGENT, handle);
    KIPC_FreeCommand(&sent, handle);
    if (rc != 0) return rc;
    auto* endpoint = static_cast<rix::kipc::CKIPCObj*>(handle);
    const uint32_t lateMs = DeliveryMs();
    rc = endpoint->FlushRequests(lateMs);
    if (rc != rix::platform::kErrWaitTimeout) return rc;
    Log(LogLevel::kWarning, "the manager has not taken the server command from " + source +
                                " within " + std::to_string(lateMs) +
                                " ms; it stays queued and goes out once the manager takes it: " +
                                parameters);
    for (;;) {
      {
        std::lock_guard guard(lock);
        if (stopping) return kStillOnItsWay;
      }
      rc = endpoint->FlushRequests(static_cast<uint32_t>(kRetryPeriod.count()));
      if (rc != rix::platform::kErrWaitTimeout) return rc;
    }
  }

  void Forward(const std::string& parameters, const std::string& source) {
    const std::string bytes = rix::ToUtf16Le(rix::FromUtf8(parameters));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
    bool waited = false;
    for (;;) {
      const uint32_t rc = SendOnce(bytes, parameters, source);
      if (rc == 0) {
        Log(LogLevel::kInfo,
            "forwarded a server command from " + source + " to the manager: " + parameters);
        return;
      }
      if (rc == kStillOnItsWay) {
        Log(LogLevel::kWarning, "stopping: the server command from " + source +
                                    " had not reached the manager yet; whether it still does "
                                    "while the listener closes is not known: " +
                                    parameters);
        return;
      }
      if (rc != KIPC_RC_NO_CONNECTION) {
        Log(LogLevel::kError, "could not forward a server command from " + source + " (KIPC " +
                                  Hex(rc) + "), dropped: " + parameters);
        return;
      }
      if (!waited) {
        Log(LogLevel::kWarning,
            "the manager does not receive yet; the command from " + source + " waits for it");
        waited = true;
      }
      std::unique_lock guard(lock);
      if (changed.wait_until(guard,
                             std::min(deadline, std::chrono::steady_clock::now() + kRetryPeriod),
                             [&] { return stopping; })) {
        Log(LogLevel::kWarning, "stopping: dropped a server command from " + source);
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        Log(LogLevel::kError, "no manager received the command from " + source + " within " +
                                  std::to_string(patienceMs) + " ms, dropped: " + parameters);
        return;
      }
    }
  }

  void Run() {
    for (;;) {
      std::pair<std::string, std::string> next;
      {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        next = std::move(queue.front());
        queue.pop_front();
      }
      Forward(next.first, next.second);
      std::lock_guard guard(lock);
      ++handled;
      changed.notify_all();
    }
  }
};

CommandForwarder::CommandForwarder(uint32_t patienceMs) : state_(std::make_shared<State>()) {
  state_->patienceMs = patienceMs;
}

CommandForwarder::~CommandForwarder() { Stop(); }

bool CommandForwarder::Start() {
  state_->handle = KIPC_Init(nullptr, 0, "KvListen");
  if (state_->handle == nullptr) {
    Log(LogLevel::kFailure, "cannot open a KIPC endpoint to reach the manager");
    return false;
  }
  state_->worker = std::thread([state = state_] { state->Run(); });
  return true;
}

bool CommandForwarder::Post(const std::string& parameters, const std::string& source) {
  if (parameters.empty()) return false;
  std::lock_guard guard(state_->lock);
  if (state_->stopping || !state_->worker.joinable()) return false;
  state_->queue.emplace_back(parameters, source);
  ++state_->posted;
  state_->changed.notify_all();
  return true;
}

bool CommandForwarder::WaitIdle(uint32_t timeoutMs) {
  std::unique_lock guard(state_->lock);
  const uint64_t target = state_->posted;
  return state_->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                  [&] { return state_->handled >= target || state_->stopping; });
}

void CommandForwarder::Stop() {
  {
    std::lock_guard guard(state_->lock);
    if (state_->stopping) return;
    state_->stopping = true;
    if (!state_->queue.empty()) {
      Log(LogLevel::kWarning, "stopping: " + std::to_string(state_->queue.size()) +
                                  " queued server command(s) not forwarded");
    }
    state_->queue.clear();
    state_->changed.notify_all();
  }
  if (state_->worker.joinable()) state_->worker.join();
  if (state_->handle != nullptr) KIPC_DeInit(&state_->handle);
}

}  // namespace kvlisten

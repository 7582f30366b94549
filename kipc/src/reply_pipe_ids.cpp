#include "rix/kipc/reply_pipe_ids.h"

#include <sys/random.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "kipc_internal.h"
#include "rix/platform/clock.h"
#include "rix/platform/sync.h"

namespace rix::kipc {
namespace {

static_assert(std::atomic_ref<uint32_t>::is_always_lock_free,
              "the counter is shared between processes");

uint32_t RandomStart() {
  uint32_t value = 0;
  while (value == 0) {
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value) {
      // No entropy yet (early boot): anything that differs between processes.
      value = (platform::TickCount() * 2654435761u) ^ (platform::CurrentProcessId() << 16) ^
              platform::CurrentThreadId();
    }
  }
  return value;
}

// Hands out the value `counter` holds and moves it on, skipping 0; a counter
// that holds 0 (new) is first moved to a random place.
uint32_t Advance(std::atomic_ref<uint32_t> counter) {
  uint32_t current = counter.load(std::memory_order_relaxed);
  for (;;) {
    if (current == 0) {
      counter.compare_exchange_strong(current, RandomStart(), std::memory_order_relaxed);
      current = counter.load(std::memory_order_relaxed);
      continue;
    }
    const uint32_t next = current + 1 != 0 ? current + 1 : 1;
    if (counter.compare_exchange_weak(current, next, std::memory_order_relaxed)) return current;
  }
}

class ReplyPipeIds {
 public:
  static ReplyPipeIds& Instance() {
    static ReplyPipeIds* ids = new ReplyPipeIds();  // never destroyed: threads may outlive statics
    return *ids;
  }

  uint32_t Take() {
    const std::shared_ptr<platform::SharedMemory> counter = Counter();
    if (counter) return Advance(std::atomic_ref(*static_cast<uint32_t*>(counter->Data())));
    return Advance(std::atomic_ref(own_));
  }

 private:
  // The account's counter in the current runtime root (a process whose root
  // changed, as tests do, takes the new root's).
  std::shared_ptr<platform::SharedMemory> Counter() {
    const std::string root = platform::RuntimeDir();
    std::lock_guard guard(lock_);
    if (root != root_) {
      root_ = root;
      uint32_t error = 0;
      counter_ = platform::SharedMemory::Create(kReplyPipeIdCounterName, sizeof(uint32_t), &error,
                                                platform::ObjectAccess::kOwner);
      if (counter_ && counter_->Size() < sizeof(uint32_t)) counter_.reset();
      if (!counter_) {
        KIPC_H("[KIPC][TakeReplyPipeId] Cannot open [%s] RC[0x%08X]: ids counted in this process",
               kReplyPipeIdCounterName, error);
      }
    }
    return counter_;
  }

  std::mutex lock_;
  std::string root_;
  std::shared_ptr<platform::SharedMemory> counter_;
  alignas(4) uint32_t own_ = 0;
};

}  // namespace

uint32_t TakeReplyPipeId() { return ReplyPipeIds::Instance().Take(); }

}  // namespace rix::kipc

/*
 * Runs a function on its own thread and makes its end something others can wait for. Start shares
 * one Impl between the handle and the new thread, which publishes its id, runs the body, stores
 * the exit code, then sets the done word and wakes the sleepers. Waits probe that word through
 * ThreadHooks. Destroying the handle joins the thread, unless it was detached or the destructor
 * runs on that very thread.
 */
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "rix/platform/clock.h"
#include "rix/platform/thread.h"
#include "wait_posix.h"

namespace rix::platform {
namespace {

// ExitCode answers this until the body returns. A body may return 259 itself, so use Finished to
// tell whether it has ended.
inline constexpr uint32_t kStillRunning = 259;
using Probe = Waitable::WaitHooks::Probe;

class ThreadHooks final : public Waitable::WaitHooks {
 public:
  explicit ThreadHooks(std::atomic<uint32_t>* done) : done_(done) {}
  std::atomic<uint32_t>& Word() const override { return *done_; }
  bool ProcessShared() const override { return false; }
  // done never goes back to 0, so a successful probe uses nothing up and every waiter gets
  // through. Otherwise sleepOn receives the 0 just read, the value on which the caller may sleep.
  Probe TryAcquire(uint32_t, uint32_t* sleepOn) const override {
    const uint32_t v = done_->load(std::memory_order_acquire);
    if (v != 0) return Probe::kSignaled;
    *sleepOn = v;
    return Probe::kNotSignaled;
  }

 private:
  std::atomic<uint32_t>* done_;
};

}  // namespace

// Shared by the Thread object and the running thread, so either may go first.
struct Thread::Impl {
  std::atomic<uint32_t> done{0};  // futex word: 1 once the body returned
  std::atomic<uint32_t> exitCode{kStillRunning};
  std::atomic<uint32_t> tid{0};
  ThreadHooks hooks{&done};
  std::mutex lock;  // guards thread
  std::thread thread;

  ~Impl() {
    // Last reference dropped by the thread itself after a Detach or a
    // destructor that ran on it.
    if (thread.joinable()) thread.detach();
  }
};

Thread::Thread(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<Thread> Thread::Start(std::function<uint32_t()> body) {
  auto impl = std::make_shared<Impl>();
  std::lock_guard<std::mutex> guard(impl->lock);
  try {
    impl->thread = std::thread([impl, body = std::move(body)]() {
      impl->tid.store(CurrentThreadId(), std::memory_order_release);
      impl->tid.notify_all();
      const uint32_t code = body();
      // The exit code is stored before done, so whoever sees done as 1 also reads the final code.
      impl->exitCode.store(code, std::memory_order_release);
      impl->done.store(1, std::memory_order_release);
      detail::FutexWakeAll(impl->done, false);
    });
  } catch (const std::system_error& e) {
    SetLastErrorFromErrno(e.code().value());
    return nullptr;
  }
  return std::make_shared<Thread>(impl);
}

Thread::~Thread() {
  // The handle is moved out under the lock but joined after it is released, so the lock is not
  // held while the body runs on.
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    thread = std::move(impl_->thread);
  }
  if (!thread.joinable()) return;
  if (IsCurrent()) {
    thread.detach();  // a thread cannot join itself
  } else {
    thread.join();
  }
}

uint32_t Thread::Wait(uint32_t timeoutMs) { return WaitOne(*this, timeoutMs); }

bool Thread::Finished() const { return impl_->done.load(std::memory_order_acquire) != 0; }

uint32_t Thread::ExitCode() const { return impl_->exitCode.load(std::memory_order_acquire); }

uint32_t Thread::Id() const {
  // Start can return before the new thread has stored its id, so this blocks while the id is still
  // 0.
  impl_->tid.wait(0, std::memory_order_acquire);
  return impl_->tid.load(std::memory_order_acquire);
}

void Thread::Detach() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  if (impl_->thread.joinable()) impl_->thread.detach();
}

bool Thread::IsCurrent() const {
  return impl_->tid.load(std::memory_order_acquire) == CurrentThreadId();
}

const Waitable::WaitHooks& Thread::Hooks() const { return impl_->hooks; }

}  // namespace rix::platform

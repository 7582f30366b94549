// Threads whose end can be waited on together with other objects.
//
// There is no safe way to kill a thread: a thread that must stop is asked to
// (its waits include a stop object) and, if it still runs after a bounded wait,
// it is abandoned with Detach(); everything it uses must be shared-owned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "rix/platform/sync.h"

namespace rix::platform {

class Thread final : public Waitable {
 public:
  // Starts `body` on a new thread; its result is the exit code. nullptr with the
  // last error set when the thread could not be created.
  static std::shared_ptr<Thread> Start(std::function<uint32_t()> body);

  // kWaitObject0 once the body has returned, kWaitTimeout otherwise.
  uint32_t Wait(uint32_t timeoutMs);
  bool Finished() const;
  // The body's result; 259 (still active) while it runs.
  uint32_t ExitCode() const;
  // Kernel thread id of the running thread.
  uint32_t Id() const;
  // Lets the thread run on without an owner; its resources go when it ends.
  void Detach();
  // True when called on this thread itself.
  bool IsCurrent() const;

  ~Thread() override;  // joins a thread that was neither finished nor detached
  const WaitHooks& Hooks() const override;

  struct Impl;
  explicit Thread(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace rix::platform

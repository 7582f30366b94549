// Termination requests (SIGINT, SIGTERM, SIGHUP) taken as a waitable object
// instead of by a handler, so a program can wait for them together with other
// objects (WaitAny) and act on them in its own thread, or have them handed to
// a function on a thread of the platform's own (OnSignal).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "rix/platform/sync.h"

namespace rix::platform {

class TerminationSignals final : public Waitable {
 public:
  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and opens a
  // descriptor on which they arrive. Call it on the main thread before any
  // other thread starts: threads inherit the block, and a thread that does
  // not block them would take the signal with its default action. Processes
  // spawned through Process get the default mask again. nullptr with *error
  // set when the descriptor cannot be opened (the signals stay unblocked).
  // One object per process.
  static std::shared_ptr<TerminationSignals> Create(uint32_t* error);

  // The number of a pending signal, taken from the queue; 0 when none is
  // pending. Never blocks. The object is signalled while a signal is pending.
  int Take();

  // From now on every signal taken is handed to `handler` (with its number)
  // on a thread of the platform's own, one at a time, as they arrive (several
  // pending at once: the lower number first), instead of waiting for Take();
  // one already pending is handed over at once. The handler must
  // not block for long and must not destroy this object; it runs until the
  // object is destroyed (the destructor stops and joins that thread). Call at
  // most once. False with *error set when the thread cannot be started (87
  // for a second call).
  bool OnSignal(std::function<void(int signo)> handler, uint32_t* error = nullptr);

  // Stops the handler thread (if any), then unblocks the signals again (one
  // still pending is then delivered).
  ~TerminationSignals() override;
  const WaitHooks& Hooks() const override;

  struct Impl;
  explicit TerminationSignals(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Writes to a pipe or socket whose reader is gone fail with EPIPE instead of
// ending the process with SIGPIPE (its default action), for every thread.
void IgnoreBrokenPipe();

}  // namespace rix::platform

// The other threads of a crashing process, stopped and read from a fatal-
// signal handler.
//
// A thread cannot read another thread's registers, so the handler starts a
// helper process (a bare clone, no fork handlers run) that traces every other
// thread listed in /proc/<pid>/task (PTRACE_SEIZE + PTRACE_INTERRUPT), reads
// its registers and sends them back through a pipe. The threads stay stopped
// while the dump is written, so their stacks are read as they stand; then the
// helper detaches (each thread resumes, a signal it was stopped for handed
// back) and ends.
//
// Where tracing is refused (no permission, a tracer already attached, the
// helper not done within the bound), the threads concerned are simply left
// out: the snapshot holds only threads whose registers were really read.
//
// Async-signal-safe: static storage only; getpid, pipe2, clone, prctl, poll,
// clock_gettime, read, write, close, kill and wait4 in the handler; the helper
// uses raw system calls only. One snapshot at a time (the dump writer's guard sees to that).
#pragma once

#include <sys/user.h>

#include <cstddef>
#include <cstdint>

namespace crashwire {

inline constexpr size_t kMaxOtherThreads = 128;
// How long the handler waits for the helper's answer.
inline constexpr int kSnapshotTimeoutMs = 10000;

struct ThreadRegisters {
  uint32_t threadId;
  user_regs_struct regs;
  user_fpregs_struct fpregs;
};

struct ThreadSnapshot {
  ThreadRegisters threads[kMaxOtherThreads];
  size_t count;
  int helper;   // the helper's process id, 0 when none runs
  int release;  // closing it tells the helper to let the threads go
};

// Stops every thread of this process but `crashingThread` and reads its
// registers into *snapshot (count 0 when none could be read). The threads stay
// stopped until ResumeOtherThreads.
void SuspendOtherThreads(uint32_t crashingThread, ThreadSnapshot* snapshot);

// Lets the threads run again and waits for the helper to end.
void ResumeOtherThreads(ThreadSnapshot* snapshot);

}  // namespace crashwire

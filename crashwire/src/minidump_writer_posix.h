// A minidump of the calling process, written from a fatal-signal handler.
//
// Async-signal-safe: no allocation and no lock; it uses only open, read,
// write, pwrite, close, process_vm_readv and what the thread snapshot uses
// (thread_snapshot_posix.h) (the process's own memory is
// copied through the kernel, so memory another thread unmaps meanwhile fails
// the copy instead of faulting again), and keeps its working data in static
// storage. One dump at a time per process: a second
// caller while a dump is being written is refused.
//
// What the dump holds: system information (x86-64 Linux), the faulting thread
// with its registers (from the signal context) and its stack, the other
// threads with their registers and stacks where tracing them is allowed
// (stopped by a helper process while the dump is written), the list of
// mapped ELF modules with their build ids, the exception (signal, code and
// fault address), the stacks as memory ranges, and the process's memory map
// and status as Linux streams.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstdint>

namespace crashwire {

// Facts gathered ahead of time, outside the signal handler.
struct SystemFacts {
  uint32_t majorVersion = 0;
  uint32_t minorVersion = 0;
  uint32_t buildNumber = 0;
  uint8_t processorCount = 1;
  char description[160] = {};  // kernel name, release and version
};

// Fills *facts (uname and the processor count); not for signal handlers.
void GatherSystemFacts(SystemFacts* facts);

struct MinidumpInput {
  uint32_t threadId = 0;
  uint32_t exceptionCode = 0;  // the signal number
  const siginfo_t* info = nullptr;
  const ucontext_t* context = nullptr;
  uint64_t dumpType = 0;  // recorded in the header's flags
  uint32_t timeStamp = 0;
  const SystemFacts* system = nullptr;
};

// True when this build can write dumps (x86-64).
bool MinidumpSupported();

// Writes the dump to `fd` (positioned at 0). False when the dump could not be
// written whole, when the context is missing, or when another dump is under way.
bool WriteMinidump(int fd, const MinidumpInput& input);

}  // namespace crashwire

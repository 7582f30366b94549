// The process as a crash dump sees it, read from /proc/self/maps and the
// process's own memory.
//
// Async-signal-safe: fixed static buffers, no allocation, no locks; memory is
// copied through the kernel (process_vm_readv), so memory another thread
// unmaps meanwhile fails the copy instead of faulting. One caller at a time
// (the dump writer's own guard sees to that).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace crashwire {

inline constexpr size_t kMaxModules = 512;
inline constexpr size_t kMaxPath = 384;
inline constexpr size_t kMaxBuildId = 40;
inline constexpr size_t kMaxRanges = 4096;
inline constexpr size_t kMaxThreadStacks = 128;
// Dump types (the bits of "dumptype") that add memory to the dump.
inline constexpr uint64_t kDumpWithDataSegs = 0x1;
inline constexpr uint64_t kDumpWithFullMemory = 0x2;
// Single mappings larger than this (sanitizer shadows, address-space
// reservations) stay out of full-memory dumps.
inline constexpr uint64_t kMaxRangeBytes = uint64_t{1} << 30;

// One mapped ELF image.
struct ModuleInfo {
  uint64_t base;
  uint64_t end;
  uint8_t buildIdLength;
  uint8_t buildId[kMaxBuildId];
  char path[kMaxPath];
};

struct MemoryRange {
  uint64_t start;
  uint64_t size;
};

struct ProcessMap {
  ModuleInfo modules[kMaxModules];
  size_t moduleCount;
  uint64_t stackStart;  // the mapping that holds the stack pointer
  uint64_t stackEnd;
  MemoryRange ranges[kMaxRanges];  // memory the dump type asks for
  size_t rangeCount;
  MemoryRange threadStacks[kMaxThreadStacks];  // mappings of `threadSps` (size 0: none)
};

// Fills *map from /proc/self/maps: the ELF modules with their build ids, the
// mapping that holds `sp`, and the memory ranges `dumpType` adds: with
// kDumpWithFullMemory every readable mapping (devices, [vvar] and mappings
// over kMaxRangeBytes left out); with kDumpWithDataSegs the writable
// mappings of the modules and the anonymous mapping right after each (bss).
// The mappings that hold the other threads' stack pointers `threadSps` (at
// most kMaxThreadStacks) go into map->threadStacks.
void ScanProcessMap(uint64_t sp, uint64_t dumpType, ProcessMap* map,
                    const uint64_t* threadSps = nullptr, size_t threadCount = 0);

// Copies `size` bytes of this process's memory at `address`; false when any
// of it cannot be read.
bool ReadOwn(uint64_t address, void* out, size_t size);

int OpenProc(const char* path);
ssize_t ReadSome(int fd, char* buffer, size_t size);

}  // namespace crashwire

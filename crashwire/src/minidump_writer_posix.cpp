/*
 * WriteMinidump asks for the other threads to be stopped, has WriteDump lay the dump out front to
 * back on the descriptor, and then lets the threads go on. WriteDump scans the memory map,
 * reserves room for the stream directory after the header, appends the streams through Out while
 * noting their sizes and offsets, and overwrites the reserved directory last. What a list points
 * at (strings, stacks, contexts, build ids) is written before the list, since its offset is known
 * only then. The static working storage is touched only while g_busy is held. GatherSystemFacts
 * allocates, so it has to run earlier, outside the handler.
 */
#include "minidump_writer_posix.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "minidump_format.h"
#include "process_map_posix.h"
#include "rix/platform/unique_fd.h"
#include "thread_snapshot_posix.h"

namespace crashwire {

namespace {

// The x86-64 System V ABI lets a function keep live data in the 128 bytes below its stack pointer,
// so a stack copy has to begin that much lower.
constexpr uint64_t kRedZone = 128;
constexpr uint64_t kMaxStackBytes = 512 * 1024;

// Working storage of the one dump under way (never on the crashing stack).
ProcessMap g_map;
uint16_t g_text[kMaxPath + 1];
char g_readBuffer[4096];
// Taken with a single exchange and not waited for: a handler waiting for a dump that its own
// thread had interrupted would wait forever.
std::atomic<bool> g_busy{false};
// Entry i of the snapshot and entry i of g_map.threadStacks belong to the same thread, so both
// arrays need the same length.
static_assert(kMaxOtherThreads == kMaxThreadStacks);
ThreadSnapshot g_others;  // the other threads, stopped while the dump is written

// Sequential writer with a running offset; any failure sticks. Streams are
// addressed by 32-bit offsets; only the trailing bulk memory may lie beyond.
class Out {
 public:
  explicit Out(int fd) : m_fd(fd) {}
  bool Ok() const { return m_ok; }
  uint64_t Pos64() const { return m_pos; }
  // Asking for a 32-bit offset past 4 GiB marks the whole dump as failed, since a truncated offset
  // would point at the wrong bytes.
  uint32_t Pos() {
    if (m_pos > 0xFFFFFFFFu) m_ok = false;
    return static_cast<uint32_t>(m_pos);
  }

  // Appends and answers where the bytes begin.
  uint32_t Append(const void* data, size_t size) {
    const uint32_t at = Pos();
    Write(data, size);
    return at;
  }

  void Write(const void* data, size_t size) {
    // After a failure nothing more is appended and m_pos stays put, so callers may go on writing
    // and check Ok() once at the end.
    if (m_ok) m_ok = WriteFully(data, size, -1);
    if (m_ok) m_pos += size;
  }

  void Align() {
    static const char zeros[8] = {};
    // The outer remainder turns a pad of 8 into 0: at position 13 the pad is 3, at position 16 it
    // is 0.
    const size_t pad = (8 - (m_pos % 8)) % 8;
    if (pad != 0) Append(zeros, pad);
  }

  // Writes over bytes already written (the directory, once known).
  void At(uint32_t offset, const void* data, size_t size) {
    if (m_ok) m_ok = WriteFully(data, size, offset);
  }

 private:
  // write() at the end, or pwrite() at `offset` when it is not negative.
  bool WriteFully(const void* data, size_t size, off_t offset) const {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = offset < 0 ? ::write(m_fd, p, size) : ::pwrite(m_fd, p, size, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
      if (offset >= 0) offset += n;
    }
    return true;
  }

  int m_fd;
  uint64_t m_pos = 0;
  bool m_ok = true;
};

// Copies `size` bytes of this process's memory at `address` into the dump;
// a part that cannot be read is written as zeros, keeping the layout.
uint64_t AppendMemory(Out& out, uint64_t address, uint64_t size) {
  static char chunk[4096];
  const uint64_t at = out.Pos64();
  while (size > 0 && out.Ok()) {
    const size_t part = size < sizeof chunk ? static_cast<size_t>(size) : sizeof chunk;
    // ReadOwn answers for the whole chunk, so one unreadable page zeroes all of it, up to 4096
    // bytes.
    if (!ReadOwn(address, chunk, part)) std::memset(chunk, 0, part);
    // Write, not Append: Append asks for a 32-bit offset and would fail the dump once the bulk
    // memory passes 4 GiB.
    out.Write(chunk, part);
    address += part;
    size -= part;
  }
  return at;
}

// A MINIDUMP_STRING (UTF-16 with a byte count and a terminator) of UTF-8 text.
uint32_t AppendString(Out& out, const char* utf8) {
  size_t units = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(utf8);
  // Room for two units is kept because one code point may need a surrogate pair; longer text is
  // cut at a whole code point.
  while (*p != '\0' && units + 2 < kMaxPath) {
    uint32_t cp = *p++;
    int more = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : cp >= 0xC0 ? 1 : 0;
    if (more > 0) cp &= (0x3Fu >> more);
    // The lead byte says how many continuation bytes to expect. The loop stops at the first byte
    // that is not one, so a sequence cut short does not run past the terminator and becomes
    // U+FFFD.
    for (; more > 0 && (*p & 0xC0) == 0x80; --more) cp = (cp << 6) | (*p++ & 0x3Fu);
    if (more != 0 || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give 0xD83D and its lower ten bits
      // 0x200 give 0xDE00.
      cp -= 0x10000;
      g_text[units++] = static_cast<uint16_t>(0xD800 + (cp >> 10));
      g_text[units++] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      g_text[units++] = static_cast<uint16_t>(cp);
    }
  }
  g_text[units] = 0;
  out.Align();
  // The count leaves the terminator out, while the append of the text adds two bytes for it: three
  // units give a count of 6 and 8 bytes of text.
  const uint32_t bytes = static_cast<uint32_t>(units * 2);
  const uint32_t rva = out.Append(&bytes, sizeof bytes);
  out.Append(g_text, bytes + 2);
  return rva;
}

// Copies a /proc file whole into the dump.
md::LocationDescriptor AppendProcFile(Out& out, const char* path) {
  // The length of a /proc file is not known ahead, so the offset is taken now and the size summed
  // as chunks are written. A file that cannot be opened gives an empty stream, not a failed dump.
  md::LocationDescriptor where{0, out.Pos()};
  const rix::platform::UniqueFd fd(OpenProc(path));
  if (!fd) return where;
  for (;;) {
    const ssize_t n = ReadSome(fd.get(), g_readBuffer, sizeof g_readBuffer);
    if (n <= 0) break;
    out.Append(g_readBuffer, static_cast<size_t>(n));
    where.dataSize += static_cast<uint32_t>(n);
  }
  return where;
}

#if defined(__x86_64__)

void FillContext(md::ContextAmd64* c, const ucontext_t* uc) {
  std::memset(c, 0, sizeof *c);
  const greg_t* g = uc->uc_mcontext.gregs;
  c->contextFlags = md::kContextControl | md::kContextInteger | md::kContextSegments;
  c->rax = static_cast<uint64_t>(g[REG_RAX]);
  c->rcx = static_cast<uint64_t>(g[REG_RCX]);
  c->rdx = static_cast<uint64_t>(g[REG_RDX]);
  c->rbx = static_cast<uint64_t>(g[REG_RBX]);
  c->rsp = static_cast<uint64_t>(g[REG_RSP]);
  c->rbp = static_cast<uint64_t>(g[REG_RBP]);
  c->rsi = static_cast<uint64_t>(g[REG_RSI]);
  c->rdi = static_cast<uint64_t>(g[REG_RDI]);
  c->r8 = static_cast<uint64_t>(g[REG_R8]);
  c->r9 = static_cast<uint64_t>(g[REG_R9]);
  c->r10 = static_cast<uint64_t>(g[REG_R10]);
  c->r11 = static_cast<uint64_t>(g[REG_R11]);
  c->r12 = static_cast<uint64_t>(g[REG_R12]);
  c->r13 = static_cast<uint64_t>(g[REG_R13]);
  c->r14 = static_cast<uint64_t>(g[REG_R14]);
  c->r15 = static_cast<uint64_t>(g[REG_R15]);
  c->rip = static_cast<uint64_t>(g[REG_RIP]);
  c->eFlags = static_cast<uint32_t>(g[REG_EFL]);
  // Linux packs four 16-bit selectors into this one slot: 0x002b000000000033 gives CS 0x33, GS 0,
  // FS 0 and SS 0x2b. DS and ES are not in the signal context and stay 0.
  const auto csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  c->segCs = static_cast<uint16_t>(csgsfs);
  c->segGs = static_cast<uint16_t>(csgsfs >> 16);
  c->segFs = static_cast<uint16_t>(csgsfs >> 32);
  c->segSs = static_cast<uint16_t>(csgsfs >> 48);
  if (uc->uc_mcontext.fpregs != nullptr) {
    static_assert(sizeof(*uc->uc_mcontext.fpregs) == 512);
    std::memcpy(c->fltSave, uc->uc_mcontext.fpregs, 512);
    c->mxCsr = uc->uc_mcontext.fpregs->mxcsr;
    c->contextFlags |= md::kContextFloatingPoint;
  }
}

// The context of a thread stopped by the snapshot helper.
void FillContext(md::ContextAmd64* c, const ThreadRegisters& t) {
  std::memset(c, 0, sizeof *c);
  const user_regs_struct& r = t.regs;
  c->contextFlags =
      md::kContextControl | md::kContextInteger | md::kContextSegments | md::kContextFloatingPoint;
  c->rax = r.rax;
  c->rcx = r.rcx;
  c->rdx = r.rdx;
  c->rbx = r.rbx;
  c->rsp = r.rsp;
  c->rbp = r.rbp;
  c->rsi = r.rsi;
  c->rdi = r.rdi;
  c->r8 = r.r8;
  c->r9 = r.r9;
  c->r10 = r.r10;
  c->r11 = r.r11;
  c->r12 = r.r12;
  c->r13 = r.r13;
  c->r14 = r.r14;
  c->r15 = r.r15;
  c->rip = r.rip;
  c->eFlags = static_cast<uint32_t>(r.eflags);
  c->segCs = static_cast<uint16_t>(r.cs);
  c->segDs = static_cast<uint16_t>(r.ds);
  c->segEs = static_cast<uint16_t>(r.es);
  c->segFs = static_cast<uint16_t>(r.fs);
  c->segGs = static_cast<uint16_t>(r.gs);
  c->segSs = static_cast<uint16_t>(r.ss);
  static_assert(sizeof t.fpregs == 512);
  std::memcpy(c->fltSave, &t.fpregs, 512);
  c->mxCsr = t.fpregs.mxcsr;
}

// A thread's stack from its pointer (less the red zone) to the top of its
// mapping, at most kMaxStackBytes, appended to the dump; empty without a mapping.
md::MemoryDescriptor AppendStack(Out& out, uint64_t sp, uint64_t start, uint64_t end) {
  md::MemoryDescriptor stack{};
  // ScanProcessMap leaves an empty range for a stack pointer that lies in no mapping; the zero
  // size also keeps this thread out of the memory list.
  if (end <= start) return stack;
  // With start 0x10000, an sp of 0x10100 gives 0x10080; for an sp of 0x10040 the red zone would
  // reach below the mapping, so start is used instead.
  const uint64_t low = sp >= start + kRedZone ? sp - kRedZone : start;
  uint64_t high = end;
  // Cuts at the upper end: the stack grows down, so the innermost frames near sp are the ones
  // kept.
  if (high - low > kMaxStackBytes) high = low + kMaxStackBytes;
  out.Align();
  stack.startOfMemoryRange = low;
  stack.memory.dataSize = static_cast<uint32_t>(high - low);
  stack.memory.rva = out.Pos();
  AppendMemory(out, low, high - low);
  return stack;
}

uint64_t StackPointer(const ucontext_t* uc) {
  return static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
}

#endif

bool WriteDump(int fd, const MinidumpInput& in) {
#if defined(__x86_64__)
  // What is mapped where, and the memory the dump type asks for.
  const uint64_t sp = StackPointer(in.context);
  static uint64_t otherSps[kMaxOtherThreads];
  for (size_t i = 0; i < g_others.count; ++i) otherSps[i] = g_others.threads[i].regs.rsp;
  ScanProcessMap(sp, in.dumpType, &g_map, otherSps, g_others.count);
  // The stream count must be settled before the first byte is written, as it fixes the size of the
  // reserved directory; the ninth stream exists only when memory ranges were found.
  const uint32_t streams = g_map.rangeCount > 0 ? 9 : 8;
  Out out(fd);
  md::Header header{md::kSignature, md::kVersion, streams, sizeof(md::Header), 0,
                    in.timeStamp,   in.dumpType};
  md::Directory directory[9] = {};
  out.Append(&header, sizeof header);
  out.Append(directory, sizeof(md::Directory) * streams);

  // System information.
  md::SystemInfo system{};
  system.processorArchitecture = md::kArchitectureAmd64;
  system.processorLevel = 6;
  system.numberOfProcessors = in.system->processorCount;
  system.productType = 1;
  system.majorVersion = in.system->majorVersion;
  system.minorVersion = in.system->minorVersion;
  system.buildNumber = in.system->buildNumber;
  system.platformId = md::kPlatformLinux;
  system.csdVersionRva = AppendString(out, in.system->description);
  out.Align();
  directory[0] = {md::kSystemInfoStream, {sizeof system, out.Append(&system, sizeof system)}};

  // The threads: each one's stack bytes and registers, then the list; the
  // faulting thread first, with the registers of the signal context.
  static md::Thread threads[1 + kMaxOtherThreads];
  // One buffer serves all threads because each context is appended before the next one is filled
  // in.
  static md::ContextAmd64 context;
  uint32_t threadCount = 0;
  md::Thread& faulting = threads[threadCount++];
  faulting = md::Thread{};
  faulting.threadId = in.threadId;
  faulting.stack = AppendStack(out, sp, g_map.stackStart, g_map.stackEnd);
  FillContext(&context, in.context);
  out.Align();
  // Kept for the exception stream too, which points at the same bytes instead of holding a second
  // copy.
  const md::LocationDescriptor contextAt{sizeof context, out.Append(&context, sizeof context)};
  faulting.threadContext = contextAt;
  for (size_t i = 0; i < g_others.count; ++i) {
    const ThreadRegisters& other = g_others.threads[i];
    const MemoryRange& mapping = g_map.threadStacks[i];
    md::Thread& thread = threads[threadCount++];
    thread = md::Thread{};
    thread.threadId = other.threadId;
    thread.stack = AppendStack(out, other.regs.rsp, mapping.start, mapping.start + mapping.size);
    FillContext(&context, other);
    out.Align();
    thread.threadContext = {sizeof context, out.Append(&context, sizeof context)};
  }
  out.Align();
  const uint32_t threadListAt = out.Append(&threadCount, sizeof threadCount);
  out.Append(threads, sizeof(md::Thread) * threadCount);
  directory[1] = {
      md::kThreadListStream,
      {static_cast<uint32_t>(sizeof threadCount + sizeof(md::Thread) * threadCount), threadListAt}};

  // Modules: names and build ids first, then the list that points at them.
  static md::Module modules[kMaxModules];
  for (size_t i = 0; i < g_map.moduleCount; ++i) {
    const ModuleInfo& info = g_map.modules[i];
    md::Module& module = modules[i];
    // The table is static and keeps the entries of an earlier dump; without clearing, a module
    // that has no build id would inherit an old cvRecord.
    std::memset(&module, 0, sizeof module);
    module.baseOfImage = info.base;
    module.sizeOfImage = static_cast<uint32_t>(info.end - info.base);
    module.moduleNameRva = AppendString(out, info.path);
    if (info.buildIdLength > 0) {
      out.Align();
      const uint32_t signature = md::kCvSignatureElfBuildId;
      module.cvRecord.rva = out.Append(&signature, sizeof signature);
      out.Append(info.buildId, info.buildIdLength);
      module.cvRecord.dataSize = sizeof signature + info.buildIdLength;
    }
  }
  const auto moduleCount = static_cast<uint32_t>(g_map.moduleCount);
  out.Align();
  const uint32_t moduleListAt = out.Append(&moduleCount, sizeof moduleCount);
  out.Append(modules, sizeof(md::Module) * moduleCount);
  directory[2] = {
      md::kModuleListStream,
      {static_cast<uint32_t>(sizeof moduleCount + sizeof(md::Module) * moduleCount), moduleListAt}};

  // The exception.
  md::ExceptionStream exception{};
  exception.threadId = in.threadId;
  exception.exceptionRecord.exceptionCode = in.exceptionCode;
  if (in.info != nullptr) {
    exception.exceptionRecord.exceptionFlags = static_cast<uint32_t>(in.info->si_code);
    exception.exceptionRecord.exceptionAddress = reinterpret_cast<uint64_t>(in.info->si_addr);
  }
  exception.threadContext = contextAt;
  out.Align();
  directory[3] = {md::kExceptionStream,
                  {sizeof exception, out.Append(&exception, sizeof exception)}};

  // The stacks again as memory ranges, for tools that read memory only there.
  uint32_t rangeCount = 0;
  // The count precedes the descriptors in the stream, so the threads that have stack bytes are
  // counted before any descriptor is written.
  for (uint32_t i = 0; i < threadCount; ++i) rangeCount += threads[i].stack.memory.dataSize > 0;
  out.Align();
  const uint32_t memoryAt = out.Append(&rangeCount, sizeof rangeCount);
  for (uint32_t i = 0; i < threadCount; ++i) {
    if (threads[i].stack.memory.dataSize > 0) {
      out.Append(&threads[i].stack, sizeof threads[i].stack);
    }
  }
  directory[4] = {
      md::kMemoryListStream,
      {static_cast<uint32_t>(sizeof rangeCount + rangeCount * sizeof(md::MemoryDescriptor)),
       memoryAt}};

  out.Align();
  directory[5] = {md::kLinuxMaps, AppendProcFile(out, "/proc/self/maps")};
  out.Align();
  directory[6] = {md::kLinuxProcStatus, AppendProcFile(out, "/proc/self/status")};

  const md::MiscInfo misc{
      sizeof(md::MiscInfo), md::kMiscProcessId, static_cast<uint32_t>(::getpid()), 0, 0, 0};
  out.Align();
  directory[7] = {md::kMiscInfoStream, {sizeof misc, out.Append(&misc, sizeof misc)}};

  // Bulk memory last: its bytes may reach beyond the 32-bit offsets.
  if (g_map.rangeCount > 0) {
    out.Align();
    const uint32_t listAt = out.Pos();
    const uint64_t listSize =
        sizeof(md::Memory64ListHeader) + g_map.rangeCount * sizeof(md::MemoryDescriptor64);
    // Holds one offset for the whole list: a reader finds a range by adding up the sizes before
    // it, so the bytes must follow directly and in list order. A 64-byte list at 4096 puts the
    // first range at 4160.
    const md::Memory64ListHeader list{g_map.rangeCount, listAt + listSize};
    out.Write(&list, sizeof list);
    for (size_t i = 0; i < g_map.rangeCount; ++i) {
      const md::MemoryDescriptor64 range{g_map.ranges[i].start, g_map.ranges[i].size};
      out.Write(&range, sizeof range);
    }
    directory[8] = {md::kMemory64ListStream, {static_cast<uint32_t>(listSize), listAt}};
    for (size_t i = 0; i < g_map.rangeCount; ++i) {
      AppendMemory(out, g_map.ranges[i].start, g_map.ranges[i].size);
    }
  }

  // Needs a seekable descriptor that stood at 0 when the dump began, since this offset is absolute
  // while the appends followed the file position.
  out.At(sizeof header, directory, sizeof(md::Directory) * streams);
  return out.Ok();
#else
  (void)fd;
  (void)in;
  return false;
#endif
}

}  // namespace

void GatherSystemFacts(SystemFacts* facts) {
  *facts = SystemFacts{};
  utsname name{};
  if (::uname(&name) == 0) {
    const char* p = name.release;
    // Release "6.8.0-45-generic" gives 6, 8 and 0. Parsing ends at the first part not followed by
    // a dot, and parts not reached stay 0.
    uint32_t* parts[] = {&facts->majorVersion, &facts->minorVersion, &facts->buildNumber};
    for (uint32_t* part : parts) {
      while (*p >= '0' && *p <= '9') *part = *part * 10 + static_cast<uint32_t>(*p++ - '0');
      if (*p != '.') break;
      ++p;
    }
    std::string text = std::string(name.sysname) + " " + name.release + " " + name.version;
    text.resize(std::min(text.size(), sizeof facts->description - 1));
    std::memcpy(facts->description, text.data(), text.size());
  }
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf answers -1 on failure, which becomes 1; more than 255 processors are recorded as 255,
  // the most a byte holds.
  facts->processorCount = static_cast<uint8_t>(cpus < 1 ? 1 : cpus > 255 ? 255 : cpus);
}

bool MinidumpSupported() {
#if defined(__x86_64__)
  return true;
#else
  return false;
#endif
}

bool WriteMinidump(int fd, const MinidumpInput& input) {
  if (input.context == nullptr || input.system == nullptr || !MinidumpSupported()) return false;
  if (g_busy.exchange(true, std::memory_order_acquire)) return false;
  // Comes before the memory map is scanned, since the scan needs the other threads' stack pointers
  // and stopped threads do not change the map meanwhile.
  SuspendOtherThreads(input.threadId, &g_others);
  const bool ok = WriteDump(fd, input);
  ResumeOtherThreads(&g_others);
  g_others.count = 0;
  // Last, with release order, so that the next holder of g_busy finds g_others already emptied.
  g_busy.store(false, std::memory_order_release);
  return ok;
}

}  // namespace crashwire

/*
 * Walks /proc/self/maps once and draws from it what a dump needs: the mapping around each given
 * stack pointer, the loaded ELF images with their build ids, and the ranges whose bytes are to be
 * copied. ScanProcessMap takes the lines from LineReader, asks ReadElfImage whether a file mapping
 * begins a module, and lets WantRange decide whether the range is kept. Which mappings count as
 * module data depends on the lines before, so the map's address order matters. The line, header
 * and note buffers are static, so only one scan may run at a time; the dump writer's busy flag
 * sees to that.
 */
#include "process_map_posix.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rix/platform/unique_fd.h"

namespace crashwire {

// Through the kernel: memory unmapped meanwhile fails the copy instead of
// faulting, and bytes a sanitizer keeps off limits (a stack's red zones) are
// read as they are.
bool ReadOwn(uint64_t address, void* out, size_t size) {
  // Anything less than a full copy is a failure, even if some bytes have already arrived in out.
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

int OpenProc(const char* path) {
  for (;;) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

ssize_t ReadSome(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

namespace {

// Shared by all readers while each keeps its own cursor, so a second LineReader in use at the same
// time would overwrite the first one's unread bytes.
char s_readBuffer[4096];

// Line reader over a /proc file (long lines are cut).
class LineReader {
 public:
  explicit LineReader(int fd) : m_fd(fd) {}
  bool Next(char* line, size_t capacity) {
    size_t length = 0;
    for (;;) {
      if (m_begin == m_end) {
        const ssize_t n = ReadSome(m_fd, s_readBuffer, sizeof s_readBuffer);
        // A read error is treated like the end of the file; a last line without a newline is still
        // handed out.
        if (n <= 0) {
          line[length] = '\0';
          return length > 0;
        }
        m_begin = 0;
        m_end = static_cast<size_t>(n);
      }
      const char c = s_readBuffer[m_begin++];
      if (c == '\n') {
        line[length] = '\0';
        return true;
      }
      // Characters past the capacity are dropped but still consumed, so the next call starts at
      // the next line and not in the middle of this one.
      if (length + 1 < capacity) line[length++] = c;
    }
  }

 private:
  int m_fd;
  size_t m_begin = 0;
  size_t m_end = 0;
};

uint64_t ParseHex(const char*& p) {
  uint64_t value = 0;
  for (;; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      value = value * 16 + static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = value * 16 + static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return value;
    }
  }
}

void SkipField(const char*& p) {
  while (*p != '\0' && *p != ' ') ++p;
  while (*p == ' ') ++p;
}

// Whether the readable mapping [start, end) holds an ELF image; its GNU build
// id, when it has one, goes into *module.
bool ReadElfImage(ModuleInfo* module, uint64_t start, uint64_t end) {
  module->buildIdLength = 0;
  Elf64_Ehdr ehdr;
  if (end - start < sizeof ehdr || !ReadOwn(start, &ehdr, sizeof ehdr)) return false;
  if (std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0) return false;
  static Elf64_Phdr ph[64];
  const uint64_t count = ehdr.e_phnum < 64 ? ehdr.e_phnum : 64;
  const uint64_t phdrs = start + ehdr.e_phoff;
  // The magic matched, so the mapping counts as a module even when its program headers are
  // unusable; it just has no build id.
  if (ehdr.e_ident[EI_CLASS] != ELFCLASS64 || ehdr.e_phoff == 0 ||
      phdrs + count * sizeof(Elf64_Phdr) > end || !ReadOwn(phdrs, ph, count * sizeof(Elf64_Phdr))) {
    return true;
  }
  uint64_t bias = 0;
  bool haveBias = false;
  for (uint64_t i = 0; i < count && !haveBias; ++i) {
    if (ph[i].p_type == PT_LOAD && ph[i].p_offset == 0) {
      // The segment with file offset 0 is the one mapped at start, so the difference is the load
      // bias: start 0x400000 with p_vaddr 0x400000 gives 0.
      bias = start - ph[i].p_vaddr;
      haveBias = true;
    }
  }
  if (!haveBias) return true;
  static unsigned char notes[4096];
  for (uint64_t i = 0; i < count; ++i) {
    if (ph[i].p_type != PT_NOTE) continue;
    const uint64_t at = bias + ph[i].p_vaddr;
    const uint64_t size = ph[i].p_memsz < sizeof notes ? ph[i].p_memsz : sizeof notes;
    if (at < start || at + size > end || !ReadOwn(at, notes, size)) continue;
    const uint64_t align = ph[i].p_align == 8 ? 8 : 4;
    uint64_t note = 0;
    while (note + sizeof(Elf64_Nhdr) <= size) {
      Elf64_Nhdr nhdr;
      std::memcpy(&nhdr, notes + note, sizeof nhdr);
      const uint64_t name = note + sizeof(Elf64_Nhdr);
      // The note header takes 12 bytes; with 4-byte alignment a 4-byte name puts desc at 16, and a
      // 20-byte id puts next at 36.
      const uint64_t desc = name + ((nhdr.n_namesz + align - 1) & ~(align - 1));
      const uint64_t next = desc + ((nhdr.n_descsz + align - 1) & ~(align - 1));
      // next lies past both name and descriptor, so this one test keeps the reads below inside the
      // bytes copied.
      if (next > size) break;
      if (nhdr.n_type == NT_GNU_BUILD_ID && nhdr.n_namesz == 4 &&
          std::memcmp(notes + name, "GNU", 4) == 0 && nhdr.n_descsz > 0 &&
          nhdr.n_descsz <= kMaxBuildId) {
        std::memcpy(module->buildId, notes + desc, nhdr.n_descsz);
        module->buildIdLength = static_cast<uint8_t>(nhdr.n_descsz);
        return true;
      }
      note = next;
    }
  }
  return true;
}

// Whether a mapping goes into the dump's memory for `dumpType`.
bool WantRange(uint64_t dumpType, bool readable, bool writable, const char* path, bool moduleData,
               uint64_t size) {
  if (!readable || size == 0) return false;
  if ((dumpType & kDumpWithFullMemory) != 0) {
    return size <= kMaxRangeBytes && std::strncmp(path, "/dev/", 5) != 0 &&
           std::strcmp(path, "[vvar]") != 0 && std::strcmp(path, "[vsyscall]") != 0;
  }
  return (dumpType & kDumpWithDataSegs) != 0 && writable && moduleData;
}

}  // namespace

void ScanProcessMap(uint64_t sp, uint64_t dumpType, ProcessMap* map, const uint64_t* threadSps,
                    size_t threadCount) {
  if (threadCount > kMaxThreadStacks) threadCount = kMaxThreadStacks;
  // An empty entry tells the writer that no stack was found for this thread; it stays so when the
  // maps file cannot be opened.
  for (size_t i = 0; i < threadCount; ++i) map->threadStacks[i] = {0, 0};
  map->moduleCount = 0;
  map->rangeCount = 0;
  map->stackStart = map->stackEnd = 0;
  const rix::platform::UniqueFd fd(OpenProc("/proc/self/maps"));
  if (!fd) return;
  LineReader reader(fd.get());
  ModuleInfo* current = nullptr;
  uint64_t lastDataEnd = 0;  // end of the last writable module mapping
  static char line[4096];
  while (reader.Next(line, sizeof line)) {
    const char* p = line;
    const uint64_t start = ParseHex(p);
    if (*p++ != '-') continue;
    const uint64_t end = ParseHex(p);
    while (*p == ' ') ++p;
    const bool readable = p[0] == 'r';
    const bool writable = p[0] != '\0' && p[1] == 'w';
    SkipField(p);
    const uint64_t offset = ParseHex(p);
    while (*p == ' ') ++p;
    SkipField(p);  // device
    SkipField(p);  // inode
    const char* path = p;
    if (sp >= start && sp < end) {
      map->stackStart = start;
      map->stackEnd = end;
    }
    for (size_t i = 0; i < threadCount; ++i) {
      if (threadSps[i] >= start && threadSps[i] < end) map->threadStacks[i] = {start, end - start};
    }
    bool moduleData = false;
    if (path[0] != '/') {
      // An anonymous mapping right after a module's data is its bss.
      moduleData = path[0] == '\0' && start == lastDataEnd && lastDataEnd != 0;
      current = nullptr;
    } else if (current != nullptr && std::strncmp(current->path, path, kMaxPath - 1) == 0) {
      current->end = end;
      moduleData = true;
    } else {
      current = nullptr;
      if (offset == 0 && readable && map->moduleCount < kMaxModules) {
        ModuleInfo* module = &map->modules[map->moduleCount];
        // The slot is claimed only by the increment below, so a mapping that is no ELF image
        // leaves it free for the next candidate.
        if (ReadElfImage(module, start, end)) {
          module->base = start;
          module->end = end;
          size_t i = 0;
          for (; path[i] != '\0' && i + 1 < kMaxPath; ++i) module->path[i] = path[i];
          module->path[i] = '\0';
          current = module;
          moduleData = true;
          ++map->moduleCount;
        }
      }
    }
    // With data ending at 0x6000, an anonymous mapping that starts at 0x6000 counts as bss; a
    // mapping that is not writable module data resets this to 0 and breaks the chain.
    lastDataEnd = moduleData && writable ? end : 0;
    if (WantRange(dumpType, readable, writable, path, moduleData, end - start) &&
        map->rangeCount < kMaxRanges) {
      // Once the table is full, further ranges are left out without failing the scan.
      map->ranges[map->rangeCount++] = {start, end - start};
    }
  }
}

}  // namespace crashwire

// Finding a running process by the file name of its executable, over /proc.
//
// The name is the basename of /proc/<pid>/exe (" (deleted)" removed). When that
// link cannot be read (another user's process), the kernel's command name is
// used instead, which holds at most the first 15 characters of the file name.
// argv[0] is never looked at: any process can fake it. Who holds a named event
// is read from the descriptors in /proc/<pid>/fd (a handle keeps the object's
// file open for its life).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "named_object_posix.h"
#include "rix/platform/error.h"
#include "rix/platform/process.h"
#include "rix/platform/text.h"
#include "rix/platform/unique_fd.h"

namespace rix::platform {
namespace {

// <sys/pidfd.h> of this C library lacks C linkage for C++; call the kernel directly.
int pidfd_open(pid_t pid, unsigned int flags) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}

constexpr size_t kCommLength = 15;                   // TASK_COMM_LEN - 1
constexpr unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD

bool EndsWithExe(std::string_view lowered) {
  return lowered.size() > 4 && lowered.substr(lowered.size() - 4) == ".exe";
}

std::string_view StripExe(std::string_view lowered) {
  return EndsWithExe(lowered) ? lowered.substr(0, lowered.size() - 4) : lowered;
}

// The wanted name, lowered, in the forms a file name may take.
struct WantedName {
  explicit WantedName(std::string_view name) : full(AsciiLower(name)), bare(StripExe(full)) {}
  std::string full;
  std::string bare;  // without ".exe"
};

bool MatchesFileName(const WantedName& wanted, std::string_view fileName) {
  const std::string lowered = AsciiLower(fileName);
  return StripExe(lowered) == wanted.bare;
}

// A command name of 15 characters may be the start of a longer file name.
bool MatchesCommand(const WantedName& wanted, std::string_view comm) {
  if (comm.size() < kCommLength) return MatchesFileName(wanted, comm);
  const std::string lowered = AsciiLower(comm);
  for (const std::string& form : {wanted.bare, wanted.bare + ".exe"}) {
    if (form.size() >= kCommLength && form.compare(0, lowered.size(), lowered) == 0) return true;
  }
  return false;
}

bool ReadFile(const std::string& path, std::string& out) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out.clear();
  char buf[1024];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

struct StatInfo {
  std::string comm;
  char state = '?';
  unsigned long flags = 0;
  unsigned long long startTime = 0;
};

std::optional<StatInfo> ReadStat(const std::string& dir) {
  std::string text;
  if (!ReadFile(dir + "/stat", text)) return std::nullopt;
  // "pid (comm) state ppid ...": the command may itself hold ")" and blanks.
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatInfo info;
  info.comm = text.substr(open + 1, close - open - 1);
  // Fields after the command, counted from 3 (state).
  const char* p = text.c_str() + close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return std::nullopt;
    char* end = nullptr;
    if (field == 3) {
      info.state = *p;
      end = const_cast<char*>(p) + 1;
    } else if (field == 9) {
      info.flags = std::strtoul(p, &end, 10);
    } else if (field == 22) {
      info.startTime = std::strtoull(p, &end, 10);
    } else {
      end = const_cast<char*>(p);
      while (*end != ' ' && *end != '\0') ++end;
    }
    p = end;
  }
  return info;
}

struct Candidate {
  pid_t pid = 0;
  unsigned long long startTime = 0;
};

// Whether the process in `dir` is a live, user-space process named `wanted`;
// fills its start time.
bool Examine(const std::string& dir, const WantedName& wanted, unsigned long long& startTime) {
  char link[4096];
  const ssize_t n = readlink((dir + "/exe").c_str(), link, sizeof link - 1);
  bool byExe = false;
  if (n > 0) {
    std::string_view target(link, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.size() > kDeleted.size() &&
        target.substr(target.size() - kDeleted.size()) == kDeleted) {
      target.remove_suffix(kDeleted.size());
    }
    const size_t slash = target.rfind('/');
    if (!MatchesFileName(wanted,
                         slash == std::string_view::npos ? target : target.substr(slash + 1))) {
      return false;
    }
    byExe = true;
  }
  const std::optional<StatInfo> stat = ReadStat(dir);
  if (!stat) return false;
  if (stat->state == 'Z' || stat->state == 'X') return false;  // ended, not yet reaped
  if (!byExe) {
    if (stat->flags & kKernelThread) return false;
    if (!MatchesCommand(wanted, stat->comm)) return false;
  }
  startTime = stat->startTime;
  return true;
}

// Further condition on a process that carries the wanted name.
using Accept = std::function<bool(const std::string& dir)>;

std::optional<Candidate> Scan(const WantedName& wanted, const Accept& accept) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<Candidate> best;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    unsigned long long startTime = 0;
    const std::string dir = std::string("/proc/") + entry->d_name;
    if (!Examine(dir, wanted, startTime) || (accept && !accept(dir))) continue;
    // The one started first; within one clock tick, the lower id.
    if (!best || startTime < best->startTime || (startTime == best->startTime && pid < best->pid)) {
      best = Candidate{static_cast<pid_t>(pid), startTime};
    }
  }
  closedir(proc);
  return best;
}

// Whether the process in `dir` has a descriptor open on the file (device, inode).
bool HoldsFile(const std::string& dir, dev_t device, ino_t inode) {
  UniqueFd owned(open((dir + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!owned) return false;  // another account's process, or gone
  DIR* list = fdopendir(owned.get());
  if (list == nullptr) return false;
  const int fds = owned.release();  // the listing owns it now
  bool held = false;
  while (const dirent* entry = readdir(list)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st {};
    // The entry is a link to what the descriptor has open; stat follows it.
    if (fstatat(fds, entry->d_name, &st, 0) == 0 && st.st_dev == device && st.st_ino == inode) {
      held = true;
      break;
    }
  }
  closedir(list);
  return held;
}

uint32_t FindVerified(const WantedName& wanted, const Accept& accept) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::optional<Candidate> found = Scan(wanted, accept);
    if (!found) return 0;
    // Hold the process while checking once more that the id still names it.
    UniqueFd held(pidfd_open(found->pid, 0));
    if (!held) continue;
    const std::string dir = "/proc/" + std::to_string(found->pid);
    unsigned long long startTime = 0;
    const bool same = Examine(dir, wanted, startTime) && startTime == found->startTime &&
                      (!accept || accept(dir));
    held.reset();
    if (same) return static_cast<uint32_t>(found->pid);
  }
  return 0;
}

bool Usable(const WantedName& wanted) {
  return !wanted.bare.empty() && wanted.full.find('/') == std::string::npos;
}

}  // namespace

uint32_t FindProcessByExeName(std::string_view exeName) {
  const WantedName wanted(exeName);
  return Usable(wanted) ? FindVerified(wanted, nullptr) : 0;
}

uint32_t FindProcessHoldingEvent(std::string_view exeName, const Event& event) {
  const WantedName wanted(exeName);
  dev_t device = 0;
  ino_t inode = 0;
  if (!Usable(wanted) || !detail::NamedEventFileId(event, &device, &inode)) return 0;
  return FindVerified(wanted,
                      [&](const std::string& dir) { return HoldsFile(dir, device, inode); });
}

uint32_t FindProcessHoldingFile(std::string_view exeName, const std::string& path) {
  const WantedName wanted(exeName);
  struct stat st {};
  if (!Usable(wanted) || path.empty() || stat(path.c_str(), &st) != 0) return 0;
  const dev_t device = st.st_dev;
  const ino_t inode = st.st_ino;
  return FindVerified(wanted,
                      [&](const std::string& dir) { return HoldsFile(dir, device, inode); });
}

uint32_t ParentProcessIdIfNamed(std::string_view exeName) {
  const WantedName wanted(exeName);
  if (!Usable(wanted)) return 0;
  const pid_t parent = getppid();
  if (parent <= 1) return 0;
  unsigned long long startTime = 0;
  return Examine("/proc/" + std::to_string(parent), wanted, startTime)
             ? static_cast<uint32_t>(parent)
             : 0;
}

}  // namespace rix::platform

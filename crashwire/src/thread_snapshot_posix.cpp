#include "thread_snapshot_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "rix/platform/unique_fd.h"

namespace crashwire {

using rix::platform::UniqueFd;

namespace {

// The helper runs in a copy of the crashed process made by a bare clone: no
// sanitizer bookkeeping there, raw system calls only.
#define CRASHWIRE_HELPER_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

// Threads the helper has stopped, with the signal each was stopped for (to
// hand back on detach).
struct Traced {
  uint32_t threadId;
  int signal;
};

// The helper's own storage (its copy of these statics is its own).
Traced g_traced[kMaxOtherThreads];
ThreadRegisters g_record;
char g_entries[4096];

CRASHWIRE_HELPER_CODE long Sys(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                               long e = 0) {
  for (;;) {
    const long result = ::syscall(number, a, b, c, d, e);
    if (result != -1 || errno != EINTR) return result;
  }
}

CRASHWIRE_HELPER_CODE bool SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const long n = Sys(SYS_write, fd, reinterpret_cast<long>(p), static_cast<long>(size));
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// "/proc/<pid>/task" without formatting functions.
CRASHWIRE_HELPER_CODE void TaskFolder(long pid, char* path) {
  const char head[] = "/proc/";
  size_t at = 0;
  for (size_t i = 0; head[i] != '\0'; ++i) path[at++] = head[i];
  char digits[24];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  while (count > 0) path[at++] = digits[--count];
  const char tail[] = "/task";
  for (size_t i = 0; tail[i] != '\0'; ++i) path[at++] = tail[i];
  path[at] = '\0';
}

// Seizes and interrupts every thread of `pid` but `skip`; answers how many.
CRASHWIRE_HELPER_CODE size_t SeizeThreads(long pid, uint32_t skip) {
  char path[48];
  TaskFolder(pid, path);
  const long dir =
      Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  size_t count = 0;
  for (;;) {
    const long n = Sys(SYS_getdents64, dir, reinterpret_cast<long>(g_entries), sizeof g_entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      const char* entry = g_entries + at;
      const auto length = static_cast<unsigned char>(entry[16]) |
                          static_cast<unsigned>(static_cast<unsigned char>(entry[17])) << 8;
      at += length;
      uint32_t tid = 0;
      const char* name = entry + 19;
      if (*name < '1' || *name > '9') continue;
      for (; *name >= '0' && *name <= '9'; ++name)
        tid = tid * 10 + static_cast<uint32_t>(*name - '0');
      if (tid == skip || count == kMaxOtherThreads) continue;
      if (Sys(SYS_ptrace, PTRACE_SEIZE, tid, 0, 0) != 0) continue;
      if (Sys(SYS_ptrace, PTRACE_INTERRUPT, tid, 0, 0) != 0) {
        Sys(SYS_ptrace, PTRACE_DETACH, tid, 0, 0);
        continue;
      }
      g_traced[count++] = {tid, 0};
    }
  }
  Sys(SYS_close, dir);
  return count;
}

// The helper: waits for the go-ahead, stops the threads, sends their
// registers (a record with thread id 0 ends the list), waits until `release`
// reaches its end, lets the threads go.
[[noreturn]] CRASHWIRE_HELPER_CODE void RunHelper(long pid, uint32_t skip, int answer,
                                                  int release) {
  char go = 0;
  if (Sys(SYS_read, release, reinterpret_cast<long>(&go), 1) != 1) Sys(SYS_exit_group, 1);
  const size_t count = SeizeThreads(pid, skip);
  for (size_t i = 0; i < count; ++i) {
    Traced& thread = g_traced[i];
    int status = 0;
    if (Sys(SYS_wait4, thread.threadId, reinterpret_cast<long>(&status), __WALL, 0) < 0 ||
        !WIFSTOPPED(status)) {
      thread.threadId = 0;  // gone meanwhile
      continue;
    }
    // A stop for a signal (not the interruption) keeps that signal for later.
    if ((status >> 16) == 0 && WSTOPSIG(status) != SIGTRAP) thread.signal = WSTOPSIG(status);
    g_record.threadId = thread.threadId;
    if (Sys(SYS_ptrace, PTRACE_GETREGS, thread.threadId, 0,
            reinterpret_cast<long>(&g_record.regs)) != 0 ||
        Sys(SYS_ptrace, PTRACE_GETFPREGS, thread.threadId, 0,
            reinterpret_cast<long>(&g_record.fpregs)) != 0) {
      continue;
    }
    if (!SendAll(answer, &g_record, sizeof g_record)) break;
  }
  g_record.threadId = 0;
  SendAll(answer, &g_record, sizeof g_record);
  while (Sys(SYS_read, release, reinterpret_cast<long>(&go), 1) > 0) {
  }
  for (size_t i = 0; i < count; ++i) {
    if (g_traced[i].threadId != 0) {
      Sys(SYS_ptrace, PTRACE_DETACH, g_traced[i].threadId, 0, g_traced[i].signal);
    }
  }
  Sys(SYS_exit_group, 0);
  __builtin_unreachable();
}

int64_t NowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads the helper's records until the closing one; false on a timeout, an
// early end or a short record.
bool ReceiveRecords(int fd, ThreadSnapshot* snapshot) {
  static ThreadRegisters incoming;
  const int64_t deadline = NowMs() + kSnapshotTimeoutMs;
  for (;;) {
    size_t have = 0;
    while (have < sizeof incoming) {
      const int64_t left = deadline - NowMs();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0) return false;
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      const ssize_t n =
          ::read(fd, reinterpret_cast<char*>(&incoming) + have, sizeof incoming - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
    }
    if (incoming.threadId == 0) return true;
    if (snapshot->count < kMaxOtherThreads) snapshot->threads[snapshot->count++] = incoming;
  }
}

void Reap(int pid) {
  int status = 0;
  while (::syscall(SYS_wait4, pid, &status, __WALL, nullptr) < 0 && errno == EINTR) {
  }
}

}  // namespace

void SuspendOtherThreads(uint32_t crashingThread, ThreadSnapshot* snapshot) {
  snapshot->count = 0;
  snapshot->helper = 0;
  snapshot->release = -1;
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  UniqueFd answerRead(ends[0]);
  UniqueFd answerWrite(ends[1]);
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  UniqueFd releaseRead(ends[0]);
  UniqueFd releaseWrite(ends[1]);
  const long pid = ::getpid();
  // A bare clone: unlike fork() it runs no fork handlers, which may take locks.
  // No exit signal: the program's own SIGCHLD handling never sees the helper
  // (it is reaped here with __WALL); untraced even when a debugger traces us.
  const long helper = ::syscall(SYS_clone, CLONE_UNTRACED, 0, 0, 0, 0);
  if (helper == 0) {
    // The helper's copies of the handler's ends: `release` must reach its end
    // once the handler closes it. (RunHelper never returns: no owner here
    // closes anything.)
    Sys(SYS_close, answerRead.get());
    Sys(SYS_close, releaseWrite.get());
    RunHelper(pid, crashingThread, answerWrite.get(), releaseRead.get());
  }
  answerWrite.reset();
  releaseRead.reset();
  if (helper < 0) return;
  snapshot->helper = static_cast<int>(helper);
  snapshot->release = releaseWrite.release();
  // Where tracing is kept to ancestors (Yama), the helper is let in by name.
  ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(helper), 0, 0, 0);
  const char go = 'g';
  const bool told = ::write(snapshot->release, &go, 1) == 1;
  if (!told || !ReceiveRecords(answerRead.get(), snapshot)) {
    // Nothing half-read is kept: the threads of a helper that is killed go on
    // running, so their stacks would no longer match the registers.
    snapshot->count = 0;
    ::kill(static_cast<pid_t>(helper), SIGKILL);
    ResumeOtherThreads(snapshot);
  }
}

void ResumeOtherThreads(ThreadSnapshot* snapshot) {
  UniqueFd(std::exchange(snapshot->release, -1)).reset();  // the helper lets the threads go
  if (snapshot->helper > 0) {
    Reap(snapshot->helper);
    ::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  }
  snapshot->helper = 0;
}

}  // namespace crashwire

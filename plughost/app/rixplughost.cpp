// rixplughost: runs one plug-in library on behalf of the manager, in a process
// of its own, so that a plug-in that crashes, hangs or runs away never takes the
// manager down. The manager starts it with one end of a socket pair and sends
// it requests (load, init, deinit, the data calls); each request runs on a
// worker thread, so calls overlap as they do inside the manager. The host ends
// when the manager closes its end of the pair (or ends itself).
//
// Before the plug-in is loaded, the host confines itself: no new privileges,
// a seccomp filter that refuses ptrace and cross-process memory access, and the
// limits it was given (address space, open files, CPU time per call).
#include <grp.h>
#include <linux/audit.h>
#include <pwd.h>
#include <malloc.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rix/plughost/plugin_exports.h"
#include "rix/build_info.h"
#include "rix/common/util_win32_dll_imp.h"
#include "rix/platform/text.h"
#include "rix/plughost/wire.h"
#include "rixsdk/rix_plugin.h"

namespace {

using rix::plughost::FrameHeader;
using rix::plughost::Op;
using rix::plughost::OutFrame;
using rix::plughost::Payload;

// The host exports to its plug-in what the manager exports (plugin_exports.h).
[[gnu::used]] const void* const* const kExported = rix::kExportedToPlugins;

constexpr const char* kUsage =
    "Usage: rixplughost --socket-fd N [--parent-pid PID] [--memory-mb N] [--open-files N]\n"
    "                   [--cpu-ms N]\n"
    "Runs one plug-in library for the rix manager, which starts this program for each\n"
    "service it runs isolated; it is not meant to be started by hand.\n"
    "  --socket-fd N    the manager's end of the socket pair (SOCK_SEQPACKET)\n"
    "  --parent-pid PID end at once when the manager is not this process's parent\n"
    "  --memory-mb N    address-space limit in MiB (0: none)\n"
    "  --open-files N   open-file limit (0: as inherited)\n"
    "  --cpu-ms N       CPU time one plug-in call may use before the host is ended (0: no limit)\n"
    "  --uid N          run as this account (its primary group, no others) before loading\n"
    "  --help           this text\n"
    "  --version        the version\n";

struct Options {
  int socketFd = -1;
  long parentPid = 0;
  unsigned long memoryMb = 0;
  unsigned long openFiles = 0;
  unsigned long cpuMs = 0;
  unsigned long uid = 0;
};

bool ParseNumber(const char* text, unsigned long& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(text, &end, 10);
  return errno == 0 && *end == '\0' && text[0] != '-';
}

// 0 parsed, 1 help shown, 2 bad usage.
int ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage, stdout);
      return 1;
    }
    unsigned long value = 0;
    if (i + 1 >= argc || !ParseNumber(argv[i + 1], value)) {
      std::fprintf(stderr, "rixplughost: %s needs a number. See rixplughost --help.\n",
                   name.c_str());
      return 2;
    }
    ++i;
    if (name == "--socket-fd") {
      options.socketFd = static_cast<int>(value);
    } else if (name == "--parent-pid") {
      options.parentPid = static_cast<long>(value);
    } else if (name == "--memory-mb") {
      options.memoryMb = value;
    } else if (name == "--open-files") {
      options.openFiles = value;
    } else if (name == "--cpu-ms") {
      options.cpuMs = value;
    } else if (name == "--uid") {
      options.uid = value;
    } else {
      std::fprintf(stderr, "rixplughost: unknown option %s. See rixplughost --help.\n",
                   name.c_str());
      return 2;
    }
  }
  if (options.socketFd < 0) {
    std::fputs("rixplughost: --socket-fd is required. See rixplughost --help.\n", stderr);
    return 2;
  }
  return 0;
}

// Refuses ptrace, reading or writing another process's memory and taking its
// descriptors: a plug-in can not reach into the manager even as the same account.
bool InstallSeccomp() {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
#ifndef SYS_pidfd_getfd
#define SYS_pidfd_getfd 438
#endif
  constexpr uint32_t kErr = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ptrace, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_writev, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_getfd, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, kErr),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// Takes the account `uid` (with its primary group and no other), for good.
void BecomeAccount(unsigned long uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  const uid_t user = static_cast<uid_t>(uid);
  gid_t group = static_cast<gid_t>(uid);
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    group = found->pw_gid;
  }
  if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
      ::setresuid(user, user, user) != 0 || ::geteuid() != user) {
    std::perror("rixplughost: cannot take the account");
    _exit(70);
  }
}

void Confine(const Options& options) {
  if (options.uid != 0) BecomeAccount(options.uid);
  // The host ends with the manager's thread that started it (set after the
  // account change, which clears it).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (options.parentPid != 0 && ::getppid() != options.parentPid) _exit(0);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    std::perror("rixplughost: PR_SET_NO_NEW_PRIVS");
    _exit(70);
  }
  if (!InstallSeccomp()) {
    std::perror("rixplughost: seccomp filter");
    _exit(70);
  }
  // A crash loop must not fill the disk with core files.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  if (options.openFiles != 0) {
    const rlimit files{options.openFiles, options.openFiles};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) std::perror("rixplughost: RLIMIT_NOFILE");
  }
  if (options.memoryMb != 0) {
    const rlim_t bytes = static_cast<rlim_t>(options.memoryMb) * 1024 * 1024;
    const rlimit memory{bytes, bytes};
    if (::setrlimit(RLIMIT_AS, &memory) != 0) std::perror("rixplughost: RLIMIT_AS");
  }
  // Blocks the plug-in hands out one call after another come from memory the
  // host keeps, as in the long-running manager, not from fresh pages each time
  // (a fresh page costs a fault and its clearing): the allocator neither maps
  // blocks below 32 MiB of their own nor gives back free memory below 64 MiB.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // The socket is the manager's, not for programs the plug-in may start.
  ::fcntl(options.socketFd, F_SETFD, FD_CLOEXEC);
  ::signal(SIGPIPE, SIG_IGN);
}

// Ends the host when one plug-in call uses more CPU time than allowed: a timer
// on the calling thread's CPU clock raises SIGXCPU at that thread.
class CpuBudget {
 public:
  explicit CpuBudget(unsigned long ms) {
    if (ms == 0) return;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGXCPU;
    event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
    if (::timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &timer_) != 0) return;
    armed_ = true;
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    ::timer_settime(timer_, 0, &when, nullptr);
  }
  ~CpuBudget() {
    if (armed_) ::timer_delete(timer_);
  }
  CpuBudget(const CpuBudget&) = delete;
  CpuBudget& operator=(const CpuBudget&) = delete;

 private:
  timer_t timer_{};
  bool armed_ = false;
};

class Host {
 public:
  explicit Host(const Options& options) : options_(options) { table_.RequireTrustedFiles(true); }

  // Reads and answers requests until the manager closes its end. Every thread
  // reads the socket itself (one whole frame per receive) and runs what it
  // read; before it runs a call it makes sure another thread is left reading,
  // so a plug-in call that blocks never holds up another request, and an
  // answer costs one wake-up of the host.
  [[noreturn]] void Serve() {
    {
      std::lock_guard lock(mutex_);
      ++readers_;
    }
    for (;;) {
      FrameHeader header;
      Payload payload;
      // Each thread keeps its own mapping of the manager's input arena.
      thread_local rix::plughost::MappingCache inputMapping;
      const int got =
          rix::plughost::ReceiveFrame(options_.socketFd, header, payload, true, &inputMapping);
      if (got == 0 || (got < 0 && errno != EPROTO && errno != EINTR)) {
        // The manager closed its end: the host ends, whatever runs in it.
        std::fflush(nullptr);
        _exit(0);
      }
      if (got < 0) continue;  // a frame that is not ours: ignored
      bool spawn = false;
      {
        std::lock_guard lock(mutex_);
        // The manager is done with that use of the output arena.
        if (arenaBusy_ && header.arenaUse == arenaUse_) arenaBusy_ = false;
        --readers_;
        if (readers_ == 0) {
          ++readers_;
          spawn = true;
        }
      }
      if (spawn) {
        // Detached: the host ends by _exit, whatever its threads are doing.
        std::thread([this] { ServeMore(); }).detach();
      }
      if (static_cast<Op>(header.op) == Op::kLoad) {
        Load(header, payload);
      } else {
        Call(header, payload);
      }
      std::lock_guard lock(mutex_);
      ++readers_;
    }
  }

 private:
  // A reader started by Serve: counted already.
  [[noreturn]] void ServeMore() {
    {
      std::lock_guard lock(mutex_);
      --readers_;
    }
    Serve();
  }

  void Reply(FrameHeader header, int32_t rc, const uint8_t* data, size_t length,
             uint32_t flags = 0, int32_t freeRc = 0) {
    OutFrame frame;
    if (!frame.Set(data, length)) {
      // Without the output the call cannot be answered whole: a failure.
      rc = 8;  // ERROR_NOT_ENOUGH_MEMORY
      frame.Set(nullptr, 0);
    }
    header.op = static_cast<uint32_t>(Op::kReply);
    header.rc = rc;
    header.flags = flags;
    header.freeRc = freeRc;
    header.arenaUse = 0;
    frame.Send(options_.socketFd, header);
  }

  void Load(const FrameHeader& header, const Payload& payload) {
    const std::wstring path = rix::FromUtf8(payload.Text());
    try {
      entries_ = table_.LoadDll(path, {L"RixPlugin_Init", L"RixPlugin_Deinit", L"RixPlugin_Free",
                                       L"RixPlugin_SetData", L"RixPlugin_GetData"});
      Reply(header, 0, nullptr, 0);
    } catch (const rix::OS::CException& e) {
      const std::string text = rix::ToUtf8(e.GetDescription());
      Reply(header, e.GetCode() != 0 ? e.GetCode() : 1,
            reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
  }

  void Call(const FrameHeader& header, const Payload& payload) {
    rix::CDllEntries* const entries = entries_.load();
    if (entries == nullptr) {
      Reply(header, 1627, nullptr, 0);  // ERROR_FUNCTION_FAILED: nothing loaded
      return;
    }
    const Op op = static_cast<Op>(header.op);
    if (op == Op::kInit || op == Op::kDeinit) {
      const auto call = reinterpret_cast<RixPlugin_InitFn>(
          entries->GetEntry(op == Op::kInit ? L"RixPlugin_Init" : L"RixPlugin_Deinit"));
      int32_t rc = 0;
      {
        CpuBudget budget(options_.cpuMs);
        rc = call(RIXSDK_PLUGIN_RESERVED);
      }
      Reply(header, rc, nullptr, 0);
      return;
    }
    if (op != Op::kSetData && op != Op::kGetData) {
      Reply(header, 1, nullptr, 0);
      return;
    }
    const auto call = reinterpret_cast<RixPlugin_DataFn>(
        entries->GetEntry(op == Op::kSetData ? L"RixPlugin_SetData" : L"RixPlugin_GetData"));
    const auto release = reinterpret_cast<RixPlugin_FreeFn>(entries->GetEntry(L"RixPlugin_Free"));
    uint32_t outLength = 0;
    uint8_t* outData = nullptr;
    int32_t rc = 0;
    {
      CpuBudget budget(options_.cpuMs);
      rc = call(RIXSDK_PLUGIN_DATA_MODE, static_cast<uint32_t>(payload.size()), payload.data(),
                &outLength, &outData);
    }
    // The output is copied before it is given back, and only on success: a
    // large one into the output arena when the manager is done with its last
    // use, else into a memfd of its own.
    OutFrame frame;
    const bool copy = rc == 0 && outData != nullptr && outLength > 0;
    uint32_t use = 0;
    if (copy && outLength > rix::plughost::kInlineLimit) {
      std::lock_guard lock(mutex_);
      if (!arenaBusy_) {
        arenaBusy_ = true;
        use = ++arenaUse_;
      }
    }
    bool whole = use != 0 ? arena_.Fill(outData, outLength)
                          : frame.Set(copy ? outData : nullptr, copy ? outLength : 0);
    if (use != 0 && !whole) {
      {
        std::lock_guard lock(mutex_);
        arenaBusy_ = false;
      }
      use = 0;
      whole = frame.Set(outData, outLength);
    }
    int32_t freeRc = 0;
    uint32_t flags = 0;
    if (outData != nullptr) {
      freeRc = release(outData);
      flags |= rix::plughost::kFlagFreed;
    }
    if (!whole) {
      rc = 8;
      frame.Set(nullptr, 0);
    }
    FrameHeader reply = header;
    reply.op = static_cast<uint32_t>(Op::kReply);
    reply.rc = rc;
    reply.freeRc = freeRc;
    reply.flags = flags;
    reply.arenaUse = use;
    if (use != 0) {
      rix::plughost::SendFrameIn(options_.socketFd, reply, arena_.fd(), outLength);
    } else {
      reply.arenaUse = 0;
      frame.Send(options_.socketFd, reply);
    }
  }

  Options options_;
  rix::OS::CDllManager table_;
  std::atomic<rix::CDllEntries*> entries_{nullptr};  // set once, by the load
  std::mutex mutex_;
  size_t readers_ = 0;  // threads waiting in ReceiveFrame (or about to)
  // Large outputs, one at a time, until the manager says it is done with it.
  rix::plughost::Arena arena_;
  bool arenaBusy_ = false;
  uint32_t arenaUse_ = 0;
};

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The leak check at exit needs ptrace, which the host refuses itself; and what
// a plug-in leaks when it calls exit() is not the host's to report.
extern "C" [[gnu::visibility("default")]] int __lsan_is_turned_off() { return 1; }
#endif

int main(int argc, char** argv) {
  if (rix::PrintVersionIfAsked(argc, argv, "rixplughost")) return 0;
  Options options;
  const int parsed = ParseOptions(argc, argv, options);
  if (parsed != 0) return parsed == 1 ? 0 : 2;
  if (::fcntl(options.socketFd, F_GETFD) < 0) {
    std::fprintf(stderr, "rixplughost: descriptor %d is not open.\n", options.socketFd);
    return 2;
  }
  Confine(options);
  // Never the destructors of a library that may still run on a worker.
  static Host* host = new Host(options);
  std::fflush(nullptr);
  host->Serve();
}

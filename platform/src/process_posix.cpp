// Child processes through posix_spawn (never a shell) and process ends through
// pidfds. A child is reaped by waitid(P_PIDFD) when its end is first observed;
// a child whose Process object goes away while it still runs is handed to a
// reaper thread, so no zombie is left behind.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "rix/platform/error.h"
#include "rix/platform/process.h"
#include "rix/platform/unique_fd.h"

extern char** environ;

namespace rix::platform {

struct Process::Impl {
  UniqueFd fd;  // the pidfd (or, for a child that vanished at once, an eventfd)
  pid_t pid = 0;
  bool child = false;
  bool groupLeader = false;  // spawned as the leader of a new process group
  std::shared_ptr<FdWaitable> waitable;

  std::mutex mu;
  bool ended = false;  // the end was observed (and a child reaped)
  uint32_t exitCode = kStillActive;
  int endSignal = 0;  // the signal that ended a child, 0 when it exited
  bool terminateRequested = false;
  uint32_t terminateCode = 0;
};

namespace {

// <sys/pidfd.h> of this C library lacks C linkage for C++; call the kernel directly.
int pidfd_open(pid_t pid, unsigned int flags) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}
int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned int flags) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

// Adopts the pidfds of children that outlive their Process object and reaps
// them when they end. Started on first use; lives until the process exits.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* reaper = new Reaper();  // never destroyed: its thread may run at exit
    return *reaper;
  }

  // Takes ownership of `pidfd`. False when it cannot be watched.
  bool Adopt(int pidfd) {
    if (epfd_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.fd = pidfd;
    return epoll_ctl(epfd_, EPOLL_CTL_ADD, pidfd, &ev) == 0;
  }

 private:
  Reaper() : epfd_(epoll_create1(EPOLL_CLOEXEC)) {
    if (epfd_ >= 0) std::thread([this] { Run(); }).detach();
  }

  void Run() {
    epoll_event events[16];
    for (;;) {
      const int n = epoll_wait(epfd_, events, 16, -1);
      for (int i = 0; i < n; ++i) {
        const UniqueFd fd(events[i].data.fd);  // closing it also removes it from the epoll set
        siginfo_t info{};
        waitid(P_PIDFD, static_cast<id_t>(fd.get()), &info, WEXITED | WNOHANG);
      }
    }
  }

  int epfd_;
};

int64_t MonotonicUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

bool FdReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

uint32_t CodeFromStatus(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return static_cast<uint32_t>(info.si_status);
  return 128u + static_cast<uint32_t>(info.si_status);
}

// Observes the end of the process; returns true once it has ended.
// Caller holds impl.mu.
bool Poll(Process::Impl& impl) {
  if (impl.ended) return true;
  if (!FdReadable(impl.fd.get())) return false;
  uint32_t code = 0;
  if (impl.child) {
    siginfo_t info{};
    if (waitid(P_PIDFD, static_cast<id_t>(impl.fd.get()), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid != 0) {
      code = CodeFromStatus(info);
      if (info.si_code != CLD_EXITED) impl.endSignal = info.si_status;
      if (impl.terminateRequested && info.si_code != CLD_EXITED && info.si_status == SIGKILL) {
        code = impl.terminateCode;
      }
    }
    // Anything else (ECHILD: reaped elsewhere) leaves no status to report.
  }
  impl.ended = true;
  impl.exitCode = code;
  return true;
}

std::shared_ptr<Process> Wrap(std::shared_ptr<Process::Impl> impl, uint32_t* error) {
  impl->waitable = FdWaitable::Create(impl->fd.get(), POLLIN);
  if (!impl->waitable) {
    const uint32_t code = GetLastError() ? GetLastError() : kErrNoSystemResources;
    if (impl->child) {
      pidfd_send_signal(impl->fd.get(), SIGKILL, nullptr, 0);
      siginfo_t info{};
      waitid(P_PIDFD, static_cast<id_t>(impl->fd.get()), &info, WEXITED);
    }
    impl->fd.reset();
    SetLastError(code);
    if (error) *error = code;
    return nullptr;
  }
  if (error) *error = kErrSuccess;
  return std::make_shared<Process>(std::move(impl));
}

uint32_t SpawnError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return kErrFileNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kErrAccessDenied;
    case ENOEXEC:
    case ELIBBAD:
      return kErrBadExeFormat;
    default:
      return ErrorFromErrno(err);
  }
}

bool Fail(uint32_t code, uint32_t* error) {
  SetLastError(code);
  if (error) *error = code;
  return false;
}

// The inherited environment with `extra` entries added or replacing theirs.
std::vector<std::string> BuildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra) {
      if (std::string_view(x).substr(0, x.find('=')) == name) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const std::string& x : extra) env.push_back(x);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int Prepare(const SpawnOptions& options) {
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    // Ignored signals stay ignored across exec: give the child the defaults.
    sigset_t all;
    sigemptyset(&all);
    for (int sig = 1; sig < SIGRTMIN; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&all, sig);
    }
    posix_spawnattr_setsigdefault(&attr_, &all);
    if (options.newProcessGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr_, 0);
    }
    posix_spawnattr_setflags(&attr_, flags);
    // The child gets stdin, stdout and stderr, nothing else.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
    if (options.stdinFromNull) {
      if (int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) {
        return rc;
      }
    }
    if (!options.workingDirectory.empty()) {
      if (int rc =
              posix_spawn_file_actions_addchdir_np(&actions_, options.workingDirectory.c_str())) {
        return rc;
      }
    }
    return 0;
  }

  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

std::shared_ptr<Process> Process::Spawn(std::string_view commandLine, const SpawnOptions& options,
                                        uint32_t* error) {
  return Spawn(SplitCommandLine(commandLine), options, error);
}

std::shared_ptr<Process> Process::Spawn(const std::vector<std::string>& argv,
                                        const SpawnOptions& options, uint32_t* error) {
  if (argv.empty() || argv[0].empty()) {
    Fail(kErrInvalidParameter, error);
    return nullptr;
  }
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) {
      Fail(kErrInvalidParameter, error);
      return nullptr;
    }
  }
  if (!options.workingDirectory.empty()) {
    struct stat st {};
    if (stat(options.workingDirectory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Fail(kErrPathNotFound, error);
      return nullptr;
    }
  }
  // A relative program path means the caller's directory, not the child's new one.
  std::string program = argv[0];
  if (program.find('/') != std::string::npos && program[0] != '/' &&
      !options.workingDirectory.empty()) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      Fail(SetLastErrorFromErrno(errno), error);
      return nullptr;
    }
    program = std::string(cwd) + "/" + program;
  }

  SpawnSetup setup;
  if (int rc = setup.Prepare(options)) {
    Fail(ErrorFromErrno(rc), error);
    return nullptr;
  }
  std::vector<std::string> args(argv);
  std::vector<char*> argp = Pointers(args);
  std::vector<std::string> env = BuildEnvironment(options.environment);
  std::vector<char*> envp = Pointers(env);

  pid_t pid = 0;
  // posix_spawnp searches PATH only for a name without "/".
  const int rc =
      posix_spawnp(&pid, program.c_str(), setup.Actions(), setup.Attr(), argp.data(), envp.data());
  if (rc != 0) {
    Fail(SpawnError(rc), error);
    return nullptr;
  }

  auto impl = std::make_shared<Impl>();
  impl->pid = pid;
  impl->child = true;
  impl->groupLeader = options.newProcessGroup;
  impl->fd.reset(pidfd_open(pid, 0));
  if (!impl->fd) {
    // Only when the child was reaped behind our back (SIGCHLD ignored): it has
    // ended already. An always-readable eventfd stands for its end.
    impl->child = false;
    impl->ended = true;
    impl->exitCode = 0;
    impl->fd.reset(eventfd(1, EFD_CLOEXEC));
    if (!impl->fd) {
      Fail(SetLastErrorFromErrno(errno), error);
      return nullptr;
    }
  }
  return Wrap(std::move(impl), error);
}

std::shared_ptr<Process> Process::OpenPid(uint32_t pid, uint32_t* error) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) {
    Fail(kErrInvalidParameter, error);
    return nullptr;
  }
  UniqueFd fd(pidfd_open(static_cast<pid_t>(pid), 0));
  if (!fd) {
    Fail(errno == ESRCH ? kErrInvalidParameter : ErrorFromErrno(errno), error);
    return nullptr;
  }
  auto impl = std::make_shared<Impl>();
  impl->pid = static_cast<pid_t>(pid);
  impl->fd = std::move(fd);
  // Even when it happens to be our child, its status belongs to whoever spawned it.
  impl->child = false;
  return Wrap(std::move(impl), error);
}

Process::Process(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  if (!impl_) return;
  impl_->waitable.reset();
  if (!impl_->fd) return;
  bool adopt = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    adopt = impl_->child && !Poll(*impl_);
  }
  if (adopt && Reaper::Get().Adopt(impl_->fd.get())) {
    impl_->fd.release();  // the reaper's now
    return;
  }
  impl_->fd.reset();
}

uint32_t Process::Pid() const { return static_cast<uint32_t>(impl_->pid); }

const Process::WaitHooks& Process::Hooks() const { return impl_->waitable->Hooks(); }

uint32_t Process::Wait(uint32_t timeoutMs) {
  const int64_t deadline = MonotonicUs() + static_cast<int64_t>(timeoutMs) * 1000;
  for (;;) {
    int ms = -1;
    if (timeoutMs != kInfinite) {
      const int64_t left = (deadline - MonotonicUs() + 999) / 1000;
      ms = left > 0 ? static_cast<int>(left > INT_MAX ? INT_MAX : left) : 0;
    }
    pollfd p{impl_->fd.get(), POLLIN, 0};
    const int r = poll(&p, 1, ms);
    if (r > 0) {
      std::lock_guard<std::mutex> lock(impl_->mu);
      Poll(*impl_);
      return kWaitObject0;
    }
    if (r == 0 && ms == 0) {
      SetLastError(kErrWaitTimeout);
      return kWaitTimeout;
    }
    if (r < 0 && errno != EINTR) {
      SetLastErrorFromErrno(errno);
      return kWaitFailed;
    }
  }
}

bool Process::Terminate(uint32_t exitCode) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (Poll(*impl_)) {
    SetLastError(kErrAccessDenied);  // as for a process that has ended already
    return false;
  }
  impl_->terminateRequested = true;
  impl_->terminateCode = exitCode;
  if (pidfd_send_signal(impl_->fd.get(), SIGKILL, nullptr, 0) != 0) {
    const int err = errno;
    impl_->terminateRequested = false;
    SetLastError(err == ESRCH ? kErrAccessDenied : ErrorFromErrno(err));
    return false;
  }
  return true;
}

bool Process::TerminateGroup(uint32_t exitCode) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->child || !impl_->groupLeader) {
    SetLastError(kErrInvalidParameter);
    return false;
  }
  if (impl_->ended) {
    // Reaped: the group's id may belong to someone else by now.
    SetLastError(kErrAccessDenied);
    return false;
  }
  const bool leaderEnded = FdReadable(impl_->fd.get());
  if (!leaderEnded) {
    impl_->terminateRequested = true;
    impl_->terminateCode = exitCode;
  }
  // The leader is not reaped yet, so its id still names this group only.
  // ESRCH: nobody is left in the group.
  const int groupRc = kill(-impl_->pid, SIGKILL);
  const int groupErr = groupRc == 0 ? 0 : errno;
  if (leaderEnded) {
    Poll(*impl_);
    SetLastError(kErrAccessDenied);  // as for a process that has ended already
    return false;
  }
  // The leader itself, in case it left its group.
  if (pidfd_send_signal(impl_->fd.get(), SIGKILL, nullptr, 0) != 0 && groupRc != 0) {
    const int err = errno;
    impl_->terminateRequested = false;
    SetLastError(err == ESRCH ? kErrAccessDenied : ErrorFromErrno(err != 0 ? err : groupErr));
    return false;
  }
  return true;
}

uint32_t Process::ExitCode() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Poll(*impl_);
  return impl_->exitCode;
}

int Process::EndSignal() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Poll(*impl_);
  return impl_->endSignal;
}

std::string CurrentExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
    SetLastErrorFromErrno(n < 0 ? errno : ENAMETOOLONG);
    return {};
  }
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace rix::platform

#include "rix/plughost/isolated_plugin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "rix/common/trace.h"
#include "rix/platform/dynlib.h"
#include "rix/platform/text.h"

namespace rix::plughost {

namespace {

using Clock = std::chrono::steady_clock;

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void Kill(int pidfd) {
  if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

const wchar_t* OpName(Op op) {
  switch (op) {
    case Op::kLoad:
      return L"the load";
    case Op::kInit:
      return L"RixPlugin_Init";
    case Op::kDeinit:
      return L"RixPlugin_Deinit";
    case Op::kSetData:
      return L"RixPlugin_SetData";
    case Op::kGetData:
      return L"RixPlugin_GetData";
    case Op::kReply:
      break;
  }
  return L"a call";
}

std::wstring ErrnoText(int error) { return FromUtf8(::strerror(error)); }

struct Pending {
  bool done = false;
  bool failed = false;
  FrameHeader reply;
  Payload payload;
};

// One running host: our end of the pair, its pidfd and pid.
struct HostProcess {
  std::shared_ptr<platform::UniqueFd> socket;
  std::shared_ptr<platform::UniqueFd> pidfd;
  pid_t pid = 0;
};

}  // namespace

struct IsolatedPlugin::State {
  std::wstring path;
  HostSettings settings;

  mutable std::mutex mutex;
  std::condition_variable changed;
  HostProcess host;           // the host taking calls (none while down)
  bool loaded = false;        // the host has the library loaded and takes calls
  bool initialised = false;   // RixPlugin_Init was asked for: a restarted host calls it again
  bool stopping = false;
  bool draining = false;  // Stop waits for the calls in progress: they may still be sent
  // One thread at a time reads the host's answers (a caller waiting for its
  // own, or the supervisor once the host ended) and hands them out.
  bool reading = false;
  bool broken = false;  // the running host closed its end or sent garbage
  // Large inputs, one call at a time (others take a memfd of their own).
  Arena inputArena;
  bool inputArenaBusy = false;
  // The last use of the running host's output arena the manager is done with.
  uint32_t releasedUse = 0;
  // The running host's output arena as mapped here (used by the reading thread).
  MappingCache outputMapping;
  uint64_t nextSeq = 1;
  std::map<uint64_t, std::shared_ptr<Pending>> pending;
  uint32_t restarts = 0;
  std::wstring lastExit;
  std::wstring killReason;  // why the manager killed the running host
  int runningPid = 0;
  // The first start's outcome.
  bool firstDone = false;
  int firstCode = 0;
  std::wstring firstText;

  platform::UniqueFd stopEvent;
  std::mutex stopMutex;
  std::thread supervisor;
  std::minstd_rand jitter{std::random_device{}()};

  void Supervise();
  bool Spawn(HostProcess& out, std::wstring& error);
  int SyncCall(const HostProcess& host, Op op, const std::string& payload, uint32_t timeoutMs,
               int32_t& rc, std::string& text);
  void WaitForEnd(const HostProcess& host);
  // Reads every answer there is without waiting: false when the host closed
  // its end or sent what is not a frame of ours.
  bool Drain(const HostProcess& host);
  std::wstring Reap(const HostProcess& host);
  bool WaitStop(uint32_t ms);
  void ReportFirst(int code, const std::wstring& text);
  HostStatus Snapshot() const;  // under mutex
  void Tell(bool gone);
};

HostStatus IsolatedPlugin::State::Snapshot() const {
  HostStatus status;
  status.loaded = loaded;
  status.pid = runningPid;
  status.restarts = restarts;
  status.lastExit = lastExit;
  return status;
}

void IsolatedPlugin::State::Tell(bool gone) {
  if (!settings.observer) return;
  HostStatus status;
  {
    std::lock_guard lock(mutex);
    status = Snapshot();
  }
  settings.observer(path, status, gone);
}

bool IsolatedPlugin::State::Spawn(HostProcess& out, std::wstring& error) {
  // The manager runs as root: only a program no other account can replace.
  std::string program;
  std::string why;
  const uint32_t trusted = platform::CheckTrustedFile(settings.program, &program, &why);
  if (trusted != 0) {
    error = L"the host program \"" + FromUtf8(settings.program) + L"\" is not safe to run (" +
            (why.empty() ? L"error " + std::to_wstring(trusted) : FromUtf8(why)) + L")";
    return false;
  }
  if (::access(program.c_str(), X_OK) != 0) {
    error = L"the host program \"" + FromUtf8(program) + L"\" cannot be run: " + ErrnoText(errno);
    return false;
  }
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    error = L"no socket pair: " + ErrnoText(errno);
    return false;
  }
  platform::UniqueFd ours(pair[0]);
  platform::UniqueFd theirs(pair[1]);
  // Everything the child needs is built before the fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> args = {program,
                                   "--socket-fd",
                                   "3",
                                   "--parent-pid",
                                   std::to_string(::getpid()),
                                   "--memory-mb",
                                   std::to_string(settings.memoryMb),
                                   "--open-files",
                                   std::to_string(settings.openFiles),
                                   "--cpu-ms",
                                   std::to_string(settings.cpuMs)};
  if (settings.uid != 0) {
    args.push_back("--uid");
    args.push_back(std::to_string(settings.uid));
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int childEnd = theirs.get();
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = L"fork failed: " + ErrnoText(errno);
    return false;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (childEnd != 3) {
      if (::dup2(childEnd, 3) < 0) _exit(127);
    } else {
      ::fcntl(3, F_SETFD, 0);
    }
    ::syscall(SYS_close_range, 4U, ~0U, 0U);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  theirs.reset();
  platform::UniqueFd pidfd(PidfdOpen(pid));
  if (!pidfd) {
    error = L"no pidfd for the host: " + ErrnoText(errno);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
  }
  out.socket = std::make_shared<platform::UniqueFd>(std::move(ours));
  out.pidfd = std::make_shared<platform::UniqueFd>(std::move(pidfd));
  out.pid = pid;
  return true;
}

// A request answered on this thread, while no other call can be in progress
// (the host is not published yet): 1 answered, 0 the host ended, did not answer
// in time, or the manager stops.
int IsolatedPlugin::State::SyncCall(const HostProcess& host, Op op, const std::string& payload,
                                    uint32_t timeoutMs, int32_t& rc, std::string& text) {
  FrameHeader header;
  header.op = static_cast<uint32_t>(op);
  header.seq = 0;
  if (!SendFrame(host.socket->get(), header, reinterpret_cast<const uint8_t*>(payload.data()),
                 payload.size())) {
    return 0;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd fds[2] = {{host.socket->get(), POLLIN, 0}, {stopEvent.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return 0;
    if (ready <= 0) continue;
    if (fds[1].revents != 0) return 0;
    FrameHeader reply;
    Payload answer;
    const int got = ReceiveFrame(host.socket->get(), reply, answer, false);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EAGAIN) continue;
      return 0;
    }
    if (reply.op != static_cast<uint32_t>(Op::kReply) || reply.seq != 0) return 0;
    rc = reply.rc;
    text = answer.Text();
    return 1;
  }
}

bool IsolatedPlugin::State::Drain(const HostProcess& host) {
  for (;;) {
    FrameHeader reply;
    Payload answer;
    const int got = ReceiveFrame(host.socket->get(), reply, answer, false, &outputMapping);
    if (got < 0 && errno == EAGAIN) return true;
    if (got < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex);
    if (got <= 0 || reply.op != static_cast<uint32_t>(Op::kReply)) {
      // A host that sends what is not a frame of ours is not trusted further.
      if (got != 0 && killReason.empty()) killReason = L"killed: it sent a malformed answer";
      broken = true;
      Kill(host.pidfd->get());
      changed.notify_all();
      return false;
    }
    const auto it = pending.find(reply.seq);
    if (it == pending.end()) continue;  // its caller gave up (time-out)
    it->second->reply = reply;
    it->second->payload = std::move(answer);
    it->second->done = true;
    pending.erase(it);
    changed.notify_all();
  }
}

void IsolatedPlugin::State::WaitForEnd(const HostProcess& host) {
  for (;;) {
    pollfd fds[2] = {{stopEvent.get(), POLLIN, 0}, {host.pidfd->get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[0].revents != 0) return;
    if (fds[1].revents != 0) break;
  }
  // The host ended: what it answered before is handed out first.
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return !reading; });
  reading = true;
  lock.unlock();
  Drain(host);
  lock.lock();
  reading = false;
  changed.notify_all();
}

std::wstring IsolatedPlugin::State::Reap(const HostProcess& host) {
  Kill(host.pidfd->get());
  siginfo_t info{};
  int rc = -1;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(host.pidfd->get()), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return L"not reaped: " + ErrnoText(errno);
  if (info.si_code == CLD_EXITED) return L"exit code " + std::to_wstring(info.si_status);
  const char* name = ::sigabbrev_np(info.si_status);
  return L"signal " + (name != nullptr ? L"SIG" + FromUtf8(name) : std::to_wstring(info.si_status));
}

bool IsolatedPlugin::State::WaitStop(uint32_t ms) {
  pollfd fd{stopEvent.get(), POLLIN, 0};
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;
  }
}

void IsolatedPlugin::State::ReportFirst(int code, const std::wstring& text) {
  std::lock_guard lock(mutex);
  firstDone = true;
  firstCode = code;
  firstText = text;
  changed.notify_all();
}

void IsolatedPlugin::State::Supervise() {
  const std::string utf8Path = ToUtf8(path);
  bool first = true;
  uint32_t delay = std::max<uint32_t>(1, settings.backoffFirstMs);
  for (;;) {
    HostProcess host;
    std::wstring error;
    int32_t rc = 0;
    std::string text;
    bool loaded = false;
    if (!Spawn(host, error)) {
      if (first) {
        ReportFirst(1627, error);
        return;
      }
    } else if (SyncCall(host, Op::kLoad, utf8Path, settings.loadTimeoutMs, rc, text) == 0) {
      error = L"the host ended before the library was loaded";
    } else if (rc != 0) {
      error = FromUtf8(text);
    } else {
      loaded = true;
    }
    if (first) {
      if (!loaded) {
        if (host.pidfd) Reap(host);
        ReportFirst(rc != 0 ? rc : 1627, error);
        return;
      }
    } else if (loaded) {
      bool initialise = false;
      {
        std::lock_guard lock(mutex);
        initialise = initialised;
      }
      if (initialise) {
        int32_t initRc = 0;
        std::string ignored;
        if (SyncCall(host, Op::kInit, {}, settings.loadTimeoutMs, initRc, ignored) == 0) {
          loaded = false;
          error = L"the host ended in RixPlugin_Init";
        } else if (initRc != 0) {
          // As in the manager: the plug-in stays in use after a failed init.
          RIX_TRACE(kTraceW, L"RIX_PLUGIN_INIT failed(%ls, %d)", path.c_str(), initRc);
        }
      }
    }
    const auto started = Clock::now();
    if (loaded) {
      {
        std::lock_guard lock(mutex);
        this->host = host;
        releasedUse = 0;  // the new host numbers its arena's uses afresh
        outputMapping = MappingCache();
        runningPid = host.pid;
        this->loaded = !stopping;
        if (first) {
          firstDone = true;
          firstCode = 0;
        }
        changed.notify_all();
      }
      Tell(false);
      if (!first) {
        RIX_TRACE(kTraceInfo,
                  L"[RIX Client][PluginHost] The host of plug-in DLL \"%ls\" was started again "
                  L"(pid %d, restart %u).",
                  path.c_str(), static_cast<int>(host.pid), restarts);
      }
      WaitForEnd(host);
    }
    std::wstring ended = host.pidfd ? Reap(host) : error;
    if (loaded) {
      // ended is how it ended; the load's own failure otherwise
    } else if (host.pidfd) {
      ended = error + L" (" + ended + L")";
    }
    size_t failedCalls = 0;
    bool stop = false;
    {
      std::lock_guard lock(mutex);
      this->loaded = false;
      this->host = HostProcess();
      broken = false;
      runningPid = 0;
      for (auto& [seq, call] : pending) {
        call->failed = true;
        call->done = true;
        ++failedCalls;
      }
      pending.clear();
      if (!killReason.empty()) ended = killReason + L" (" + ended + L")";
      killReason.clear();
      stop = stopping;
      if (!stop) {
        lastExit = ended;
        ++restarts;
      }
      changed.notify_all();
    }
    if (stop) return;
    Tell(false);
    // A host that ran long enough starts again at once (after the first delay).
    if (Clock::now() - started >= std::chrono::milliseconds(settings.backoffCapMs)) {
      delay = std::max<uint32_t>(1, settings.backoffFirstMs);
    }
    const uint32_t quarter = delay / 4;
    const uint32_t wait =
        delay - quarter + (quarter > 0 ? static_cast<uint32_t>(jitter() % (2 * quarter + 1)) : 0);
    RIX_TRACE(kTraceFatal,
              L"[RIX Client][PluginHost] The host of plug-in DLL \"%ls\" (pid %d) ended: %ls. "
              L"%u call(s) in progress failed; the plug-in is unloaded and its host starts again "
              L"in %u ms.",
              path.c_str(), static_cast<int>(host.pid), ended.c_str(),
              static_cast<unsigned>(failedCalls), wait);
    first = false;
    if (WaitStop(wait)) return;
    delay = static_cast<uint32_t>(
        std::min<uint64_t>(static_cast<uint64_t>(delay) * 2, std::max(1u, settings.backoffCapMs)));
  }
}

IsolatedPlugin::IsolatedPlugin(std::shared_ptr<State> state) : state_(std::move(state)) {}

IsolatedPlugin::~IsolatedPlugin() { Stop(); }

std::shared_ptr<IsolatedPlugin> IsolatedPlugin::Start(const std::wstring& path,
                                                      const HostSettings& settings,
                                                      int& errorCode, std::wstring& errorText) {
  auto state = std::make_shared<State>();
  state->path = path;
  state->settings = settings;
  state->stopEvent.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->stopEvent) {
    errorCode = 1627;
    errorText = L"no event: " + ErrnoText(errno);
    return nullptr;
  }
  try {
    state->supervisor = std::thread([state] { state->Supervise(); });
  } catch (const std::system_error& e) {
    errorCode = 1627;
    errorText = L"no supervisor thread: " + FromUtf8(e.what());
    return nullptr;
  }
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] { return state->firstDone; });
  if (state->firstCode != 0) {
    errorCode = state->firstCode;
    errorText = state->firstText;
    lock.unlock();
    state->supervisor.join();
    return nullptr;
  }
  lock.unlock();
  return std::shared_ptr<IsolatedPlugin>(new IsolatedPlugin(state));
}

void IsolatedPlugin::Stop(uint32_t drainMs) {
  std::lock_guard stopLock(state_->stopMutex);
  {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.loaded && !s.stopping && drainMs > 0) {
      s.draining = true;
      s.loaded = false;
      s.changed.wait_for(lock, std::chrono::milliseconds(drainMs),
                         [&] { return s.pending.empty() || !s.host.socket; });
      s.draining = false;
    }
    s.stopping = true;
    s.loaded = false;
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(state_->stopEvent.get(), &one, sizeof one);
  if (state_->supervisor.joinable() && state_->supervisor.get_id() != std::this_thread::get_id()) {
    state_->supervisor.join();
    state_->Tell(true);
  }
}

HostStatus IsolatedPlugin::Status() const {
  std::lock_guard lock(state_->mutex);
  return state_->Snapshot();
}

int32_t IsolatedPlugin::Init(uint32_t timeoutMs) {
  {
    // Before the call: a host that ends in it is initialised when restarted.
    std::lock_guard lock(state_->mutex);
    state_->initialised = true;
  }
  const int32_t rc = Call(Op::kInit, nullptr, 0, nullptr, nullptr, nullptr, timeoutMs);
  return rc == kHostStopped ? kHostFailed : rc;
}

int32_t IsolatedPlugin::Deinit(uint32_t timeoutMs) {
  {
    // Whatever it answers: a plug-in that was asked to stop is not started
    // again by a restart of its host (inside the manager it would never get
    // another RixPlugin_Init either).
    std::lock_guard lock(state_->mutex);
    state_->initialised = false;
  }
  const int32_t rc = Call(Op::kDeinit, nullptr, 0, nullptr, nullptr, nullptr, timeoutMs);
  return rc == kHostStopped ? kHostFailed : rc;
}

int32_t IsolatedPlugin::Data(Op op, const uint8_t* input, size_t length, Payload& output,
                             bool& freed, int32_t& freeRc) {
  return Call(op, input, length, &output, &freed, &freeRc, state_->settings.callTimeoutMs);
}

bool IsolatedPlugin::Loaded() const {
  std::lock_guard lock(state_->mutex);
  return state_->loaded;
}

int32_t IsolatedPlugin::Call(Op op, const uint8_t* input, size_t length, Payload* output,
                             bool* freed, int32_t* freeRc, uint32_t timeoutMs) {
  State& s = *state_;
  auto call = std::make_shared<Pending>();
  FrameHeader header;
  header.op = static_cast<uint32_t>(op);
  HostProcess host;
  bool arena = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return kHostStopped;
    if ((!s.loaded && !s.draining) || !s.host.socket) return kHostFailed;
    header.seq = s.nextSeq++;
    header.arenaUse = s.releasedUse;
    s.pending[header.seq] = call;
    host = s.host;
    if (length > kInlineLimit && !s.inputArenaBusy) {
      s.inputArenaBusy = true;
      arena = true;
    }
  }
  // The arena is this call's until it returns (the host reads the input only
  // while the call runs; a host left behind by a time-out is killed).
  struct ArenaRelease {
    State& s;
    bool held;
    ~ArenaRelease() {
      if (!held) return;
      std::lock_guard lock(s.mutex);
      s.inputArenaBusy = false;
    }
  } arenaRelease{s, arena};
  const bool sent = arena && s.inputArena.Fill(input, length)
                        ? SendFrameIn(host.socket->get(), header, s.inputArena.fd(), length)
                        : SendFrame(host.socket->get(), header, input, length);
  if (!sent) {
    std::lock_guard lock(s.mutex);
    s.pending.erase(header.seq);
    return kHostFailed;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (call->done || Clock::now() >= deadline) break;
    if (s.reading || s.broken || s.host.socket != host.socket) {
      s.changed.wait_until(lock, deadline);
      continue;
    }
    // This caller reads: its answer wakes it directly.
    s.reading = true;
    lock.unlock();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd fds[2] = {{host.socket->get(), POLLIN, 0}, {host.pidfd->get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(left, 0)) + 1);
    bool ended = false;
    if (ready > 0 && fds[0].revents != 0) ended = !s.Drain(host);
    if (ready > 0 && fds[1].revents != 0) ended = true;
    lock.lock();
    s.reading = false;
    s.changed.notify_all();
    if (ended && !call->done) {
      // The supervisor answers the calls of a host that ended.
      s.changed.wait_until(lock, deadline, [&] { return call->done; });
    }
  }
  if (!call->done) {
    s.pending.erase(header.seq);
    // Only the host this call went to, and only once.
    if (s.host.pidfd == host.pidfd) {
      if (s.killReason.empty()) {
        s.killReason = std::wstring(L"killed: ") + OpName(op) + L" did not return within " +
                       std::to_wstring(timeoutMs) + L" ms";
      }
      s.loaded = false;
    }
    lock.unlock();
    RIX_TRACE(kTraceFatal,
              L"[RIX Client][PluginHost] %ls of plug-in DLL \"%ls\" did not return within %u ms: "
              L"its host (pid %d) is killed.",
              OpName(op), s.path.c_str(), timeoutMs, static_cast<int>(host.pid));
    Kill(host.pidfd->get());
    return kHostFailed;
  }
  if (call->failed) return kHostFailed;
  if (output != nullptr) {
    *output = std::move(call->payload);
    const uint32_t use = call->reply.arenaUse;
    if (use != 0) {
      // The host may reuse its arena once this payload is gone; the next
      // request tells it so.
      std::weak_ptr<State> weak = state_;
      const auto socket = host.socket;
      output->OnRelease([weak, socket, use] {
        const auto state = weak.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        if (state->host.socket == socket && use > state->releasedUse) state->releasedUse = use;
      });
    }
  }
  if (freed != nullptr) *freed = (call->reply.flags & kFlagFreed) != 0;
  if (freeRc != nullptr) *freeRc = call->reply.freeRc;
  return call->reply.rc;
}

}  // namespace rix::plughost

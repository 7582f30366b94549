// Per-test roots, child processes that re-run this test binary in a role, and
// a capture of the trace lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/registry.h"

extern char** environ;

namespace rix::kipc::testing {

// A fresh runtime root, registry and configuration folder under a mkdtemp
// directory, open to other local accounts so a child under another uid can
// reach them.
class TempRoot {
 public:
  TempRoot() {
    char pattern[] = "/tmp/rix-kipc-XXXXXX";
    dir_ = mkdtemp(pattern);
    chmod(dir_.c_str(), 0755);
    std::filesystem::create_directories(dir_ + "/run");
    std::filesystem::create_directories(dir_ + "/etc");
    // Every account makes its own namespace in the runtime root.
    chmod((dir_ + "/run").c_str(), 01777);
    chmod((dir_ + "/etc").c_str(), 0755);
    setenv("RIX_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    setenv("RIX_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
    setenv("RIX_CONFIG_DIR", (dir_ + "/etc").c_str(), 1);
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  std::string runtime() const { return dir_ + "/run"; }

 private:
  std::string dir_;
};

// Writes KIPCAllowedUids (REG_SZ, `uids` as given) into the registry the
// process uses; false when it could not.
inline bool SetAllowedUids(const std::string& uids) {
  std::string bytes;
  for (char c : uids) bytes += std::string{c, '\0'};
  bytes.append(2, '\0');
  platform::HKEY key = 0;
  if (platform::RegCreateKey(platform::HKEY_LOCAL_MACHINE, kRegRixKey, platform::KEY_ALL_ACCESS,
                             &key, nullptr) != 0) {
    return false;
  }
  const bool written =
      platform::RegSetValue(key, L"KIPCAllowedUids", platform::REG_SZ, bytes.data(),
                            static_cast<uint32_t>(bytes.size())) == 0;
  platform::RegCloseKey(key);
  return written;
}

// Child roles: "--child=<role>" followed by arguments.
using ChildRole = std::function<int(const std::vector<std::string>&)>;
inline std::map<std::string, ChildRole>& ChildRoles() {
  static std::map<std::string, ChildRole> roles;
  return roles;
}

inline int RunChildRole(int argc, char** argv) {
  if (argc < 2 || std::strncmp(argv[1], "--child=", 8) != 0) return -1;
  auto it = ChildRoles().find(argv[1] + 8);
  if (it == ChildRoles().end()) return 99;
  return it->second(std::vector<std::string>(argv + 2, argv + argc));
}

inline std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A child process: this binary in a role, or any program, optionally run
// under another uid through `setpriv`.
class Child {
 public:
  static std::vector<std::string> Role(const std::string& role, std::vector<std::string> args) {
    std::vector<std::string> all{SelfPath(), "--child=" + role};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  static std::vector<std::string> AsUser(uint32_t uid, std::vector<std::string> argv) {
    std::vector<std::string> all{"setpriv", "--reuid=" + std::to_string(uid),
                                 "--regid=" + std::to_string(uid), "--clear-groups"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  }

  explicit Child(std::vector<std::string> argv, const std::string& stdoutFile = "") {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdoutFile.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (posix_spawnp(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Exit status, 128 + signal for a killed child, -1 when it did not end in time.
  int Wait(int timeoutMs = 30000) {
    if (pid_ <= 0) return -1;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return -1;
    pollfd p{pidfd, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    close(pidfd);
    if (ready != 1) return -1;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }
  int Kill() {
    kill(pid_, SIGKILL);
    return Wait();
  }

 private:
  pid_t pid_ = -1;
};

// Waits (bounded) until `ready()` holds; false on time-out.
inline bool WaitUntil(const std::function<bool()>& ready, int timeoutMs = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Collects every trace line of this process while alive.
class TraceCapture {
 public:
  TraceCapture() { SetTraceSinkForTesting(&TraceCapture::Sink, this); }
  ~TraceCapture() { SetTraceSinkForTesting(nullptr, nullptr); }
  // Waits until a line containing `text` was traced.
  bool WaitFor(const std::string& text, int timeoutMs = 20000) {
    std::unique_lock guard(lock_);
    return cv_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                        [&] { return HasLocked(text); });
  }
  bool Has(const std::string& text) {
    std::lock_guard guard(lock_);
    return HasLocked(text);
  }
  std::vector<std::pair<int, std::string>> Lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  bool HasLocked(const std::string& text) const {
    for (const auto& line : lines_) {
      if (line.second.find(text) != std::string::npos) return true;
    }
    return false;
  }
  static bool Sink(const TraceRecord& record, void* context) {
    auto* self = static_cast<TraceCapture*>(context);
    std::lock_guard guard(self->lock_);
    self->lines_.emplace_back(record.level, ToUtf8(record.message));
    self->cv_.notify_all();
    return true;
  }
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace rix::kipc::testing

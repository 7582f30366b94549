// Helpers shared by the pipe, trace, log-client and log-server tests: a
// private runtime root per test, captured trace lines, child processes of the
// test binary itself, and a watchdog that ends a wait that went wrong.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rix/common/trace.h"

extern char** environ;

namespace rix::testing {

// A fresh temporary folder used as runtime root and registry for one test.
class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "rix-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    setenv("RIX_RUNTIME_DIR", (path_ + "/run").c_str(), 1);
    setenv("RIX_REGISTRY", (path_ + "/registry.db").c_str(), 1);
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One line as the log server would have received it.
struct CapturedTrace {
  int64_t time;
  uint32_t processId;
  uint32_t threadId;
  int level;
  std::wstring sourceFile;
  int line;
  std::wstring message;
};

// Collects the lines that would go to the log server while alive.
class TraceCapture {
 public:
  TraceCapture() { SetTraceSinkForTesting(&TraceCapture::Sink, this); }
  ~TraceCapture() { SetTraceSinkForTesting(nullptr, nullptr); }

  std::vector<CapturedTrace> Records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::wstring> Lines() const {
    std::vector<std::wstring> lines;
    for (const auto& r : Records()) lines.push_back(r.message);
    return lines;
  }
  bool Contains(const std::wstring& text) const {
    for (const auto& line : Lines()) {
      if (line.find(text) != std::wstring::npos) return true;
    }
    return false;
  }
  // The sink's answer: true plays a reachable log server.
  void SetAnswer(bool answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
  }

 private:
  static bool Sink(const TraceRecord& record, void* context) {
    auto* self = static_cast<TraceCapture*>(context);
    std::lock_guard lock(self->mutex_);
    self->records_.push_back({record.time, record.processId, record.threadId, record.level,
                              record.sourceFile, record.line, record.message});
    return self->answer_;
  }

  mutable std::mutex mutex_;
  std::vector<CapturedTrace> records_;
  bool answer_ = true;
};

// Runs `action` once, after `timeout`, unless destroyed first.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds timeout, std::function<void()> action)
      : thread_([this, timeout, action = std::move(action)] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, timeout, [this] { return done_; })) action();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Path of the running test binary.
inline std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Starts a program with `args` (argv[0] included); the pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Starts the test binary itself in a child role.
inline pid_t SpawnChild(const std::vector<std::string>& roleArgs) {
  std::vector<std::string> args{SelfPath(), "--child"};
  args.insert(args.end(), roleArgs.begin(), roleArgs.end());
  return Spawn(args);
}

// Waits up to `timeout` for the child; its raw wait status, or -1 when it did
// not end in time (it is then killed and reaped).
inline int WaitChild(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    do {
      rc = poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    close(pidfd);
    if (rc == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
  }
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

}  // namespace rix::testing

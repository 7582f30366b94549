// Per-test runtime root and child processes that re-run this test binary.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace rix::testing {

// A fresh runtime root (and registry path) under a mkdtemp directory.
class TempRoot {
 public:
  TempRoot() {
    char pattern[] = "/tmp/rix-sync-XXXXXX";
    dir_ = mkdtemp(pattern);
    setenv("RIX_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    setenv("RIX_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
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

// Child roles: "--child=<role>" followed by arguments.
using ChildRole = std::function<int(const std::vector<std::string>&)>;
inline std::map<std::string, ChildRole>& ChildRoles() {
  static std::map<std::string, ChildRole> roles;
  return roles;
}

// Runs a child role when argv asks for one; returns -1 otherwise.
inline int RunChildRole(int argc, char** argv) {
  if (argc < 2 || std::strncmp(argv[1], "--child=", 8) != 0) return -1;
  auto it = ChildRoles().find(argv[1] + 8);
  if (it == ChildRoles().end()) return 99;
  return it->second(std::vector<std::string>(argv + 2, argv + argc));
}

class Child {
 public:
  // `uid` >= 0 runs the child under that user and group (through setpriv).
  Child(const std::string& role, const std::vector<std::string>& args, int uid = -1) {
    std::vector<std::string> all;
    if (uid >= 0) {
      all = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
             "--regid=" + std::to_string(uid), "--clear-groups",
             std::filesystem::read_symlink("/proc/self/exe").string()};
    } else {
      all = {"/proc/self/exe"};
    }
    all.push_back("--child=" + role);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Exit status, 128 + signal for a killed child, -1 when it did not end in time.
  int Wait(int timeoutMs = 20000) {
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
  int Kill() {
    kill(pid_, SIGKILL);
    return Wait();
  }

 private:
  pid_t pid_ = -1;
};

// Waits (bounded) until the kernel thread `tid` of process `pid` (this one
// when 0) sleeps.
inline bool WaitUntilSleeping(uint32_t tid, int timeoutMs = 10000, pid_t pid = 0) {
  const std::string path = (pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid)) +
                           "/task/" + std::to_string(tid) + "/stat";
  for (int i = 0; i < timeoutMs * 10; ++i) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto pos = stat.rfind(')');
    if (pos != std::string::npos && pos + 2 < stat.size() && stat[pos + 2] == 'S') return true;
    usleep(100);
  }
  return false;
}

}  // namespace rix::testing

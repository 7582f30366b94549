// Test support shared by the registry, rixreg and registry-helper tests: a
// temporary root per test (RIX_REGISTRY and RIX_RUNTIME_DIR point into it) and
// child processes with bounded waits.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "rix/platform/registry.h"

extern char** environ;

namespace regtest {

// An open key closed at scope exit.
struct Key {
  rix::platform::HKEY h = 0;
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h != 0) rix::platform::RegCloseKey(h);
  }
};

// A text as REG_SZ stores it: UTF-16LE, with its NUL unless told otherwise.
inline std::string Utf16(std::u16string_view text, bool withNul = true) {
  std::string out;
  for (char16_t u : text) {
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  }
  if (withNul) out.append(2, '\0');
  return out;
}

// A REG_DWORD's four little-endian bytes.
inline std::string Dword(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// A fresh directory for one test; the registry database lives in it.
class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "rixreg-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    setenv("RIX_REGISTRY", DbPath().c_str(), 1);
    setenv("RIX_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
  }
  ~TempRoot() {
    rix::platform::RegCloseThreadConnection();
    std::error_code ec;
    // Undo any chmod a test made so that everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string DbPath() const { return dir_ + "/reg.db"; }

 private:
  std::string dir_;
};

inline std::string SelfExe() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

// A child process with optional pipes to its stdin and from its stdout.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) close(pidfd_);
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

  // Starts argv[0] (a path) with the current environment plus `extraEnv`
  // ("NAME=value"). With `pipes`, the child's stdin and stdout are ours.
  bool Start(const std::vector<std::string>& argv, bool pipes,
             const std::vector<std::string>& extraEnv = {}) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
    for (const std::string& e : extraEnv) envStore.push_back(e);
    std::vector<char*> env;
    for (std::string& e : envStore) env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    if (pipes) {
      if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) return false;
      posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    }
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (pipes) {
      close(inPipe[0]);
      close(outPipe[1]);
      in_ = inPipe[1];
      out_ = outPipe[0];
    }
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    return pidfd_ >= 0;
  }

  // Reads one line from the child's stdout (without the newline); false on
  // end of output or time-out.
  bool ReadLine(std::string* line, int timeoutMs) {
    line->clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char ch = 0;
      if (read(out_, &ch, 1) != 1) return false;
      if (ch == '\n') return true;
      *line += ch;
    }
  }

  bool WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    return write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The exit status (128 + signal for a killed child), or -1 after a
  // time-out (the child is then killed).
  int Wait(int timeoutMs) {
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return -1;
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

// Runs a program to its end, collecting what it writes to stdout and stderr.
struct RunResult {
  int status = -1;
  std::string out;
};

inline RunResult RunProgram(std::vector<std::string> argv, int timeoutMs = 60000) {
  RunResult result;
  std::string pattern = (std::filesystem::temp_directory_path() / "rixreg-out-XXXXXX").string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd p{pidfd, POLLIN, 0};
    if (pidfd < 0 || poll(&p, 1, timeoutMs) <= 0) kill(pid, SIGKILL);
    if (pidfd >= 0) close(pidfd);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    result.out.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(pattern.c_str());
  return result;
}

}  // namespace regtest

// Pieces of the manager's load test: the listener fed through its standard
// input, the manager found among the listener's children, latency summaries
// and the sampling of the manager's memory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kipc_test_support.h"

extern char** environ;

namespace rix::agent_test::loadtest {

inline double MicrosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

struct Percentiles {
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

inline Percentiles Summarise(std::vector<double> samples) {
  Percentiles p;
  if (samples.empty()) return p;
  std::sort(samples.begin(), samples.end());
  auto at = [&](size_t percent) {
    return samples[std::min(samples.size() - 1, samples.size() * percent / 100)];
  };
  p.p50 = at(50);
  p.p90 = at(90);
  p.p99 = at(99);
  p.max = samples.back();
  return p;
}

// kvlisten with its standard input on a pipe of this process (one parameter
// string a line) and its log in a file. Stop() ends it with SIGTERM, as the
// service manager does; the destructor kills what is left.
class FedListener {
 public:
  FedListener(const std::string& kvlisten, const std::string& manager, const std::string& log) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args{kvlisten, "--manager", manager};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    input_ = fds[1];
  }
  ~FedListener() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  FedListener(const FedListener&) = delete;
  FedListener& operator=(const FedListener&) = delete;

  bool Started() const { return pid_ > 0 && input_ >= 0; }
  pid_t pid() const { return pid_; }

  bool Send(const std::string& command) {
    std::lock_guard<std::mutex> hold(lock_);
    const std::string line = command + "\n";
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = write(input_, line.data() + done, line.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // SIGTERM, then the exit status (-1 when it did not end in time).
  int Stop(int timeoutMs) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::mutex lock_;
};

// The child of `parent` whose command name is `name` (0 when none appears
// within a bounded wait).
inline pid_t ChildNamed(pid_t parent, const std::string& name) {
  pid_t found = 0;
  kipc::testing::WaitUntil(
      [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
          const std::string pid = entry.path().filename().string();
          if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
          std::ifstream in(entry.path() / "stat");
          std::string stat;
          std::getline(in, stat);
          // "PID (COMM) STATE PPID ..."
          const size_t open = stat.find('(');
          const size_t close = stat.rfind(')');
          if (open == std::string::npos || close == std::string::npos) continue;
          std::istringstream rest(stat.substr(close + 2));
          std::string state;
          long ppid = 0;
          rest >> state >> ppid;
          if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) {
            found = static_cast<pid_t>(std::stol(pid));
            return true;
          }
        }
        return false;
      },
      30000);
  return found;
}

// One line value of /proc/PID/<file> in kB ("VmRSS:", "Pss:"); -1 when absent.
inline long ProcKib(pid_t pid, const char* file, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Samples the resident memory (VmRSS) and proportional share (Pss) of a
// process at a fixed period on a thread of its own, from construction to Stop().
class MemorySampler {
 public:
  struct Sample {
    double atSeconds;
    long rssKib;
    long pssKib;
  };

  MemorySampler(pid_t pid, std::chrono::milliseconds period) : pid_(pid) {
    start_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this, period] {
      std::unique_lock<std::mutex> hold(lock_);
      do {
        samples_.push_back(Take());
      } while (!wake_.wait_for(hold, period, [&] { return stop_; }));
    });
  }
  ~MemorySampler() { Stop(); }

  void Stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stop_) return;
      stop_ = true;
      samples_.push_back(Take());
    }
    wake_.notify_all();
    thread_.join();
  }

  // The first sample taken after a quarter of the run: the warmed-up level.
  const Sample& WarmedUp() const {
    const double warm = samples_.back().atSeconds / 4;
    for (const Sample& s : samples_) {
      if (s.atSeconds >= warm) return s;
    }
    return samples_.back();
  }

  // The last sample's VmRSS within `growth` of the warmed-up level.
  bool Flat(double growth, std::string* why) const {
    const Sample& base = WarmedUp();
    const Sample& last = samples_.back();
    if (base.rssKib <= 0 || last.rssKib <= 0) {
      *why = "no memory sample of the manager";
      return false;
    }
    if (last.rssKib > base.rssKib * (1 + growth)) {
      *why = "VmRSS grew from " + std::to_string(base.rssKib) + " kB (" +
             std::to_string(base.atSeconds) + " s) to " + std::to_string(last.rssKib) + " kB";
      return false;
    }
    return true;
  }

  std::string Report() const {
    long maxRss = 0, maxPss = 0;
    for (const Sample& s : samples_) {
      maxRss = std::max(maxRss, s.rssKib);
      maxPss = std::max(maxPss, s.pssKib);
    }
    const Sample& first = samples_.front();
    const Sample& base = WarmedUp();
    const Sample& last = samples_.back();
    char text[512];
    std::snprintf(text, sizeof text,
                  "manager memory (%zu samples), VmRSS / Pss kB: first %ld / %ld, after warm-up "
                  "(%.1f s) %ld / %ld, last %ld / %ld, max %ld / %ld",
                  samples_.size(), first.rssKib, first.pssKib, base.atSeconds, base.rssKib,
                  base.pssKib, last.rssKib, last.pssKib, maxRss, maxPss);
    return text;
  }

 private:
  Sample Take() const {
    return Sample{std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(),
                  ProcKib(pid_, "status", "VmRSS:"), ProcKib(pid_, "smaps_rollup", "Pss:")};
  }

  pid_t pid_;
  std::chrono::steady_clock::time_point start_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<Sample> samples_;
  std::thread thread_;
};

}  // namespace rix::agent_test::loadtest

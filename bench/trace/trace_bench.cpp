// The trace facility's two costs, each against a baseline measured in the
// same iteration:
//  - TraceWithoutLogServer: a trace call while no log server runs, against a
//    relaxed atomic increment. Counters: trace_ns, baseline_ns, cost_vs_baseline.
//  - TraceThroughRixlogd: trace lines per second into a running rixlogd,
//    against a raw connect + send + close of a LOG_WRITE-sized message on the
//    same socket type to a minimal accept-and-drain server. Counters:
//    lines_per_s, baseline_per_s, cost_vs_baseline.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "rix/common/logcl_Command.h"
#include "rix/common/pipe_Server.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/message_pipe.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Nanos(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

// A private runtime directory for the run.
class RuntimeRoot {
 public:
  RuntimeRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "rix-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    setenv("RIX_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
  }
  ~RuntimeRoot() { std::filesystem::remove_all(dir_); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

void TraceWithoutLogServer(benchmark::State& state) {
  RuntimeRoot root;
  rix::SetTraceSinkForTesting(nullptr, nullptr);  // the real route, gate open
  rix::TraceInit(nullptr, nullptr, L"-BENCH-", true);
  constexpr int kBatch = 4096;
  std::atomic<uint64_t> counter{0};
  double traceNs = 0;
  double baselineNs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) rix::TraceW(5, L"bench", i, L"dropped line %d", i);
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) counter.fetch_add(1, std::memory_order_relaxed);
    const auto t2 = Clock::now();
    traceNs += Nanos(t1 - t0);
    baselineNs += Nanos(t2 - t1);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  benchmark::DoNotOptimize(counter.load());
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  state.counters["trace_ns"] = traceNs / calls;
  state.counters["baseline_ns"] = baselineNs / calls;
  state.counters["cost_vs_baseline"] = traceNs / baselineNs;
  state.SetItemsProcessed(static_cast<int64_t>(calls));
}
BENCHMARK(TraceWithoutLogServer)->UseManualTime();

// rixlogd writing to /dev/null, for the length of one benchmark.
class RunningLogServer {
 public:
  RunningLogServer() {
    const char* argv[] = {RIXLOGD_PATH, "--file", "/dev/null", nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
      return;
    }
    // Ready once a connection succeeds (an empty one is ignored); bounded.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      uint32_t error = 0;
      if (rix::platform::MessagePipeConnection::Connect(rix::kLogServerPipeName, 1000, &error)) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~RunningLogServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The baseline peer: accepts on a SEQPACKET socket and drains each
// connection until its end.
class DrainServer {
 public:
  explicit DrainServer(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr = Address();
    unlink(path_.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 128) != 0) {
      std::abort();
    }
    thread_ = std::thread([this] {
      char buffer[2048];
      for (;;) {
        const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;  // shut down
        while (recv(conn, buffer, sizeof buffer, 0) > 0) {
        }
        close(conn);
      }
    });
  }
  ~DrainServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  sockaddr_un Address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    return addr;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

void RawSend(const sockaddr_un& addr, const std::string& message) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    for (size_t done = 0; done < message.size(); done += 1024) {
      send(fd, message.data() + done, std::min<size_t>(1024, message.size() - done), MSG_NOSIGNAL);
    }
  }
  close(fd);
}

void TraceThroughRixlogd(benchmark::State& state) {
  RuntimeRoot root;
  RunningLogServer server;
  if (!server.ready()) {
    state.SkipWithError("rixlogd did not start");
    return;
  }
  DrainServer drain(root.dir() + "/drain.sock");
  const sockaddr_un drainAddr = drain.Address();
  rix::SetTraceSinkForTesting(nullptr, nullptr);
  rix::TraceInit(nullptr, nullptr, L"-BENCH-", true);
  const wchar_t* text = L"[RIX Client Util][Bench] a trace line of ordinary length, %d";
  // The baseline sends what a trace call sends.
  const std::string message =
      rix::ToUtf16Le(rix::BuildLogWriteCommand(1700000000, 1234, 1234, 5, L"bench", 1,
                                               L"[-BENCH-][trace_bench][RIX Client Util][Bench] a "
                                               L"trace line of ordinary length, 1")) +
      std::string(2, '\0');

  constexpr int kBatch = 64;
  double traceNs = 0;
  double baselineNs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) rix::TraceW(5, L"bench", i, text, i);
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) RawSend(drainAddr, message);
    const auto t2 = Clock::now();
    traceNs += Nanos(t1 - t0);
    baselineNs += Nanos(t2 - t1);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double lines = static_cast<double>(state.iterations()) * kBatch;
  state.counters["lines_per_s"] = lines / (traceNs * 1e-9);
  state.counters["baseline_per_s"] = lines / (baselineNs * 1e-9);
  state.counters["cost_vs_baseline"] = traceNs / baselineNs;
  state.SetItemsProcessed(static_cast<int64_t>(lines));
}
BENCHMARK(TraceThroughRixlogd)->UseManualTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

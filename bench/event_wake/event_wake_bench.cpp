// Cross-process wake latency: a ping-pong between two processes through two
// named auto-reset events, against a raw futex ping-pong on a shared file
// measured in the same run. Reports the round trip of each and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "rix/platform/sync.h"

extern char** environ;

namespace {

using rix::platform::Event;
using rix::platform::kInfinite;
using rix::platform::kWaitObject0;

// Layout shared by both processes at the start of the mapped file. The counters only go up and are
// compared for inequality alone, so wrapping around does no harm.
struct FutexPair {
  std::atomic<uint32_t> ping;
  std::atomic<uint32_t> pong;
};

// The kernel sleeps only if the word still holds `value`, so a wake between the caller's load and
// this call is not lost. It may also return early, which is why callers test the word again in a
// loop. The private flag is absent because the waiter and the waker are different processes.
void FutexWait(std::atomic<uint32_t>& word, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, value, nullptr, nullptr, 0);
}
void FutexWake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Either process may come first: the file is created if needed, and growing it to 4096 bytes fills
// it with zeros, so both counters start at 0. A second call with the same size leaves the contents
// alone.
FutexPair* MapPair(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, 4096) != 0) return nullptr;
  void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  return map == MAP_FAILED ? nullptr : static_cast<FutexPair*>(map);
}

// Child roles: answer every ping with a pong until killed.
int PongFutex(const std::string& path) {
  FutexPair* pair = MapPair(path);
  if (pair == nullptr) return 2;
  uint32_t seen = 0;  // the file is new: pings already sent still count
  for (;;) {
    uint32_t now;
    while ((now = pair->ping.load()) == seen) FutexWait(pair->ping, seen);
    // Takes over the value just read instead of adding one, so several pings seen at once get a
    // single pong.
    seen = now;
    pair->pong.fetch_add(1);
    FutexWake(pair->pong);
  }
}

// Opens the events without creating them, so the parent must have created both before starting
// this role. Exit code 2 means an event could not be opened, 3 that a wait failed.
int PongEvent() {
  uint32_t error = 0;
  auto ping = Event::Open("bench_ping", &error);
  auto pong = Event::Open("bench_pong", &error);
  if (!ping || !pong) return 2;
  for (;;) {
    if (ping->Wait(kInfinite) != kWaitObject0) return 3;
    pong->Set();
  }
}

// Owns a child process running this program in a pong role. The child inherits the environment, so
// TempRoot must be constructed first for its runtime folder to apply there too.
class Partner {
 public:
  explicit Partner(std::initializer_list<std::string> args) {
    std::vector<std::string> all{"/proc/self/exe"};
    all.insert(all.end(), args);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
  }
  ~Partner() {
    if (pid_ > 0) {
      // The pong loops have no normal end, so the child is killed, then waited for so that no
      // zombie remains.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Declared before the partner in each benchmark, so it is destroyed after it and the folder
// outlives the child.
class TempRoot {
 public:
  TempRoot() {
    char pattern[] = "/tmp/rix-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    setenv("RIX_RUNTIME_DIR", dir_.c_str(), 1);
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Mean round trip in nanoseconds of `rounds` raw futex ping-pongs.
double FutexRoundTripNs(const TempRoot& root, int64_t rounds) {
  const std::string path = root.dir() + "/futex_pair";
  FutexPair* pair = MapPair(path);
  if (pair == nullptr) return 0;
  Partner partner({"--pong-futex", path});
  // First round trip: the partner is up.
  auto roundTrip = [pair] {
    // Read before the ping goes out: if the partner answered before this load, the loop below
    // would wait for a second pong that never comes.
    const uint32_t before = pair->pong.load();
    pair->ping.fetch_add(1);
    FutexWake(pair->ping);
    while (pair->pong.load() == before) FutexWait(pair->pong, before);
  };
  // Untimed, so that starting the child process does not count in the mean.
  roundTrip();
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < rounds; ++i) roundTrip();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  munmap(pair, 4096);
  return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(rounds);
}

void BM_RawFutexPingPong(benchmark::State& state) {
  TempRoot root;
  const std::string path = root.dir() + "/futex_pair";
  FutexPair* pair = MapPair(path);
  Partner partner({"--pong-futex", path});
  for (auto _ : state) {
    const uint32_t before = pair->pong.load();
    pair->ping.fetch_add(1);
    FutexWake(pair->ping);
    while (pair->pong.load() == before) FutexWait(pair->pong, before);
  }
  munmap(pair, 4096);
}
// Wall time is what counts here, since much of a round trip is spent asleep while the other
// process runs.
BENCHMARK(BM_RawFutexPingPong)->UseRealTime();

void BM_NamedEventPingPong(benchmark::State& state) {
  TempRoot root;
  uint32_t error = 0;
  // Both events must exist before the partner starts, because it only opens them.
  auto ping = Event::Create("bench_ping", false, false, &error);
  auto pong = Event::Create("bench_pong", false, false, &error);
  if (!ping || !pong) {
    state.SkipWithError("cannot create the events");
    return;
  }
  Partner partner({"--pong-event"});
  // If the partner is still starting, the event stays signalled until its first wait, so this ping
  // is not lost.
  ping->Set();
  pong->Wait(kInfinite);  // the partner is up
  int64_t rounds = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Strict alternation keeps at most one signal pending on each event; an auto-reset event would
    // merge two into one.
    ping->Set();
    pong->Wait(kInfinite);
    ++rounds;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const double eventNs =
      std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(rounds);
  // The baseline makes as many round trips as the events did, with its own partner; the event
  // partner meanwhile sleeps in its wait.
  const double baselineNs = FutexRoundTripNs(root, rounds);
  state.counters["round_trip_ns"] = eventNs;
  state.counters["baseline_futex_ns"] = baselineNs;
  // A baseline of 0 means the shared file could not be mapped; the ratio is then reported as 0
  // instead of dividing by it.
  state.counters["ratio"] = baselineNs > 0 ? eventNs / baselineNs : 0;
}
BENCHMARK(BM_NamedEventPingPong)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The child roles are handled before the library sees the arguments, as their flags would be
  // rejected below as unrecognized.
  if (argc >= 3 && std::strcmp(argv[1], "--pong-futex") == 0) return PongFutex(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "--pong-event") == 0) return PongEvent();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

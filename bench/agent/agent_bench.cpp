// The SDK status query through rixagent against the raw KIPC query of the
// same command answered by a bare KIPC receiver, measured in the same run;
// and the idle manager's resident memory and wake-ups.
//
// Rounds alternate between the two receivers (each a process of its own on
// the SDK endpoint, id 10), so load changes hit both alike:
//   raw_    KIPC_SendData of a query 0x1B04 to a bare receiver (this program
//           in its "--serve" role) that answers 100;
//   agent_  the same raw query answered by rixagent;
//   sdk_    rixsdk_query_status(0) answered by rixagent.
// Counters: medians and p99 in microseconds; ratio = sdk median / raw median,
// agent_ratio = agent median / raw median; idle_rss_kib (VmRSS of rixagent
// after the rounds and a 1 s rest), idle_pss_kib (its proportional share,
// smaps_rollup) and idle_wakeups_per_s (context switches of
// all its threads over a 3 s idle window).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "rix/platform/sync.h"
#include "rixsdk/rixsdk.h"
#include "sdk_receiver.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using rix_bench::At;
using rix_bench::Micros;

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

bool WaitAvailable() {
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (rixsdk_query_status(1000) != RIXSDK_STATUS_AVAILABLE) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

long ReadStatusField(const std::string& file, const char* field) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

long ContextSwitches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string status = task.path().string() + "/status";
    total += ReadStatusField(status, "voluntary_ctxt_switches:") +
             ReadStatusField(status, "nonvoluntary_ctxt_switches:");
  }
  return total;
}

bool RawQuery(KIPC_HANDLE sender) {
  KIPC_COMMAND record{};
  KIPC_CreateCommand(&record, KIPC_QUERY, 0x1B04, 0, sender);
  const bool ok = KIPC_SendData(&record, KIPC_ID_RIXSDK, sender) == 0;
  KIPC_FreeCommand(&record, sender);
  return ok;
}

std::string g_agent;

void BM_StatusThroughAgent(benchmark::State& state) {
  char pattern[] = "/tmp/rix-agent-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  setenv("RIX_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  setenv("RIX_REGISTRY", (dir + "/registry.db").c_str(), 1);
  setenv("RIX_CONFIG_DIR", dir.c_str(), 1);
  fs::create_directories(dir + "/run");
  uint32_t error = 0;
  // The manager's two events; ready is never signalled, so the manager serves
  // its endpoints without watching a listener.
  auto ready = rix::platform::Event::Create("KVLISTEN_READY", true, false, &error);
  auto terminate = rix::platform::Event::Create("RIXAGENT_PROC_EVENT", true, false, &error);
  KIPC_HANDLE sender = KIPC_Init(nullptr, 0, "bench");
  std::vector<double> raw, agent, sdk;
  bool ok = ready && terminate && sender != nullptr;
  pid_t agentPid = -1;
  const int perRound = 200;
  for (auto _ : state) {
    const pid_t bare = Spawn({fs::read_symlink("/proc/self/exe").string(), "--serve"});
    ok = ok && WaitAvailable();
    for (int i = 0; i < perRound && ok; ++i) raw.push_back(Micros([&] { ok = RawQuery(sender); }));
    Stop(bare);
    agentPid = Spawn({g_agent});
    ok = ok && WaitAvailable();
    for (int i = 0; i < perRound && ok; ++i) {
      agent.push_back(Micros([&] { ok = RawQuery(sender); }));
      sdk.push_back(Micros([&] { ok = ok && rixsdk_query_status(0) == RIXSDK_STATUS_AVAILABLE; }));
    }
    Stop(agentPid);
    agentPid = -1;
  }
  if (!ok) state.SkipWithError("a query failed");
  // A fresh manager at rest for the idle figures.
  if (ok) {
    agentPid = Spawn({g_agent});
    ok = WaitAvailable();
  }
  if (agentPid > 0 && ok) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string status = "/proc/" + std::to_string(agentPid) + "/status";
    state.counters["idle_rss_kib"] = static_cast<double>(ReadStatusField(status, "VmRSS:"));
    state.counters["idle_pss_kib"] = static_cast<double>(
        ReadStatusField("/proc/" + std::to_string(agentPid) + "/smaps_rollup", "Pss:"));
    const long before = ContextSwitches(agentPid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state.counters["idle_wakeups_per_s"] = (ContextSwitches(agentPid) - before) / 3.0;
  }
  Stop(agentPid);
  KIPC_DeInit(&sender);
  if (!raw.empty() && !sdk.empty()) {
    state.counters["raw_median_us"] = At(raw, 50);
    state.counters["raw_p99_us"] = At(raw, 99);
    state.counters["agent_median_us"] = At(agent, 50);
    state.counters["agent_p99_us"] = At(agent, 99);
    state.counters["sdk_median_us"] = At(sdk, 50);
    state.counters["sdk_p99_us"] = At(sdk, 99);
    state.counters["agent_ratio"] = At(agent, 50) / At(raw, 50);
    state.counters["ratio"] = At(sdk, 50) / At(raw, 50);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_StatusThroughAgent)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The bare receiver: answers the status query with 100 until SIGTERM.
int Serve() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  rix::sdk::testing::SdkReceiver receiver;
  receiver.Answer(0x1B04, {100, 0, 0, 0});
  if (!receiver.started()) return 1;
  int signal = 0;
  sigwait(&set, &signal);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return Serve();
  g_agent = (fs::path(fs::read_symlink("/proc/self/exe")).parent_path().parent_path() / "bin" /
             "rixagent")
                .string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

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
// A failed run says why: which receiver did not come up (and how it ended),
// or which query of which round failed and what KIPC answered.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "rix/kipc/KIPCObj.h"
#include "rix/platform/sync.h"
#include "rixsdk/rixsdk.h"
#include "sdk_receiver.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using rix_bench::At;
using rix_bench::Micros;

// Waits (bounded) for `pid` to end after `signal`; false when it did not.
// Reaps it; *status is its wait status.
bool EndChild(pid_t pid, int signal, int* status) {
  if (signal != 0) kill(pid, signal);
  const auto end = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    const pid_t got = waitpid(pid, status, WNOHANG);
    if (got == pid) return true;
    if (got < 0 || Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// How a child ended, for failure messages.
std::string Ending(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

// A receiver process of the SDK endpoint: the bare one or the manager.
class Receiver {
 public:
  // `report`: a file in which the receiver may say why it could not start.
  Receiver(std::string what, std::vector<std::string> argv, std::string report = "")
      : what_(std::move(what)), report_(std::move(report)) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    if (posix_spawn(&pid_, raw[0], nullptr, nullptr, raw.data(), environ) != 0) pid_ = -1;
  }
  ~Receiver() { Stop(); }
  pid_t pid() const { return pid_; }
  // Waits until the endpoint answers the status query; otherwise *why says
  // how the receiver ended (or that it still runs without answering).
  bool WaitAvailable(std::string* why) {
    if (pid_ <= 0) {
      *why = "the " + what_ + " could not be started";
      return false;
    }
    const auto end = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      const int answer = rixsdk_query_status(1000);
      if (answer == RIXSDK_STATUS_AVAILABLE) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        *why = "the " + what_ + " " + Ending(status) + " before it answered";
        std::ifstream in(report_);
        std::string said;
        if (!report_.empty() && std::getline(in, said) && !said.empty()) *why += " (" + said + ")";
        return false;
      }
      if (Clock::now() > end) {
        *why = "the " + what_ + " runs but its endpoint did not answer within 30 s (last answer " +
               std::to_string(answer) + ")";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // SIGTERM, and the wait for its end.
  void Stop() {
    if (pid_ <= 0) return;
    int status = 0;
    if (!EndChild(pid_, SIGTERM, &status)) EndChild(pid_, SIGKILL, &status);
    pid_ = -1;
  }

 private:
  std::string what_;
  std::string report_;
  pid_t pid_ = -1;
};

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

// The raw status query; empty when answered, else what went wrong.
std::string RawQuery(KIPC_HANDLE sender) {
  KIPC_COMMAND record{};
  KIPC_CreateCommand(&record, KIPC_QUERY, 0x1B04, 0, sender);
  const uint32_t rc = KIPC_SendData(&record, KIPC_ID_RIXSDK, sender);
  std::string why;
  if (rc != 0) {
    char text[96];
    std::snprintf(text, sizeof text, "KIPC_SendData answered 0x%08X (status 0x%08X)", rc,
                  record.dwStatus);
    why = text;
  }
  KIPC_FreeCommand(&record, sender);
  return why;
}

std::string g_agent;

// For a manager that ended without serving: whether its single-instance
// name is held (by whom is not known here), the usual reason for exit 255.
std::string InstanceNameHeld() {
  uint32_t error = 0;
  return rix::platform::Event::Open("RIXAGENT", &error) != nullptr
             ? " (its instance name \"RIXAGENT\" was held)"
             : "";
}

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
  std::string why;
  if (!ready || !terminate || sender == nullptr) why = "the listener's events or KIPC_Init failed";
  const int perRound = 200;
  int round = 0;
  // "round R, query Q to the <receiver>: <what happened>"
  const auto failed = [&](int query, const char* to, const std::string& what) {
    why = "round " + std::to_string(round) + ", query " + std::to_string(query) + " to the " + to +
          ": " + what;
  };
  for (auto _ : state) {
    ++round;
    if (!why.empty()) continue;
    {
      const std::string report = dir + "/bare-receiver.txt";
      fs::remove(report);
      Receiver bare("bare receiver",
                    {fs::read_symlink("/proc/self/exe").string(), "--serve", report}, report);
      if (!bare.WaitAvailable(&why)) {
        why = "round " + std::to_string(round) + ": " + why;
        continue;
      }
      for (int i = 0; i < perRound && why.empty(); ++i) {
        std::string what;
        raw.push_back(Micros([&] { what = RawQuery(sender); }));
        if (!what.empty()) failed(i + 1, "bare receiver", what);
      }
    }
    Receiver manager("manager", {g_agent});
    if (!manager.WaitAvailable(&why)) {
      why = "round " + std::to_string(round) + ": " + why + InstanceNameHeld();
      continue;
    }
    for (int i = 0; i < perRound && why.empty(); ++i) {
      std::string what;
      agent.push_back(Micros([&] { what = RawQuery(sender); }));
      if (!what.empty()) {
        failed(i + 1, "manager (raw)", what);
        break;
      }
      int answer = 0;
      sdk.push_back(Micros([&] { answer = rixsdk_query_status(0); }));
      if (answer != RIXSDK_STATUS_AVAILABLE) {
        failed(i + 1, "manager (rixsdk)", "rixsdk_query_status answered " + std::to_string(answer));
      }
    }
  }
  // A fresh manager at rest for the idle figures.
  if (why.empty()) {
    Receiver manager("manager", {g_agent});
    if (!manager.WaitAvailable(&why)) why = "the manager at rest: " + why;
    const pid_t agentPid = manager.pid();
    if (why.empty()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::string status = "/proc/" + std::to_string(agentPid) + "/status";
      state.counters["idle_rss_kib"] = static_cast<double>(ReadStatusField(status, "VmRSS:"));
      state.counters["idle_pss_kib"] = static_cast<double>(
          ReadStatusField("/proc/" + std::to_string(agentPid) + "/smaps_rollup", "Pss:"));
      const long before = ContextSwitches(agentPid);
      std::this_thread::sleep_for(std::chrono::seconds(3));
      state.counters["idle_wakeups_per_s"] = (ContextSwitches(agentPid) - before) / 3.0;
    }
  }
  if (!why.empty()) state.SkipWithError(("a query failed: " + why).c_str());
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

// The manager's resident size after large messages from a trusted sender:
// idle, then right after kLargeMessages one-way requests of kLargeBytes each
// (a command the manager refuses, so only receiving them costs memory), then
// once it has rested back under twice the idle size or after 60 s. Counters:
// idle_rss_kib, after_rss_kib, settled_rss_kib, settled_ratio (settled /
// idle) and settle_s (how long that took).
void BM_MemoryAfterLargeMessages(benchmark::State& state) {
  constexpr uint32_t kLargeBytes = 64u << 20;
  constexpr int kLargeMessages = 4;
  char pattern[] = "/tmp/rix-agent-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  setenv("RIX_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  setenv("RIX_REGISTRY", (dir + "/registry.db").c_str(), 1);
  setenv("RIX_CONFIG_DIR", dir.c_str(), 1);
  fs::create_directories(dir + "/run");
  uint32_t error = 0;
  auto ready = rix::platform::Event::Create("KVLISTEN_READY", true, false, &error);
  auto terminate = rix::platform::Event::Create("RIXAGENT_PROC_EVENT", true, false, &error);
  KIPC_HANDLE sender = KIPC_Init(nullptr, 0, "bench");
  std::string why;
  if (!ready || !terminate || sender == nullptr) why = "the listener's events or KIPC_Init failed";
  std::vector<uint8_t> payload(kLargeBytes, 0x5A);
  for (auto _ : state) {
    if (!why.empty()) continue;
    Receiver manager("manager", {g_agent});
    if (!manager.WaitAvailable(&why)) {
      why += InstanceNameHeld();
      continue;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string status = "/proc/" + std::to_string(manager.pid()) + "/status";
    const double idle = static_cast<double>(ReadStatusField(status, "VmRSS:"));
    for (int i = 0; i < kLargeMessages && why.empty(); ++i) {
      KIPC_COMMAND record{};
      KIPC_CreateCommand(&record, KIPC_REQUEST, 0x1BFF, kLargeBytes, sender);
      KIPC_CmdDataCopy(&record, payload.data(), sender);
      KIPC_COMMAND own = record;
      const uint32_t rc = KIPC_SendData(&record, KIPC_ID_RIXSDK, sender);
      KIPC_FreeCommand(&own, sender);
      if (rc != 0) why = "a large request failed: " + std::to_string(rc);
    }
    if (why.empty() &&
        static_cast<rix::kipc::CKIPCObj*>(sender)->FlushRequests(120000) != 0) {
      why = "the large requests were not delivered";
    }
    // The manager answers only after it has taken every request in.
    if (why.empty() && rixsdk_query_status(30000) != RIXSDK_STATUS_AVAILABLE) {
      why = "the manager did not answer after the large requests";
    }
    if (!why.empty()) continue;
    const double after = static_cast<double>(ReadStatusField(status, "VmRSS:"));
    const auto start = Clock::now();
    double settled = after;
    while (settled >= 2 * idle && Clock::now() - start < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      settled = static_cast<double>(ReadStatusField(status, "VmRSS:"));
    }
    state.counters["idle_rss_kib"] = idle;
    state.counters["after_rss_kib"] = after;
    state.counters["settled_rss_kib"] = settled;
    state.counters["settled_ratio"] = settled / idle;
    state.counters["settle_s"] = std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (!why.empty()) state.SkipWithError(why.c_str());
  KIPC_DeInit(&sender);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_MemoryAfterLargeMessages)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The bare receiver: answers the status query with 100 until SIGTERM. When
// it cannot receive it says why in `report` and ends with 1.
int Serve(const char* report) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  rix::sdk::testing::SdkReceiver receiver;
  receiver.Answer(0x1B04, {100, 0, 0, 0});
  if (!receiver.started()) {
    char text[64];
    std::snprintf(text, sizeof text, "KIPC_ReceiveStart on id 10 answered 0x%08X",
                  receiver.startError());
    std::ofstream(report) << text << "\n";
    return 1;
  }
  int signal = 0;
  sigwait(&set, &signal);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--serve") == 0) return Serve(argv[2]);
  g_agent = (fs::path(fs::read_symlink("/proc/self/exe")).parent_path().parent_path() / "bin" /
             "rixagent")
                .string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// A SetData round trip to an isolated plug-in (its own rixplughost) against the
// same plug-in in the manager and a direct call, in the same run, with the
// echo sample plug-in (it copies the input and hands the copy back). Each
// iteration times a batch of each one after the other, so all three see the
// same machine load.
//
// Counters: direct_ns, inproc_ns, isolated_ns per call; added_ns = isolated -
// inproc; ratio = isolated / inproc. BM_IdleHost: the host's Pss (kB) and the
// context switches of the host and of its supervisor thread over one idle
// second (none: no periodic wake-up).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "rix/pluginhost/rixagent_PluginIsolation.h"
#include "rix/pluginhost/rixagent_PluginManager.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/registry.h"
#include "rix/platform/text.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A temporary root (registry, runtime folder, application folder) with a copy
// of the echo plug-in for the isolated service (one path is in one mode only).
class BenchRoot {
 public:
  BenchRoot() {
    char pattern[] = "/tmp/rix-isolation-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(root_ / "app");
    ::setenv("RIX_REGISTRY", (root_ / "registry.db").c_str(), 1);
    ::setenv("RIX_RUNTIME_DIR", root_.c_str(), 1);
    ::setenv(rix::kPlugHostProgramEnv, RIX_BENCH_PLUGHOST, 1);
    const std::wstring app = rix::FromUtf8((root_ / "app").string());
    rix::PutRegSetting(rix::platform::HKEY_LOCAL_MACHINE, rix::kRegBaseKey,
                       rix::kValApplicationPath, app.c_str(), rix::platform::REG_SZ);
    uint32_t one = 1;
    rix::PutRegSetting(rix::platform::HKEY_LOCAL_MACHINE,
                       (std::wstring(rix::kRegRixKey) + L"\\PluginIsolation").c_str(), L"iso",
                       &one, rix::platform::REG_DWORD);
    copy_ = root_ / "librixecho_isolated.so";
    fs::copy_file(RIX_BENCH_ECHO_PLUGIN, copy_);
  }
  ~BenchRoot() {
    rix::platform::RegCloseThreadConnection();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::wstring Copy() const { return rix::FromUtf8(copy_.string()); }

 private:
  fs::path root_;
  fs::path copy_;
};

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

void BM_SetDataIsolated(benchmark::State& state) {
  BenchRoot root;
  rix::CRixCNTPluginManager host;
  const std::wstring path = rix::FromUtf8(RIX_BENCH_ECHO_PLUGIN);
  rix::SvcRegInfo local;
  local.ID = L"local";
  local.SvcPlugInDLLPath = path;
  rix::SvcRegInfo iso;
  iso.ID = L"iso";
  iso.SvcPlugInDLLPath = root.Copy();
  PluginEntryPoints direct{};
  if (!host.LoadRegisteredPlugin(local) || !host.LoadRegisteredPlugin(iso) ||
      !host.LoadPlugin(path.c_str(), 0, direct) || host.GetIsolatedPlugins().size() != 1) {
    state.SkipWithError("the echo plug-in did not load in both modes");
    return;
  }

  const auto size = static_cast<uint32_t>(state.range(0));
  const int batch = size <= 4096 ? 64 : 1;
  const std::vector<uint8_t> payload(size, 0x5a);
  const rix::CIPCMsgBuffer input = rix::CIPCMsgBuffer::View(payload.data(), size);
  double directNs = 0;
  double inprocNs = 0;
  double isolatedNs = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < batch; ++i) {
      uint32_t outLength = 0;
      uint8_t* out = nullptr;
      direct.setData(1, size, payload.data(), &outLength, &out);
      benchmark::DoNotOptimize(out);
      direct.free(out);
    }
    directNs += Since(start);

    start = Clock::now();
    for (int i = 0; i < batch; ++i) {
      rix::CIPCMsgBuffer output;
      host.PlugingSetData(L"local", input, output);
      benchmark::DoNotOptimize(output.GetData());
    }
    inprocNs += Since(start);

    start = Clock::now();
    for (int i = 0; i < batch; ++i) {
      rix::CIPCMsgBuffer output;
      if (host.PlugingSetData(L"iso", input, output) != 0 || output.GetLength() != size) {
        state.SkipWithError("the isolated call failed");
        return;
      }
      benchmark::DoNotOptimize(output.GetData());
    }
    isolatedNs += Since(start);
    calls += batch;
  }
  const double n = static_cast<double>(calls);
  state.counters["direct_ns"] = directNs / n;
  state.counters["inproc_ns"] = inprocNs / n;
  state.counters["isolated_ns"] = isolatedNs / n;
  state.counters["added_ns"] = (isolatedNs - inprocNs) / n;
  state.counters["ratio"] = isolatedNs / inprocNs;
  state.SetBytesProcessed(calls * size);
}

long ReadField(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
  }
  return -1;
}

// Context switches of every thread of `pid`.
long Switches(const std::string& pid) {
  long total = 0;
  const std::string tasks = "/proc/" + pid + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string status = tasks + "/" + entry->d_name + "/status";
    total += ReadField(status, "voluntary_ctxt_switches:") +
             ReadField(status, "nonvoluntary_ctxt_switches:");
  }
  ::closedir(dir);
  return total;
}

void BM_IdleHost(benchmark::State& state) {
  BenchRoot root;
  rix::CRixCNTPluginManager host;
  rix::SvcRegInfo iso;
  iso.ID = L"iso";
  iso.SvcPlugInDLLPath = root.Copy();
  if (!host.LoadRegisteredPlugin(iso) || host.GetIsolatedPlugins().size() != 1) {
    state.SkipWithError("the isolated echo plug-in did not load");
    return;
  }
  const std::string pid = std::to_string(host.GetIsolatedPlugins().front().second.pid);
  double pss = 0;
  double hostWakeups = 0;
  double managerWakeups = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    const long hostBefore = Switches(pid);
    const long managerBefore = Switches(std::to_string(::getpid()));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    hostWakeups += static_cast<double>(Switches(pid) - hostBefore);
    // The manager's side: every thread of this process but the sleeping one,
    // whose own sleep costs one switch.
    managerWakeups += static_cast<double>(Switches(std::to_string(::getpid())) - managerBefore - 1);
    pss += static_cast<double>(ReadField("/proc/" + pid + "/smaps_rollup", "Pss:"));
    ++rounds;
  }
  const double n = static_cast<double>(rounds);
  state.counters["host_pss_kb"] = pss / n;
  state.counters["host_wakeups_per_s"] = hostWakeups / n;
  state.counters["manager_wakeups_per_s"] = managerWakeups / n;
}

}  // namespace

BENCHMARK(BM_SetDataIsolated)->Arg(64)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleHost)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

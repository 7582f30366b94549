// PlugingSetData round trip through the plug-in host against a direct call of
// the plug-in's RixPlugin_SetData (plus RixPlugin_Free) on the same library, in
// the same run, with the echo sample plug-in: it copies the input and hands
// the copy back. Each iteration times a batch of direct calls and a batch of
// host calls one after the other, so both see the same machine load.
//
// Counters: direct_ns and host_ns per call, overhead_ns = host - direct, ratio
// = host / direct; copy_ns is a direct call that also copies the output into a
// fresh buffer (the copy the host's contract requires), for reference.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "rix/pluginhost/rixagent_PluginManager.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/platform/registry.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A temporary root (registry, runtime folder, application folder), removed at the end.
class BenchRoot {
 public:
  BenchRoot() {
    char pattern[] = "/tmp/rix-pluginhost-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(root_ / "app");
    ::setenv("RIX_REGISTRY", (root_ / "registry.db").c_str(), 1);
    ::setenv("RIX_RUNTIME_DIR", root_.c_str(), 1);
    const std::wstring app = rix::FromUtf8((root_ / "app").string());
    rix::PutRegSetting(rix::platform::HKEY_LOCAL_MACHINE, rix::kRegBaseKey,
                       rix::kValApplicationPath, app.c_str(), rix::platform::REG_SZ);
  }
  ~BenchRoot() {
    rix::platform::RegCloseThreadConnection();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  fs::path root_;
};

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

void BM_SetDataRoundTrip(benchmark::State& state) {
  BenchRoot root;
  rix::CRixCNTPluginManager host;
  const std::wstring path = rix::FromUtf8(RIX_BENCH_ECHO_PLUGIN);
  rix::SvcRegInfo reg;
  reg.ID = L"echo";
  reg.SvcPlugInDLLPath = path;
  host.LoadRegisteredPlugin(reg);
  PluginEntryPoints direct{};
  if (!host.LoadPlugin(path.c_str(), 0, direct)) {
    state.SkipWithError("the echo plug-in did not load");
    return;
  }

  const auto size = static_cast<uint32_t>(state.range(0));
  const int batch = size <= 4096 ? 64 : 1;
  const std::vector<uint8_t> payload(size, 0x5a);
  const rix::CIPCMsgBuffer input = rix::CIPCMsgBuffer::View(payload.data(), size);
  double directNs = 0;
  double hostNs = 0;
  double copyNs = 0;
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
      host.PlugingSetData(L"echo", input, output);
      benchmark::DoNotOptimize(output.GetData());
    }
    hostNs += Since(start);

    start = Clock::now();
    for (int i = 0; i < batch; ++i) {
      uint32_t outLength = 0;
      uint8_t* out = nullptr;
      direct.setData(1, size, payload.data(), &outLength, &out);
      rix::CIPCMsgBuffer output;
      output.Append(out, outLength);
      benchmark::DoNotOptimize(output.GetData());
      direct.free(out);
    }
    copyNs += Since(start);
    calls += batch;
  }
  const double n = static_cast<double>(calls);
  state.counters["direct_ns"] = directNs / n;
  state.counters["host_ns"] = hostNs / n;
  state.counters["copy_ns"] = copyNs / n;
  state.counters["overhead_ns"] = (hostNs - directNs) / n;
  state.counters["ratio"] = hostNs / directNs;
  state.SetBytesProcessed(calls * size);
}

}  // namespace

BENCHMARK(BM_SetDataRoundTrip)->Arg(64)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

// The SDK's status query against the raw KIPC query it is made of, in the
// same run, both answered by the same stand-in receiver on the SDK endpoint
// (in this process, on its own accept thread).
//
// kipc_: KIPC_SendData of a query 0x1B04 on an endpoint kept open.
// sdk_: rixsdk_query_status with a time-out (its usual form), and sdk_nolimit_
// with none. Counters: median_us and p99_us of each, ratio = sdk median /
// kipc median. The runs alternate, so load changes hit both alike.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "bench_stats.h"
#include "rixsdk/rixsdk.h"
#include "sdk_receiver.h"

namespace {

using rix_bench::At;
using rix_bench::Micros;

void BM_StatusQuery(benchmark::State& state) {
  char pattern[] = "/tmp/rix-sdk-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  setenv("RIX_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  setenv("RIX_REGISTRY", (dir + "/registry.db").c_str(), 1);
  setenv("RIX_CONFIG_DIR", dir.c_str(), 1);
  std::filesystem::create_directories(dir + "/run");
  {
    rix::sdk::testing::SdkReceiver receiver;
    receiver.Answer(0x1B04, {100, 0, 0, 0});
    KIPC_HANDLE sender = KIPC_Init(nullptr, 0, "bench");
    std::vector<double> kipc, sdk, nolimit;
    bool ok = receiver.started() && sender != nullptr;
    for (auto _ : state) {
      kipc.push_back(Micros([&] {
        KIPC_COMMAND record{};
        KIPC_CreateCommand(&record, KIPC_QUERY, 0x1B04, 0, sender);
        ok = ok && KIPC_SendData(&record, KIPC_ID_RIXSDK, sender) == 0;
        KIPC_FreeCommand(&record, sender);
      }));
      sdk.push_back(Micros([&] { ok = ok && rixsdk_query_status(30000) == 100; }));
      nolimit.push_back(Micros([&] { ok = ok && rixsdk_query_status(0) == 100; }));
    }
    if (!ok) state.SkipWithError("a query failed");
    KIPC_DeInit(&sender);
    state.counters["kipc_median_us"] = At(kipc, 50);
    state.counters["kipc_p99_us"] = At(kipc, 99);
    state.counters["sdk_median_us"] = At(sdk, 50);
    state.counters["sdk_p99_us"] = At(sdk, 99);
    state.counters["sdk_nolimit_median_us"] = At(nolimit, 50);
    state.counters["ratio"] = At(sdk, 50) / At(kipc, 50);
    state.counters["nolimit_ratio"] = At(nolimit, 50) / At(kipc, 50);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_StatusQuery)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Page generation time for catalogues of 10, 100 and 1000 services, against
// xsltproc (spawned) turning the same catalogue with the same stylesheet: the
// counter "x_xsltproc" is GenerateHTML's time over xsltproc's, and the fitted
// complexity shows the growth with catalogue size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../tests/page/page_install.h"
#include "rix/catalog/rixagent_SvcInfo.h"
#include "rix/platform/process.h"

namespace {

namespace fs = std::filesystem;
using rix::pagetest::PageInstall;
using rix::pagetest::ServiceEntry;

// One temporary root for the whole run: the registry and an installation per size.
class BenchRoot {
 public:
  BenchRoot() {
    std::string pattern = (fs::temp_directory_path() / "rix-page-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    fs::create_directories(path_ / "run");
    ::setenv("RIX_RUNTIME_DIR", (path_ / "run").c_str(), 1);
    ::setenv("RIX_REGISTRY", (path_ / "registry.db").c_str(), 1);
  }
  ~BenchRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

  // The installation holding `count` services, made on first use; it becomes
  // the application path.
  PageInstall& Install(int count) {
    auto it = installs_.find(count);
    if (it == installs_.end()) {
      auto install = std::make_unique<PageInstall>(path_ / ("app-" + std::to_string(count)));
      std::vector<ServiceEntry> services;
      for (int i = 0; i < count; ++i) {
        const std::wstring n = std::to_wstring(i);  // every other service without a logo
        services.push_back({L"svc." + n, L"Service " + n + L" \u00E9",
                            L"Description of service " + n + L" & what it does.",
                            L"/opt/services/" + n + L"/bin/ui", L"--open " + n,
                            i % 2 ? L"" : L"/opt/app/RIXLOGO/svc." + n + L"/logo.gif"});
      }
      install->WriteCatalogue(services);
      it = installs_.emplace(count, std::move(install)).first;
    } else {
      it->second.reset(new PageInstall(it->second->app()));  // the application path again
    }
    return *it->second;
  }

 private:
  fs::path path_;
  std::map<int, std::unique_ptr<PageInstall>> installs_;
};

BenchRoot& Root() {
  static BenchRoot root;
  return root;
}

// Wall time of one xsltproc run over the installation's catalogue, in seconds.
double XsltprocSeconds(const PageInstall& install) {
  const auto start = std::chrono::steady_clock::now();
  uint32_t error = 0;
  auto process = rix::platform::Process::Spawn(
      std::vector<std::string>{"xsltproc", "-o", (install.app() / "xsltproc.html").string(),
                               install.page("RIX_HTML_Generator.xslt").string(),
                               install.catalogue().string()},
      {}, &error);
  if (!process || process->Wait(120000) != rix::platform::kWaitObject0 ||
      process->ExitCode() != 0) {
    return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_GenerateHTML(benchmark::State& state) {
  PageInstall& install = Root().Install(static_cast<int>(state.range(0)));
  rix::CRixMgrSvcInfo catalogue;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!catalogue.GenerateHTML()) {
      state.SkipWithError("GenerateHTML failed");
      return;
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  // The baseline, in the same run: xsltproc over the same files.
  double baseline = 0;
  constexpr int kBaselineRuns = 5;
  for (int i = 0; i < kBaselineRuns; ++i) {
    const double s = XsltprocSeconds(install);
    if (s < 0) {
      state.SkipWithError("xsltproc failed");
      return;
    }
    baseline += s;
  }
  baseline /= kBaselineRuns;
  const double mean = seconds / static_cast<double>(state.iterations());
  state.counters["services"] = static_cast<double>(state.range(0));
  state.counters["xsltproc_ms"] = baseline * 1e3;
  state.counters["x_xsltproc"] = mean / baseline;
  state.counters["us_per_service"] = mean * 1e6 / static_cast<double>(state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_GenerateHTML)
    ->RangeMultiplier(10)
    ->Range(10, 1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();

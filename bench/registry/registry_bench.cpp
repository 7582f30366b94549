// Registry reads per second through GetRegDWSetting and through the platform
// API, each measured against a raw SQLite prepared SELECT of the same value
// on the same database in the same iteration. Counters: reads_per_s (ours),
// baseline_reads_per_s (raw SELECT), cost_vs_raw = our time / raw time.
// Times are the reading thread's CPU time (user + system), so that a busy
// machine does not count other programs' time against either side; with
// several threads the rates add up.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/registry.h"

namespace {

// The calling thread's CPU time in nanoseconds.
double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}
using namespace rix::platform;

constexpr int kBatch = 64;

// A database of its own, with the Rix key and a few values in it.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "rixreg-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    setenv("RIX_REGISTRY", (dir_ + "/reg.db").c_str(), 1);
    for (uint32_t v : {1u, 2u, 3u}) {
      const std::wstring name = L"Value" + std::to_wstring(v);
      rix::PutRegSetting(HKEY_LOCAL_MACHINE, rix::kRegRixKey, name.c_str(), &v, REG_DWORD);
    }
    const uint32_t timeout = 240000;
    rix::PutRegSetting(HKEY_LOCAL_MACHINE, rix::kRegRixKey, rix::kValTimeOutOfIPC, &timeout,
                       REG_DWORD);
  }
  ~Fixture() {
    RegCloseThreadConnection();
    std::filesystem::remove_all(dir_);
  }
  std::string Db() const { return dir_ + "/reg.db"; }

 private:
  std::string dir_;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// The baseline: one prepared statement that finds the value by key path and
// name, on a connection of its own.
class RawReader {
 public:
  explicit RawReader(const std::string& db) {
    sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_prepare_v2(db_,
                       "SELECT v.data FROM keys k JOIN vals v ON v.key = k.id "
                       "WHERE k.root = ?1 AND k.fold = ?2 AND v.fold = ?3",
                       -1, &st_, nullptr);
  }
  ~RawReader() {
    sqlite3_finalize(st_);
    sqlite3_close_v2(db_);
  }
  uint32_t Read() {
    static const char kFold[] = "software\\halvik\\pelvanentcorp\\currentversion\\rix";
    sqlite3_bind_int64(st_, 1, static_cast<int64_t>(HKEY_LOCAL_MACHINE));
    sqlite3_bind_text(st_, 2, kFold, sizeof kFold - 1, SQLITE_STATIC);
    sqlite3_bind_text(st_, 3, "timeoutofipc", 12, SQLITE_STATIC);
    uint32_t v = 0;
    if (sqlite3_step(st_) == SQLITE_ROW && sqlite3_column_bytes(st_, 0) == 4) {
      std::memcpy(&v, sqlite3_column_blob(st_, 0), 4);
    }
    sqlite3_reset(st_);
    return v;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

template <class Ours>
void Measure(benchmark::State& state, Ours&& ours) {
  RawReader raw(Shared().Db());
  double oursNs = 0;
  double rawNs = 0;
  int64_t reads = 0;
  for (auto _ : state) {
    const double t0 = ThreadCpuNs();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(ours());
    const double t1 = ThreadCpuNs();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(raw.Read());
    const double t2 = ThreadCpuNs();
    oursNs += t1 - t0;
    rawNs += t2 - t1;
    reads += kBatch;
  }
  if (reads == 0 || oursNs == 0 || rawNs == 0) return;
  state.counters["reads_per_s"] = reads / (oursNs * 1e-9);
  state.counters["baseline_reads_per_s"] = reads / (rawNs * 1e-9);
  state.counters["cost_vs_raw"] =
      benchmark::Counter(oursNs / rawNs, benchmark::Counter::kAvgThreads);
  RegCloseThreadConnection();
}

// The helper every setting read goes through: open, query, close.
void BM_GetRegDWSetting(benchmark::State& state) {
  Shared();
  Measure(state, [] {
    uint32_t v = 0;
    rix::GetRegDWSetting(HKEY_LOCAL_MACHINE, rix::kRegRixKey, rix::kValTimeOutOfIPC, &v, 0);
    return v;
  });
}
BENCHMARK(BM_GetRegDWSetting)->Threads(1)->Threads(2)->UseRealTime();

// The platform API on a key handle kept open.
void BM_RegQueryValueOpenKey(benchmark::State& state) {
  Shared();
  HKEY key = 0;
  RegOpenKey(HKEY_LOCAL_MACHINE, rix::kRegRixKey, KEY_READ, &key);
  Measure(state, [key] {
    uint32_t v = 0;
    uint32_t size = sizeof v;
    RegQueryValue(key, rix::kValTimeOutOfIPC, nullptr, &v, &size);
    return v;
  });
  RegCloseKey(key);
}
BENCHMARK(BM_RegQueryValueOpenKey)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

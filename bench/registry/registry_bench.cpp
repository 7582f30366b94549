// Registry reads per second through GetRegDWSetting and through the platform
// API, each measured against a raw SQLite prepared SELECT of the same value
// on the same database (the owner's) in the same iteration. Counters:
// reads_per_s (ours), baseline_reads_per_s (raw SELECT), cost_vs_raw = our
// time / raw time. Writes likewise (PutRegSetting against a raw upsert in a
// write transaction of its own), where ours also publishes the copy that
// other accounts read. Times are the calling thread's CPU time (user +
// system), so that a busy machine does not count other programs' time
// against either side; with several threads the rates add up.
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
  // The owner's database, which this process (its owner) reads and writes.
  std::string Db() const { return RegistryOwnerFile(dir_ + "/reg.db"); }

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
    // Waits out a lock as the registry's connections do, rather than fail.
    sqlite3_busy_timeout(db_, 2000);
    sqlite3_prepare_v2(db_,
                       "SELECT v.data FROM keys k JOIN vals v ON v.key = k.id "
                       "WHERE k.root = ?1 AND k.fold = ?2 AND v.fold = ?3",
                       -1, &st_, nullptr);
  }
  ~RawReader() {
    sqlite3_finalize(st_);
    sqlite3_close_v2(db_);
  }
  // Reads that found no value: a baseline that fails is no baseline.
  int64_t failures() const { return failures_; }
  uint32_t Read() {
    static const char kFold[] = "software\\halvik\\pelvanentcorp\\currentversion\\rix";
    sqlite3_bind_int64(st_, 1, static_cast<int64_t>(HKEY_LOCAL_MACHINE));
    sqlite3_bind_text(st_, 2, kFold, sizeof kFold - 1, SQLITE_STATIC);
    sqlite3_bind_text(st_, 3, "timeoutofipc", 12, SQLITE_STATIC);
    uint32_t v = 0;
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW && sqlite3_column_bytes(st_, 0) == 4) {
      std::memcpy(&v, sqlite3_column_blob(st_, 0), 4);
    } else {
      ++failures_;
    }
    sqlite3_reset(st_);
    return v;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  int64_t failures_ = 0;
};

// The baseline of a write: one prepared upsert of the value's row in a write
// transaction of its own, on a connection of its own.
class RawWriter {
 public:
  explicit RawWriter(const std::string& db) {
    sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db_, 2000);
    sqlite3_exec(db_, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO vals(key, fold, name, type, data) SELECT id, ?2, ?2, 4, ?3 "
                       "FROM keys WHERE root = ?1 AND fold = "
                       "'software\\halvik\\pelvanentcorp\\currentversion\\rix' "
                       "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, "
                       "data = excluded.data",
                       -1, &st_, nullptr);
  }
  ~RawWriter() {
    sqlite3_finalize(st_);
    sqlite3_close_v2(db_);
  }
  uint32_t Write(uint32_t v) {
    sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(st_, 1, static_cast<int64_t>(HKEY_LOCAL_MACHINE));
    sqlite3_bind_text(st_, 2, "rawvalue", 8, SQLITE_STATIC);
    sqlite3_bind_blob(st_, 3, &v, sizeof v, SQLITE_STATIC);
    const int rc = sqlite3_step(st_);
    sqlite3_reset(st_);
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    return rc == SQLITE_DONE ? v : 0;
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
  if (raw.failures() != 0) {
    // A failing read (a busy or unopened database) returns at once and would
    // pass for a fast one.
    state.SkipWithError("the raw baseline's read failed");
    return;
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

// One setting written through the helper (a write transaction, and the copy
// for other accounts put in place), against the raw upsert.
void BM_PutRegSetting(benchmark::State& state) {
  Shared();
  RawWriter raw(Shared().Db());
  double oursNs = 0;
  double rawNs = 0;
  int64_t writes = 0;
  uint32_t v = 0;
  constexpr int kWriteBatch = 8;
  for (auto _ : state) {
    const double t0 = ThreadCpuNs();
    for (int i = 0; i < kWriteBatch; ++i) {
      ++v;
      benchmark::DoNotOptimize(
          rix::PutRegSetting(HKEY_LOCAL_MACHINE, rix::kRegRixKey, L"Written", &v, REG_DWORD));
    }
    const double t1 = ThreadCpuNs();
    for (int i = 0; i < kWriteBatch; ++i) benchmark::DoNotOptimize(raw.Write(++v));
    const double t2 = ThreadCpuNs();
    oursNs += t1 - t0;
    rawNs += t2 - t1;
    writes += kWriteBatch;
  }
  if (writes == 0 || oursNs == 0 || rawNs == 0) return;
  state.counters["writes_per_s"] = writes / (oursNs * 1e-9);
  state.counters["baseline_writes_per_s"] = writes / (rawNs * 1e-9);
  state.counters["cost_vs_raw"] = oursNs / rawNs;
  RegCloseThreadConnection();
}
BENCHMARK(BM_PutRegSetting)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

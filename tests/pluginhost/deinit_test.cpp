// The concurrent de-initialisation at shutdown, with real plug-ins (in the
// manager and isolated) and, for a plug-in that never returns, a child process
// that must end cleanly.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "pluginhost_fixture.h"
#include "rix/platform/process.h"

namespace rix::pluginhost_test {

namespace {

using Clock = std::chrono::steady_clock;

// The threads of this process (the entries of /proc/self/task).
size_t ThreadCount() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

constexpr std::wstring_view kIdleThread =
    L"[RIX Client] No plug-in is available for deinitialising for this particular thread. "
    L"Deinitialisation ended.";

class DeinitTest : public PluginModeFixture {
 protected:
  // Registers (id, path) pairs with a first host, as a previous run of the
  // manager would have (its end releases the libraries without a call), and
  // returns a fresh host that has initialised.
  std::unique_ptr<CRixCNTPluginManager> Restart(
      const std::vector<std::pair<std::wstring, std::wstring>>& services) {
    {
      auto first = NewHost();
      for (const auto& [id, path] : services) {
        SvcRegInfo reg = MakeReg(id, path);
        first->RegisterPlugin(reg);
      }
    }
    auto host = NewHost();
    host->Initialise();
    return host;
  }
};

TEST_P(DeinitTest, OnePluginLeavesTheSecondThreadIdle) {
  const std::wstring good = TestPlugin("rixtest_good");
  PluginProbe probe(good);
  auto host = Restart({{L"only", good}});
  ASSERT_TRUE(host->AreDeinitThreadsStarted());
  const long before = probe.Counts().deinit;
  trace_.Clear();
  host->PrepareShutdown();
  EXPECT_EQ(before + 1, probe.Counts().deinit);
  EXPECT_FALSE(host->IsPluginLoaded(good));
  EXPECT_EQ(1u, trace_.Count(kIdleThread, kTraceInfo));
  EXPECT_EQ(1u, trace_.Count(L"Attempt to deinit plug-in DLL: " + good));
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// Four plug-ins whose deinit takes a while, at about the proportions of the
// real case (3 s each against 10 s per thread) made shorter: 2 s each against
// 7 s. Two on each thread, side by side: 4 s in all, never less; one after
// another they would take 8 s.
TEST_P(DeinitTest, FourSlowPluginsFinishOnTwoThreadsWithoutTermination) {
  constexpr int kDeinitMs = 2000;
  constexpr int kThreadWaitMs = 7000;
  ScopedEnv deinitTime("RIXTEST_DEINIT_SLEEP_MS", std::to_string(kDeinitMs));
  ScopedEnv threadWait(kPluginDeinitWaitEnv, std::to_string(kThreadWaitMs));
  // Four paths, so four libraries: copies of the plug-in with the slow deinit.
  std::vector<std::pair<std::wstring, std::wstring>> services;
  for (int i = 0; i < 4; ++i) {
    const fs::path copy = root_ / ("slow" + std::to_string(i) + ".so");
    fs::copy_file(ToUtf8(TestPlugin("rixtest_slowdeinit")), copy);
    services.emplace_back(L"slow" + std::to_wstring(i), FromUtf8(copy.string()));
  }
  auto host = Restart(services);
  trace_.Clear();
  const auto start = Clock::now();
  host->PrepareShutdown();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  RecordProperty("shutdown_seconds", std::to_string(seconds));
  std::fprintf(stderr, "four %.1f s de-initialisations took %.2f s\n", kDeinitMs / 1000.0, seconds);
  const double parallel = 2 * kDeinitMs / 1000.0;
  const double serial = 4 * kDeinitMs / 1000.0;
  EXPECT_GE(seconds, parallel - 0.05);
  // Half a deinit of slack for a loaded machine; still well below the serial sum.
  EXPECT_LT(seconds, parallel + kDeinitMs / 2000.0);
  EXPECT_LT(parallel + kDeinitMs / 2000.0, serial);
  EXPECT_EQ(4u, trace_.Count(L"has been unloaded successfully")) << trace_.Dump();
  // Both threads returned from Run: neither was abandoned.
  EXPECT_EQ(2u, trace_.Count(L"==> CRixCNTPluginDeinitThread::Run() ended"));
  for (const auto& service : services) EXPECT_FALSE(host->IsPluginLoaded(service.second));
}

TEST_P(DeinitTest, NothingRunsOnceTheCountDroppedToZero) {
  const std::wstring good = TestPlugin("rixtest_good");
  PluginProbe probe(good);
  auto host = Restart({{L"only", good}});
  ASSERT_TRUE(host->AreDeinitThreadsStarted());
  SvcRegInfo reg = MakeReg(L"only", good);
  ASSERT_TRUE(host->UnregisterPlugin(reg));
  EXPECT_FALSE(host->AreDeinitThreadsStarted());
  const long deinits = probe.Counts().deinit;
  trace_.Clear();
  host->PrepareShutdown();
  host.reset();  // the idle threads end with the host, calling nothing
  EXPECT_EQ(deinits, probe.Counts().deinit);
  EXPECT_FALSE(trace_.Has(L"Attempt to deinit plug-in DLL"));
}

INSTANTIATE_TEST_SUITE_P(Modes, DeinitTest,
                         ::testing::Values(PluginMode::kInProcess, PluginMode::kIsolated),
                         ModeName);

// A plug-in whose deinit does not return in time: its thread is abandoned, the
// other thread runs its list, and the process ends cleanly. In a child process,
// because the abandoned thread outlives the test. The child's own checks decide
// its exit code. In the manager only: an isolated deinit past its bound ends
// its host instead (pluginhost_isolation_test).
struct HangCase {
  const char* role;
  const char* hangMs;  // when the stuck deinit returns by itself; "" never
};

class HangTest : public PluginHostFixture, public ::testing::WithParamInterface<HangCase> {};

TEST_P(HangTest, HangingDeinitIsAbandonedAndTheOtherThreadRuns) {
  // ID order a, b, c: thread 1 gets a (hangs) and c, thread 2 gets b.
  {
    auto first = NewHost();
    for (const auto& [id, name] :
         {std::pair{L"a", "rixtest_hangdeinit"}, std::pair{L"b", "rixtest_good"},
          std::pair{L"c", "rixtest_other"}}) {
      SvcRegInfo reg = MakeReg(id, TestPlugin(name));
      first->RegisterPlugin(reg);
    }
  }
  platform::SpawnOptions options;
  options.environment = {std::string(kPluginDeinitWaitEnv) + "=1000"};
  if (*GetParam().hangMs)
    options.environment.push_back(std::string("RIXTEST_HANG_MS=") + GetParam().hangMs);
  uint32_t error = 0;
  auto child = platform::Process::Spawn(
      std::vector<std::string>{platform::CurrentExecutablePath(),
                               std::string("--pluginhost-child=") + GetParam().role},
      options, &error);
  ASSERT_TRUE(child) << error;
  ASSERT_EQ(platform::kWaitObject0, child->Wait(120000));
  EXPECT_EQ(0u, child->ExitCode());
}

INSTANTIATE_TEST_SUITE_P(Roles, HangTest,
                         ::testing::Values(HangCase{"hang-exit", ""},
                                           HangCase{"hang-return", "2500"}),
                         [](const auto& info) {
                           return std::string(info.param.role) == "hang-exit" ? "ExitWhileStuck"
                                                                              : "ReturnsLate";
                         });

}  // namespace

// The child's side: start the host from the catalogue the parent wrote, shut
// down, and check what happened. Exit code 0 when everything held.
int RunHangChild(std::string_view role) {
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "child %.*s: %s\n", static_cast<int>(role.size()), role.data(), what);
      ++failures;
    }
  };
  TraceCapture trace;
  const std::wstring hang = TestPlugin("rixtest_hangdeinit");
  const std::wstring good = TestPlugin("rixtest_good");
  PluginProbe goodProbe(good);
  PluginProbe otherProbe(TestPlugin("rixtest_other"));
  {
    auto host = std::make_unique<CRixCNTPluginManager>();
    host->Initialise();
    check(host->AreDeinitThreadsStarted(), "threads not started");
    const auto start = Clock::now();
    host->PrepareShutdown();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::fprintf(stderr, "child %.*s: shutdown took %.2f s\n", static_cast<int>(role.size()),
                 role.data(), seconds);
    check(seconds >= 0.9, "the stuck thread was not waited for");
    check(goodProbe.Counts().deinit == 1, "thread 2 did not de-initialise b");
    check(otherProbe.Counts().deinit == 0, "c was de-initialised after a hang");
    check(host->IsPluginLoaded(hang), "the stuck library left the table");
    check(!host->IsPluginLoaded(good), "b was not released");
    check(trace.Count(L"==> CRixCNTPluginDeinitThread::Run() ended") == 1,
          "not exactly one thread ended");
  }
  // The host is gone; the stuck thread runs on with its library mapped.
  if (role == "hang-return") {
    // The stuck deinit returns (2.5 s after it began) and runs on in a library
    // the host released: a crash here would show it was unmapped under it. It
    // must also go no further down its list. Its thread ends right after the
    // deinit returns: the process has one thread less.
    const size_t threads = ThreadCount();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (ThreadCount() >= threads && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    check(ThreadCount() < threads, "the abandoned thread did not end after its deinit returned");
    check(otherProbe.Counts().deinit == 0, "the abandoned thread went on with c");
    check(trace.Count(L"has been unloaded successfully") == 1,
          "the abandoned thread released its library");
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace rix::pluginhost_test

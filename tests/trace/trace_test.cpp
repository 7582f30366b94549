// The trace facility: line prefix and limit, the gate in front of the log
// server, the debug-library route and concurrent callers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "recording_debug_library.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/error.h"
#include "test_support.h"

namespace rix {
namespace {

using namespace std::chrono_literals;

// The gate's waiting time in this program (the default is 5000 ms).
constexpr int kRetryMs = 300;
// Has to match the program name that the trace facility puts into its prefix, since the expected
// lines are built from it.
constexpr const wchar_t* kModule = L"trace_test";

std::wstring Prefix(const std::wstring& tag) { return L"[" + tag + L"][" + kModule + L"]"; }

class TraceTest : public ::testing::Test {
 protected:
  // `capture_` is a member and exists before SetUp, so its sink is already in place here. The last
  // argument forbids loading a debug library.
  void SetUp() override { TraceInit(nullptr, nullptr, L"-T-", true); }
  rix::testing::TraceCapture capture_;
};

TEST(TraceBeforeInitTest, LineStartsWithAnEmptyTag) {
  // Needs a fresh process: the tag is process-wide state, and other tests in this program may have
  // set it already.
  const pid_t child = rix::testing::SpawnChild({"before-init"});
  ASSERT_GT(child, 0);
  const int status = rix::testing::WaitChild(child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TraceTest, EntriesCarryPrefixLevelAndLocation) {
  TraceW(4, L"a.cpp", 10, L"wide %ls %d", L"text", 1);
  TraceA(8, "b.cpp", 20, "narrow %s %u", "text", 2u);
  TraceMsgW('W', L"msg %d", 3);
  TraceMsgA(2, "msg %s", "4");
  // Replaces the tag for later lines only; the four before it keep -T-.
  InitProgramTrace();
  TraceW(5, L"c.cpp", 30, L"after init");

  struct Expected {
    int level;
    const wchar_t* file;
    int line;
    std::wstring message;
  } expected[] = {
      {4, L"a.cpp", 10, Prefix(L"-T-") + L"wide text 1"},
      {8, L"b.cpp", 20, Prefix(L"-T-") + L"narrow text 2"},
      {87, L"", 1, Prefix(L"-T-") + L"msg 3"},
      {2, L"", 1, Prefix(L"-T-") + L"msg 4"},
      {5, L"c.cpp", 30, Prefix(L"-RIX-") + L"after init"},
  };
  const auto records = capture_.Records();
  ASSERT_EQ(records.size(), std::size(expected));
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].level, expected[i].level);
    EXPECT_EQ(records[i].sourceFile, expected[i].file);
    EXPECT_EQ(records[i].line, expected[i].line);
    EXPECT_EQ(records[i].message, expected[i].message);
    EXPECT_EQ(records[i].processId, static_cast<uint32_t>(getpid()));
    // The record has to name the calling thread, and all five calls were made on this one.
    EXPECT_EQ(records[i].threadId, static_cast<uint32_t>(gettid()));
    EXPECT_NEAR(static_cast<double>(records[i].time), static_cast<double>(::time(nullptr)), 5.0);
  }
}

TEST_F(TraceTest, LongOutputIsCutToTheLineLimit) {
  const std::wstring prefix = Prefix(L"-T-");
  // The limit covers the prefix too. "[-T-][trace_test]" takes 17 characters, so the text gets
  // kTraceMaxLine - 17.
  const size_t room = kTraceMaxLine - prefix.size();
  // Fills the line exactly to the limit and must come through whole, which catches a cut that is
  // one character too early.
  const std::wstring fits(room, L'f');
  const std::wstring tooLong(6000, L'x');
  const std::string tooLongA(6000, 'y');
  TraceW(5, L"f", 1, L"%ls", fits.c_str());
  TraceW(5, L"f", 1, L"%ls", tooLong.c_str());
  TraceA(5, "f", 1, "%s", tooLongA.c_str());

  const auto lines = capture_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], prefix + fits);
  EXPECT_EQ(lines[1], prefix + std::wstring(room, L'x'));
  EXPECT_EQ(lines[2], prefix + std::wstring(room, L'y'));
}

TEST(TraceErrorsTest, TraceCallsKeepTheCallersErrorCodes) {
  rix::testing::TempRoot root;  // no log server runs here
  // Without a sink the lines take the real way to the log server and the sends fail, which would
  // overwrite both error codes if the trace calls didn't restore them.
  SetTraceSinkForTesting(nullptr, nullptr);
  platform::SetLastError(1234);
  errno = 77;
  TraceW(5, L"e", 1, L"the send fails with its own code");
  TraceA(5, "e", 2, "and again");
  EXPECT_EQ(platform::GetLastError(), 1234u);
  EXPECT_EQ(errno, 77);
}

// Calls TraceW `count` times; how many reached the sink.
size_t Trace(rix::testing::TraceCapture& capture, int count) {
  // The capture keeps earlier records, so the difference is counted. A line answered with false
  // counts as well, since it did reach the sink.
  const size_t before = capture.Records().size();
  for (int i = 0; i < count; ++i) TraceW(5, L"g", i, L"call %d", i);
  return capture.Records().size() - before;
}

TEST_F(TraceTest, GateDropsTenCallsThenRetriesAfterTheWaitingTime) {
  // Closing the gate and checking the early retry must fit in the waiting
  // time; on a machine too loaded for that, try again.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 5) << "never finished within " << kRetryMs << " ms";
    // The fixture's capture would otherwise stay the sink. The local one starts each attempt with
    // no records and its own answer.
    SetTraceSinkForTesting(nullptr, nullptr);
    rix::testing::TraceCapture capture;
    capture.SetAnswer(false);
    const auto failedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(Trace(capture, 1), 1u);  // the failed send closes the gate
    // Ten calls are dropped unseen; the eleventh may try again, but only once the waiting time is
    // over.
    const size_t early = Trace(capture, 11);
    // Past the waiting time the eleventh call could rightly have got through, so this attempt
    // proves nothing and is repeated.
    if (std::chrono::steady_clock::now() - failedAt >= std::chrono::milliseconds(kRetryMs)) {
      continue;
    }
    EXPECT_EQ(early, 0u) << "ten dropped, the eleventh too early";

    // The debug-library route neither passes nor moves the gate.
    for (int i = 0; i < 10; ++i) TraceLibW(5, L"g", i, L"lib %d", i);
    // From here on only the number of dropped calls can hold a line back. Had the ten TraceLibW
    // calls been counted as drops, one of the next ten would get through.
    std::this_thread::sleep_until(failedAt + std::chrono::milliseconds(kRetryMs + 50));
    EXPECT_EQ(Trace(capture, 10), 0u) << "ten dropped after the waiting time";
    // The sink has to accept lines before the retry, or the eleventh call would fail and close the
    // gate again.
    capture.SetAnswer(true);
    EXPECT_EQ(Trace(capture, 1), 1u) << "the eleventh tries again";
    EXPECT_EQ(Trace(capture, 3), 3u) << "a delivered line opens the gate";
    return;
  }
}

class DebugLibraryTest : public TraceTest {
 protected:
  // Doesn't call TraceTest::SetUp, so no TraceInit has run yet and each test binds the library
  // itself.
  void SetUp() override {
    // A reference of our own keeps the library (and its record) mapped after
    // TraceFree.
    handle_ = dlopen(RIX_TEST_DEBUG_LIBRARY, RTLD_NOW);
    ASSERT_NE(handle_, nullptr) << dlerror();
    calls_ = reinterpret_cast<TestDbgCallsFn>(dlsym(handle_, "TestDbg_Calls"))();
    // The list lives in the library and can hold calls from an earlier test if the library stayed
    // mapped.
    calls_->clear();
  }
  void TearDown() override {
    // The trace facility lets go of the library first; the test's own handle is the last to be
    // closed.
    TraceFree();
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle_ = nullptr;
  std::vector<std::wstring>* calls_ = nullptr;
};

TEST_F(DebugLibraryTest, InitBindsTheLibraryAndTraceLibWReachesOnlyIt) {
  const std::wstring library = FromUtf8(RIX_TEST_DEBUG_LIBRARY);
  // The path is good here, so only the ban on loading can make this fail. The next call allows
  // loading but names a file that doesn't exist. Neither may reach the library's init function.
  EXPECT_FALSE(TraceInit(L"/etc/x.ini", library.c_str(), L"-D-", true)) << "loading forbidden";
  EXPECT_FALSE(TraceInit(L"/etc/x.ini", L"/nonexistent/libnone.so", L"-D-", false));
  ASSERT_TRUE(calls_->empty());
  ASSERT_TRUE(TraceInit(L"/etc/x.ini", library.c_str(), L"-D-", false));
  ASSERT_EQ(calls_->size(), 1u);
  const std::string init = ToUtf8((*calls_)[0]);
  // Only the shape of date and time is compared, as the values vary. The day may be padded with a
  // space.
  EXPECT_TRUE(std::regex_match(
      init,
      std::regex(
          R"(I\|/etc/x\.ini\|[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\|[0-9]{2}:[0-9]{2}:[0-9]{2})")))
      << init;

  TraceLibW(73, L"lib.cpp", 12, L"to the library %d", 7);
  TraceW(5, L"w.cpp", 1, L"to the log server");
  ASSERT_EQ(calls_->size(), 2u);
  EXPECT_EQ((*calls_)[1], L"W|0,0,0|lib.cpp|12|73|" + Prefix(L"-D-") + L"to the library 7");
  ASSERT_EQ(capture_.Lines().size(), 1u);
  EXPECT_EQ(capture_.Lines()[0], Prefix(L"-D-") + L"to the log server");

  // `calls_` stays readable after this because `handle_` still holds the library.
  TraceFree();
  TraceLibW(5, L"lib.cpp", 13, L"after free");
  EXPECT_EQ(calls_->size(), 2u);
}

TEST_F(TraceTest, ConcurrentCallersKeepTheirLinesApart) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 300;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<uint32_t> tids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes only its own slot, and the slots are read after the joins, so no lock
      // is needed.
      tids[t] = static_cast<uint32_t>(gettid());
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kCalls; ++i) TraceW(5, L"c", t, L"thread %d call %d", t, i);
    });
  }
  // The tag changes while the others trace; each line has one of the two.
  std::thread retag([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 50; ++i) TraceInit(nullptr, nullptr, i % 2 ? L"-T-" : L"-U-", true);
  });
  // Releases all the threads at once, so that their calls really overlap.
  go = true;
  for (auto& th : threads) th.join();
  retag.join();

  const auto records = capture_.Records();
  // All 4 * 300 = 1200 lines must arrive; neither changing the tag nor contention may lose one.
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kCalls));
  std::vector<int> next(kThreads, 0);
  for (const auto& r : records) {
    // The callers passed their number as the source line, so a record can be matched to its thread
    // without parsing its text.
    const int t = r.line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(r.threadId, tids[t]);
    // Lines of different threads may mix, but within one thread the call numbers must rise by one
    // without a gap.
    const std::wstring text =
        L"thread " + std::to_wstring(t) + L" call " + std::to_wstring(next[t]++);
    EXPECT_TRUE(r.message == Prefix(L"-T-") + text || r.message == Prefix(L"-U-") + text)
        << ToUtf8(r.message);
  }
}

}  // namespace
}  // namespace rix

namespace {

// Traces before any TraceInit; 0 when the line starts with "[][program]".
int BeforeInitChild() {
  // Sets only the sink and leaves the tag alone, so the line shows the state before any init.
  rix::testing::TraceCapture capture;
  rix::TraceW(5, L"x", 1, L"first");
  const auto lines = capture.Lines();
  return lines.size() == 1 && lines[0] == std::wstring(L"[][") + rix::kModule + L"]first" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Set ahead of the child branch and of every trace call, so parent and child both run with the
  // short waiting time.
  setenv("RIX_TRACE_RETRY_MS", std::to_string(rix::kRetryMs).c_str(), 1);
  // Handled before GoogleTest starts; the child runs no tests and reports only through its exit
  // code.
  if (argc > 2 && std::strcmp(argv[1], "--child") == 0 &&
      std::strcmp(argv[2], "before-init") == 0) {
    return BeforeInitChild();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

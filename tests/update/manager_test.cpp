// The update manager against a stand-in engine: trace lines per result, the
// versions handed to the engine, task order, the stop through the callback,
// and the destructor abandoning a run that blocks in the engine.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "rix/agent/rixagent_UpdateManager.h"
#include "update_test_support.h"

namespace rix::update_test {
namespace {

// Each test picks the fake engine's behaviour through the environment, starts a manager on that
// engine's folder and queues tasks that another thread runs. The outcome is read back from trace
// lines, so a test waits for the line it needs before it stops the manager or checks anything. All
// tests share the fixture's terminate event, which the engine callback also obeys: setting it too
// early would cut a run short. The engine's own log shows which arguments reached it.
constexpr const wchar_t* kSuccessLine =
    L"RIX: \"X\", Version \"3.1.0007\" was downloaded and installed successfully";

class ManagerTest : public UpdateFixture {
 protected:
  // The base fixture goes first because the log lives under its root_. The engine appends to that
  // log, so one test can read the calls of several tasks from it.
  void SetUp() override {
    UpdateFixture::SetUp();
    terminate_ = platform::Event::CreateLocal(true, false);
    log_ = root_ / "engine.log";
    ::setenv("RIX_TEST_FAKE_ENGINE_LOG", log_.c_str(), 1);
  }

  // Set the engine mode before calling this: the engine reads the environment while the test
  // thread runs on, and setenv during that read would be a race. The fake engine ignores the
  // server it is given, so nothing connects to it.
  std::unique_ptr<CRixCNTUpdateManager> Start(const fs::path& engineFolder) {
    auto manager = std::make_unique<CRixCNTUpdateManager>(
        terminate_, [] { return UpdateServerAccess{L"http://127.0.0.1:1", false, {}, {}, {}, 0}; },
        engineFolder.string());
    manager->Start();
    return manager;
  }
  // Adding a task and signalling it are separate steps. The "1" and "9" come out of the engine log
  // as platform and language, in the order "9 1".
  static void Queue(CRixCNTUpdateManager& manager, const wchar_t* id, const wchar_t* slid) {
    CRixCNTRixUpdateTask task(id, slid, L"1", L"9", L"2.0");
    task.Prepare();
    manager.AddTask(task);
    manager.SignalTaskAvailable();
  }
  // Ends the manager's thread the way the shutdown does.
  void Stop(std::unique_ptr<CRixCNTUpdateManager>& manager) {
    // The event stays set after this, so a test that starts another manager has to reset it first.
    terminate_->Set();
    manager.reset();
  }
  // Passes on at least count matches; a test that needs an exact number compares trace_.Count
  // itself.
  bool WaitLine(const wchar_t* text, size_t count = 1) {
    return WaitFor([&] { return trace_.Count(text) >= count; });
  }

  std::shared_ptr<platform::Event> terminate_;
  fs::path log_;
};

TEST_F(ManagerTest, ResultsAreReportedWithTheirLines) {
  // The lines that must and must not appear for each mode. Code 4 counts as a completed call
  // without an update, 60 as a failed patch agent but not a failed engine call, and 21 as a failed
  // call. In "stages" the engine reports version 3, 1, 7, which is shown padded as 3.1.0007.
  struct Case {
    const char* mode;
    std::vector<const wchar_t*> present;
    std::vector<const wchar_t*> absent;
  } cases[] = {
      {"stages",
       {L"[RIX Client][SL Callback] Starting to download...",
        L"[RIX Client][SL Callback] Connecting to Skyloft Server",
        L"[RIX Client][SL Callback] Downloading...",
        L"[RIX Client][SL Callback] Start to get file...(Total Bytes = 1234)",
        L"[RIX Client][SL Callback] End of getting file", L"[RIX Client][SL Callback] End update.",
        L"[RIX Client][SL Callback] Get File info...",
        L"[RIX Client][SL Callback] Get Update Info.",
        L"[RIX Client][SL Callback] Get Incremental Info.",
        L"[RIX Client][SL Callback] Ignored action (iUpdateStage = 99, iParam = 1234))",
        L"Update Task was: Version \"1.0.0000\"", kSuccessLine},
       {L"was not updated."}},
      {"result:4",
       {L"KvuUpdateEx completed successfully", L"RIX: \"X\" was not updated."},
       {L"could not be updated.", L"KvuUpdateEx failed"}},
      {"result:60",
       {L"New package was downloaded but the patch agent of RIX failed. Error code: 60",
        L"RIX: \"X\" was not updated.", L"RIX: \"X\" could not be updated."},
       {L"KvuUpdateEx failed"}},
      {"result:21",
       {L"KvuUpdateEx failed. Error code: (21)", L"RIX: \"X\" could not be updated.",
        L"[RIX Client][RIX Update] Update result 21: package checksum mismatch (download "
        L"address http"},
       {L"successfully"}},
  };
  // The bare name is a macro handed to EngineFolder; the quoted one below is the environment
  // variable that selects the behaviour.
  const fs::path engine = EngineFolder(RIX_TEST_FAKE_ENGINE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ::setenv("RIX_TEST_FAKE_ENGINE", c.mode, 1);
    // Without this, the previous case's line for "X" would satisfy the wait at once and its lines
    // would upset the absent checks.
    trace_.Clear();
    terminate_->Reset();
    auto manager = Start(engine);
    Queue(*manager, L"X", L"77");
    ASSERT_TRUE(WaitLine(L"RIX: \"X\"")) << trace_.Dump();
    // The wait returns on the first line for "X", yet result:60 writes two. Ending the thread here
    // lets the rest arrive before the checks.
    Stop(manager);
    for (const wchar_t* line : c.present) EXPECT_TRUE(trace_.Has(line)) << ToUtf8(line);
    for (const wchar_t* line : c.absent) EXPECT_FALSE(trace_.Has(line)) << ToUtf8(line);
    EXPECT_TRUE(trace_.Has(L"[RIX Client][RIX Update] Returning the updating thread."));
  }
  // Every manager is gone by now, so none may still hold the engine.
  EXPECT_EQ(0, UpdateEngineReferenceCountForTesting());
}

TEST_F(ManagerTest, EngineGetsTheInstalledVersionFolderAndTasksInOrder) {
  // Y is in the catalogue with its version; X is not and gets 1.0.0000.
  WriteBytes(app_ / "RixSvcInfo.xml",
             "<SvcInfo><GeneralSvcInfo><SvcInstalled>1</SvcInstalled></GeneralSvcInfo><SvcGroup>"
             "<Svc ID=\"Y\" AddOnVersion=\"1.5.0012\"><SvcName>Y</SvcName></Svc>"
             "</SvcGroup></SvcInfo>");
  SetRixDword(kValRixNum, 1);
  ::setenv("RIX_TEST_FAKE_ENGINE", "result:0", 1);
  auto manager = Start(EngineFolder(RIX_TEST_FAKE_ENGINE));
  Queue(*manager, L"X", L"11");
  Queue(*manager, L"Y", L"12abc");
  Queue(*manager, L"Z", L"");
  // All three must finish before the stop, as tasks still queued are dropped with the manager.
  ASSERT_TRUE(WaitLine(L"was downloaded and installed successfully", 3)) << trace_.Dump();
  Stop(manager);
  const std::string folder = DownloadFolder().string();
  // Each log line holds component, version, language, platform and folder. "12abc" reaches the
  // engine as 12 and the empty id as 0; "1.5.0012" arrives as build number 12, so its zeros are
  // gone.
  EXPECT_EQ(
      "11 1.0.0 9 1 " + folder + "\n12 1.5.12 9 1 " + folder + "\n0 1.0.0 9 1 " + folder + "\n",
      ReadBytes(log_));
  EXPECT_TRUE(fs::is_directory(DownloadFolder()));
  EXPECT_TRUE(trace_.Has(L"pUpdateTask->GetSLID(): \"12\""));
}

TEST_F(ManagerTest, TerminateEventStopsTheEngineAtItsNextCallback) {
  ::setenv("RIX_TEST_FAKE_ENGINE", "loop", 1);
  auto manager = Start(EngineFolder(RIX_TEST_FAKE_ENGINE));
  Queue(*manager, L"X", L"5");
  // This line shows that the task has been taken up; setting the event earlier could end the
  // thread with the task still queued.
  ASSERT_TRUE(WaitLine(L"destInfo.destination"));
  terminate_->Set();
  ASSERT_TRUE(WaitLine(L"RIX: \"X\" could not be updated.")) << trace_.Dump();
  // Exactly one: the engine leaves its loop at the first callback that returns 0 and answers 5
  // without calling back again.
  EXPECT_EQ(1u, trace_.Count(L"Stop the current SL updating/upgrading task in SL callback."));
  EXPECT_TRUE(trace_.Has(L"KvuUpdateEx failed. Error code: (5)"));
  manager.reset();
  EXPECT_FALSE(trace_.Has(L"Will force the thread to terminate."));
}

TEST_F(ManagerTest, NoEngineGives53WithItsThreeLines) {
  fs::create_directories(root_ / "empty");
  // The current folder belongs to the whole process, so it is put back once the manager's thread
  // has ended.
  const fs::path before = fs::current_path();
  fs::current_path(root_ / "empty");  // the wrappers' "./" holds no engine either
  auto manager = Start(root_ / "empty");
  // Checked without waiting, so the load must have been tried by the time Start returns.
  EXPECT_TRUE(trace_.Has(L"[RIX Client][UpdateManager] Failed to load SL module. Error code:0"));
  Queue(*manager, L"X", L"5");
  ASSERT_TRUE(WaitLine(L"could not be updated."));
  Stop(manager);
  fs::current_path(before);
  EXPECT_TRUE(trace_.Has(L"[RIX Client][RIX Update] KvuUpdateEx failed. Error code: (53)"));
  EXPECT_TRUE(trace_.Has(L"[RIX Client][RIX Update] RIX: \"X\" was not updated."));
  EXPECT_TRUE(trace_.Has(L"[RIX Client][RIX Update] RIX: \"X\" could not be updated."));
}

// With no event to set, the destructor alone has to wake the idle thread and end it within its
// bound.
TEST_F(ManagerTest, WithoutATerminateEventTheDestructorEndsTheThread) {
  auto manager = std::make_unique<CRixCNTUpdateManager>(nullptr, nullptr, root_.string());
  manager->Start();
  manager.reset();
  EXPECT_TRUE(trace_.Has(L"[RIX Client][RIX Update] Returning the updating thread."));
  EXPECT_FALSE(trace_.Has(L"Will force the thread to terminate."));
}

// A run blocked in the engine without callbacks outlives the manager: the
// destructor gives up after its bound, and the run later ends on its own
// state, with the engine still loaded until then.
TEST_F(ManagerTest, RunBlockedInTheEngineIsAbandonedAndEndsSafely) {
  uint32_t error = 0;
  // The engine creates events with the same names and arguments, which is how both sides come to
  // share them.
  auto entered = platform::Event::Create("FAKE_ENGINE_ENTERED", true, false, &error);
  auto release = platform::Event::Create("FAKE_ENGINE_RELEASE", true, false, &error);
  ASSERT_TRUE(entered && release);
  ::setenv("RIX_TEST_FAKE_ENGINE", "block", 1);
  auto manager = Start(EngineFolder(RIX_TEST_FAKE_ENGINE));
  Queue(*manager, L"X", L"5");
  // From here on the run makes no callbacks, so it cannot notice terminate_.
  ASSERT_EQ(platform::kWaitObject0, entered->Wait(60000));
  Queue(*manager, L"Q", L"6");  // still queued when the manager goes

  terminate_->Set();
  const auto before = std::chrono::steady_clock::now();
  manager.reset();
  // Only a lower limit: it proves that the destructor waited for the thread before giving up, not
  // how long it may take.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2900));
  EXPECT_EQ(1u, trace_.Count(L"Patch agent may already being running. Will force the thread to "
                             L"terminate."));
  EXPECT_TRUE(trace_.Has(L"occured(258, Timeout occurred when waiting for thread to end)"));
  EXPECT_TRUE(UpdateEngineBoundForTesting());  // the abandoned run still holds the engine

  release->Set();
  ASSERT_TRUE(WaitLine(L"RIX: \"X\" could not be updated.")) << trace_.Dump();
  // The engine reference may be dropped a little after the line is traced, so the count is polled
  // instead of read once.
  ASSERT_TRUE(WaitFor([] { return UpdateEngineReferenceCountForTesting() == 0; }));
  EXPECT_FALSE(UpdateEngineBoundForTesting());
  EXPECT_FALSE(trace_.Has(L"RIX: \"Q\""));  // the queued task went with the manager
}

}  // namespace
}  // namespace rix::update_test

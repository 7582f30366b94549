// Terminating a child together with its whole process group.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "child.h"
#include "rix/platform/error.h"
#include "rix/platform/process.h"
#include "temp_dir.h"

namespace rix::platform {
namespace {

using namespace std::chrono_literals;
using rix::testing::ChildArgv;
constexpr uint32_t kLongWait = 30000;

class ProcessGroupTest : public ::testing::Test {
 protected:
  std::string File(const char* name) const { return dir_ / name; }

  // The id a child role wrote to `path`, awaited (bounded).
  static uint32_t AwaitPid(const std::string& path) {
    // The monotonic clock keeps the 30 second bound unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      uint32_t pid = 0;
      // A file that is missing or still empty fails the extraction, so the loop polls again
      // instead of returning early.
      if (std::ifstream(path) >> pid) return pid;
      std::this_thread::sleep_for(10ms);
    }
    // Zero stands for a time-out, since no child has that id; a caller has to refuse it or let
    // OpenPid fail on it.
    return 0;
  }
  static std::shared_ptr<Process> Open(uint32_t pid) {
    uint32_t error = 0;
    return Process::OpenPid(pid, &error);
  }

  rix::testing::TempDir dir_;
};

TEST_F(ProcessGroupTest, TerminateGroupKillsTheChildAndWhatItStarted) {
  SpawnOptions options;
  // TerminateGroup refuses a child without a group of its own, so this option has to be set before
  // Spawn.
  options.newProcessGroup = true;
  uint32_t error = 0;
  auto leader = Process::Spawn(ChildArgv("orphan", {File("pid"), "block"}), options, &error);
  ASSERT_NE(leader, nullptr) << error;
  const uint32_t grandchildPid = AwaitPid(File("pid"));
  ASSERT_NE(grandchildPid, 0u);
  // The handle is taken while the grandchild still runs; after the kill there might be no process
  // left to open.
  auto grandchild = Open(grandchildPid);
  ASSERT_NE(grandchild, nullptr);

  EXPECT_TRUE(leader->TerminateGroup(7));
  EXPECT_EQ(leader->Wait(kLongWait), kWaitObject0);
  EXPECT_EQ(leader->ExitCode(), 7u);
  EXPECT_EQ(grandchild->Wait(kLongWait), kWaitObject0) << "the grandchild went with the group";

  // Its end has been observed: the group id is no longer safe to signal.
  EXPECT_FALSE(leader->TerminateGroup(0));
  EXPECT_EQ(GetLastError(), kErrAccessDenied);
}

TEST_F(ProcessGroupTest, RestOfTheGroupIsKilledAfterTheLeaderEnded) {
  SpawnOptions options;
  options.newProcessGroup = true;
  uint32_t error = 0;
  auto leader = Process::Spawn(ChildArgv("orphan", {File("pid")}), options, &error);
  ASSERT_NE(leader, nullptr) << error;
  // A time-out in AwaitPid passes 0 to Open, which yields null and stops the test at the next
  // assertion.
  auto grandchild = Open(AwaitPid(File("pid")));
  ASSERT_NE(grandchild, nullptr);
  // Wait through WaitOne, which does not reap: the leader stays a zombie.
  ASSERT_EQ(WaitOne(*leader, kLongWait), kWaitObject0);

  // The call reports failure because the leader has already ended, yet it still signals the group:
  // the grandchild's wait completes, while the leader keeps its own exit code 0.
  EXPECT_FALSE(leader->TerminateGroup(0));
  EXPECT_EQ(GetLastError(), kErrAccessDenied);
  EXPECT_EQ(grandchild->Wait(kLongWait), kWaitObject0);
  EXPECT_EQ(leader->ExitCode(), 0u);
}

TEST_F(ProcessGroupTest, TerminateGroupNeedsAGroupOfItsOwn) {
  uint32_t error = 0;
  auto child = Process::Spawn(ChildArgv("block", {}), {}, &error);
  ASSERT_NE(child, nullptr) << error;
  EXPECT_FALSE(child->TerminateGroup(0));
  EXPECT_EQ(GetLastError(), kErrInvalidParameter);
  // The refused group call left the child blocked, so it is ended singly here.
  EXPECT_TRUE(child->Terminate(0));
  EXPECT_EQ(child->Wait(kLongWait), kWaitObject0);
}

}  // namespace
}  // namespace rix::platform

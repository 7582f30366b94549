/*
 * Checks how running processes are found by program name, by a held event and as the parent of the
 * caller. The fixture runs copies of sleep, or of the test binary when a child has to play a role,
 * from a private folder under names that contain the test's process id. Lookups that must happen
 * in another process go through ChildArgv: the child writes its results to a file, which the test
 * reads after the child has exited with 0. Programs started through the fixture are ended in
 * TearDown, while their folder still exists.
 */
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "child.h"
#include "rix/platform/error.h"
#include "rix/platform/process.h"
#include "rix/platform/sync.h"
#include "temp_dir.h"

namespace rix::platform {
namespace {

// Programs are copies of sleep under chosen names, unique to this test run.
class FindProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // Set before any program starts, so that named events of this process and of children that
    // inherit the variables belong to this test's folder.
    setenv("RIX_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    setenv("RIX_REGISTRY", (dir_ / "registry.db").c_str(), 1);
  }
  // Some tests end their programs themselves; the result of a second Terminate is ignored here.
  void TearDown() override {
    for (auto& p : running_) {
      p->Terminate(0);
      p->Wait(30000);
    }
  }

  // A name no other test run uses.
  std::string Unique(const std::string& stem) const {
    // With process id 4321, "Twin" becomes "Rx4321Twin".
    return "Rx" + std::to_string(getpid()) + stem;
  }

  // Copies sleep to `fileName` and runs it until the test ends.
  std::shared_ptr<Process> Run(const std::string& fileName) {
    const std::string path = dir_ / fileName;
    // A second run under the same name reuses the file, since copy_file throws when the target
    // exists.
    if (!std::filesystem::exists(path)) std::filesystem::copy_file("/bin/sleep", path);
    uint32_t error = 0;
    auto p = Process::Spawn(std::vector<std::string>{path, "600"}, {}, &error);
    // ASSERT cannot be used in a function that returns a value, so a failed start is recorded here
    // and the caller has to check for null.
    EXPECT_NE(p, nullptr) << error;
    if (p) running_.push_back(p);
    return p;
  }

  rix::testing::TempDir dir_;
  std::vector<std::shared_ptr<Process>> running_;
};

TEST_F(FindProcessTest, OfTwoWithTheSameNameTheFirstStartedIsFound) {
  const std::string name = Unique("Twin");
  auto first = Run(name);
  auto second = Run(name);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(FindProcessByExeName(name), first->Pid());

  first->Terminate(0);
  // Terminate alone does not show that the process is gone; the lookup for the second one must
  // start after the end of the first.
  ASSERT_EQ(first->Wait(30000), kWaitObject0);
  EXPECT_EQ(FindProcessByExeName(name), second->Pid());
}

TEST_F(FindProcessTest, CaseAndExeSuffixAreIgnored) {
  struct Case {
    std::string file;
    std::string wanted;
  };
  // The suffix appears on the file, on the wanted name, on both and on neither.
  const Case cases[] = {
      {Unique("Probe.exe"), Unique("probe")},
      {Unique("Probe"), Unique("PROBE.EXE")},
      {Unique("probe.EXE"), Unique("PrObE.exe")},
      {Unique("Probe"), Unique("probe")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " <- " + c.wanted);
    auto p = Run(c.file);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(FindProcessByExeName(c.wanted), p->Pid());
    // All four names are equal once case and suffix are ignored, so a program left running from an
    // earlier case would be found as the first started.
    p->Terminate(0);
    ASSERT_EQ(p->Wait(30000), kWaitObject0);
  }
}

TEST_F(FindProcessTest, NoMatchGivesZero) {
  auto p = Run(Unique("Real"));
  ASSERT_NE(p, nullptr);
  // The whole name has to match: a shorter or longer one, a partial suffix, a second ".exe", an
  // empty name, the bare suffix and a full path all give 0.
  for (const std::string& wanted :
       {Unique("Rea"), Unique("Real.ex"), Unique("Real.exe.exe"), Unique("RealX"), std::string(),
        std::string(".exe"), (dir_ / Unique("Real"))}) {
    SCOPED_TRACE(wanted);
    EXPECT_EQ(FindProcessByExeName(wanted), 0u);
  }
  // An ended process is no longer found.
  p->Terminate(0);
  ASSERT_EQ(p->Wait(30000), kWaitObject0);
  EXPECT_EQ(FindProcessByExeName(Unique("Real")), 0u);
}

TEST_F(FindProcessTest, ARunningProgramWhoseFileWasDeletedIsStillFound) {
  const std::string name = Unique("Gone");
  auto p = Run(name);
  ASSERT_NE(p, nullptr);
  // Linux then shows the executable link of the process with " (deleted)" appended, which must not
  // spoil the match.
  std::filesystem::remove(dir_ / name);
  EXPECT_EQ(FindProcessByExeName(name + ".exe"), p->Pid());
}

TEST_F(FindProcessTest, AnotherUsersProcessIsMatchedByItsCommandName) {
  // The child gives up root through setgid and setuid, which only a privileged process may do.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to look up as another user";
  // The command name holds the first 15 characters of the file name.
  const std::string shortName = Unique("Cmd");
  // Longer than the command name can hold: for process id 4321 it is cut to "Rx4321CommandNa". The
  // case with "CoXmand" differs inside that kept part and so must not match.
  const std::string longName = Unique("CommandNameLong");
  auto shortProcess = Run(shortName);
  auto longProcess = Run(longName);
  ASSERT_TRUE(shortProcess && longProcess);
  struct Case {
    std::string wanted;
    uint32_t pid;
  };
  const Case cases[] = {
      {shortName, shortProcess->Pid()},
      {Unique("CMD.exe"), shortProcess->Pid()},
      {longName, longProcess->Pid()},
      {longName + ".EXE", longProcess->Pid()},
      {Unique("Cm"), 0},
      {Unique("CmdX"), 0},
      {Unique("CoXmandNameLong"), 0},
  };
  // The output file comes first, then the names in the order of the cases; the child writes one id
  // per name, and the loop at the end relies on that order.
  std::vector<std::string> args = {dir_ / "found.txt"};
  for (const Case& c : cases) args.push_back(c.wanted);
  uint32_t error = 0;
  auto finder = Process::Spawn(rix::testing::ChildArgv("find-unprivileged", args), {}, &error);
  ASSERT_NE(finder, nullptr) << error;
  ASSERT_EQ(finder->Wait(30000), kWaitObject0);
  ASSERT_EQ(finder->ExitCode(), 0u);
  std::ifstream found(dir_ / "found.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    uint32_t pid = 1;
    ASSERT_TRUE(found >> pid);
    EXPECT_EQ(pid, c.pid);
  }
}

// Two programs of one name, each holding an event "READY" of its own runtime
// root: the one holding this root's event is found, although the other one
// started first.
TEST_F(FindProcessTest, TheHolderOfAnEventIsFoundAmongNamesakes) {
  const std::string name = Unique("Holder");
  const std::string program = dir_ / name;
  // A copy of the test binary, not of sleep, because the program has to play the hold-event role.
  std::filesystem::copy_file(CurrentExecutablePath(), program);
  // Starts a holder under the given runtime root and returns once its flag file exists. The role
  // writes that file after opening the event, so the lookups below cannot run too early. The wait
  // is limited to 30 seconds and skipped if the start failed.
  auto hold = [&](const std::string& runtime, const std::string& flag) {
    SpawnOptions options;
    options.environment = {"RIX_RUNTIME_DIR=" + runtime};
    uint32_t error = 0;
    auto p = Process::Spawn(std::vector<std::string>{program, "--child=hold-event", "READY", flag},
                            options, &error);
    EXPECT_NE(p, nullptr) << error;
    if (p) running_.push_back(p);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (p && !std::filesystem::exists(flag) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(std::filesystem::exists(flag));
    return p;
  };
  auto other = hold(dir_ / "other-run", dir_ / "other.flag");
  uint32_t error = 0;
  // Made in this process, whose runtime root is the "run" folder from SetUp, the same root that
  // the second holder gets.
  auto ours = Event::Create("READY", true, false, &error);
  ASSERT_NE(ours, nullptr) << error;
  auto mine = hold(dir_ / "run", dir_ / "mine.flag");
  ASSERT_TRUE(other && mine);

  // By name alone the earlier started holder wins; adding the event selects the other one.
  EXPECT_EQ(FindProcessByExeName(name), other->Pid());
  EXPECT_EQ(FindProcessHoldingEvent(name, *ours), mine->Pid());
  EXPECT_EQ(FindProcessHoldingEvent(name + ".EXE", *ours), mine->Pid());
  EXPECT_EQ(FindProcessHoldingEvent(Unique("Other"), *ours), 0u);
  EXPECT_EQ(FindProcessHoldingEvent(name, *Event::CreateLocal(true, false)), 0u);
  // Only the test process holds this event, and it does not run under the wanted name.
  auto unheld = Event::Create("NOBODY", true, false, &error);
  ASSERT_NE(unheld, nullptr) << error;
  EXPECT_EQ(FindProcessHoldingEvent(name, *unheld), 0u);

  mine->Terminate(0);
  ASSERT_EQ(mine->Wait(30000), kWaitObject0);
  // The other namesake is still running, so 0 shows that there is no fallback to a match by name
  // alone.
  EXPECT_EQ(FindProcessHoldingEvent(name, *ours), 0u);
}

}  // namespace
// The child asks about its parent, this test process, under three names: the exact one, upper case
// with ".exe" added, and one that does not match.
TEST_F(FindProcessTest, TheParentIsFoundByItsName) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  std::string upper = self;
  // toupper needs a value in the unsigned char range; a negative char would be undefined
  // behaviour.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  uint32_t error = 0;
  auto child = Process::Spawn(rix::testing::ChildArgv("parent-named", {dir_ / "parent.txt", self,
                                                                       upper + ".exe", "nothere"}),
                              {}, &error);
  ASSERT_NE(child, nullptr) << error;
  ASSERT_EQ(child->Wait(30000), kWaitObject0);
  ASSERT_EQ(child->ExitCode(), 0u);
  std::ifstream found(dir_ / "parent.txt");
  // The start values are the opposite of what is expected, so each result has to come from the
  // file.
  uint32_t a = 0, b = 0, c = 1;
  ASSERT_TRUE(found >> a >> b >> c);
  EXPECT_EQ(a, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(b, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(c, 0u);
}

}  // namespace rix::platform

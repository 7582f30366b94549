/*
 * Covers the life of a process object: starting from an argument list or a command line, waiting,
 * exit codes, termination, opening by id and reaping. Most children are the test binary itself in
 * a role chosen through ChildArgv, such as "exit", "block" or "report". A test has to wait for the
 * end before it reads a final exit code, because a running process reports kStillActive. Start
 * errors are checked both through the out-parameter and through GetLastError.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

using rix::testing::ChildArgv;
// Upper limit for waits that should end much sooner; a hang then shows as a failed comparison with
// kWaitObject0.
constexpr uint32_t kLongWait = 30000;

// Each test gets its own runtime root and registry.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The environment is changed before the first start, so children inherit this test's folder.
    setenv("RIX_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    setenv("RIX_REGISTRY", (dir_ / "registry.db").c_str(), 1);
  }

  // The odd start value of the error shows that success writes 0. On failure the null pointer is
  // returned, and callers assert on it themselves.
  std::shared_ptr<Process> Start(const std::vector<std::string>& argv,
                                 const SpawnOptions& options = {}) {
    uint32_t error = 12345;
    auto p = Process::Spawn(argv, options, &error);
    EXPECT_NE(p, nullptr) << "error " << error;
    EXPECT_EQ(error, 0u);
    return p;
  }

  // An empty line becomes an empty string, which is how an empty last argument stays visible in a
  // report. A missing file gives no lines.
  static std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  rix::testing::TempDir dir_;
};

TEST_F(ProcessTest, ExitCodeOfAChildIsItsExitStatus) {
  // 137 equals 128 + 9, the form a death by SIGKILL would take, and 255 is the largest exit
  // status. EndSignal tells a plain exit with 137 from such a death.
  for (const int code : {0, 3, 137, 255}) {
    SCOPED_TRACE(code);
    auto p = Start(ChildArgv("exit", {std::to_string(code)}));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->Wait(kLongWait), kWaitObject0);
    EXPECT_EQ(p->ExitCode(), static_cast<uint32_t>(code));
    EXPECT_EQ(p->ExitCode(), static_cast<uint32_t>(code));  // stable once reaped
    EXPECT_EQ(p->EndSignal(), 0) << "an exit, whatever its code";
    EXPECT_EQ(p->Wait(0), kWaitObject0);
  }
}

TEST_F(ProcessTest, TerminateEndsTheChildWithTheGivenCode) {
  auto p = Start(ChildArgv("block", {}));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Wait(0), kWaitTimeout);
  EXPECT_EQ(p->Wait(20), kWaitTimeout);
  EXPECT_EQ(p->ExitCode(), kStillActive);
  EXPECT_EQ(p->EndSignal(), 0);
  ASSERT_TRUE(p->Terminate(77));
  ASSERT_EQ(p->Wait(kLongWait), kWaitObject0);
  // The child is ended by SIGKILL, yet the code is the one passed to Terminate and not 128 + 9 =
  // 137.
  EXPECT_EQ(p->ExitCode(), 77u);
  EXPECT_EQ(p->EndSignal(), SIGKILL);
  // Once ended it cannot be terminated again.
  EXPECT_FALSE(p->Terminate(1));
  EXPECT_EQ(GetLastError(), kErrAccessDenied);
  // The refused second call must not replace 77 with its own code.
  EXPECT_EQ(p->ExitCode(), 77u);
}

TEST_F(ProcessTest, ASignalFromElsewhereReadsAs128PlusTheSignal) {
  auto p = Start(ChildArgv("block", {}));
  ASSERT_NE(p, nullptr);
  // The signal goes past the object, so there is no code from Terminate to report and the result
  // is 128 + 15 = 143.
  ASSERT_EQ(kill(static_cast<pid_t>(p->Pid()), SIGTERM), 0);
  ASSERT_EQ(p->Wait(kLongWait), kWaitObject0);
  EXPECT_EQ(p->ExitCode(), 128u + SIGTERM);
  EXPECT_EQ(p->EndSignal(), SIGTERM);
}

TEST_F(ProcessTest, CommandLineOptionsAndInheritedHandlesReachTheChild) {
  int leak[2];
  ASSERT_EQ(pipe(leak), 0);  // deliberately without O_CLOEXEC
  // The parent has a value of its own, so the report's count of 1 shows that the option replaced
  // the entry instead of adding a second one.
  setenv("RIX_PROBE", "parent", 1);
  const std::string report = dir_ / "report.txt";
  // The program path is quoted in case it contains spaces. The tail is split into three arguments:
  // a b, then c"d from the escaped quote, then an empty one.
  const std::string commandLine = "\"" + CurrentExecutablePath() + "\" --child=report " + report +
                                  " " + std::to_string(leak[1]) + R"( "a b" c\"d "")";
  SpawnOptions options;
  options.workingDirectory = dir_.path();
  options.environment = {"RIX_PROBE=child"};
  uint32_t error = 1;
  auto p = Process::Spawn(commandLine, options, &error);
  // Both ends stay open until Spawn has returned; closed earlier, the child would report "closed"
  // whatever Spawn does with descriptors.
  close(leak[0]);
  close(leak[1]);
  unsetenv("RIX_PROBE");
  ASSERT_NE(p, nullptr) << error;
  ASSERT_EQ(p->Wait(kLongWait), kWaitObject0);
  ASSERT_EQ(p->ExitCode(), 0u);
  // In the order the report role writes them: folder, variable, number of entries, descriptor
  // state, arguments. The folder is made canonical because getcwd returns a path without symbolic
  // links.
  const std::vector<std::string> expected = {
      std::filesystem::canonical(dir_.path()).string(), "child", "1", "closed", "a b", "c\"d", ""};
  EXPECT_EQ(Lines(report), expected);
}

TEST_F(ProcessTest, SpawnFailuresCarryWindowsCodes) {
  const std::string noexec = dir_ / "noexec";
  const std::string garbage = dir_ / "garbage";
  std::ofstream(noexec) << "#!/bin/sh\nexit 0\n";
  std::ofstream(garbage) << "\x01\x02 not a program\n";
  // A valid script without any execute bit is refused even for root, while the other file may be
  // executed but has no format the system knows.
  ASSERT_EQ(chmod(noexec.c_str(), 0644), 0);
  ASSERT_EQ(chmod(garbage.c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    SpawnOptions options;
    uint32_t error;
  };
  // A missing program and a missing working directory have different codes: kErrFileNotFound and
  // kErrPathNotFound.
  const Case cases[] = {
      {"missing path", {dir_ / "nothere"}, {}, kErrFileNotFound},
      {"missing in PATH",
       {"rix-no-such-program-" + std::to_string(getpid())},
       {},
       kErrFileNotFound},
      {"not executable", {noexec}, {}, kErrAccessDenied},
      {"a directory", {dir_.path()}, {}, kErrAccessDenied},
      {"not a program", {garbage}, {}, kErrBadExeFormat},
      {"empty", {}, {}, kErrInvalidParameter},
      {"missing working directory", {"/bin/true"}, {dir_ / "nodir", false, {}}, kErrPathNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t error = 0;
    EXPECT_EQ(Process::Spawn(c.argv, c.options, &error), nullptr);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(GetLastError(), c.error);
  }
  uint32_t error = 0;
  // A blank command line splits into no arguments and ends like the empty list above.
  EXPECT_EQ(Process::Spawn("   ", {}, &error), nullptr);
  EXPECT_EQ(error, kErrInvalidParameter);
}

TEST_F(ProcessTest, AnotherProcessCanBeOpenedAndWaitedForWithoutAnExitCode) {
  // A process that is not our child: the grandchild left behind by "orphan".
  const std::string pidFile = dir_ / "orphan.pid";
  auto middle = Start(ChildArgv("orphan", {pidFile}));
  ASSERT_NE(middle, nullptr);
  // The role writes the id before it exits, so the file is complete after this wait.
  ASSERT_EQ(middle->Wait(kLongWait), kWaitObject0);
  ASSERT_EQ(middle->ExitCode(), 0u);
  const std::vector<std::string> lines = Lines(pidFile);
  ASSERT_EQ(lines.size(), 1u);
  const auto pid = static_cast<uint32_t>(std::stoul(lines[0]));

  uint32_t error = 1;
  auto other = Process::OpenPid(pid, &error);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(other->Pid(), pid);
  EXPECT_EQ(other->Wait(0), kWaitTimeout);
  EXPECT_EQ(other->ExitCode(), kStillActive);
  ASSERT_TRUE(other->Terminate(9));
  ASSERT_EQ(other->Wait(kLongWait), kWaitObject0);
  // Only a parent can collect an exit status, so the 9 given to Terminate does not appear here and
  // the code reads as 0.
  EXPECT_EQ(other->ExitCode(), 0u);
}

TEST_F(ProcessTest, OpenPidOfNoProcessIsAnInvalidParameter) {
  std::ifstream maxFile("/proc/sys/kernel/pid_max");
  uint32_t pidMax = 0;
  maxFile >> pidMax;
  // Linux hands out ids below pid_max, so pid_max itself belongs to no process; 0 and the largest
  // 32-bit value are not usable ids either.
  for (const uint32_t pid : {0u, pidMax, 0xFFFFFFFFu}) {
    SCOPED_TRACE(pid);
    uint32_t error = 0;
    EXPECT_EQ(Process::OpenPid(pid, &error), nullptr);
    EXPECT_EQ(error, kErrInvalidParameter);
  }
}

TEST_F(ProcessTest, AChildOutlivingItsObjectIsReapedWhenItEnds) {
  pid_t pid = 0;
  {
    auto p = Start(ChildArgv("block", {}));
    ASSERT_NE(p, nullptr);
    // The id is copied out because the object goes away at the end of this block while the child
    // is still blocked.
    pid = static_cast<pid_t>(p->Pid());
  }
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // Without a reaper it would stay a zombie: /proc/<pid> would never go away.
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reaping happens at some moment after the kill, so the entry is polled for up to 30 seconds.
  while (std::filesystem::exists(proc) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(std::filesystem::exists(proc));
}

TEST_F(ProcessTest, WaitAnyReportsTheEndedProcessByIndex) {
  auto stop = Event::CreateLocal(true, false);
  auto p = Start(ChildArgv("block", {}));
  ASSERT_NE(p, nullptr);
  Waitable* objects[] = {stop.get(), p.get()};
  EXPECT_EQ(WaitAny(objects, 0), kWaitTimeout);
  // Ending the child from another thread lets WaitAny already be blocked when it happens. The
  // thread uses p by reference and is joined before p goes away.
  std::thread killer([&] { p->Terminate(5); });
  // The process is at index 1 of the array, hence kWaitObject0 + 1.
  EXPECT_EQ(WaitAny(objects, kLongWait), kWaitObject0 + 1);
  killer.join();
  EXPECT_EQ(p->ExitCode(), 5u);
  // The lowest signalled index wins.
  stop->Set();
  // The ended process still counts as signalled, so both objects are ready and index 0 is
  // reported.
  EXPECT_EQ(WaitAny(objects, 0), kWaitObject0);
}

}  // namespace
}  // namespace rix::platform

// rixremove as a real process, started by rixremove-run, running real
// uninstaller programs; its trace lines are read from a real log server.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "remove_fixture.h"

namespace rix::remove_test {
namespace {

// Checks rixremove from the outside: exit status, trace lines, registry values, the catalogue left
// behind and the records its uninstallers wrote. A test usually writes the catalogue and RixNum,
// starts rixremove-run, waits for it, and only then reads the log, whose last line marks the end
// of a run. Order is proved by comparing line indexes from Find, absence by -1. The texts below
// are compared literally, so a change of wording in the program must be repeated here.
constexpr const char* kInit = "[RIX Client Uninstaller] rixremove is being initialised.";
constexpr const char* kEnd = "[RIX Client Uninstaller] rixremove has been terminated.";
constexpr const char* kWorkerReturned =
    "[RIX Client Uninstaller] The worker thread is successfully returned";
constexpr const char* kFinished =
    "[RIX Client Uninstaller] Finished launching plug-in service uninstallers";
constexpr const char* kLaunched =
    "[RIX Client Uninstaller]==>Launched plug-in uninstaller successfully.";
constexpr const char* kOverallTimeOut =
    "[RIX Client Uninstaller] Worker thread has been forced to terminate due to time out";
constexpr const char* kTerminateRequest =
    "[RIX Client Uninstaller] Rix uninstaller process is being terminated, Worker thread has been "
    "forced to terminate";

// The program logs whole seconds of a wait held in milliseconds: 3 services of 600000 ms plus 5 ms
// are 1800005 ms, logged as 1800.
std::string WaitLine(uint32_t seconds) {
  return "[RIX Client Uninstaller] RIX Client Uninstaller will wait for " +
         std::to_string(seconds) +
         " seconds for the uninstallation worker thread to finish its tasks.";
}
std::string Gracefully(const std::string& id) {
  return "Uninstallation of \"" + id + "\" plug-in process has been terminated gracefully";
}
std::string ForcedByStop(const std::string& id) {
  return "[RIX Client Uninstaller] Rix uninstaller process is being terminated, \"" + id +
         "\" plug-in process is being forced to terminate";
}
std::string ForcedByTimeOut(const std::string& id) {
  return "Uninstallation of \"" + id +
         "\" plug-in process has been forced to terminate due to time out";
}
// Expected after either of the two "forced" lines above; the tests search for it from the index of
// that line.
std::string Terminated(const std::string& id) {
  return "Uninstallation of \"" + id + "\" plug-in process has been terminated successfully";
}
// Expected at level 4 directly after the line that tells why a launch failed.
std::string NoHandle(const std::string& id) {
  return "[RIX Client Uninstaller] Could not obtain the \"" + id +
         "\" uninstallation process handle. Uninstallation of plug-in service aborted.";
}

// A whole run: the first and last lines, the overall wait, a normal end, and
// UninstallInProgress back at 0.
void ExpectCompleteRun(const std::vector<LogLine>& log, uint32_t waitSeconds) {
  // front() and back() need at least one line. The assertion leaves only this helper, so the
  // caller goes on. The checks here read the log alone; tests compare UninstallInProgress
  // themselves.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().text, kInit);
  EXPECT_EQ(log.front().level, 8);
  EXPECT_EQ(log.back().text, kEnd);
  EXPECT_EQ(log.back().source, ":1") << "written without a source location";
  EXPECT_GE(RemoveTest::Find(log, WaitLine(waitSeconds), 8), 0) << RemoveTest::Dump(log);
  EXPECT_GE(RemoveTest::Find(log, kFinished, 8), 0) << RemoveTest::Dump(log);
  EXPECT_GE(RemoveTest::Find(log, kWorkerReturned, 8), 0) << RemoveTest::Dump(log);
}

TEST_F(RemoveTest, RunsEveryServiceInAscendingIdOrderOneAtATime) {
  // Document order is not the order of the run; IDs compare as UTF-16 texts,
  // so U+1F600 (a surrogate pair) comes before U+E000.
  const std::vector<std::string> documentOrder{"c", "a", "\xF0\x9F\x98\x80", "\xEE\x80\x80", "b"};
  std::vector<std::pair<std::string, std::string>> services;
  for (const auto& id : documentOrder) services.emplace_back(id, Uninstaller(id, "sleep 150"));
  WriteCatalogue(services);
  SetDword(kValRixNum, 5);

  Child run = StartRun();
  ASSERT_EQ(run.Wait(), 0);

  // U+1F600 is D83D DE00 in UTF-16, and D83D is below E000. Comparing the UTF-8 bytes would turn
  // the last two round, since F0 is above EE.
  const std::vector<std::string> expected{"a", "b", "c", "\xF0\x9F\x98\x80", "\xEE\x80\x80"};
  std::vector<std::string> sequence;
  for (const auto& line : Records()) {
    // The last word of a record is cut off because it is not compared; "proc" lines are left out,
    // as they would break the start/end pairs.
    if (line.rfind("proc ", 0) != 0) sequence.push_back(line.substr(0, line.rfind(' ')));
  }
  std::vector<std::string> wanted;
  for (const auto& id : expected) {
    wanted.push_back("start " + id);
    wanted.push_back("end " + id);
  }
  EXPECT_EQ(sequence, wanted) << "each uninstaller ends before the next starts";

  const auto log = Log();
  // No budget is stored, so the default of 600000 ms applies: 5 x 600000 + 5 ms is logged as 3000
  // seconds.
  ExpectCompleteRun(log, 3000);
  EXPECT_EQ(Count(log, kLaunched), 5u);
  int at = 0;
  for (const auto& id : expected) {
    // Each search begins at the line found for the previous ID, so an ID that ended out of order
    // gives -1.
    at = Find(log, Gracefully(id), 8, at);
    EXPECT_GE(at, 0) << id << "\n" << Dump(log);
  }
  EXPECT_EQ(Dword(kValUninstallInProgress), 0u);
}

TEST_F(RemoveTest, SecondInstanceExitsMinusOneAndWritesZero) {
  WriteCatalogue({{"hang", Uninstaller("hang", "hang")}});
  SetDword(kValRixNum, 1);
  Child first = StartRun();
  // The second start must meet a running instance, and the record proves that the first one has
  // already launched its uninstaller.
  ASSERT_TRUE(AwaitRecord("start hang"));
  EXPECT_EQ(Dword(kValUninstallInProgress), 1u) << "written at start when missing";

  Child second = StartRemove();
  // The program's -1 arrives as 255, because an exit status keeps eight bits.
  EXPECT_EQ(second.Wait(), 255);
  EXPECT_EQ(Dword(kValUninstallInProgress), 0u) << "written by the failed second start";

  // The hanging uninstaller would keep the first run busy, so the run is ended by a stop request;
  // it still exits with 0.
  Child stop({RIXREMOVE_RUN_PATH, "--stop"}, {});
  EXPECT_EQ(stop.Wait(), 0);
  EXPECT_EQ(first.Wait(), 0);
  // Both processes write to the same log, and the refused one also logs its end; hence two ends
  // are awaited.
  const auto log = Log(2);
  const int already = Find(log,
                           "[RIX Client Uninstaller] rixremove process already exist. "
                           "Will self-terminate.",
                           2);
  EXPECT_GE(already, 0) << Dump(log);
  EXPECT_EQ(Count(log, kInit), 2u);
  EXPECT_EQ(Count(log, kEnd), 2u);
}

TEST_F(RemoveTest, WithoutTerminateEventExitsMinusOneAndRunsNothing) {
  WriteCatalogue({{"a", Uninstaller("a", "run")}});
  // 7 is neither of the values the program writes in these tests, so the 0 found at the end must
  // have been written by this start.
  SetDword(kValUninstallInProgress, 7);
  // Started directly, so no rixremove-run is there to provide the terminate event.
  Child remove = StartRemove();
  EXPECT_EQ(remove.Wait(), 255);
  const auto log = Log();
  EXPECT_GE(Find(log,
                 "[RIX Client Uninstaller] Failed to open the Rix Uninstaller terminate event. "
                 "Error code:2",
                 2),
            0)
      << Dump(log);
  EXPECT_EQ(Find(log, "Try to launch"), -1);
  EXPECT_EQ(log.back().text, kEnd);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(Dword(kValUninstallInProgress), 0u);
}

// The budget, RixNum and the overall wait they make (logged in seconds).
struct BudgetCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  // nullopt leaves the value out of the registry, which is a different case from storing 0.
  std::optional<uint32_t> budget;  // stored TimeOutOfEachPLUninstaller
  std::optional<uint32_t> rixNum;
  // The larger of budget and 600000 ms, times RixNum, plus 5 ms, cut to whole seconds: 900000 x 2
  // + 5 = 1800005 gives 1800. Without RixNum it is 600 whatever the budget.
  uint32_t loggedSeconds;
  uint32_t budgetAfter;
};

class BudgetTest : public RemoveTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(BudgetTest, OverallWaitAndStoredBudget) {
  const BudgetCase& c = GetParam();
  // Three services in all cases, whatever RixNum says: the wait follows RixNum, while the number
  // of uninstallers run follows the catalogue.
  WriteCatalogue({{"a", Uninstaller("a", "run")},
                  {"b", Uninstaller("b", "run")},
                  {"c", Uninstaller("c", "run")}});
  if (c.budget) SetDword(kValTimeOutOfEachPLUninstaller, *c.budget);
  if (c.rixNum) SetDword(kValRixNum, *c.rixNum);
  SetDword(kValUninstallInProgress, 1);

  Child run = StartRun();
  ASSERT_EQ(run.Wait(), 0);
  const auto log = Log();
  ExpectCompleteRun(log, c.loggedSeconds);
  EXPECT_EQ(RecordsOf("start").size(), 3u);
  // A missing or too small budget is written back as 600000; a larger one stays as stored.
  EXPECT_EQ(Dword(kValTimeOutOfEachPLUninstaller), c.budgetAfter);
  EXPECT_EQ(Dword(kValUninstallInProgress), 0u);
}

// The two large cases probe 32-bit arithmetic. 0xFFFFFFFF x 3 + 5 would wrap to 2 ms and be logged
// as 0 seconds. 0x7FFFFFFD x 2 + 5 is exactly 0xFFFFFFFF, the value Windows waits read as "no
// limit". Both must give the longest finite wait, logged as 4294967 seconds.
INSTANTIATE_TEST_SUITE_P(
    Budgets, BudgetTest,
    ::testing::Values(
        BudgetCase{"ThreeServicesDefaultBudget", 600000, 3, 1800, 600000},
        BudgetCase{"SmallBudgetRaisedAndWrittenBack", 300000, 1, 600, 600000},
        BudgetCase{"MissingBudgetWritten", std::nullopt, 1, 600, 600000},
        BudgetCase{"LargerBudgetKept", 900000, 2, 1800, 900000},
        BudgetCase{"NoRixNumWaits600Seconds", 900000, std::nullopt, 600, 900000},
        // budget x RixNum + 5 beyond 32 bits: the longest finite wait, not a wrapped one.
        BudgetCase{"BeyondThirtyTwoBitsClamped", 0xFFFFFFFFu, 3, 4294967, 0xFFFFFFFFu},
        BudgetCase{"AllOnesIsNotNoLimit", 0x7FFFFFFDu, 2, 4294967, 0x7FFFFFFDu}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return info.param.name; });

TEST_F(RemoveTest, EachUninstallerBoundedBy600SecondsWhateverTheBudget) {
  // Waits scaled by 1/100: each uninstaller 6 s, the whole run 900005 ms -> 9 s.
  WriteCatalogue({{"tree", Uninstaller("tree", "tree 2")}});
  SetDword(kValTimeOutOfEachPLUninstaller, 900000);
  SetDword(kValRixNum, 1);
  // The scale is passed to this run alone; the log server was started without it, and the test's
  // own deadlines stay in real time.
  Child run = StartRun({"RIX_TEST_TIME_SCALE=0.01"});
  // The uninstaller must have reported "ready" before its time runs out, so that its processes are
  // recorded and their end can be checked.
  ASSERT_TRUE(AwaitRecord("ready tree"));
  ASSERT_EQ(run.Wait(), 0);

  const auto log = Log();
  // The logged wait is the unscaled one: 900005 ms gives 900 although the run lasts seconds.
  ExpectCompleteRun(log, 900);
  const int timedOut = Find(log, ForcedByTimeOut("tree"), 8);
  EXPECT_GE(timedOut, 0) << Dump(log);
  // The end is logged after the forced stop; searching from `timedOut` rules out an earlier line.
  EXPECT_GT(Find(log, Terminated("tree"), 8, timedOut), timedOut) << Dump(log);
  EXPECT_EQ(Find(log, kOverallTimeOut), -1) << "the uninstaller's own bound came first";
  EXPECT_EQ(Dword(kValTimeOutOfEachPLUninstaller), 900000u);
  EXPECT_EQ(RecordsOf("proc").size(), 5u);
  EXPECT_TRUE(AwaitNoRecordedProcess()) << "the whole process group is killed";
}

TEST_F(RemoveTest, LaunchFailuresAreReportedAndTheNextServiceRuns) {
  const std::string missing = (root_ / "no-such-uninstaller").string();
  const std::string notProgram = (root_ / "record.txt").string();
  // The leading digits fix the order of the run, so the three failures come before the service
  // that works. The log names services by ID ("4-ok"), the record file by the uninstaller's tag
  // ("ok").
  WriteCatalogue({{"1-empty", ""},
                  {"2-missing", missing + " /quiet"},
                  {"3-blank", "   "},
                  {"4-ok", Uninstaller("ok", "run")}});
  SetDword(kValRixNum, 4);
  Child run = StartRun();
  ASSERT_EQ(run.Wait(), 0);

  const auto log = Log();
  ExpectCompleteRun(log, 2400);
  struct Expect {
    std::string id;
    int code;
  };
  // An empty command and one of blanks alone give the same code; a program that does not exist
  // gives another.
  for (const Expect& e : {Expect{"1-empty", 87}, Expect{"2-missing", 2}, Expect{"3-blank", 87}}) {
    const int failed =
        Find(log,
             "[RIX Client Uninstaller]==>CreateProcess error = " + std::to_string(e.code) +
                 ". Uninstallation of \"" + e.id + "\" plug-in aborted.",
             8);
    EXPECT_GE(failed, 0) << e.id << "\n" << Dump(log);
    // The abort line must follow at once, with nothing logged between the two.
    EXPECT_EQ(Find(log, NoHandle(e.id), 4), failed + 1) << e.id;
  }
  EXPECT_EQ(RecordsOf("start").size(), 1u);
  EXPECT_GE(Find(log, Gracefully("4-ok"), 8), 0);
}

// The services whose uninstaller ended well leave the catalogue (their logo
// too, and RixNum counts the rest): a reinstalled client does not show them
// and a later removal does not run their uninstallers again. A service whose
// uninstaller failed or could not start stays listed.
TEST_F(RemoveTest, UninstalledServicesLeaveTheCatalogueTheOthersStay) {
  WriteCatalogue({{"a-gone", Uninstaller("gone", "run")},
                  {"b-failed", Uninstaller("failed", "fail")},
                  {"c-empty", ""},
                  {"d-gone", Uninstaller("gone2", "run")}});
  SetDword(kValRixNum, 4);
  // The logo folder is named after the service ID; it must vanish together with the catalogue
  // entry.
  const fs::path logo = AppDir() / "RIXLOGO" / "a-gone";
  fs::create_directories(logo);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // run starts.
  std::ofstream(logo / "logo.gif") << "GIF89a";

  Child run = StartRun();
  ASSERT_EQ(run.Wait(), 0);
  EXPECT_EQ(CatalogueIds(), (std::vector<std::string>{"b-failed", "c-empty"}));
  // RixNum falls from 4 to 2, one for each service removed. The wait checked below is still 4 x
  // 600 = 2400 seconds, from the value at the start.
  EXPECT_EQ(Dword(kValRixNum), 2u);
  EXPECT_FALSE(fs::exists(logo));
  const auto log = Log();
  ExpectCompleteRun(log, 2400);
  EXPECT_GE(Find(log, "\"a-gone\" has been uninstalled and removed from the svc info xml", 8), 0)
      << Dump(log);
  EXPECT_GE(Find(log, "\"d-gone\" has been uninstalled and removed from the svc info xml", 8), 0)
      << Dump(log);
  EXPECT_GE(Find(log,
                 "[RIX Client Uninstaller] The uninstaller of \"b-failed\" did not succeed (exit "
                 "code 1): the plug-in service stays in the svc info xml.",
                 4),
            0)
      << Dump(log);

  // The next removal runs only what is still installed.
  Child again = StartRun();
  ASSERT_EQ(again.Wait(), 0);
  std::vector<std::string> started;
  for (const auto& words : RecordsOf("start")) started.push_back(words[0]);
  // The record file collects both runs: three starts from the first, then "failed" alone from the
  // second. The service with the empty command has no start in either.
  EXPECT_EQ(started, (std::vector<std::string>{"gone", "failed", "gone2", "failed"}));
  EXPECT_EQ(CatalogueIds(), (std::vector<std::string>{"b-failed", "c-empty"}));
}

TEST_F(RemoveTest, CommandOf260CharactersRunsAnd261IsRefused) {
  // Fills the command with one extra argument of x characters up to `length`. The command must not
  // already be longer, or the unsigned subtraction wraps; its length depends on the temporary
  // folder and the program path.
  auto padded = [this](const std::string& tag, size_t length) {
    std::string command = Uninstaller(tag, "run") + " ";
    command.append(length - command.size(), 'x');
    return command;
  };
  const std::string ok = padded("ok", 260);
  const std::string tooLong = padded("long", 261);
  ASSERT_EQ(ok.size(), 260u);
  WriteCatalogue({{"a-260", ok}, {"b-261", tooLong}});
  SetDword(kValRixNum, 2);
  Child run = StartRun();
  ASSERT_EQ(run.Wait(), 0);

  ASSERT_EQ(RecordsOf("start").size(), 1u);
  EXPECT_EQ(RecordsOf("start")[0][0], "ok");
  const auto log = Log();
  const int refused = Find(log,
                           "[RIX Client Uninstaller] The plug-in uninstaller command \"" + tooLong +
                               "\" is too long (>MAX_PATH). Uninstallation of \"b-261\" plug-in "
                               "aborted.",
                           2);
  EXPECT_GE(refused, 0) << Dump(log);
  EXPECT_EQ(Find(log, NoHandle("b-261"), 4), refused + 1);
  // The refused command is stopped before the launch line is logged, so that line appears once.
  EXPECT_EQ(Count(log, "Try to launch binary"), 1u);
}

// How a terminate request reaches rixremove through its starter.
struct StopCase {
  const char* name;
  // 0 can mark the stop command because no signal has that number.
  int signal;  // 0: a second rixremove-run --stop
};

class TerminateTest : public RemoveTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(TerminateTest, RequestDuringSecondOfThreeEndsItAndTheThirdAtOnce) {
  WriteCatalogue({{"1", Uninstaller("1", "run")},
                  {"2", Uninstaller("2", "tree 3")},
                  {"3", Uninstaller("3", "tree 1")}});
  SetDword(kValRixNum, 3);
  Child run = StartRun();
  // At this point the first uninstaller has ended and the second is running, which makes it the
  // one the request hits.
  ASSERT_TRUE(AwaitRecord("ready 2"));

  const auto requested = std::chrono::steady_clock::now();
  if (GetParam().signal != 0) {
    // The signal goes to rixremove-run, the process held by `run`; the lines checked below show
    // that it reached rixremove.
    run.Signal(GetParam().signal);
  } else {
    Child stop({RIXREMOVE_RUN_PATH, "--stop"}, {});
    ASSERT_EQ(stop.Wait(), 0);
  }
  ASSERT_EQ(run.Wait(60s), 0);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - requested)
          .count();
  EXPECT_LE(seconds, 30) << "the program ends within about 10 seconds of the request";

  const auto log = Log();
  // An assertion, because later searches begin at this index.
  const int request = Find(log, kTerminateRequest, 8);
  ASSERT_GE(request, 0) << Dump(log);
  const int second = Find(log, ForcedByStop("2"), 8);
  EXPECT_GE(second, 0) << Dump(log);
  EXPECT_GT(Find(log, Terminated("2"), 8, second), second);
  // The third is still started, and terminated at once.
  const int third = Find(log, "Try to launch binary with command: " + Uninstaller("3", "tree 1"));
  // A request does not cut the list short: the remaining service is launched after the second was
  // stopped and then forced to end as well.
  EXPECT_GT(third, second) << Dump(log);
  EXPECT_GT(Find(log, ForcedByStop("3"), 8, third), third) << Dump(log);
  EXPECT_GE(Find(log, Terminated("3"), 8, third), 0) << Dump(log);
  EXPECT_GE(Find(log, kFinished, 8), 0);
  EXPECT_GT(Find(log, kWorkerReturned, 8, request), request);
  EXPECT_EQ(Find(log, Gracefully("2")), -1);
  EXPECT_EQ(log.back().text, kEnd);
  EXPECT_EQ(Dword(kValUninstallInProgress), 0u);
  // The first ran to its end; the two it stopped are still installed.
  EXPECT_EQ(CatalogueIds(), (std::vector<std::string>{"2", "3"}));

  // The hung uninstaller and its children, and whatever of the third ran.
  EXPECT_GE(RecordsOf("proc").size(), 7u);
  EXPECT_TRUE(AwaitNoRecordedProcess()) << "no process of a terminated uninstaller remains";
}

// The same test runs once per way of asking, so signals to the starter and a separate `--stop`
// must have the same effects.
INSTANTIATE_TEST_SUITE_P(Stops, TerminateTest,
                         ::testing::Values(StopCase{"Sigterm", SIGTERM}, StopCase{"Sigint", SIGINT},
                                           StopCase{"StopCommand", 0}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return info.param.name;
                         });

TEST_F(RemoveTest, TwoServicesWithOneIdRunTheLaterCommand) {
  // The later entry replaces the earlier one with the same ID, so one launch is expected although
  // catalogue and RixNum both count two.
  WriteCatalogue({{"dup", Uninstaller("first", "run")}, {"dup", Uninstaller("second", "run")}});
  SetDword(kValRixNum, 2);
  Child run = StartRun();
  ASSERT_EQ(run.Wait(), 0);
  const auto starts = RecordsOf("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0][0], "second");
  EXPECT_EQ(Count(Log(), kLaunched), 1u);
}

TEST_F(RemoveTest, RixNumZeroStopsTheWorkerAfterFiveMilliseconds) {
  WriteCatalogue({{"a", Uninstaller("a", "tree 2")}, {"b", Uninstaller("b", "hang")}});
  // A stored 0 is used as it stands: 600000 x 0 + 5 leaves a wait of 5 ms, logged as 0 seconds. A
  // missing RixNum would give 600 seconds instead.
  SetDword(kValRixNum, 0);
  Child run = StartRun();
  ASSERT_EQ(run.Wait(60s), 0);
  const auto log = Log();
  EXPECT_GE(Find(log, WaitLine(0), 8), 0) << Dump(log);
  const int timeOut = Find(log, kOverallTimeOut, 8);
  EXPECT_GE(timeOut, 0) << Dump(log);
  EXPECT_GT(Find(log, kWorkerReturned, 8, timeOut), timeOut) << Dump(log);
  // Whatever the worker still started was terminated at once.
  EXPECT_EQ(Find(log, Gracefully("a")), -1);
  EXPECT_EQ(Find(log, Gracefully("b")), -1);
  // "b" is launched even though the overall time is over, and the stop already in force ends it;
  // the time-out of a single uninstaller is not what is logged here.
  EXPECT_GE(Find(log, ForcedByStop("b"), 8), 0) << Dump(log);
  EXPECT_TRUE(AwaitNoRecordedProcess());
}

TEST_F(RemoveTest, CommandSplitByWindowsRulesWithoutShellAndStdinFromDevNull) {
  // By the Windows rules quotes join "two words" into one argument, backslashes not followed by a
  // quote stay as they are, and `\"` is a plain quote character.
  WriteCatalogue({{"a", Uninstaller("a", "args") +
                            R"( "two words" back\\slash q\"uote $HOME;echo `id` >out *)"}});
  SetDword(kValRixNum, 1);
  Child run = StartRun();
  ASSERT_EQ(run.Wait(), 0);
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  // The uninstaller joins its arguments with '|'. `$HOME`, the backquotes, `>out` and `*` arrive
  // unchanged, which a shell would have replaced or acted on.
  EXPECT_EQ(records[0], R"(argv a two words|back\\slash|q"uote|$HOME;echo|`id`|>out|*)");
  EXPECT_EQ(records[1], "stdin a null");
  // A shell working in this folder would have created the file "out" for the redirection.
  EXPECT_FALSE(fs::exists(fs::current_path() / "out"));
}

TEST_F(RemoveTest, MissingOrBrokenCatalogueRunsNothing) {
  // Both passes share one fixture and so one log; the second therefore waits for two ends and
  // expects doubled counts.
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "broken" : "missing");
    if (broken) {
      // The XML breaks off inside an attribute, so it cannot be parsed. The run still ends with
      // status 0 and logs a finished worker.
      std::ofstream(AppDir() / "RixSvcInfo.xml") << "<SvcInfo><SvcGroup><Svc ID=";
    }
    Child run = StartRun();
    ASSERT_EQ(run.Wait(), 0);
    const auto log = Log(broken ? 2 : 1);
    EXPECT_EQ(Count(log, kFinished), broken ? 2u : 1u) << Dump(log);
    EXPECT_EQ(Find(log, "Try to launch"), -1);
  }
}

TEST_F(RemoveTest, ServiceWithoutIdAbortsTheWholeRun) {
  WriteCatalogue({{"a", Uninstaller("a", "run")}});
  // A second service whose element has attributes but no ID.
  std::string xml = ReadFile((AppDir() / "RixSvcInfo.xml").string());
  // Replacing zero characters inserts the element in front of `</SvcGroup>`, behind the valid
  // service.
  xml.replace(xml.find("</SvcGroup>"), 0,
              "<Svc PLSVersion=\"1\"><SvcUninstallCmd>" + XmlEscape(Uninstaller("b", "run")) +
                  "</SvcUninstallCmd></Svc>");
  std::ofstream(AppDir() / "RixSvcInfo.xml", std::ios::binary) << xml;
  Child run = StartRun();
  ASSERT_EQ(run.Wait(), 0);
  const auto log = Log();
  EXPECT_GE(Find(log,
                 "[RIX Client Uninstaller] Error occurred when getting \"SvcUninstallCmd\" value "
                 "from svc info xml. Uninstallation of plug-ins aborted.",
                 4),
            0)
      << Dump(log);
  // The worker gives up before its "finished" line but still returns normally.
  EXPECT_EQ(Find(log, kFinished), -1);
  EXPECT_GE(Find(log, kWorkerReturned, 8), 0);
  // Service "a" is valid and stands first, yet it does not run either: one entry without an ID
  // stops the run before anything is launched.
  EXPECT_TRUE(Records().empty());
}

TEST_F(RemoveTest, HelpAndBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Unknown arguments give 2 in both programs, help gives 0, and `--stop` gives 1 here because no
  // run is active.
  for (const Case& c :
       {Case{{RIXREMOVE_PATH, "--help"}, 0}, Case{{RIXREMOVE_PATH, "now"}, 2},
        Case{{RIXREMOVE_RUN_PATH, "--help"}, 0}, Case{{RIXREMOVE_RUN_PATH, "--bogus"}, 2},
        Case{{RIXREMOVE_RUN_PATH, "--stop"}, 1}}) {
    // Standard error is collected in a file under the test's root, and the last argument labels a
    // failed case.
    Child child(c.args, {}, (root_ / "help.out").string());
    EXPECT_EQ(child.Wait(), c.status) << c.args.back();
  }
  EXPECT_TRUE(Records().empty());
}

}  // namespace
}  // namespace rix::remove_test

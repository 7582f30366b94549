// Isolated plug-ins: services whose library runs in a host process of its own
// (rixplughost), with real plug-ins and real hosts. The contract across the
// boundary in both modes, a mixed manager, and the faults a plug-in can make:
// each is contained, traced, answered, and the service comes back.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pluginhost_fixture.h"
#include "rix/pluginhost/rixagent_PluginIsolation.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/common/trace.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Set when the tests are built with a sanitizer. It leaves out some checks on how a host ended,
// since sanitizer runtimes catch fatal signals themselves, and the whole memory limit test.
#define RIX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RIX_TEST_SANITIZED 1
#endif
#endif

namespace rix::pluginhost_test {
namespace {

using namespace std::chrono_literals;

// Waits for `done` with a generous bound.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = 30s) {
  // The steady clock keeps the bound true when the system time is changed. The condition is tested
  // before the deadline, so even a bound of zero gives it one try, and false comes only after a
  // failed try.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The count includes the descriptor that opendir itself holds, so it is one too high each time. It
// serves for comparing two counts, not as an exact figure. 0 means that the directory could not be
// opened.
size_t OpenDescriptors() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
  ::closedir(dir);
  return count;
}

// The children of this process (live and zombies), by /proc/<pid>/stat.
struct Children {
  size_t live = 0;
  size_t zombies = 0;
};
// Scans all of /proc and keeps the processes whose parent is this one. It is a snapshot: a process
// may come or go during the scan, so tests that expect 0 call it once the hosts should already be
// gone.
Children CountChildren() {
  Children children;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return children;
  const std::string self = std::to_string(::getpid());
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    // A process can end between readdir and this read. Its entry is then skipped, not treated as
    // an error.
    if (!std::getline(stat, line)) continue;
    // The second field is the program name in parentheses, which may itself hold spaces or
    // parentheses. In "12 (a) b) S 7" only the text after the last ')' can be split reliably,
    // giving state S and parent 7.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
    if (std::to_string(parent) != self) continue;
    // A zombie has ended but has not been waited for by its parent. It is counted apart, because
    // it shows a host that was not reaped rather than one still running.
    if (state == 'Z') {
      ++children.zombies;
    } else {
      ++children.live;
    }
  }
  ::closedir(dir);
  return children;
}

// Points the manager at the built host program, shortens its waits, and gives the test plug-ins a
// file from which they learn which fault to commit. The settings go through the environment, so
// they must be in place before a test makes its manager.
class IsolationFixture : public PluginHostFixture {
 protected:
  void SetUp() override {
    // The base class goes first because root_ is needed below for the path of the fault file.
    PluginHostFixture::SetUp();
    ::setenv(kPlugHostProgramEnv, (BuildDir() / "bin" / "rixplughost").c_str(), 1);
    ::setenv(kPlugHostBackoffEnv, "5,50", 1);
    ::setenv(kPluginCallTimeoutEnv, "1500", 1);
    ::setenv(kPluginDeinitWaitEnv, "3000", 1);
    faultFile_ = root_ / "fault";
    ::setenv("RIXTEST_FAULT_FILE", faultFile_.c_str(), 1);
  }
  void TearDown() override {
    // The variables belong to the whole process, so they would otherwise carry over into the next
    // test, including values that a test has overridden for itself.
    for (const char* name : {kPlugHostProgramEnv, kPlugHostBackoffEnv, kPluginCallTimeoutEnv,
                             kPluginDeinitWaitEnv, "RIXTEST_FAULT_FILE"}) {
      ::unsetenv(name);
    }
    PluginHostFixture::TearDown();
  }

  static void IsolateAll(bool on) { SetRixDword(L"PluginIsolation", on ? 1 : 0); }
  // The value is stored under the service id, with 1 for isolated. The ASSERT leaves only this
  // helper when it fails; the calling test goes on.
  static void IsolateService(const std::wstring& id, uint32_t on) {
    ASSERT_EQ(1, PutRegSetting(platform::HKEY_LOCAL_MACHINE,
                               (std::wstring(kRegRixKey) + L"\\PluginIsolation").c_str(),
                               id.c_str(), &on, platform::REG_DWORD));
  }
  // The environment holds only the path, so the fault can be switched while a host is already
  // running. The temporary stream is closed at the end of the statement, so the text is in the
  // file before the next call starts.
  void Fault(const std::string& what) {
    std::ofstream(faultFile_) << what << "\n";
  }
  // Removing a file that is not there is no error. Until this runs, a restarted host finds the
  // same fault again.
  void NoFault() { fs::remove(faultFile_); }

  // An empty result means that the path is not among the isolated plug-ins: it runs in this
  // process or is not loaded at all. The search is by library path, not by service id.
  static std::optional<plughost::HostStatus> StatusOf(const CRixCNTPluginManager& host,
                                                      const std::wstring& path) {
    for (const auto& [isolated, status] : host.GetIsolatedPlugins()) {
      if (isolated == path) return status;
    }
    return std::nullopt;
  }

  static int SetData(CRixCNTPluginManager& host, const std::wstring& id, const std::string& in,
                     std::string& out) {
    CIPCMsgBuffer output;
    const int rc = host.PlugingSetData(id, Bytes(in), output);
    // The output is copied whatever the return code, so a caller can also check what a failed call
    // left behind.
    out = Text(output);
    return rc;
  }

  fs::path faultFile_;
};

// ---- the contract, in both modes ----------------------------------------------

class BothModes : public IsolationFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    IsolationFixture::SetUp();
    // The mode is written before the test body makes its manager. The same body then runs once in
    // process and once isolated, and has to see the same answers and traces.
    IsolateAll(GetParam());
  }
};

TEST_P(BothModes, DataCallsAnswerAsThePluginSays) {
  auto host = NewHost();
  SvcRegInfo good = MakeReg(L"good", TestPlugin("rixtest_good"));
  SvcRegInfo fails = MakeReg(L"fails", TestPlugin("rixtest_outputonfail"));
  host->RegisterPlugin(good);
  host->RegisterPlugin(fails);
  ASSERT_TRUE(host->IsPluginLoaded(good.SvcPlugInDLLPath));
  EXPECT_EQ(GetParam(), StatusOf(*host, good.SvcPlugInDLLPath).has_value());

  struct Case {
    std::wstring id;
    bool set;
    std::string input;
    int rc;
    std::string output;
  };
  const std::string large(1 << 20, 'x');
  const std::vector<Case> cases = {
      {L"good", true, "abc", 0, "good:abc"},
      {L"good", false, "", 0, "good:"},
      {L"good", true, large, 0, "good:" + large},   // through shared memory both ways
      {L"fails", true, "x", 0, ""},                 // 0 with an empty block: nothing copied
      {L"fails", false, "x", 5, ""},                // 5 with a block: nothing copied
      {L"nobody", true, "x", kPluginNotFound, ""},  // no library: no call
  };
  // Five of the six cases reach a plug-in; "nobody" has no library. Five is therefore the number
  // of Free calls expected below, and it includes the call that fails with 5 and those with
  // nothing to copy.
  for (const Case& c : cases) {
    CIPCMsgBuffer output;
    const int rc = c.set ? host->PlugingSetData(c.id, Bytes(c.input), output)
                         : host->PlugingGetData(c.id, Bytes(c.input), output);
    EXPECT_EQ(c.rc, rc) << ToUtf8(c.id);
    // Compared with == inside EXPECT_TRUE so that a mismatch in the 1 MiB case prints only the id
    // and the size, not both strings.
    EXPECT_TRUE(Text(output) == c.output) << ToUtf8(c.id) << " " << Text(output).size();
  }
  // Every returned block was given back through the plug-in's own Free.
  EXPECT_EQ(5u, trace_.Count(L"PlugingFree(0)"));
  // Only the one GetData call that returned 5 may leave this line.
  EXPECT_EQ(1u, trace_.Count(L"==> CRixCNTPluginManager::PlugingGetData(fails), 5"));
  host->PrepareShutdown();
}

TEST_P(BothModes, InitAndDeinitFailuresKeepTheLibrary) {
  auto host = NewHost();
  const std::wstring initFail = TestPlugin("rixtest_initfail");
  const std::wstring deinitFail = TestPlugin("rixtest_deinitfail");
  SvcRegInfo a = MakeReg(L"initfail", initFail);
  SvcRegInfo b = MakeReg(L"deinitfail", deinitFail);
  host->RegisterPlugin(a);
  host->RegisterPlugin(b);
  EXPECT_TRUE(trace_.Has(L"RIX_PLUGIN_INIT failed(" + initFail + L", 3)"));
  std::string out;
  EXPECT_EQ(0, SetData(*host, L"initfail", "x", out));  // still in use after a failed init
  EXPECT_EQ("test:x", out);

  // The unload reports success although the plug-in's deinit failed. The two checks after it tell
  // the states apart: the library is still loaded, yet the service id no longer leads to it.
  ASSERT_TRUE(host->UnloadRegisteredPlugin(b));
  EXPECT_TRUE(trace_.Has(L"RIX_PLUGIN_DEINIT failed(" + deinitFail + L", 1)"));
  EXPECT_TRUE(host->IsPluginLoaded(deinitFail));  // stays loaded, its path forgotten
  EXPECT_EQ(kPluginNotFound, SetData(*host, L"deinitfail", "x", out));

  // The counterpart: a plug-in whose init failed but whose deinit works is unloaded completely,
  // and its component entry goes too.
  ASSERT_TRUE(host->UnloadRegisteredPlugin(a));
  EXPECT_FALSE(host->IsPluginLoaded(initFail));
  EXPECT_TRUE(host->GetComponents().count(L"initfail") == 0);
  host->PrepareShutdown();
}

TEST_P(BothModes, ALibraryThatCannotLoadLeavesNothing) {
  auto host = NewHost();
  SvcRegInfo reg = MakeReg(L"noexport", TestPlugin("rixtest_noexport"));
  EXPECT_FALSE(host->LoadRegisteredPlugin(reg));
  EXPECT_FALSE(host->IsPluginLoaded(reg.SvcPlugInDLLPath));
  EXPECT_TRUE(trace_.Has(L"OS::CException occured("));
  EXPECT_TRUE(host->GetIsolatedPlugins().empty());
  // There is no waiting here: a host started for the attempt must be gone by the time the load has
  // returned.
  EXPECT_EQ(0u, CountChildren().live);
}

TEST_P(BothModes, ShutdownDeinitialisesOnBothThreads) {
  SvcRegInfo a = MakeReg(L"a", TestPlugin("rixtest_good"));
  SvcRegInfo b = MakeReg(L"b", TestPlugin("rixtest_other"));
  {
    // This manager only leaves the two registrations behind, for the Initialise of the next one to
    // find. It is destroyed at the closing brace.
    auto host = NewHost();
    host->RegisterPlugin(a);
    host->RegisterPlugin(b);
  }
  trace_.Clear();
  // The trace was cleared after the first manager went away, so the two deinit lines counted
  // below, one for each library, belong to this manager's shutdown alone.
  auto host = NewHost();
  ASSERT_EQ(1, host->Initialise());
  ASSERT_TRUE(host->IsPluginLoaded(a.SvcPlugInDLLPath));
  host->PrepareShutdown();
  EXPECT_EQ(2u, trace_.Count(L"<== RIX_PLUGIN_DEINIT(0)"));
  EXPECT_FALSE(host->IsPluginLoaded(a.SvcPlugInDLLPath));
  EXPECT_FALSE(host->IsPluginLoaded(b.SvcPlugInDLLPath));
  host.reset();
  EXPECT_EQ(0u, CountChildren().live);
}

INSTANTIATE_TEST_SUITE_P(Modes, BothModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Isolated" : "InProcess"; });

// The manager runs as root: a host program another account could replace is
// not started, and the service is not loaded.
TEST_F(IsolationFixture, AHostProgramOthersCouldReplaceIsNotRun) {
  IsolateAll(true);
  const fs::path open = root_ / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);  // 0777, no sticky bit
  // A copy of the same program that the other tests run, so the refusal must come from where it
  // lies and not from what it contains.
  fs::copy_file(BuildDir() / "bin" / "rixplughost", open / "rixplughost");
  ::setenv(kPlugHostProgramEnv, (open / "rixplughost").c_str(), 1);
  auto host = NewHost();
  SvcRegInfo reg = MakeReg(L"good", TestPlugin("rixtest_good"));
  EXPECT_FALSE(host->LoadRegisteredPlugin(reg));
  EXPECT_TRUE(trace_.Has(L"rixplughost\" is not safe to run")) << trace_.Dump();
  EXPECT_FALSE(host->IsPluginLoaded(reg.SvcPlugInDLLPath));
  EXPECT_TRUE(host->GetIsolatedPlugins().empty());
  EXPECT_EQ(0u, CountChildren().live);
}

// ---- mixed mode --------------------------------------------------------------------

TEST_F(IsolationFixture, OneIsolatedAndOneInProcessServiceSideBySide) {
  // Isolation is off in general and on for one id, so the service's own value has to win over the
  // general one. "local" has no value of its own and follows the general setting.
  IsolateAll(false);
  IsolateService(L"iso", 1);
  const std::wstring good = TestPlugin("rixtest_good");
  const std::wstring other = TestPlugin("rixtest_other");
  PluginProbe goodProbe(good);
  PluginProbe otherProbe(other);
  auto host = NewHost();
  SvcRegInfo iso = MakeReg(L"iso", good);
  SvcRegInfo local = MakeReg(L"local", other);
  host->RegisterPlugin(iso);
  host->RegisterPlugin(local);

  std::string out;
  EXPECT_EQ(0, SetData(*host, L"iso", "1", out));
  EXPECT_EQ("good:1", out);
  EXPECT_EQ(0, SetData(*host, L"local", "2", out));
  EXPECT_EQ("other:2", out);
  // The isolated plug-in ran elsewhere: its copy in this process saw nothing.
  EXPECT_EQ(0, goodProbe.Counts().setData);
  EXPECT_EQ(0, goodProbe.Counts().init);
  EXPECT_EQ(1, otherProbe.Counts().setData);

  const auto status = StatusOf(*host, good);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->loaded);
  EXPECT_GT(status->pid, 0);
  EXPECT_NE(::getpid(), status->pid);
  EXPECT_EQ(0u, status->restarts);
  EXPECT_FALSE(StatusOf(*host, other).has_value());
  // One child for two services: the in-process one needs no host.
  EXPECT_EQ(1u, CountChildren().live);
  host->PrepareShutdown();
  host.reset();
  EXPECT_EQ(0u, CountChildren().live);
  EXPECT_EQ(0u, CountChildren().zombies);
}

TEST_F(IsolationFixture, TheHostConfinesThePlugin) {
  IsolateAll(true);
  auto host = NewHost();
  SvcRegInfo reg = MakeReg(L"good", TestPlugin("rixtest_good"));
  host->RegisterPlugin(reg);
  const auto status = StatusOf(*host, reg.SvcPlugInDLLPath);
  ASSERT_TRUE(status.has_value());
  // The limits are read from the kernel's own record of the host process, so the test does not
  // rely on what the host says about itself.
  std::ifstream stat("/proc/" + std::to_string(status->pid) + "/status");
  std::string line;
  std::string noNewPrivs;
  std::string seccomp;
  while (std::getline(stat, line)) {
    if (line.rfind("NoNewPrivs:", 0) == 0) noNewPrivs = line;
    // With position 0, rfind is a test for a prefix. The colon matters, as newer kernels also have
    // a line that starts with "Seccomp_filters".
    if (line.rfind("Seccomp:", 0) == 0) seccomp = line;
  }
  // 1 means that the process cannot gain rights through execve, and Seccomp 2 means that a system
  // call filter is active.
  EXPECT_EQ("NoNewPrivs:\t1", noNewPrivs);
  EXPECT_EQ("Seccomp:\t2", seccomp);
  // What the manager exports to its plug-ins, the host exports too.
  SvcRegInfo faulty = MakeReg(L"faulty", TestPlugin("rixtest_faulty"));
  host->RegisterPlugin(faulty);
  std::string out;
  EXPECT_EQ(0, SetData(*host, L"faulty", "exports?", out));
  EXPECT_EQ("kipc=1 utf=1", out);
  rlimit files{};
  // With a null pointer for the new limit, prlimit only reads the current one of the other
  // process.
  ASSERT_EQ(0, ::prlimit(status->pid, RLIMIT_NOFILE, nullptr, &files));
  EXPECT_EQ(1024u, files.rlim_cur);
  host->PrepareShutdown();
}

// A service named by Rix\PluginHostAccount has its host run as that account:
// the plug-in works as before, without root's rights.
TEST_F(IsolationFixture, AServiceCanRunAsAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a host as another account";
  IsolateAll(true);
  uint32_t nobody = 65534;
  // The account is given as a numeric uid under the service id. "other" gets no entry, so its host
  // is expected to keep the manager's uid 0.
  ASSERT_EQ(1, PutRegSetting(platform::HKEY_LOCAL_MACHINE,
                             (std::wstring(kRegRixKey) + L"\\PluginHostAccount").c_str(),
                             L"good", &nobody, platform::REG_DWORD));
  auto host = NewHost();
  SvcRegInfo reg = MakeReg(L"good", TestPlugin("rixtest_good"));
  SvcRegInfo other = MakeReg(L"other", TestPlugin("rixtest_other"));
  host->RegisterPlugin(reg);
  host->RegisterPlugin(other);
  std::string out;
  ASSERT_EQ(0, SetData(*host, L"good", "x", out));
  EXPECT_EQ("good:x", out);
  // Returns the whole "Uid:" line, which lists the real, effective, saved and file system uid. All
  // four have to change, since a saved uid of 0 would let the process switch back to root. An
  // empty string means that the process could not be read.
  const auto uidOf = [](int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) == 0) return line;
    }
    return std::string();
  };
  EXPECT_EQ("Uid:\t65534\t65534\t65534\t65534", uidOf(StatusOf(*host, reg.SvcPlugInDLLPath)->pid));
  EXPECT_EQ("Uid:\t0\t0\t0\t0", uidOf(StatusOf(*host, other.SvcPlugInDLLPath)->pid));
  host->PrepareShutdown();
}

// ---- faults -----------------------------------------------------------------------

struct FaultCase {
  const char* name;
  const char* fault;
  bool set;             // the call that meets it: SetData, else GetData
  const wchar_t* exit;  // how the host's end reads (part of it)
};

class Faults : public IsolationFixture, public ::testing::WithParamInterface<FaultCase> {};

// The faulty call is answered kHostFailed, the end is traced at level 2, other
// services and status queries are answered while it happens, and the service
// comes back once the fault is gone.
TEST_P(Faults, AreContainedAndTheServiceComesBack) {
  const FaultCase& c = GetParam();
  IsolateAll(true);
  auto host = NewHost();
  const std::wstring faulty = TestPlugin("rixtest_faulty");
  SvcRegInfo reg = MakeReg(L"faulty", faulty);
  SvcRegInfo bystander = MakeReg(L"bystander", TestPlugin("rixtest_good"));
  host->RegisterPlugin(reg);
  host->RegisterPlugin(bystander);
  // Kept to show later that the service came back in a new process.
  const int firstPid = StatusOf(*host, faulty)->pid;

  Fault(c.fault);
  // Declared before the future because the lambda writes to it: a future from std::async waits in
  // its destructor, so the flag outlives the call even when an ASSERT leaves the test early.
  std::atomic<bool> calling{true};
  auto call = std::async(std::launch::async, [&] {
    std::string out;
    CIPCMsgBuffer output;
    const int rc = c.set ? host->PlugingSetData(L"faulty", Bytes("x"), output)
                         : host->PlugingGetData(L"faulty", Bytes("x"), output);
    calling = false;
    return rc;
  });
  // Answered throughout: the status and the other service.
  size_t answered = 0;
  // How often this runs depends on the fault. A crash may end the call before the first pass,
  // while the endless loop leaves about 1500 ms for it. The cap of 20 keeps the loop finite in
  // either case.
  while (calling.load() && answered < 20) {
    std::string out;
    EXPECT_EQ(0, SetData(*host, L"bystander", "ping", out));
    EXPECT_EQ("good:ping", out);
    EXPECT_TRUE(StatusOf(*host, faulty).has_value());
    ++answered;
  }
  ASSERT_EQ(std::future_status::ready, call.wait_for(30s));
  EXPECT_EQ(plughost::kHostFailed, call.get());
  // The trace line need not be there yet when the caller gets its answer, so it is waited for.
  EXPECT_TRUE(WaitFor([&] { return trace_.Count(L"[PluginHost] The host of plug-in DLL", 2) > 0; }))
      << trace_.Dump();

  // The fault has to go before the later "back" call, or the new host would meet it in the same
  // way.
  NoFault();
  ASSERT_TRUE(WaitFor([&] { return host->IsPluginLoaded(faulty); }));
  const auto status = StatusOf(*host, faulty);
  ASSERT_TRUE(status.has_value());
  // At least one restart, not exactly one; the different pid then shows that the loaded plug-in is
  // in another process.
  EXPECT_GE(status->restarts, 1u);
  EXPECT_NE(firstPid, status->pid);
#ifndef RIX_TEST_SANITIZED
  EXPECT_NE(std::wstring::npos, status->lastExit.find(c.exit)) << ToUtf8(status->lastExit);
#endif
  std::string out;
  EXPECT_EQ(0, SetData(*host, L"faulty", "back", out));
  EXPECT_EQ("test:back", out);
  host->PrepareShutdown();
  host.reset();
  EXPECT_EQ(0u, CountChildren().live);
}

// The 1500 ms in the last text is the call timeout set in SetUp, so the two have to be changed
// together.
INSTANTIATE_TEST_SUITE_P(
    Isolated, Faults,
    ::testing::Values(FaultCase{"SegfaultInSetData", "setdata-segv", true, L"signal SIGSEGV"},
                      FaultCase{"ExitInGetData", "getdata-exit3", false, L"exit code 3"},
                      FaultCase{"EndlessLoopInSetData", "data-loop", true,
                                L"killed: RixPlugin_SetData did not return within 1500 ms"}),
    [](const auto& info) { return std::string(info.param.name); });

// Large payloads one after another and at the same time, of growing and
// shrinking sizes: each answer is its own call's, whole, whichever way its
// bytes travelled (the reused shared memory, or a memfd of its own).
TEST_F(IsolationFixture, LargePayloadsComeBackWholeAndTheirOwn) {
  IsolateAll(true);
  auto host = NewHost();
  SvcRegInfo reg = MakeReg(L"good", TestPlugin("rixtest_good"));
  host->RegisterPlugin(reg);
  // Large and small sizes alternate, so a buffer kept from a larger call is followed by a shorter
  // payload, where leftover bytes would show.
  const std::vector<size_t> sizes = {40000, 1 << 20, 70000, 3 << 20, 33000, 2 << 20};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 12; ++round) {
        // The thread number shifts the start, so the threads use different sizes in the same
        // round. Thread 2 in round 5 takes index 7 % 6 = 1, which is 1 MiB.
        const size_t size = sizes[static_cast<size_t>(round + t) % sizes.size()];
        // The fill letter marks the thread and the digit in the middle marks the round, so an
        // answer mixed up between calls does not compare equal. Rounds 10 and 11 repeat the digits
        // of 0 and 1, but with other sizes.
        std::string input(size, static_cast<char>('a' + t));
        input[size / 2] = static_cast<char>('0' + round % 10);
        std::string out;
        // Failures are only counted here and checked once after the joins, which keeps megabytes
        // of payload out of the test output.
        if (SetData(*host, L"good", input, out) != 0 || out != "good:" + input) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
  host->PrepareShutdown();
}

// Calls overlap in one host as they do in the manager: a call that spins does
// not hold up another call of the same plug-in, nor its unload.
TEST_F(IsolationFixture, CallsOverlapInOneHost) {
  // The two-minute timeout set next replaces the fixture's 1500 ms, so the spinning call is not
  // ended by its own time limit in the middle of the test.
  IsolateAll(true);
  ::setenv(kPluginCallTimeoutEnv, "120000", 1);
  auto host = NewHost();
  const std::wstring faulty = TestPlugin("rixtest_faulty");
  SvcRegInfo reg = MakeReg(L"faulty", faulty);
  host->RegisterPlugin(reg);
  Fault("data-loop");
  std::atomic<bool> spinning{true};
  auto spin = std::async(std::launch::async, [&] {
    std::string out;
    const int rc = SetData(*host, L"faulty", "x", out);
    spinning = false;
    return rc;
  });
  // Waits for the marker file beside the fault file, which shows that the call has entered the
  // plug-in. Without this, the calls below could finish before the spinning one had begun, and
  // nothing would overlap.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(faultFile_.string() + ".entered"); }));
  // The fault is still set, but GetData does not meet it, so these calls can be answered by the
  // host whose SetData is spinning.
  for (int i = 0; i < 5; ++i) {
    CIPCMsgBuffer output;
    EXPECT_EQ(0, host->PlugingGetData(L"faulty", Bytes("y"), output));
    EXPECT_EQ("test:y", Text(output));
  }
  // Still true after five answers, which shows that they did not simply wait for the first call to
  // end.
  EXPECT_TRUE(spinning.load());
  // The unload de-initialises beside the spinning call and ends the host.
  ASSERT_TRUE(host->UnloadRegisteredPlugin(reg));
  EXPECT_TRUE(trace_.Has(L"<== RIX_PLUGIN_DEINIT(0)"));
  // The spinning call would have up to 120 s, so an end within 30 s comes from the unload, and its
  // caller gets kHostFailed.
  ASSERT_EQ(std::future_status::ready, spin.wait_for(30s));
  EXPECT_EQ(plughost::kHostFailed, spin.get());
  EXPECT_FALSE(host->IsPluginLoaded(faulty));
  // An end caused by an unload must not lead to a restart, so the plug-in also leaves the list of
  // isolated ones.
  EXPECT_TRUE(host->GetIsolatedPlugins().empty());
  EXPECT_EQ(0u, CountChildren().live);
}

TEST_F(IsolationFixture, AnAbortInInitIsRetriedUntilTheServiceComesBack) {
  IsolateAll(true);
  auto host = NewHost();
  const std::wstring faulty = TestPlugin("rixtest_faulty");
  SvcRegInfo reg = MakeReg(L"faulty", faulty);
  // Set before the registration, because init already runs as part of it.
  Fault("init-abort");
  host->RegisterPlugin(reg);
  EXPECT_TRUE(trace_.Has(L"RIX_PLUGIN_INIT failed(" + faulty + L", -2)"));
  // It keeps failing: restarted again and again, never given up.
  ASSERT_TRUE(WaitFor([&] { return StatusOf(*host, faulty)->restarts >= 3; }));
  std::string out;
  // With no initialised host there is nothing to call, so the answer is kPluginNotFound at once;
  // kHostFailed is for a call that was under way when its host ended.
  EXPECT_EQ(kPluginNotFound, SetData(*host, L"faulty", "x", out));
#ifndef RIX_TEST_SANITIZED
  EXPECT_NE(std::wstring::npos, StatusOf(*host, faulty)->lastExit.find(L"SIGABRT"));
#endif
  NoFault();
  // No call from the test is needed to bring the service back: the manager's own retries pick up
  // that the fault is gone.
  ASSERT_TRUE(WaitFor([&] { return host->IsPluginLoaded(faulty); }));
  EXPECT_EQ(0, SetData(*host, L"faulty", "x", out));
  EXPECT_EQ("test:x", out);
  host->PrepareShutdown();
}

#ifndef RIX_TEST_SANITIZED
TEST_F(IsolationFixture, AMemoryBalloonMeetsItsLimit) {
  IsolateAll(true);
  // Written before the manager exists, so the host starts with the limit.
  SetRixDword(L"PluginHostMemoryMB", 512);
  auto host = NewHost();
  const std::wstring faulty = TestPlugin("rixtest_faulty");
  SvcRegInfo reg = MakeReg(L"faulty", faulty);
  host->RegisterPlugin(reg);
  Fault("balloon");
  std::string out;
  EXPECT_EQ(plughost::kHostFailed, SetData(*host, L"faulty", "x", out));
  NoFault();
  ASSERT_TRUE(WaitFor([&] { return host->IsPluginLoaded(faulty); }));
  // An abort is expected, not a SIGKILL: the plug-in fails inside its own host and is not picked
  // by the kernel's out-of-memory killer.
  EXPECT_NE(std::wstring::npos, StatusOf(*host, faulty)->lastExit.find(L"SIGABRT"));
  EXPECT_EQ(0, SetData(*host, L"faulty", "x", out));
  host->PrepareShutdown();
}
#endif

// A call over its CPU time ends its host (SIGXCPU) long before the wall-clock
// bound, and the service comes back.
TEST_F(IsolationFixture, ACallOverItsCpuTimeEndsTheHost) {
  IsolateAll(true);
  // 200 ms of CPU time against a wall-clock bound of 120 s. A spinning call uses up the first long
  // before the second.
  SetRixDword(L"PluginCallCpuMs", 200);
  ::setenv(kPluginCallTimeoutEnv, "120000", 1);
  auto host = NewHost();
  const std::wstring faulty = TestPlugin("rixtest_faulty");
  SvcRegInfo reg = MakeReg(L"faulty", faulty);
  host->RegisterPlugin(reg);
  Fault("data-loop");
  std::string out;
  EXPECT_EQ(plughost::kHostFailed, SetData(*host, L"faulty", "x", out));
  NoFault();
  ASSERT_TRUE(WaitFor([&] { return host->IsPluginLoaded(faulty); }));
  // This is what tells the two limits apart: a call ended by the wall-clock timeout would also
  // return kHostFailed, but with another text for the exit.
  EXPECT_NE(std::wstring::npos, StatusOf(*host, faulty)->lastExit.find(L"signal SIGXCPU"))
      << ToUtf8(StatusOf(*host, faulty)->lastExit);
  EXPECT_EQ(0, SetData(*host, L"faulty", "x", out));
  host->PrepareShutdown();
}

TEST_F(IsolationFixture, AHangingDeinitAtShutdownKillsTheHost) {
  // The plug-in will hang for ten minutes, while the fixture allows 3000 ms for deinit, so the
  // shutdown can only finish in time by ending the host.
  IsolateAll(true);
  ::setenv("RIXTEST_HANG_MS", "600000", 1);
  SvcRegInfo reg = MakeReg(L"hang", TestPlugin("rixtest_hangdeinit"));
  {
    // Leaves the registration behind for the second manager, whose Initialise loads the plug-in
    // from it.
    auto host = NewHost();
    host->RegisterPlugin(reg);
  }
  auto host = NewHost();
  ASSERT_EQ(1, host->Initialise());
  ASSERT_TRUE(host->IsPluginLoaded(reg.SvcPlugInDLLPath));
  host->PrepareShutdown();
  ::unsetenv("RIXTEST_HANG_MS");
  EXPECT_TRUE(trace_.Has(L"RixPlugin_Deinit of plug-in DLL"));
  EXPECT_FALSE(host->IsPluginLoaded(reg.SvcPlugInDLLPath));
  EXPECT_TRUE(host->GetIsolatedPlugins().empty());
  EXPECT_EQ(0u, CountChildren().live);
  // A killed child stays a zombie until its parent waits for it, so this checks that the manager
  // also reaped the host.
  EXPECT_EQ(0u, CountChildren().zombies);
}

// 200 crashes of one service: each time one host at most, the service back,
// and nothing left behind in the manager.
TEST_F(IsolationFixture, TwoHundredCrashRestartCyclesLeakNothing) {
  IsolateAll(true);
  auto host = NewHost();
  const std::wstring faulty = TestPlugin("rixtest_faulty");
  SvcRegInfo reg = MakeReg(L"faulty", faulty);
  host->RegisterPlugin(reg);
  std::string out;
  // One call before the descriptors are counted, so that whatever is opened on first use is
  // already part of the baseline.
  ASSERT_EQ(0, SetData(*host, L"faulty", "warm", out));
  const size_t fds = OpenDescriptors();
  std::atomic<bool> done{false};
  std::atomic<size_t> mostHosts{0};
  // Samples the number of live hosts about once a millisecond while the cycles run. Only this
  // thread writes mostHosts, so the separate load and store lose no update.
  std::thread watch([&] {
    while (!done.load()) {
      const size_t live = CountChildren().live;
      if (live > mostHosts.load()) mostHosts = live;
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr uint32_t kCycles = 200;
  for (uint32_t cycle = 0; cycle < kCycles; ++cycle) {
    Fault("setdata-segv");
    ASSERT_EQ(plughost::kHostFailed, SetData(*host, L"faulty", "x", out)) << cycle;
    NoFault();
    // Waiting for the service before the next crash ties one crash to one restart, which is why
    // the total below can be checked for exactly 200.
    ASSERT_TRUE(WaitFor([&] { return host->IsPluginLoaded(faulty); })) << cycle;
  }
  // The watcher must be joined before the descriptors are counted again, as its scans of /proc
  // open some of their own.
  done = true;
  watch.join();
  EXPECT_EQ(kCycles, StatusOf(*host, faulty)->restarts);
  // Never two at once, so an old host was gone before its successor was started, as far as the
  // sampling can see.
  EXPECT_EQ(1u, mostHosts.load());
  EXPECT_EQ(0u, CountChildren().zombies);
  // Compared while the manager is still running with one loaded host, the same state as at the
  // baseline, so even one descriptor kept per restart would show as 200 extra.
  EXPECT_EQ(fds, OpenDescriptors());
  EXPECT_EQ(0, SetData(*host, L"faulty", "still", out));
  host->PrepareShutdown();
  host.reset();
  EXPECT_EQ(0u, CountChildren().live);
  EXPECT_EQ(0u, CountChildren().zombies);
}

}  // namespace
}  // namespace rix::pluginhost_test

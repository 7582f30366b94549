// The plug-in host with real plug-in libraries: start-up, registration,
// removal, load and unload requests, and data calls; each case with the
// plug-ins in the manager and again with each in a host process of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pluginhost_fixture.h"
#include "rix/common/trace.h"

namespace rix::pluginhost_test {
namespace {

// The mode comes from the test parameter, and the fixture's SetUp applies it before a test body
// runs. A PluginProbe made in the body therefore already finds RIXTEST_COUNTS_DIR when isolated,
// and both modes can share one set of expectations. What differs between the modes goes through
// the probe, Isolated() or MappedWhereItRuns.
class PluginHostTest : public PluginModeFixture {
 protected:
  // Whether `file` is mapped where the plug-ins run: in this process, or in
  // one of the manager's hosts.
  static bool MappedWhereItRuns(const CRixCNTPluginManager& host, const fs::path& file);
};

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body; in a
// helper it would leave just the helper. Put it first, before a manager is created.
#define RIX_SKIP_WHEN_ISOLATED(why) \
  if (Isolated()) GTEST_SKIP() << why

TEST_P(PluginHostTest, StartWithNoInstalledServiceSkipsEverything) {
  // The start decides by this installed-service count, so it is written as zero here rather than
  // left to whatever the catalogue's set-up holds.
  SetRixDword(kValRixNum, 0);
  auto host = NewHost();
  // A skipped start still answers 1, the same as a start that loaded something, so the trace line
  // and the missing de-init threads are what tell the two apart.
  EXPECT_EQ(1, host->Initialise());
  EXPECT_TRUE(trace_.Has(L"No RIX is installed. RIX initialisation skipped."));
  EXPECT_FALSE(host->AreDeinitThreadsStarted());
  EXPECT_EQ(1, host->PrepareShutdown());
  EXPECT_FALSE(trace_.Has(L"DoUnloadAllPluginConcurrently"));
}

TEST_P(PluginHostTest, ServicesRegisteredAfterAnEmptyStartAreDeinitialisedAtShutdown) {
  SetRixDword(kValRixNum, 0);
  const std::wstring good = TestPlugin("rixtest_good");
  // In process, the probe's own handle keeps the library mapped after the manager lets go of it,
  // so the counters can still be read after the shutdown below.
  PluginProbe probe(good);
  auto host = NewHost();
  ASSERT_EQ(1, host->Initialise());
  ASSERT_FALSE(host->AreDeinitThreadsStarted());
  SvcRegInfo reg = MakeReg(L"late", good);
  host->RegisterPlugin(reg);
  ASSERT_TRUE(host->IsPluginLoaded(good));
  // The baseline is taken after the registration, so the check below counts just what the shutdown
  // adds.
  const long deinits = probe.Counts().deinit;

  // No de-init thread was started by the skipped Initialise, yet the service registered since then
  // must still get its one de-init call here.
  host->PrepareShutdown();
  EXPECT_EQ(deinits + 1, probe.Counts().deinit);
  EXPECT_FALSE(host->IsPluginLoaded(good));
}

TEST_P(PluginHostTest, StartLoadsEveryServiceWithAPathInIdOrder) {
  const std::wstring good = TestPlugin("rixtest_good");
  {
    // This manager just fills the catalogue and is gone before the second one starts. It registers
    // b-loaded before a-nodll, so the order checked later can come from the ids and not from the
    // order of registration.
    auto host = NewHost();
    SvcRegInfo loaded = MakeReg(L"b-loaded", good);
    SvcRegInfo noDll = MakeReg(L"a-nodll", L"");
    host->RegisterPlugin(loaded);
    host->RegisterPlugin(noDll);
  }
  EXPECT_EQ(2u, GetRixDword(kValRixNum).value_or(0));
  PluginProbe probe(good);
  // Isolated, the counts file already holds the init made for the first manager's host, so the new
  // start is measured as a difference.
  const long inits = probe.Counts().init;
  // Without this the positions searched for below could be those of lines the first manager
  // traced.
  trace_.Clear();

  auto host = NewHost();
  ASSERT_EQ(1, host->Initialise());
  EXPECT_TRUE(host->AreDeinitThreadsStarted());
  EXPECT_TRUE(host->IsPluginLoaded(good));
  EXPECT_EQ(inits + 1, probe.Counts().init);
  const std::string dump = trace_.Dump();
  const size_t skip = dump.find("Loading plug-in DLL for RIX ID: a-nodll skipped.");
  const size_t load = dump.find("Attempt to load plug-in DLL for RIX ID: b-loaded");
  ASSERT_NE(std::string::npos, skip) << dump;
  ASSERT_NE(std::string::npos, load) << dump;
  EXPECT_LT(skip, load);
  // Either wording is accepted, but the two together may appear just once: one library, one load.
  EXPECT_EQ(1u, trace_.Count(L"Plug-in DLL had been loaded already") +
                    trace_.Count(L"has been loaded successfully"));

  // Shutdown: a-nodll goes to thread 1 (passed over), b-loaded to thread 2.
  host->PrepareShutdown();
  // This is a total, not a difference. Isolated, the file adds up over the hosts of both managers,
  // so 1 also means that destroying the first manager without PrepareShutdown added no de-init
  // call.
  EXPECT_EQ(1, probe.Counts().deinit);
  EXPECT_FALSE(host->IsPluginLoaded(good));
}

TEST_P(PluginHostTest, ReRegistrationReloadsOnlyOnAVersionChange) {
  const std::wstring first = TestPlugin("rixtest_good");
  const std::wstring second = TestPlugin("rixtest_other");
  PluginProbe probeFirst(first);
  PluginProbe probeSecond(second);
  auto host = NewHost();

  SvcRegInfo reg = MakeReg(L"svc", first);
  host->RegisterPlugin(reg);
  // Shows that the mode switch took effect; if it did not, the isolated run would quietly repeat
  // the in-process one.
  EXPECT_EQ(Isolated(), !host->GetIsolatedPlugins().empty());
  EXPECT_EQ(1u, GetRixDword(kValRixNum).value_or(0));
  EXPECT_EQ(1, probeFirst.Counts().init);
  EXPECT_EQ(first, host->GetComponents().at(L"svc"));

  // The check for a missing "update type" line must look at the second registration alone.
  trace_.Clear();
  // Same id, same path and the default version "1": the plug-in is neither initialised again nor
  // de-initialised.
  SvcRegInfo same = MakeReg(L"svc", first);
  host->RegisterPlugin(same);
  EXPECT_EQ(1, probeFirst.Counts().init);
  EXPECT_EQ(0, probeFirst.Counts().deinit);
  EXPECT_FALSE(trace_.Has(L"update type"));
  EXPECT_EQ(1u, GetRixDword(kValRixNum).value_or(0));

  // The version goes from "1" to "2" and the path changes with it. The old library must be
  // de-initialised and dropped, the new one initialised once, and the installed count stays 1
  // because the id is the same.
  SvcRegInfo changed = MakeReg(L"svc", second, L"2");
  host->RegisterPlugin(changed);
  EXPECT_EQ(1, probeFirst.Counts().deinit);
  EXPECT_FALSE(host->IsPluginLoaded(first));
  EXPECT_TRUE(host->IsPluginLoaded(second));
  EXPECT_EQ(1, probeSecond.Counts().init);
  EXPECT_EQ(second, host->GetComponents().at(L"svc"));
  EXPECT_TRUE(trace_.Has(L"[RIX Client] update type: \"2\""));
  EXPECT_EQ(1u, GetRixDword(kValRixNum).value_or(0));
}

TEST_P(PluginHostTest, RegistrationWithoutPathChangesOnlyTheCatalogue) {
  auto host = NewHost();
  SvcRegInfo reg = MakeReg(L"nodll", L"");
  host->RegisterPlugin(reg);
  EXPECT_EQ(1u, GetRixDword(kValRixNum).value_or(0));
  // The components map service ids to library paths, so a service without a path is counted in the
  // catalogue but has no entry here.
  EXPECT_TRUE(host->GetComponents().empty());
  EXPECT_TRUE(trace_.Has(L"The plug-in DLL path was not provided. Will not attempt to load"));
  EXPECT_TRUE(fs::exists(app_ / "RIXHTML"));
}

TEST_P(PluginHostTest, TwoServicesShareOneLibrary) {
  const std::wstring good = TestPlugin("rixtest_good");
  PluginProbe probe(good);
  auto host = NewHost();
  SvcRegInfo one = MakeReg(L"one", good);
  SvcRegInfo two = MakeReg(L"two", good);
  host->RegisterPlugin(one);
  host->RegisterPlugin(two);
  // Initialisation goes by library and not by service: two registrations of one path give one init
  // call.
  EXPECT_EQ(1, probe.Counts().init);
  EXPECT_TRUE(trace_.Has(L"Plug-in DLL had been loaded already. Skipped this time."));

  // Removing one service de-initialises and unloads the shared library even though the other still
  // names it; the number of services using a library does not hold it back.
  EXPECT_TRUE(host->UnregisterPlugin(one));
  EXPECT_EQ(1, probe.Counts().deinit);
  EXPECT_FALSE(host->IsPluginLoaded(good));
  // The other service still names the path, but its library is gone.
  CIPCMsgBuffer out;
  // A data call does not load a missing library on demand. The service is still known, but the
  // answer is the same as for an unknown one.
  EXPECT_EQ(kPluginNotFound, host->PlugingSetData(L"two", Bytes("x"), out));
  EXPECT_EQ(1u, GetRixDword(kValRixNum).value_or(0));
}

TEST_P(PluginHostTest, DataCallForAnUnknownServiceCallsNothing) {
  const std::wstring good = TestPlugin("rixtest_good");
  PluginProbe probe(good);
  auto host = NewHost();
  SvcRegInfo reg = MakeReg(L"known", good);
  host->RegisterPlugin(reg);
  CIPCMsgBuffer out;
  EXPECT_EQ(kPluginNotFound, host->PlugingSetData(L"unknown", Bytes("x"), out));
  EXPECT_EQ(kPluginNotFound, host->PlugingGetData(L"unknown", Bytes("x"), out));
  EXPECT_EQ(0u, out.GetLength());
  // The sum is zero just when neither call reached the known service's library.
  EXPECT_EQ(0, probe.Counts().setData + probe.Counts().getData);
  EXPECT_TRUE(trace_.Has(L"==> CRixCNTPluginManager::PlugingSetData(unknown), -1"));
}

// Every data call: result, output copied, and the block freed exactly once.
TEST_P(PluginHostTest, DataCallsCopyOnSuccessAndAlwaysFreeOnce) {
  // `set` picks PlugingSetData or PlugingGetData; `rc` and `output` are what the caller must see,
  // which may differ from what the plug-in left in its block.
  struct Case {
    const char* plugin;
    bool set;
    std::string input;
    int rc;
    std::string output;
  };
  // The last two rows are the edge cases. In the third the call succeeds with length 0 but still
  // hands over a block; in the fourth the result 5 must reach the caller while the block's content
  // must not. Both blocks have to be freed all the same.
  const Case cases[] = {
      {"rixtest_good", true, "abc", 0, "good:abc"},
      {"rixtest_good", false, "", 0, "good:"},
      {"rixtest_outputonfail", true, "abc", 0, ""},   // length 0, block non-null
      {"rixtest_outputonfail", false, "abc", 5, ""},  // failure with a block
  };
  auto host = NewHost();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + (c.set ? " set " : " get ") + c.input);
    const std::wstring path = TestPlugin(c.plugin);
    PluginProbe probe(path);
    // The plug-in's name serves as the service id, so the second row of each pair registers an
    // unchanged service and runs against the library that is already loaded.
    SvcRegInfo reg = MakeReg(FromUtf8(c.plugin), path);
    host->RegisterPlugin(reg);
    // Taken per row, because the counters run on from the row before.
    const RixTestCounts before = probe.Counts();
    CIPCMsgBuffer out;
    const int rc = c.set ? host->PlugingSetData(reg.ID, Bytes(c.input), out)
                         : host->PlugingGetData(reg.ID, Bytes(c.input), out);
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.output, Text(out));
    const RixTestCounts after = probe.Counts();
    // One block allocated and one freed per call: a difference of 0 in `freed` would be a leak, 2
    // a double free.
    EXPECT_EQ(1, after.allocated - before.allocated);
    EXPECT_EQ(1, after.freed - before.freed);
  }
}

TEST_P(PluginHostTest, EchoPluginKeepsStateAndTransforms) {
  auto host = NewHost();
  SvcRegInfo reg = MakeReg(L"echo", EchoPlugin());
  host->RegisterPlugin(reg);
  struct Step {
    bool set;
    std::string input;
    std::string output;
  };
  // The steps build on each other and must stay in this order. The second reads back what the
  // first stored. In the status line, set=2 counts the two set steps and get=3 counts the two
  // earlier gets plus the status call itself. The input "a\0b" is given with its length 3, since
  // data is passed by length and a zero byte must not cut it short.
  const Step steps[] = {
      {true, "hello", "hello"},
      {false, "", "hello"},
      {false, "Mixed 1", "MIXED 1"},
      {true, std::string("a\0b", 3), std::string("a\0b", 3)},
      {false, "status", "initialised=1 set=2 get=3 last=3"},
  };
  for (const Step& s : steps) {
    CIPCMsgBuffer out;
    const int rc = s.set ? host->PlugingSetData(L"echo", Bytes(s.input), out)
                         : host->PlugingGetData(L"echo", Bytes(s.input), out);
    EXPECT_EQ(0, rc) << s.input;
    EXPECT_EQ(s.output, Text(out)) << s.input;
  }
}

TEST_P(PluginHostTest, LibraryLackingAnExportIsNotLoaded) {
  const std::wstring path = TestPlugin("rixtest_noexport");
  auto host = NewHost();
  SvcRegInfo reg = MakeReg(L"noexport", path);
  host->RegisterPlugin(reg);
  // Every entry point has to be found before the library counts as loaded, so a missing one ends
  // the load before the plug-in's init is called.
  EXPECT_FALSE(host->IsPluginLoaded(path));
  // A missing export is traced with 127, a missing dependent library with 126 and a refused
  // location with 5; the tests tell the causes apart by these numbers.
  EXPECT_TRUE(trace_.Has(L"OS::CException occured(127, "));
  EXPECT_FALSE(trace_.Has(L"==> RIX_PLUGIN_INIT()"));
  // The service keeps its path; data calls find no library.
  EXPECT_EQ(path, host->GetComponents().at(L"noexport"));
  CIPCMsgBuffer out;
  EXPECT_EQ(kPluginNotFound, host->PlugingGetData(L"noexport", Bytes("x"), out));
}

TEST_P(PluginHostTest, FailedInitLeavesThePluginInUse) {
  const std::wstring path = TestPlugin("rixtest_initfail");
  PluginProbe probe(path);
  auto host = NewHost();
  SvcRegInfo reg = MakeReg(L"initfail", path);
  host->RegisterPlugin(reg);
  // The plug-in's own init result, 3, appears in the warning. The failure is just reported: the
  // library stays loaded and serves data calls, and init is not tried again.
  EXPECT_EQ(1u, trace_.Count(L"RIX_PLUGIN_INIT failed(" + path + L", 3)", kTraceW));
  EXPECT_TRUE(host->IsPluginLoaded(path));
  CIPCMsgBuffer out;
  EXPECT_EQ(0, host->PlugingSetData(L"initfail", Bytes("x"), out));
  EXPECT_EQ("test:x", Text(out));
  EXPECT_EQ(1, probe.Counts().init);
}

TEST_P(PluginHostTest, FailedDeinitOnRemovalKeepsTheLibraryButNotTheService) {
  const std::wstring path = TestPlugin("rixtest_deinitfail");
  PluginProbe probe(path);
  auto host = NewHost();
  SvcRegInfo reg = MakeReg(L"deinitfail", path);
  host->RegisterPlugin(reg);
  ASSERT_EQ(1u, GetRixDword(kValRixNum).value_or(0));

  // The removal answers true although the plug-in's de-init returned 1. The library stays in the
  // manager's table, while the service leaves both the components and the catalogue.
  EXPECT_TRUE(host->UnregisterPlugin(reg));
  EXPECT_EQ(1u, trace_.Count(L"RIX_PLUGIN_DEINIT failed(" + path + L", 1)", kTraceW));
  EXPECT_TRUE(host->IsPluginLoaded(path));
  EXPECT_TRUE(host->GetComponents().empty());
  // The fallback is 99 and not 0, so that a count missing from the registry cannot pass for a
  // count of zero.
  EXPECT_EQ(0u, GetRixDword(kValRixNum).value_or(99));
  EXPECT_FALSE(catalog_test::ReadBytes(DocFile()).find("deinitfail") != std::string::npos);

  // A second request finds no path for the service and calls nothing.
  EXPECT_TRUE(host->UnloadRegisteredPlugin(reg));
  // Still 1: the second request answered true without calling the plug-in's de-init again.
  EXPECT_EQ(1, probe.Counts().deinit);
}

TEST_P(PluginHostTest, UnloadAndLoadRequestsKeepTheRegistration) {
  const std::wstring path = TestPlugin("rixtest_good");
  PluginProbe probe(path);
  auto host = NewHost();
  SvcRegInfo reg = MakeReg(L"svc", path);
  host->RegisterPlugin(reg);

  // Just the id is set, which is all an unload needs; the path is looked up by id.
  SvcRegInfo request;
  request.ID = L"svc";
  EXPECT_TRUE(host->UnloadRegisteredPlugin(request));
  EXPECT_FALSE(host->IsPluginLoaded(path));
  // An unload takes the service out of the components but leaves the installed count at 1, which
  // is what sets it apart from UnregisterPlugin.
  EXPECT_TRUE(host->GetComponents().empty());
  EXPECT_EQ(1u, GetRixDword(kValRixNum).value_or(0));

  // No path given: the catalogue supplies it.
  EXPECT_TRUE(host->LoadRegisteredPlugin(request));
  // The request is also an output: the path found in the catalogue is written back into it. A
  // request used again therefore carries a path from then on.
  EXPECT_EQ(path, request.SvcPlugInDLLPath);
  EXPECT_TRUE(host->IsPluginLoaded(path));
  // One init from the registration and one from the load request; the probe keeps the count going
  // across the unload between them.
  EXPECT_EQ(2, probe.Counts().init);
  CIPCMsgBuffer out;
  EXPECT_EQ(0, host->PlugingGetData(L"svc", Bytes("z"), out));
  EXPECT_EQ("good:z", Text(out));

  SvcRegInfo unknown;
  unknown.ID = L"unknown";
  // With no path in the request and no catalogue entry to supply one, the load has nothing to open
  // and must answer false.
  EXPECT_FALSE(host->LoadRegisteredPlugin(unknown));
}

TEST_P(PluginHostTest, NullAndEmptyPathsAreToldApart) {
  RIX_SKIP_WHEN_ISOLATED("LoadPlugin and UnloadPlugin are the manager's own library table");
  auto host = NewHost();
  PluginEntryPoints entries{};
  EXPECT_EQ(nullptr, host->LoadPlugin(nullptr, 0, entries));
  host->UnloadPlugin(nullptr, 0, entries);
  // One warning from the load and one from the unload, both given a null path.
  EXPECT_EQ(2u, trace_.Count(L"The plug-in DLL path is invalid", kTraceW));
  // An empty path is not rejected as invalid; it gets as far as the lookup, finds no library and
  // is traced as a skipped de-init.
  host->UnloadPlugin(L"", 0, entries);
  EXPECT_TRUE(trace_.Has(L"Could not find  plug-in DLL for de-init. De-init skpped."));
}

TEST_P(PluginHostTest, LoadFillsEveryEntryPoint) {
  RIX_SKIP_WHEN_ISOLATED("entry points are addresses of a library mapped in the manager");
  auto host = NewHost();
  PluginEntryPoints entries{};
  const std::wstring path = TestPlugin("rixtest_good");
  ASSERT_NE(nullptr, host->LoadPlugin(path.c_str(), 0, entries));
  EXPECT_NE(nullptr, entries.init);
  EXPECT_NE(nullptr, entries.deinit);
  EXPECT_NE(nullptr, entries.free);
  EXPECT_NE(nullptr, entries.setData);
  EXPECT_NE(nullptr, entries.getData);
  // The unload is given the entry points that the load filled in, so keep the structure unchanged
  // between the two calls.
  host->UnloadPlugin(path.c_str(), 0, entries);
  EXPECT_FALSE(host->IsPluginLoaded(path));
}

// A library unloaded while a data call runs in it stays mapped until the call
// has returned and its output was freed. Nothing else holds the library here,
// so a release under the call would crash when the plug-in's code resumes;
// isolated, the host stays until the call has answered. The latch is a pair
// of files (the plug-in may run in another process).
TEST_P(PluginHostTest, LibraryOutlivesItsUnloadWhileACallRuns) {
  const std::wstring path = TestPlugin("rixtest_blockingdata");
  auto host = NewHost();
  SvcRegInfo reg = MakeReg(L"blocking", path);
  host->RegisterPlugin(reg);

  const std::string latch = (root_ / "latch").string();
  // Starts at a value the call is not expected to return, so the check for 0 at the end shows that
  // the thread really stored a result.
  int rc = -100;
  std::string output;
  std::thread call([&] {
    CIPCMsgBuffer out;
    rc = host->PlugingSetData(L"blocking", Bytes(latch), out);
    output = Text(out);
  });
  // Waits until the plug-in reports that it is inside the data call, for at least 30 seconds
  // (30000 sleeps of 1 ms) before giving up. Unloading earlier could miss the overlap this test is
  // about.
  for (int i = 0; i < 30000 && !fs::exists(latch + ".entered"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(fs::exists(latch + ".entered"));
  SvcRegInfo request;
  request.ID = L"blocking";
  // Isolated, the unload waits for the call: the latch opens once it began.
  std::thread unload([&] {
    EXPECT_TRUE(host->UnloadRegisteredPlugin(request));
  });
  // Waits for the library to leave the manager's table and not for the unload to return: isolated,
  // the unload cannot finish before the latch opens, so joining it here would block for good.
  for (int i = 0; i < 30000 && host->IsPluginLoaded(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(host->IsPluginLoaded(path));
  // Opening the stream creates the file, and its existence is the signal; nothing is written to
  // it.
  std::ofstream(latch + ".release").flush();
  // `rc` and `output` are written by the call's thread without a lock, so they may be read just
  // after this join.
  call.join();
  unload.join();
  EXPECT_TRUE(trace_.Has(L"has been unloaded successfully"));
  EXPECT_EQ(0, rc);
  EXPECT_EQ("blocking:", output);
  EXPECT_TRUE(trace_.Has(L"PlugingFree(0)"));
}

// A plug-in built with the SDK helper finds the library beside it wherever the
// folder goes.
TEST_P(PluginHostTest, PluginFindsTheLibraryInItsOwnFolder) {
  const fs::path built = BuildDir() / "tests" / "plugins" / "withdep";
  const fs::path moved = root_ / "moved";
  const fs::path alone = root_ / "alone";
  fs::create_directories(moved);
  fs::create_directories(alone);
  // Both libraries go into `moved`, but `alone` gets the plug-in without the one it depends on, so
  // the two registrations differ in that alone.
  for (const char* name : {"librixtest_withdep.so", "librixtest_dep.so"}) {
    fs::copy_file(built / name, moved / name);
  }
  fs::copy_file(built / "librixtest_withdep.so", alone / "librixtest_withdep.so");

  auto host = NewHost();
  // First the copy without its library (once the library is loaded, the loader
  // would take it for the other copy too).
  SvcRegInfo lonely = MakeReg(L"lonely", FromUtf8((alone / "librixtest_withdep.so").string()));
  host->RegisterPlugin(lonely);
  EXPECT_FALSE(host->IsPluginLoaded(lonely.SvcPlugInDLLPath));
  EXPECT_TRUE(trace_.Has(L"OS::CException occured(126, ")) << trace_.Dump();

  SvcRegInfo withDep = MakeReg(L"withdep", FromUtf8((moved / "librixtest_withdep.so").string()));
  host->RegisterPlugin(withDep);
  CIPCMsgBuffer out;
  EXPECT_EQ(0, host->PlugingSetData(L"withdep", Bytes(""), out));
  // The text comes from the dependent library, so the plug-in was not just loaded but could call
  // into the copy beside it.
  EXPECT_EQ("from-dep", Text(out));
}

// Whether this process has `path` mapped (loaded at some time and not released).
bool Mapped(const fs::path& path) {
  // This is a plain text search in the process's map list, which shows resolved file names. A path
  // that goes through a symbolic link would not be found, so pass the real one.
  return catalog_test::ReadBytes("/proc/self/maps").find(path.string()) != std::string::npos;
}

bool PluginHostTest::MappedWhereItRuns(const CRixCNTPluginManager& host, const fs::path& file) {
  if (!Isolated()) return Mapped(file);
  // Each case has a manager of its own: any of its hosts will do.
  for (const auto& entry : host.GetIsolatedPlugins()) {
    // An entry can have pid 0, meaning no process to look at, and is passed over. For the others
    // the host's own map list is searched, since the manager's would not show the library.
    const int pid = entry.second.pid;
    if (pid != 0 && catalog_test::ReadBytes("/proc/" + std::to_string(pid) + "/maps")
                            .find(file.string()) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A fresh copy of a built plug-in at `to` (mode 0755), so that what is loaded
// from there is its own file.
void CopyPlugin(const std::string& name, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(fs::path(ToUtf8(TestPlugin(name))), to, fs::copy_options::overwrite_existing);
  // copy_file carries the source's mode over. A build tree with group-writable files would
  // otherwise make the cases refused for that and not for what each layout spoils.
  fs::permissions(to, fs::perms(0755));
}

// Libraries that an account other than root (or the manager's own) could
// replace are never loaded: neither registered nor loaded on request nor at
// the next start. A registration naming one is refused as a whole; a load
// request answers failure. A root folder with the sticky bit (as /tmp) and a
// link to a safe file are fine.
TEST_P(PluginHostTest, LibrariesOthersCouldReplaceAreNeverLoaded) {
  // Giving a file to another account takes root's rights, so the rows marked needsRoot are passed
  // over for other users.
  const bool root = geteuid() == 0;
  // Any account other than root and the one running the test will do; lchown takes the bare
  // number, so it need not exist on the machine.
  constexpr uid_t kOther = 65534;
  // `loads` is the expected outcome for both the registration and the load request.
  struct Layout {
    const char* name;
    bool needsRoot;
    bool loads;
    // Spoils (or not) the folder `dir` holding the copy `file`; gives the path to register.
    std::function<fs::path(const fs::path& dir, const fs::path& file)> make;
  };
  // Each row changes one thing about a copy that would otherwise load. In the modes the last digit
  // is for others and the one before it for the group: 0757 lets others write, 0775 the group. The
  // last two rows are the counter-examples, which keep a check that simply refuses everything from
  // passing.
  const Layout layouts[] = {
      {"file writable by others", false, false,
       [](const fs::path&, const fs::path& f) { return chmod(f.c_str(), 0757), f; }},
      {"file writable by the group", false, false,
       [](const fs::path&, const fs::path& f) { return chmod(f.c_str(), 0775), f; }},
      {"folder writable by others", false, false,
       [](const fs::path& d, const fs::path& f) { return chmod(d.c_str(), 0777), f; }},
      {"folder writable by the group", false, false,
       [](const fs::path& d, const fs::path& f) { return chmod(d.c_str(), 0775), f; }},
      {"folder above writable by others", false, false,
       [](const fs::path& d, const fs::path& f) {
         // `d` is the "lib" folder, so its parent is the case folder: whoever may write there can
         // swap "lib" as a whole, even though "lib" itself is unchanged.
         chmod(d.parent_path().c_str(), 0777);
         return f;
       }},
      {"file of another account", true, false,
       [](const fs::path&, const fs::path& f) { return lchown(f.c_str(), kOther, kOther), f; }},
      {"folder of another account", true, false,
       [](const fs::path& d, const fs::path& f) { return lchown(d.c_str(), kOther, kOther), f; }},
      {"sticky folder of another account", true, false,
       [](const fs::path& d, const fs::path& f) {
         // The sticky bit keeps other users from renaming or deleting entries, but not the
         // folder's owner, so it does not help when that owner is another account.
         lchown(d.c_str(), kOther, kOther);
         chmod(d.c_str(), 01777);
         return f;
       }},
      {"link to a file in a folder writable by others", false, false,
       [](const fs::path& d, const fs::path& f) {
         // The link itself lies in a folder that is fine; what it points to does not. The check
         // has to follow the link to refuse this.
         chmod(d.c_str(), 0777);
         fs::create_directories(d.parent_path() / "safe");
         fs::create_symlink(f, d.parent_path() / "safe" / "link.so");
         return d.parent_path() / "safe" / "link.so";
       }},
      {"relative path", false, false,
       [](const fs::path&, const fs::path& f) { return f.lexically_relative(fs::current_path()); }},
      {"sticky folder of root", true, true,
       [](const fs::path& d, const fs::path& f) { return chmod(d.c_str(), 01777), f; }},
      {"link in a folder writable by others to a safe file", false, true,
       [](const fs::path& d, const fs::path& f) {
         // The reverse of the case above: the folder of the link is open to others, but the file
         // it leads to is not, and that file is what gets loaded.
         fs::create_directories(d.parent_path() / "open");
         chmod((d.parent_path() / "open").c_str(), 0777);
         fs::create_symlink(f, d.parent_path() / "open" / "link.so");
         return d.parent_path() / "open" / "link.so";
       }},
  };
  int n = 0;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    if (layout.needsRoot && !root) continue;
    // `n` grows just for the rows that run, and gives each its own folder and service id, so no
    // row inherits the modes, owners or mapped file of another.
    const fs::path dir = root_ / ("case" + std::to_string(++n)) / "lib";
    const fs::path file = dir / "librixtest_good.so";
    CopyPlugin("rixtest_good", file);
    const fs::path path = layout.make(dir, file);
    const std::wstring wide = FromUtf8(path.string());
    const std::wstring id = L"svc" + std::to_wstring(n);
    trace_.Clear();
    auto host = NewHost();
    SvcRegInfo reg = MakeReg(id, wide);
    host->RegisterPlugin(reg);
    SvcRegInfo request;
    // An id of its own and an explicit path make the load request independent of the registration
    // above, so the location check is tested on both ways in.
    request.ID = id + L"-load";
    request.SvcPlugInDLLPath = wide;
    const bool loadAnswer = host->LoadRegisteredPlugin(request);
    if (layout.loads) {
      EXPECT_TRUE(host->IsPluginLoaded(wide)) << trace_.Dump();
      EXPECT_TRUE(loadAnswer);
      // The layout may have returned a link, while the map list names the real file, hence the
      // canonical form of the copy.
      EXPECT_TRUE(MappedWhereItRuns(*host, fs::canonical(file)));
      continue;
    }
    EXPECT_FALSE(loadAnswer);
    EXPECT_FALSE(host->IsPluginLoaded(wide));
    // This looks at the manager's own process in both modes: even isolated, a refused library must
    // not be mapped here.
    EXPECT_FALSE(Mapped(file)) << trace_.Dump();
    EXPECT_TRUE(trace_.Has(L"Refused the registration of service ID \"" + id + L"\""))
        << trace_.Dump();
    // The "<" marks the end of the id in the document, so that "svc1" is not found within
    // "svc10<".
    EXPECT_EQ(catalog_test::ReadBytes(DocFile()).find(ToUtf8(id) + "<"), std::string::npos);
    EXPECT_EQ(0u, host->GetComponents().count(id));
  }
  // A catalogue entry whose library became unsafe afterwards is not loaded at
  // the next start either.
  const fs::path later = root_ / "later" / "lib" / "librixtest_good.so";
  CopyPlugin("rixtest_good", later);
  const std::wstring laterWide = FromUtf8(later.string());
  {
    // The library is still acceptable at this point and the registration succeeds. The manager
    // then goes out of scope, leaving the catalogue entry for the next start.
    auto host = NewHost();
    SvcRegInfo reg = MakeReg(L"later", laterWide);
    host->RegisterPlugin(reg);
    ASSERT_TRUE(host->IsPluginLoaded(laterWide)) << trace_.Dump();
  }
  // Just the folder's mode changes; the library and its catalogue entry stay as they were, so the
  // refusal must come from a check made again at load time.
  chmod(later.parent_path().c_str(), 0777);
  trace_.Clear();
  auto host = NewHost();
  // One refused library does not fail the start as a whole: the answer is still 1.
  ASSERT_EQ(1, host->Initialise());
  EXPECT_FALSE(host->IsPluginLoaded(laterWide));
  EXPECT_TRUE(trace_.Has(L"OS::CException occured(5, ")) << trace_.Dump();
}

// A resource library that others could replace makes the registration fail:
// nothing of it reaches the catalogue.
TEST_P(PluginHostTest, ResourceLibrariesOthersCouldReplaceAreNeverLoaded) {
  const fs::path dir = root_ / "res";
  fs::create_directories(dir);
  const fs::path copy = dir / "librixecho_res.so";
  fs::copy_file(fs::path(ToUtf8(EchoResource())), copy);
  // Just the folder is opened to others; the copied file keeps its mode.
  chmod(dir.c_str(), 0777);
  auto host = NewHost();
  // The plug-in library itself is acceptable, so when it is not loaded below, the resource library
  // alone is the cause.
  SvcRegInfo reg = MakeReg(L"res", TestPlugin("rixtest_good"));
  reg.resourceDLLPath = FromUtf8(copy.string());
  host->RegisterPlugin(reg);
  EXPECT_FALSE(Mapped(copy));
  EXPECT_TRUE(trace_.Has(L"Refused the resource DLL")) << trace_.Dump();
  EXPECT_FALSE(host->IsPluginLoaded(TestPlugin("rixtest_good")));
  EXPECT_EQ(0u, GetRixDword(kValRixNum).value_or(0));
}

// Every request refuses an id that names a path, and a load answers failure
// when the library did not load.
TEST_P(PluginHostTest, RequestsRefuseIdsNamingPathsAndLoadsThatFail) {
  const fs::path copy = root_ / "lib" / "librixtest_good.so";
  CopyPlugin("rixtest_good", copy);
  const std::wstring path = FromUtf8(copy.string());
  auto host = NewHost();
  // The list covers a climb to the parent, an absolute path, both dot names, a climb written with
  // backslashes, and the empty id.
  for (const wchar_t* id : {L"../x", L"/abs", L"..", L".", L"a\\..\\x", L""}) {
    SCOPED_TRACE(ToUtf8(id));
    SvcRegInfo request;
    request.ID = id;
    // The path names a library that does load at the end of this test, so the id is the one reason
    // left for the refusals.
    request.SvcPlugInDLLPath = path;
    EXPECT_FALSE(host->LoadRegisteredPlugin(request));
    EXPECT_FALSE(host->UnloadRegisteredPlugin(request));
    EXPECT_FALSE(host->UnregisterPlugin(request));
  }
  EXPECT_FALSE(Mapped(copy));
  EXPECT_TRUE(host->GetComponents().empty());

  // The three requests that follow use the same id: two failed loads, for a missing file and a
  // missing export, must not stand in the way of the good one.
  SvcRegInfo missing;
  missing.ID = L"svc";
  missing.SvcPlugInDLLPath = FromUtf8((root_ / "none" / "librixtest_none.so").string());
  EXPECT_FALSE(host->LoadRegisteredPlugin(missing));
  SvcRegInfo noexport;
  noexport.ID = L"svc";
  noexport.SvcPlugInDLLPath = TestPlugin("rixtest_noexport");
  EXPECT_FALSE(host->LoadRegisteredPlugin(noexport));
  SvcRegInfo good;
  good.ID = L"svc";
  good.SvcPlugInDLLPath = path;
  EXPECT_TRUE(host->LoadRegisteredPlugin(good));
  EXPECT_TRUE(host->IsPluginLoaded(path));
}

// Each test runs once per value, and ModeName turns the value into the name's last part, as in
// Modes/PluginHostTest.TwoServicesShareOneLibrary/Isolated. A new mode needs a name of its own
// there, since test names must be unique.
INSTANTIATE_TEST_SUITE_P(Modes, PluginHostTest,
                         ::testing::Values(PluginMode::kInProcess, PluginMode::kIsolated),
                         ModeName);

}  // namespace
}  // namespace rix::pluginhost_test

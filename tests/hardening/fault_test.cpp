// Faults with real processes: the manager killed in a burst of registrations,
// the log server killed while the manager traces, the management server
// dropping connections in the middle of a body, a plug-in stuck in a data
// call at shutdown, and the disk full while the catalogue is saved.
#include <gtest/gtest.h>

#include "hardening_test_support.h"
#include "raw_http_server.h"
#include "rix_test_paths.h"

namespace rix::hardening {
namespace {

// The manager killed (SIGKILL) while several clients register: restarted, it
// comes up (no name left behind blocks it), the catalogue loads, every
// registration the manager had saved is there, and RixNum counts the
// catalogue.
TEST_F(HardeningTest, ManagerKilledInARegistrationBurst) {
  StartAgent();
  const std::string dll = EchoDir() + "/librixecho.so";
  std::vector<std::unique_ptr<Child>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<Child>(RegisterArgv("burst." + std::to_string(i), dll)));
  }
  const std::string saved = "Attempt to load plug-in DLL for the registered RIX ID: \"burst.";
  ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), saved) >= 3; }, 60000)) << Log();
  agent_->Kill();
  for (auto& client : clients) client->Wait(60000);
  clients.clear();

  const size_t before = Log().size();
  StartAgent();
  const std::string log = Log();
  std::set<std::string> acknowledged;
  for (size_t at = log.find(saved); at < before; at = log.find(saved, at + 1)) {
    const size_t begin = at + saved.size() - 6;
    acknowledged.insert(log.substr(begin, log.find('"', begin) - begin));
  }
  const std::set<std::string> catalogue = CatalogueIds();
  EXPECT_GE(acknowledged.size(), 3u);
  for (const auto& id : acknowledged) EXPECT_EQ(catalogue.count(id), 1u) << id;
  for (const auto& id : catalogue) {
    EXPECT_NE(log.find("ID = \"" + id + "\""), std::string::npos) << id << " never received";
  }
  EXPECT_EQ(RixNum(), catalogue.size()) << log.substr(before);
  // Restarted, the manager loads every service of the catalogue and serves.
  for (const auto& id : catalogue) {
    EXPECT_TRUE(WaitLog("Attempt to load plug-in DLL for RIX ID: " + id)) << id;
  }
  ASSERT_EQ(0, RegisterEcho("after.restart").status);
  EXPECT_TRUE(WaitUntil([&] { return RixNum() == catalogue.size() + 1; })) << Log();
  // The kill between the save and the count, made certain: RixNum one short,
  // and 0 (which would load nothing); the next start counts the catalogue.
  for (uint32_t wrong : {static_cast<uint32_t>(catalogue.size()), 0u}) {
    EXPECT_EQ(0, StopAgent());
    SetDword(kRegRixKey, kValRixNum, wrong);
    const size_t mark = Log().size();
    StartAgent();
    EXPECT_EQ(RixNum(), catalogue.size() + 1);
    EXPECT_NE(Log().find("Attempt to load plug-in DLL for RIX ID: after.restart", mark),
              std::string::npos);
  }
  EXPECT_EQ(0, StopAgent());
}

// A manager killed outright can be started again at once: its single-instance
// name and the names of its endpoints die with it, although the kernel may
// drop the dead process's mappings of them some time after it was reaped.
TEST_F(HardeningTest, KilledManagerStartsAgainAtOnce) {
  StartAgent();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(agent_->Kill(), 128 + SIGKILL);
    const size_t mark = Log().size();
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    EXPECT_EQ(Log().find("rixagent process already exist.", mark), std::string::npos)
        << Log().substr(mark);
  }
  EXPECT_EQ(0, StopAgent());
}

// The log server killed while the manager traces: the manager keeps
// answering, and a new log server gets its later lines.
TEST_F(HardeningTest, LogServerKilledAndRestarted) {
  StartAgent();
  ASSERT_EQ(0, Sdk({"status"}).status);
  ASSERT_TRUE(WaitLog("Replying the available status code: 100"));
  logd_->Kill();
  logd_.reset();
  for (int i = 0; i < 5; ++i) {
    auto status = Sdk({"status", "--timeout", "20000"});
    EXPECT_EQ(0, status.status) << status.output;
  }
  const std::string second = root_.dir() + "/rix2.log";
  logd_ = std::make_unique<Child>(std::vector<std::string>{Bin("rixlogd"), "--file", second});
  EXPECT_TRUE(WaitUntil(
      [&] {
        EXPECT_EQ(0, Sdk({"status", "--timeout", "20000"}).status);
        return ReadFile(second).find("Replying the available status code: 100") !=
               std::string::npos;
      },
      60000));
  log_ = second;
  EXPECT_EQ(0, StopAgent());
}

// The management server drops every connection in the middle of the body: a
// CGI relay gives result 0 with no answer, an update download fails with the
// engine's transfer code, the patch agent never runs, and the manager stops.
TEST_F(HardeningTest, ServerDroppingConnectionsMidBody) {
  const std::string manager = PrepareUpdate();
  const std::string manifest = ReadFile(root_.dir() + "/srv/77/1/1/manifest.txt");
  ASSERT_FALSE(manifest.empty());
  RawHttpServer server([&](const std::string& head) {
    if (head.find("manifest.txt") != std::string::npos) {
      return RawHttpServer::WholeReply(200, manifest);
    }
    return RawHttpServer::CutReply(100000, std::string(1000, 'x'));
  });
  ASSERT_GT(server.Port(), 0);
  PointAtServer(server.Port());
  StartAgent(manager);

  auto relay = Sdk({"cgi", "--id", "svc", "--data", "hello"});
  EXPECT_NE(relay.status, -1);
  EXPECT_NE(relay.output.find("relay result 0"), std::string::npos) << relay.output;
  EXPECT_TRUE(server.Saw("POST /vp/isapiRixDispatcher.dll?ID=svc&GUID=G1"));

  ServerCommand(kInstallCommand);
  EXPECT_TRUE(WaitLog("KvuUpdateEx failed. Error code: (20)", 90000)) << Log();
  EXPECT_TRUE(WaitLog("could not be updated."));
  EXPECT_TRUE(server.Saw("77-2.0.0001.tar.gz"));
  EXPECT_FALSE(fs::exists(MarkerFile()));
  // The manager still serves, and stops in order.
  EXPECT_EQ(0, Sdk({"status"}).status);
  EXPECT_EQ(0, StopAgent());
}

// A plug-in whose data call never returns holds the listener endpoint's
// thread: the SDK endpoint still answers, and the shutdown abandons the stuck
// thread within its bounds and ends the manager normally.
TEST_F(HardeningTest, PluginStuckInADataCallDoesNotHoldTheShutdown) {
  StartAgent();
  ASSERT_EQ(0, Run(RegisterArgv("test.hang", BuildPath("tests/plugins/"
                                                       "librixtest_hangdata.so")))
                   .status);
  ASSERT_TRUE(WaitUntil([&] { return RixNum() == 1; })) << Log();
  ServerCommand("Cmd=DoRequestBinary&SvcID=test.hang&Data=SGVsbG8=&DataSize=5");
  ASSERT_TRUE(WaitLog("Data size from server:5")) << Log();
  // A second command waits behind the stuck one.
  ServerCommand("Cmd=DoRequestBinary&SvcID=test.hang&Data=SGVsbG8=&DataSize=5");
  auto status = Sdk({"status", "--timeout", "20000"});
  EXPECT_EQ(0, status.status) << status.output;
  EXPECT_EQ(0, StopAgent()) << Log();
  // The endpoint's bounded wait for its thread ran out: the thread was left.
  EXPECT_TRUE(WaitLog("[RIX Client <= KvListen][ReceiveStop] Wait to Thread")) << Log();
  EXPECT_EQ(Log().find("PlugingSetData(test.hang), "), std::string::npos);
}

// The disk full while the catalogue is saved: the old catalogue survives
// whole, no temporary file stays behind, RixNum is unchanged; with room again
// the registration goes through. The application folder is a small tmpfs in
// a mount namespace of its own (the case re-runs itself under `unshare`).
TEST(DiskFull, OldCatalogueSurvives) {
  const bool root = geteuid() == 0;
  std::vector<std::string> argv{"unshare", root ? "-m" : "-rm", kipc::testing::SelfPath(),
                                "--gtest_also_run_disabled_tests",
                                "--gtest_filter=HardeningTest.DISABLED_DiskFullInsideNamespace"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("RIX_HARDENING_MOUNT_NS=1");
  // The probe mounts a small tmpfs the way the case does.
  char probeDir[] = "/tmp/rix-mountprobe-XXXXXX";
  ASSERT_NE(mkdtemp(probeDir), nullptr);
  auto probe = rix_test::RunProgram(
      {"unshare", root ? "-m" : "-rm", "mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", probeDir},
      env);
  rmdir(probeDir);
  if (probe.status != 0) {
    GTEST_SKIP() << "no small tmpfs can be mounted in a mount namespace here (" << probe.output
                 << "); the disk-full case needs one";
  }
  auto run = rix_test::RunProgram(argv, env, std::chrono::seconds(200));
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST_F(HardeningTest, DISABLED_DiskFullInsideNamespace) {
  ASSERT_NE(getenv("RIX_HARDENING_MOUNT_NS"), nullptr)
      << "run through DiskFull.OldCatalogueSurvives";
  const std::string small = root_.dir() + "/small";
  fs::create_directories(small);
  ASSERT_EQ(0, Run({"mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", small}).status);
  app_ = small + "/app";
  fs::create_directories(app_);
  fs::copy(rix_test::SourceDir() + "/data/RIXHTML", app_ + "/RIXHTML",
           fs::copy_options::recursive);
  // The logos go elsewhere: only the catalogue's save meets the full disk.
  fs::create_directories(root_.dir() + "/logos");
  fs::create_directory_symlink(root_.dir() + "/logos", app_ + "/RIXLOGO");
  SetText(kRegBaseKey, kValApplicationPath, app_);

  StartAgent();
  const std::string dll = EchoDir() + "/librixecho.so";
  ASSERT_EQ(0, Run(RegisterArgv("first", dll)).status);
  ASSERT_TRUE(WaitUntil([&] { return RixNum() == 1; })) << Log();
  const std::string catalogue = ReadFile(app_ + "/RixSvcInfo.xml");
  ASSERT_NE(catalogue.find("first"), std::string::npos);

  // Fill the file system.
  {
    std::ofstream filler(small + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 1024 && filler.write(block.data(), block.size()); ++i) filler.flush();
  }
  ASSERT_LT(fs::space(small).available, 4096u);
  const size_t before = Log().size();
  ASSERT_EQ(1 << 8, Run(RegisterArgv("second", dll)).status);  // not catalogued, and said so
  ASSERT_TRUE(WaitUntil([&] {
    return Log().find("Failed to add Svc info to XML", before) != std::string::npos;
  })) << Log().substr(before);
  EXPECT_EQ(ReadFile(app_ + "/RixSvcInfo.xml"), catalogue);
  EXPECT_EQ(RixNum(), 1u);
  for (const auto& entry : fs::directory_iterator(app_)) {
    EXPECT_EQ(entry.path().filename().string().find(".RixSvcInfo.xml.tmp"), std::string::npos)
        << entry.path();
  }
  EXPECT_EQ(CatalogueIds(), (std::set<std::string>{"first"}));

  fs::remove(small + "/filler");
  ASSERT_EQ(0, Run(RegisterArgv("second", dll)).status);
  EXPECT_TRUE(WaitUntil([&] { return RixNum() == 2; })) << Log().substr(before);
  EXPECT_EQ(CatalogueIds(), (std::set<std::string>{"first", "second"}));
  EXPECT_EQ(0, StopAgent());
  Run({"umount", small});
}

}  // namespace
}  // namespace rix::hardening

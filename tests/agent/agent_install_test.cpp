// "DoInstall" end to end: a signed package of the sample plug-in published
// with rixpack on the management server stand-in, the update engine beside a
// private copy of rixagent, and the package's patch agent registering the
// service through the SDK tool. Also updates that fail, are stopped or are
// cut short by a crash after the patch agent registered the new version.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "agent_test_support.h"
#include "proc_state.h"

namespace rix::agent_test {
namespace {

TEST_F(AgentTest, DoInstallDownloadsInstallsAndRegisters) {
  const std::string dir = root_.dir();
  const std::string manager = PrivateManagerWithEngine();

  // The package: the plug-in, its resources, and a patch agent that registers them.
  const std::string pkg = dir + "/pkg";
  fs::create_directories(pkg + "/bin");
  fs::copy_file(EchoDir() + "/librixecho.so", pkg + "/librixecho.so");
  fs::copy_file(EchoDir() + "/librixecho_res.so", pkg + "/librixecho_res.so");
  WriteText(pkg + "/bin/patch_agent",
            "#!/bin/sh\nset -e\nexec '" + Bin("rixsdk") +
                "' register --id com.example.echo --dll \"$1/librixecho.so\" --ui /bin/true "
                "--cmd show --uninstall /bin/true --resources \"$1/librixecho_res.so\" "
                "--addon-version \"$2\"\n");
  ASSERT_EQ(0, PublishComponent77(pkg));

  MgmtServer server(dir + "/mgmt", {"--download-dir", dir + "/srv"});
  ASSERT_GT(server.Port(), 0);
  PointAtServer(server.Port());

  Child listener({Bin("kvlisten"), "--no-stdin", "--manager", manager});
  ASSERT_TRUE(WaitAvailable()) << Log();
  auto sent = Run({Bin("kipc"), "send", "--id", "9", "--cmd", "0x1A01", "--text",
                   "Cmd=DoInstall&SvcID=com.example.echo&SLID=77&Platform=1&Language=1&Version=2.0",
                   "--timeout", "20000"});
  ASSERT_EQ(0, sent.status) << sent.output;
  EXPECT_TRUE(
      WaitLog("RIX: \"com.example.echo\", Version \"2.0.0001\" was downloaded and installed "
              "successfully",
              90000))
      << Log();
  uint32_t value = 0;
  EXPECT_TRUE(WaitUntil([&] { return ReadDword(kRegRixKey, kValRixNum, &value) && value == 1; }));
  EXPECT_NE(ReadFile(app_ + "/RixSvcInfo.xml").find("com.example.echo"), std::string::npos);
  EXPECT_TRUE(server.LogHas("/sentrel/download/77/1/1/manifest.txt"));
  // The tool shows the service loaded and the update's result.
  auto list = Sdk({"list", "--json"});
  EXPECT_NE(list.output.find("\"loaded\":true,\"last_update\":{\"result\":0,"
                             "\"text\":\"installed\",\"time\":\"20"),
            std::string::npos)
      << list.output;

  kill(listener.pid(), SIGTERM);
  EXPECT_EQ(0, listener.Wait(60000));
  EXPECT_TRUE(WaitLog("rixagent has been terminated."));
}

// The sample plug-in as component 77, published in several versions, with a
// manager started by the listener.
class AgentInstallTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    manager_ = PrivateManagerWithEngine();
    fs::create_directories(root_.dir() + "/srv");
    server_ = std::make_unique<MgmtServer>(
        root_.dir() + "/mgmt", std::vector<std::string>{"--download-dir", root_.dir() + "/srv"});
    ASSERT_GT(server_->Port(), 0);
    PointAtServer(server_->Port());
  }
  void TearDown() override {
    listener_.reset();
    server_.reset();
    AgentTest::TearDown();
  }

  void StartListener() {
    listener_ = std::make_unique<Child>(
        std::vector<std::string>{Bin("kvlisten"), "--no-stdin", "--manager", manager_});
    ASSERT_TRUE(WaitAvailable()) << Log();
  }
  int StopListener() {
    kill(listener_->pid(), SIGTERM);
    const int code = listener_->Wait(60000);
    listener_.reset();
    return code;
  }

  // Publishes `version` of the package; its patch agent registers the service
  // with that version and then runs the shell lines `then`.
  void Publish(const std::string& version, const std::string& then = "") {
    const std::string pkg = root_.dir() + "/pkg-" + version;
    fs::remove_all(pkg);
    fs::create_directories(pkg + "/bin");
    fs::copy_file(EchoDir() + "/librixecho.so", pkg + "/librixecho.so");
    fs::copy_file(EchoDir() + "/librixecho_res.so", pkg + "/librixecho_res.so");
    WriteText(pkg + "/version.txt", version);
    WriteText(pkg + "/bin/patch_agent",
              "#!/bin/sh\nset -e\n" + RegisterLine() + "\n" + then + "\n");
    ASSERT_EQ(0, PublishComponent77(pkg, version));
  }
  // The patch agent's registration of the package in its folder ($1) with its version ($2).
  static std::string RegisterLine() {
    return "'" + Bin("rixsdk") +
           "' register --id com.example.echo --dll \"$1/librixecho.so\" --ui /bin/true --cmd "
           "show --uninstall /bin/true --resources \"$1/librixecho_res.so\" --addon-version "
           "\"$2\"";
  }

  // Sends "DoInstall" for the service; the log from before the command once
  // the task has reported its end.
  std::string Install() {
    const size_t mark = Log().size();
    ServerCommand("Cmd=DoInstall&SvcID=com.example.echo&SLID=77&Platform=1&Language=1&Version=2");
    const std::string done = "RIX: \"com.example.echo\", Version";
    const std::string failed = "RIX: \"com.example.echo\" was not updated.";
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::string log = Log();
          return log.find(done, mark) != std::string::npos ||
                 log.find(failed, mark) != std::string::npos;
        },
        90000))
        << Log();
    return Log().substr(mark);
  }
  static bool Has(const std::string& log, const std::string& text) {
    return log.find(text) != std::string::npos;
  }

  // Shell lines of a patch agent that wait until the manager has handled its
  // registration (the SDK only delivers it).
  std::string UntilRegistered() const {
    return "until grep -q \"AddOnVersion=\\\"$2\\\"\" '" + app_ +
           "/RixSvcInfo.xml' 2>/dev/null; do sleep 0.05; done";
  }
  std::string Catalogue() const { return ReadFile(app_ + "/RixSvcInfo.xml"); }
  std::string Downloads() const { return app_ + "/Temp/Rix"; }
  std::string InstalledVersion() const { return ReadFile(Downloads() + "/77/version.txt"); }
  uint32_t RixNum() const {
    uint32_t value = 0;
    return ReadDword(kRegRixKey, kValRixNum, &value) ? value : 99;
  }

  // A patch agent that registers the new version and then, while a flag
  // file exists, runs the shell lines `fails` and fails: the registration
  // goes back to what it was (none, then the previous version), and the next
  // "DoInstall" (flag gone) installs.
  // With `refused`, the agent registers once more after the undo, and that
  // registration must be refused.
  void FailThenRetry(const std::string& fails, bool refused = false);
  std::pair<pid_t, pid_t> UpdateWhoseAgentWaits();

  std::string manager_;
  std::unique_ptr<MgmtServer> server_;
  std::unique_ptr<Child> listener_;
};

constexpr const char* kInstalled = "Version \"2.0.0001\" was downloaded and installed successfully";

// Lines that show what became of the patch agent's registration: put back,
// removed, refused because it arrived after the undo, or failed because it
// arrived after the engine had removed the new files.
bool RegistrationSettled(const std::string& log) {
  for (const char* line :
       {"was put back as it was before its update", "made during its failed update was removed.",
        "the install of that version failed and was undone.", "Failed to add Svc info to XML."}) {
    if (log.find(line) != std::string::npos) return true;
  }
  return false;
}

void AgentInstallTest::FailThenRetry(const std::string& fails, bool refused) {
  auto settled = [&](size_t mark, const std::string& version) {
    if (!refused) return WaitUntil([&] { return RegistrationSettled(Log().substr(mark)); });
    return WaitUntil([&] {
      return Has(Log().substr(mark),
                 "Refused the registration of \"com.example.echo\" add-on "
                 "version \"" +
                     version + "\"");
    });
  };
  const std::string flag = root_.dir() + "/fail";
  const std::string agentTail = "if [ -e '" + flag + "' ]; then\n" + fails + "\nexit 3\nfi";
  WriteText(flag, "");
  Publish("2.0.1", agentTail);
  StartListener();

  size_t mark = Log().size();
  std::string log = Install();
  EXPECT_TRUE(Has(log, "patch agent of RIX failed. Error code: 60")) << log;
  EXPECT_TRUE(settled(mark, "2.0.0001")) << Log();
  EXPECT_FALSE(Has(Catalogue(), "com.example.echo"));
  EXPECT_TRUE(WaitUntil([&] { return RixNum() == 0; })) << RixNum();

  fs::remove(flag);
  log = Install();
  EXPECT_TRUE(Has(log, kInstalled)) << log;
  EXPECT_TRUE(WaitUntil([&] { return Has(Catalogue(), "AddOnVersion=\"2.0.0001\""); }));
  EXPECT_TRUE(WaitUntil([&] { return RixNum() == 1; })) << RixNum();

  // An update of a registered service that fails the same way.
  WriteText(flag, "");
  Publish("2.0.2", agentTail);
  mark = Log().size();
  log = Install();
  EXPECT_TRUE(Has(log, "patch agent of RIX failed. Error code: 60")) << log;
  EXPECT_TRUE(settled(mark, "2.0.0002")) << Log();
  EXPECT_TRUE(Has(Catalogue(), "AddOnVersion=\"2.0.0001\""));
  EXPECT_EQ(1u, RixNum());
  EXPECT_EQ("2.0.1", InstalledVersion());
  auto list = Sdk({"list", "--json"});
  EXPECT_TRUE(Has(list.output, "\"loaded\":true")) << list.output;

  fs::remove(flag);
  log = Install();
  EXPECT_TRUE(Has(log, "Version \"2.0.0002\" was downloaded and installed successfully")) << log;
  EXPECT_EQ("2.0.2", InstalledVersion());
  EXPECT_TRUE(WaitUntil([&] { return Has(Catalogue(), "AddOnVersion=\"2.0.0002\""); }));
  EXPECT_EQ(0, StopListener());
}

// The agent fails once its registration is in the catalogue: it is put back.
TEST_F(AgentInstallTest, AFailedPatchAgentLeavesTheRegistrationAsItWas) {
  FailThenRetry(UntilRegistered());
}

// The agent fails at once: its registration may reach the manager before or
// after the undo, and must not stand either way.
TEST_F(AgentInstallTest, ARegistrationRacingTheUndoDoesNotStand) { FailThenRetry(":"); }

// The agent leaves a process behind that registers again once the install
// was undone: that registration is refused.
TEST_F(AgentInstallTest, ARegistrationThatArrivesAfterTheUndoIsRefused) {
  FailThenRetry("(sleep 1; " + RegisterLine() + ") >/dev/null 2>&1 &", true);
}

// Shell lines of a patch agent that waits, with a child of its own, once its
// registration is handled; pids go to `pids` ("<agent> <child>").
std::string ThenWaits(const std::string& pids) {
  return "sleep 600 &\necho \"$$ $!\" > '" + pids + ".tmp'\nmv '" + pids + ".tmp' '" + pids +
         "'\nwait";
}

// 2.0.1 installed, then an update to 2.0.2 whose patch agent registers and
// waits with a child of its own; the pids of both once the registration is in
// the catalogue ({0, 0} when that did not come).
std::pair<pid_t, pid_t> AgentInstallTest::UpdateWhoseAgentWaits() {
  Publish("2.0.1");
  StartListener();
  EXPECT_TRUE(Has(Install(), kInstalled)) << Log();
  const std::string pids = root_.dir() + "/pids";
  Publish("2.0.2", UntilRegistered() + "\n" + ThenWaits(pids));
  ServerCommand("Cmd=DoInstall&SvcID=com.example.echo&SLID=77&Platform=1&Language=1&Version=2");
  if (!WaitUntil([&] { return fs::exists(pids); }, 90000)) {
    ADD_FAILURE() << Log();
    return {0, 0};
  }
  EXPECT_TRUE(Has(Catalogue(), "AddOnVersion=\"2.0.0002\""));
  std::ifstream in(pids);
  pid_t agent = 0;
  pid_t child = 0;
  in >> agent >> child;
  return {agent, child};
}

// The manager stopped while a patch agent runs: the agent and its child are
// ended and the previous files are back before the manager exits; the next
// start puts the registration back.
TEST_F(AgentInstallTest, AStopDuringThePatchAgentPutsThePreviousVersionBack) {
  const auto [agent, child] = UpdateWhoseAgentWaits();
  ASSERT_GT(agent, 0);
  ASSERT_GT(child, 0);

  EXPECT_EQ(0, StopListener());
  const std::string log = Log();
  EXPECT_TRUE(Has(log, "Stop the current SL updating/upgrading task in SL callback.")) << log;
  EXPECT_TRUE(Has(log, "KvuUpdateEx failed. Error code: (5)"));
  EXPECT_FALSE(Has(log, "Will force the thread to terminate."));
  EXPECT_TRUE(rix_test::ProcessEnded(agent));
  EXPECT_TRUE(rix_test::ProcessEnded(child));
  for (pid_t pid : {agent, child})  // started for this case
    if (!rix_test::ProcessEnded(pid)) kill(pid, SIGKILL);
  EXPECT_EQ("2.0.1", InstalledVersion());
  EXPECT_FALSE(fs::exists(Downloads() + "/.77.prev"));
  EXPECT_FALSE(fs::exists(Downloads() + "/.77.installing"));

  const size_t mark = Log().size();
  StartListener();
  EXPECT_TRUE(WaitUntil([&] {
    return Has(Log().substr(mark),
               "was put back as it was before its update (add-on version \"2.0.0001\")");
  })) << Log();
  EXPECT_TRUE(Has(Catalogue(), "AddOnVersion=\"2.0.0001\""));
  EXPECT_FALSE(fs::exists(Downloads() + "/.77.task"));
  EXPECT_FALSE(Has(Log().substr(mark), "interrupted"));  // the files were settled already
  EXPECT_EQ(0, StopListener());
}

// The manager killed while a patch agent runs (it had registered the new
// version): the listener starts it again, and that start undoes the
// interrupted install, files and registration, with a trace.
TEST_F(AgentInstallTest, AnInstallCutShortByACrashIsUndoneAtTheNextStart) {
  const auto [agent, child] = UpdateWhoseAgentWaits();
  ASSERT_GT(agent, 0);
  ASSERT_GT(child, 0);
  const pid_t managerPid = rix_test::ParentProcess(agent);
  ASSERT_GT(managerPid, 1);

  const size_t mark = Log().size();
  ASSERT_EQ(0, kill(managerPid, SIGKILL));
  for (pid_t pid : {agent, child}) kill(pid, SIGKILL);  // orphaned; started for this case
  const std::string undone =
      "RIX: \"com.example.echo\": an install interrupted when the manager last ended was undone; "
      "the previous version is in place again.";
  EXPECT_TRUE(WaitUntil([&] { return Has(Log().substr(mark), undone); }, 90000)) << Log();
  EXPECT_TRUE(WaitUntil([&] { return Has(Log().substr(mark), "was put back as it was before"); }))
      << Log();
  EXPECT_EQ("2.0.1", InstalledVersion());
  EXPECT_FALSE(fs::exists(Downloads() + "/.77.prev"));
  EXPECT_FALSE(fs::exists(Downloads() + "/.77.installing"));
  EXPECT_FALSE(fs::exists(Downloads() + "/.77.task"));
  EXPECT_EQ("2.0.0001\n", ReadFile(Downloads() + "/77.installed"));
  EXPECT_TRUE(Has(Catalogue(), "AddOnVersion=\"2.0.0001\""));
  EXPECT_TRUE(WaitUntil([&] { return RixNum() == 1; })) << RixNum();

  // The update is tried again, and installs.
  ASSERT_TRUE(WaitAvailable());
  Publish("2.0.2");
  const std::string log = Install();
  EXPECT_TRUE(Has(log, "Version \"2.0.0002\" was downloaded and installed successfully")) << log;
  EXPECT_EQ(0, StopListener());
}

}  // namespace
}  // namespace rix::agent_test

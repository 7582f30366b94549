// One meeting place for every account: a root manager on the machine-wide
// runtime root (/run/rix, no RIX_RUNTIME_DIR) and the rixsdk tool (the real
// librixsdk) run under uid 65534 with no RIX_* variable at all. The client
// registers a service, queries the status and removes the service again.
//
// The program runs in a mount namespace of its own with a fresh /run, so the
// compiled-in /run/rix it uses is its own: other managers, listeners and test
// runs on the machine neither see it nor disturb it. It skips when it cannot
// run here (not root, no namespace, no setpriv).
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent_test_support.h"
#include "private_namespace.h"
#include "rix_test_paths.h"

namespace rix::agent_test {
namespace {

constexpr uint32_t kOtherUid = 65534;
constexpr const char* kMachineRoot = "/run/rix";
constexpr const char* kServiceId = "test.machine.root";

// Why /run could not be made private (empty when it was).
std::string g_privateRun = "not attempted";

// The environment without any RIX_* variable (and without XDG_RUNTIME_DIR,
// which is the invoking account's).
std::vector<std::string> CleanEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("RIX_", 0) == 0 || entry.rfind("XDG_RUNTIME_DIR=", 0) == 0) continue;
    env.push_back(entry);
  }
  return env;
}

class MachineRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
    if (!g_privateRun.empty()) GTEST_SKIP() << "no private /run: " << g_privateRun;
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv missing";
    if (AsOther({"--help"}).status != 0) {
      GTEST_SKIP() << "rixsdk cannot be run by uid " << kOtherUid << " from where it is built";
    }
    // The manager's registry, configuration and application folder are the
    // case's own; its names go to the machine-wide root (the private /run).
    unsetenv("RIX_RUNTIME_DIR");
    unsetenv("XDG_RUNTIME_DIR");
    app_ = root_.dir() + "/app";
    fs::create_directories(app_);
    fs::copy(rix_test::SourceDir() + "/data/RIXHTML", app_ + "/RIXHTML",
             fs::copy_options::recursive);
    SetText(kRegBaseKey, kValApplicationPath, app_);
    SetText(kRegRixKey, L"KIPCAllowedUids", std::to_string(kOtherUid));
  }
  void TearDown() override {
    if (listener_) {
      kill(listener_->pid(), SIGTERM);
      listener_->Wait(60000);
      listener_.reset();
    }
    platform::RegCloseThreadConnection();
  }

  static std::vector<std::string> Env() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
  }
  rix_test::RunResult Sdk(std::vector<std::string> args) {
    args.insert(args.begin(), Bin("rixsdk"));
    return rix_test::RunProgram(args, Env(), std::chrono::seconds(60));
  }
  rix_test::RunResult AsOther(std::vector<std::string> args) {
    std::vector<std::string> argv{"setpriv", "--reuid=" + std::to_string(kOtherUid),
                                  "--regid=" + std::to_string(kOtherUid), "--clear-groups",
                                  Bin("rixsdk")};
    argv.insert(argv.end(), args.begin(), args.end());
    return rix_test::RunProgram(argv, CleanEnv(), std::chrono::seconds(60));
  }

  TempRoot root_;  // sets the RIX_* variables; the runtime one is removed above
  std::string app_;
  std::unique_ptr<Child> listener_;
};

TEST_F(MachineRootTest, ClientOfAnotherAccountWithoutSettingsReachesTheRootManager) {
  listener_ = std::make_unique<Child>(
      std::vector<std::string>{Bin("kvlisten"), "--no-stdin", "--manager", Bin("rixagent")});
  const bool up = WaitUntil(
      [&] {
        return Sdk({"status", "--timeout", "2000"}).status == 0;
      },
      60000);
  ASSERT_TRUE(up) << "the manager did not serve on " << kMachineRoot;
  ASSERT_TRUE(fs::exists(std::string(kMachineRoot) + "/0"));

  auto status = AsOther({"status", "--json"});
  EXPECT_EQ(0, status.status) << status.output;
  EXPECT_NE(status.output.find("\"result\":100"), std::string::npos) << status.output;

  const std::string echo = BuildPath("examples/rixecho");
  auto reg = AsOther({"register", "--id", kServiceId, "--dll", echo + "/librixecho.so", "--ui",
                      "/bin/true", "--cmd", "x", "--uninstall", "/bin/true", "--resources",
                      echo + "/librixecho_res.so"});
  ASSERT_EQ(0, reg.status) << reg.output;
  uint32_t installed = 0;
  EXPECT_TRUE(WaitUntil(
      [&] { return ReadDword(kRegRixKey, kValRixNum, &installed) && installed == 1; }, 60000));
  EXPECT_NE(ReadFile(app_ + "/RixSvcInfo.xml").find(kServiceId), std::string::npos);

  auto gone = AsOther({"unregister", "--id", kServiceId});
  EXPECT_EQ(0, gone.status) << gone.output;
  EXPECT_TRUE(ReadDword(kRegRixKey, kValRixNum, &installed) && installed == 0);

  kill(listener_->pid(), SIGTERM);
  EXPECT_EQ(0, listener_->Wait(60000));
  listener_.reset();
}

}  // namespace
}  // namespace rix::agent_test

int main(int argc, char** argv) {
  rix::agent_test::g_privateRun = rix_test::PrivateRun();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

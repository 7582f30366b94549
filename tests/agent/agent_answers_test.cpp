// What rixsdk answers about requests the manager could not carry out: a
// registration that was not catalogued or whose library did not load, a load
// that failed, an unregistration of an unknown service, each with the reason
// the manager recorded, a non-zero exit, and the same reason in `list` and
// `status --id`.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_test_support.h"

namespace rix::agent_test {
namespace {

class AgentAnswersTest : public AgentTest {
 protected:
  void StartListener() {
    listener_ = std::make_unique<Child>(
        std::vector<std::string>{Bin("kvlisten"), "--no-stdin", "--manager", Bin("rixagent")});
    ASSERT_TRUE(WaitAvailable()) << Log();
  }
  void TearDown() override {
    if (listener_) {
      kill(listener_->pid(), SIGTERM);
      EXPECT_EQ(0, listener_->Wait(60000));
    }
    AgentTest::TearDown();
  }
  rix_test::RunResult Register(const std::string& id, const std::string& dll,
                               const std::string& resources) {
    return Sdk({"register", "--id", id, "--dll", dll, "--ui", "/bin/true", "--cmd", "x",
                "--uninstall", "/bin/true", "--resources", resources});
  }
  std::unique_ptr<Child> listener_;
};

// The exit status in a wait status (-1 when the program did not exit).
int Exit(const rix_test::RunResult& r) {
  return r.status >= 0 && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

TEST_F(AgentAnswersTest, FailuresAreReportedWithTheManagersReason) {
  StartListener();
  const std::string echo = EchoDir() + "/librixecho.so";
  const std::string resources = EchoDir() + "/librixecho_res.so";
  const std::string empty = root_.dir() + "/empty_res.so";
  WriteText(empty, "");
  const std::string noexport = BuildPath("tests/plugins/librixtest_noexport.so");
  struct Case {
    const char* name;
    std::string id, dll, resources;
    int status;
    std::vector<std::string> said;  // in the tool's output
  };
  const std::vector<Case> cases = {
      {"missing resource library", "t.missing", echo, root_.dir() + "/none_res.so", 1,
       {"rixsdk: register failed", "none_res.so"}},
      {"relative resource library", "t.relative", echo, "librixecho_res.so", 1,
       {"rixsdk: register failed", "librixecho_res.so"}},
      {"empty resource library", "t.empty", echo, empty, 1,
       {"rixsdk: register failed", "empty_res.so"}},
      {"plug-in lacking an export", "t.noexport", noexport, resources, 1,
       {"registered, but the plug-in library is not loaded", "RixPlugin_GetData"}},
      {"good", "t.good", echo, resources, 0, {"register: done"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Register(c.id, c.dll, c.resources);
    EXPECT_EQ(c.status, Exit(r)) << r.output;
    for (const std::string& text : c.said) EXPECT_NE(r.output.find(text), std::string::npos) << r.output;
  }

  // A load that fails names the missing export; list and status --id tell the same.
  auto load = Sdk({"load", "--id", "t.noexport"});
  EXPECT_EQ(1, Exit(load)) << load.output;
  EXPECT_NE(load.output.find("RixPlugin_GetData"), std::string::npos) << load.output;
  auto list = Sdk({"list"});
  EXPECT_EQ(0, list.status) << list.output;
  EXPECT_NE(list.output.find("t.noexport: last load failed at "), std::string::npos)
      << list.output;
  auto json = Sdk({"list", "--json"});
  EXPECT_NE(json.output.find("\"last_failure\":{\"operation\":\"load\""), std::string::npos)
      << json.output;
  auto status = Sdk({"status", "--id", "t.noexport"});
  EXPECT_EQ(0, status.status) << status.output;
  EXPECT_NE(status.output.find("t.noexport: not loaded; last load failed at "), std::string::npos)
      << status.output;
  EXPECT_NE(status.output.find("RixPlugin_GetData"), std::string::npos) << status.output;
  auto good = Sdk({"status", "--id", "t.good"});
  EXPECT_EQ(0, good.status) << good.output;
  EXPECT_NE(good.output.find("t.good: loaded; last register ok at "), std::string::npos)
      << good.output;
  EXPECT_EQ(1, Exit(Sdk({"status", "--id", "t.missing"})));  // not registered

  auto unknown = Sdk({"unregister", "--id", "t.unknown"});
  EXPECT_EQ(1, Exit(unknown)) << unknown.output;
  EXPECT_NE(unknown.output.find("no service with this ID is registered"), std::string::npos)
      << unknown.output;
  EXPECT_EQ(0, Sdk({"unregister", "--id", "t.good"}).status);
}

}  // namespace
}  // namespace rix::agent_test

// The manager with an isolated plug-in (real rixagent, real rixplughost beside
// it): a data call that never returns is bounded, its host killed and started
// again, the listener endpoint goes on serving, and nothing is left behind.
#include <dirent.h>

#include <fstream>
#include <string>

#include "hardening_test_support.h"
#include "rix/common/cntrixutil_RegKey.h"

namespace rix::hardening {
namespace {

// Processes whose command line holds `text` (the hosts of one manager name it
// as their parent).
size_t ProcessesWith(const std::string& text) {
  size_t count = 0;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream file(std::string("/proc/") + entry->d_name + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (char& c : line) c = c == '\0' ? ' ' : c;
    if (line.find(text) != std::string::npos) ++count;
  }
  ::closedir(dir);
  return count;
}

TEST_F(HardeningTest, IsolatedPluginStuckInADataCallIsKilledAndTheEndpointGoesOn) {
  setenv("RIX_TEST_PLUGIN_CALL_TIMEOUT_MS", "1000", 1);
  setenv("RIX_TEST_PLUGHOST_BACKOFF_MS", "20,200", 1);
  uint32_t one = 1;
  ASSERT_EQ(1, PutRegSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, L"PluginIsolation", &one,
                             platform::REG_DWORD));
  StartAgent();
  const std::string parent = "--parent-pid " + std::to_string(agent_->pid()) + " ";
  ASSERT_EQ(0, Run(RegisterArgv("test.hang", BuildPath("tests/plugins/"
                                                       "librixtest_hangdata.so")))
                   .status);
  ASSERT_TRUE(WaitUntil([&] { return RixNum() == 1; })) << Log();
  EXPECT_EQ(1u, ProcessesWith(parent));
  ServerCommand("Cmd=DoRequestBinary&SvcID=test.hang&Data=SGVsbG8=&DataSize=5");
  ServerCommand("Cmd=DoRequestBinary&SvcID=test.hang&Data=SGVsbG8=&DataSize=5");
  ASSERT_TRUE(WaitLog("did not return within 1000 ms: its host")) << Log();
  // Both commands were answered: the endpoint's thread is never held.
  ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), "PlugingSetData(test.hang), ") >= 2; }))
      << Log();
  EXPECT_NE(std::string::npos, Log().find("PlugingSetData(test.hang), -2"));
  EXPECT_TRUE(WaitLog("was started again")) << Log();
  auto status = Sdk({"status", "--timeout", "20000"});
  EXPECT_EQ(0, status.status) << status.output;
  // `rixsdk list` shows the host, its restart and why.
  ASSERT_TRUE(WaitUntil([&] {
    return Sdk({"list", "--json"}).output.find("\"restarts\":1,") != std::string::npos;
  }));
  const std::string list = Sdk({"list", "--json"}).output;
  EXPECT_NE(std::string::npos, list.find("\"isolated\":{\"host_pid\":")) << list;
  EXPECT_NE(std::string::npos,
            list.find("\"last_exit\":\"killed: RixPlugin_SetData did not return within 1000 ms "
                      "(signal SIGKILL)\""))
      << list;
  const std::string table = Sdk({"list"}).output;
  EXPECT_NE(std::string::npos, table.find("ISOLATED HOST")) << table;
  EXPECT_NE(std::string::npos, table.find("1 restart, last: killed:")) << table;
  setenv("RIX_TEST_SYSTEMD", "0", 1);
  const auto ctl = Run({Bin("rixctl"), "status"});
  unsetenv("RIX_TEST_SYSTEMD");
  EXPECT_NE(std::string::npos, ctl.output.find("test.hang  -  loaded, isolated (pid ")) << ctl.output;
  EXPECT_LE(ProcessesWith(parent), 1u);
  EXPECT_EQ(0, StopAgent()) << Log();
  EXPECT_EQ(std::string::npos, Log().find("[RIX Client <= KvListen][ReceiveStop] Wait to Thread"));
  EXPECT_TRUE(WaitUntil([&] { return ProcessesWith(parent) == 0; }));
  unsetenv("RIX_TEST_PLUGIN_CALL_TIMEOUT_MS");
  unsetenv("RIX_TEST_PLUGHOST_BACKOFF_MS");
}

}  // namespace
}  // namespace rix::hardening

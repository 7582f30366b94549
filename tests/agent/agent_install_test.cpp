// "DoInstall" end to end: a signed package of the sample plug-in published
// with rixpack on the management server stand-in, the update engine beside a
// private copy of rixagent, and the package's patch agent registering the
// service through the SDK tool.
#include <gtest/gtest.h>

#include <fstream>

#include "agent_test_support.h"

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

}  // namespace
}  // namespace rix::agent_test

// A click in headless Chromium on the page the panel prepared reaches the
// panel's real listener and starts that service's program with its command.
#include <gtest/gtest.h>

#include "../page/page_install.h"
#include "../page/page_test_support.h"
#include "panel_test_support.h"
#include "rix/agent/rixagent_SvcInfo.h"
#include "rix/panel/rixpanel_Page.h"
#include "rix/platform/error.h"
#include "rix/platform/process.h"

namespace rix {
namespace {

namespace fs = std::filesystem;

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

TEST(PanelBrowserTest, ClickInChromiumStartsTheServiceProgram) {
  pagetest::TempRoot root;
  pagetest::TraceCapture trace;
  const fs::path driver = pagetest::SourceDir() / "tests" / "browser" / "drive_page.mjs";
  ASSERT_TRUE(
      fs::exists(pagetest::SourceDir() / "tests" / "browser" / "node_modules" / "playwright-core"))
      << "playwright-core is missing: run scripts/setup.sh";
  pagetest::PageInstall install(root.path() / "Sentrel #Client");
  const fs::path tmp = root.path() / "tmp";
  fs::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);

  // Two services whose program is the recorder, each writing its own file.
  const fs::path program = root.path() / "ui program";
  fs::copy_file(rix_test::RecorderPath(), program);
  fs::permissions(program, fs::perms::owner_all);
  const fs::path first = root.path() / "first.txt", second = root.path() / "second.txt";
  install.WriteCatalogue({
      {L"svc.backup", L"Backup", L"Copies", FromUtf8(program.string()),
       FromUtf8(first.string()) + L" --show", L""},
      {L"svc.vpn", L"VPN", L"Network", FromUtf8(program.string()),
       FromUtf8(second.string()) + L" \"two words\"", L""},
  });
  {
    CRixMgrSvcInfo catalogue;
    ASSERT_TRUE(catalogue.GenerateHTML()) << ToUtf8(trace.All());
  }
  rix_test::SetRegDword(kRegRixKey, kValRixNum, 2);
  rix_test::SetRegDword(kRegRixKey, kValRixMSXMLVer, 4);

  CRixPanelPage page;
  std::shared_ptr<platform::Thread> thread;
  const fs::path shown = ToUtf8(page.PrepareHTML(thread));
  const int port = page.BoundPort(30000);
  ASSERT_NE(port, 0);
  ASSERT_EQ(shown.parent_path(), tmp);

  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + "/RIXCNT";
  pagetest::WriteBytes(root.path() / "jobs.json",
                       R"({"pages": [{"name": "panel", "services": 2, "click": true, "file": )" +
                           JsonString(shown.string()) + R"(, "listener": )" + JsonString(endpoint) +
                           "}]}");
  const fs::path shots = fs::path(rix_test::BuildDir()) / "panel-shots" / "browser";
  uint32_t error = 0;
  auto node = platform::Process::Spawn(
      std::vector<std::string>{"node", driver.string(), (root.path() / "jobs.json").string(),
                               shots.string()},
      {}, &error);
  ASSERT_TRUE(node) << error;
  if (node->Wait(300000) != platform::kWaitObject0) {
    node->Terminate(99);
    FAIL() << "the browser driver did not finish";
  }
  EXPECT_EQ(node->ExitCode(), 0u) << pagetest::ReadBytes(shots / "driver.log");

  EXPECT_EQ(rix_test::WaitForArgv(first.string()),
            (std::vector<std::string>{program.string(), first.string(), "--show"}));
  EXPECT_EQ(rix_test::WaitForArgv(second.string()),
            (std::vector<std::string>{program.string(), second.string(), "two words"}));
  page.DeinitUIMgr(thread);
  EXPECT_FALSE(fs::exists(shown));
  unsetenv("TMPDIR");
}

}  // namespace
}  // namespace rix

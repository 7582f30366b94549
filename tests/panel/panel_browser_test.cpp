// A click in headless Chromium on the page the panel prepared reaches the
// panel's real listener and starts that service's program with its command; a
// forged click starts nothing.
#include <gtest/gtest.h>

#include <memory>

#include "../page/page_install.h"
#include "../page/page_test_support.h"
#include "panel_test_support.h"
#include "rix/catalog/rixagent_SvcInfo.h"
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

// A catalogue of two services whose program is the recorder, each writing its
// own file, in an application folder with "#"; the page prepared by the panel
// with its real listener, in the normal mode (127.0.0.1, a random port) or
// in the workaround mode ("FWPortNum" and the address of `IP`).
class PanelBrowserTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(pagetest::SourceDir() / "tests" / "browser" / "node_modules" /
                           "playwright-core"))
        << "playwright-core is missing: run scripts/setup.sh";
    install_ = std::make_unique<pagetest::PageInstall>(root_.path() / "Sentrel #Client");
    tmp_ = root_.path() / "tmp";
    fs::create_directories(tmp_);
    setenv("TMPDIR", tmp_.c_str(), 1);
    program_ = root_.path() / "ui program";
    fs::copy_file(rix_test::RecorderPath(), program_);
    fs::permissions(program_, fs::perms::owner_all);
    first_ = root_.path() / "first.txt";
    second_ = root_.path() / "second.txt";
    install_->WriteCatalogue({
        {L"svc.backup", L"Backup", L"Copies", FromUtf8(program_.string()),
         FromUtf8(first_.string()) + L" --show", L""},
        {L"svc.vpn", L"VPN", L"Network", FromUtf8(program_.string()),
         FromUtf8(second_.string()) + L" \"two words\"", L""},
    });
    {
      CRixMgrSvcInfo catalogue;
      ASSERT_TRUE(catalogue.GenerateHTML()) << ToUtf8(trace_.All());
    }
    rix_test::SetRegDword(kRegRixKey, kValRixNum, 2);
    rix_test::SetRegDword(kRegRixKey, kValRixMSXMLVer, 4);
    const std::string address = rix_test::UseListenerMode(GetParam(), install_->app());
    ASSERT_FALSE(address.empty());
    shown_ = ToUtf8(page_.PrepareHTML(thread_));
    port_ = page_.BoundPort(30000);
    ASSERT_NE(port_, 0);
    ASSERT_EQ(shown_.parent_path(), tmp_);
    endpoint_ = "http://" + address + ":" + std::to_string(port_) + "/RIXCNT";
    ASSERT_NE(pagetest::ReadBytes(shown_).find(endpoint_), std::string::npos);
  }
  void TearDown() override {
    page_.DeinitUIMgr(thread_);
    EXPECT_FALSE(fs::exists(shown_));
    unsetenv("TMPDIR");
  }

  // Runs node with `args`, bounded; its exit code (99 when it did not end).
  static uint32_t RunNode(std::vector<std::string> args) {
    args.insert(args.begin(), "node");
    uint32_t error = 0;
    auto node = platform::Process::Spawn(args, {}, &error);
    if (!node) return 98;
    if (node->Wait(300000) != platform::kWaitObject0) {
      node->Terminate(99);
      return 99;
    }
    return node->ExitCode();
  }

  pagetest::TempRoot root_;
  pagetest::TraceCapture trace_;
  std::unique_ptr<pagetest::PageInstall> install_;
  fs::path tmp_, program_, first_, second_, shown_;
  CRixPanelPage page_;
  std::shared_ptr<platform::Thread> thread_;
  int port_ = 0;
  std::string endpoint_;
};

TEST_P(PanelBrowserTest, ClickInChromiumStartsTheServiceProgram) {
  const fs::path driver = pagetest::SourceDir() / "tests" / "browser" / "drive_page.mjs";
  pagetest::WriteBytes(root_.path() / "jobs.json",
                       R"({"pages": [{"name": "panel", "services": 2, "click": true, "file": )" +
                           JsonString(shown_.string()) + R"(, "listener": )" +
                           JsonString(endpoint_) + "}]}");
  const fs::path shots = fs::path(rix_test::BuildDir()) / "panel-shots" /
                         (GetParam() ? "browser-workaround" : "browser");
  EXPECT_EQ(RunNode({driver.string(), (root_.path() / "jobs.json").string(), shots.string()}), 0u)
      << pagetest::ReadBytes(shots / "driver.log");

  EXPECT_EQ(rix_test::WaitForArgv(first_.string()),
            (std::vector<std::string>{program_.string(), first_.string(), "--show"}));
  EXPECT_EQ(rix_test::WaitForArgv(second_.string()),
            (std::vector<std::string>{program_.string(), second_.string(), "two words"}));
}

// The page's link altered by script before the click, and the altered request
// opened as a navigation: both get 400 "Fail" and nothing starts.
TEST_P(PanelBrowserTest, ForgedClickInChromiumStartsNothing) {
  const fs::path driver = pagetest::SourceDir() / "tests" / "panel" / "forge_click.mjs";
  const fs::path result = root_.path() / "forged.json";
  EXPECT_EQ(RunNode({driver.string(), shown_.string(), endpoint_, result.string()}), 0u)
      << pagetest::ReadBytes(result);
  const std::string json = pagetest::ReadBytes(result);
  // One field per line (the driver writes with an indent).
  EXPECT_NE(json.find(R"("cmd": )" + JsonString(first_.string() + " --show")), std::string::npos)
      << json;
  // The request carried the altered command with the original block.
  EXPECT_NE(json.find("show+%2D%2Dforged&AUTH="), std::string::npos) << json;
  EXPECT_NE(json.find(R"("click": {)"
                      "\n"
                      R"(  "status": 400)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("navigation": {)"
                      "\n"
                      R"(  "status": 400,)"
                      "\n"
                      R"(  "body": "Fail")"),
            std::string::npos)
      << json;
  // Both requests were answered, so the listener has decided: nothing started.
  EXPECT_FALSE(fs::exists(first_));
  EXPECT_FALSE(fs::exists(second_));
}

INSTANTIATE_TEST_SUITE_P(Modes, PanelBrowserTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Workaround" : "Normal"; });

}  // namespace
}  // namespace rix

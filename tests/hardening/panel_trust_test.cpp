// The panel as the desktop user sees it: `rixpanel --page-only` runs as uid
// 1000 over the page the manager (root) made, its clicks come from that
// account (curl under setpriv), and another account (uid 65534) tries its
// own: a click it computed from what every account may read, the genuine
// click replayed, and floods of slow connections. Run in the normal mode
// (127.0.0.1 and a random port) and in the workaround mode ("FWPortNum" in
// "Setting.ini", the address of the `IP` value).
#include <gtest/gtest.h>

#include "hardening_test_support.h"
#include "hostile_tcp.h"
#include "rix/codec/cntrixutil_Authentication.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "workaround_mode.h"

namespace rix::hardening {
namespace {

constexpr uint32_t kDesktopUid = 1000;
constexpr uint32_t kOtherUid = 65534;

uint64_t StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

enum class Mode { kNormal, kWorkaround };

class PanelTrustTest : public HardeningTest, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    HardeningTest::SetUp();
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "running the panel as uid 1000 and a client as uid 65534 needs root and "
                      "setpriv";
    }
    for (uint32_t uid : {kDesktopUid, kOtherUid}) {
      if (Run(Child::AsUser(uid, {"/usr/bin/test", "-x", Bin("rixpanel")})).status != 0) {
        GTEST_SKIP() << "uid " << uid
                     << " cannot run the programs of this build from where they are";
      }
    }
    // Folders the desktop user writes: its temporary folder and where the
    // recorder (the service's program) leaves what it was started with.
    tmp_ = root_.dir() + "/tmp";
    clicks_ = root_.dir() + "/clicks";
    for (const std::string& dir : {tmp_, clicks_}) {
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms(01777));
    }
    StartAgent();
    const auto reg =
        Sdk({"register", "--id", "com.example.clicked", "--dll", EchoDir() + "/librixecho.so",
             "--ui", BuildPath("tests/panel_record_argv"), "--cmd", clicks_ + "/genuine",
             "--uninstall", "/bin/true", "--resources", EchoDir() + "/librixecho_res.so"});
    ASSERT_EQ(0, reg.status) << reg.output;
    const std::string pagePath = app_ + "/RIXHTML/RIX_HTML_HASSVCINFO_Template.html";
    ASSERT_TRUE(WaitUntil([&] { return !Attribute(ReadFile(pagePath), "data-auth").empty(); }))
        << Log();
    ASSERT_EQ(0, StopAgent());
    const std::string page = ReadFile(pagePath);
    genuine_ = "/RIXCNT?SvcUIPath=" + Encode(Attribute(page, "data-path")) +
               "&Cmd=" + Encode(Attribute(page, "data-cmd")) +
               "&AUTH=" + Encode(Attribute(page, "data-auth"));

    address_ = "127.0.0.1";
    if (GetParam() == Mode::kWorkaround) {
      const rix_test::WorkaroundMode mode = rix_test::MakeWorkaroundMode();
      ASSERT_FALSE(mode.address.empty());
      address_ = mode.address;
      SetText(kRegBaseKey, kValIP, address_);
      WriteText(app_ + "/Setting.ini", mode.settingIni);
    }
  }
  void TearDown() override {
    if (panel_) {
      kill(panel_->pid(), SIGTERM);
      EXPECT_EQ(0, panel_->Wait(60000));
    }
    panel_.reset();
    HardeningTest::TearDown();
  }

  // rixpanel --page-only as the desktop user; the port its page names.
  int StartPanel() {
    setenv("TMPDIR", tmp_.c_str(), 1);
    panel_ = std::make_unique<Child>(Child::AsUser(kDesktopUid, {Bin("rixpanel"), "--page-only"}));
    unsetenv("TMPDIR");
    int port = 0;
    const std::string key = address_ + ":";
    WaitUntil(
        [&] {
          for (const auto& entry : fs::directory_iterator(tmp_)) {
            const std::string text = ReadFile(entry.path().string());
            const size_t at = text.find(key);
            if (at != std::string::npos) port = std::atoi(text.c_str() + at + key.size());
          }
          return port > 0 && LogHas("[RIX UI] Waiting for connections...");
        },
        60000);
    return port;
  }

  // A GET of `target` by curl running as `uid`; curl's output with the reply
  // head, empty when no reply came.
  std::string Click(uint32_t uid, int port, const std::string& target) {
    const std::string url = "http://" + address_ + ":" + std::to_string(port) + target;
    return Run(Child::AsUser(uid,
                             {"curl", "-s", "-i", "-g", "--noproxy", "*", "--max-time", "30", url}))
        .output;
  }

  // The click another account computes: the block of "/bin/sh" and a
  // command of its choice, from the `GUID` and the two constants that every
  // account can read (the premise of the attack; the test computes it the
  // same way).
  std::string ForgedShellClick(const std::string& marker) {
    const std::string path = "/bin/sh";
    const std::string cmd = "-c \"touch " + marker + "\"";
    std::string block;
    EXPECT_EQ(1, GenAuthenticationBlockA(path + cmd, block));
    forgedBlock_ = block;
    return "/RIXCNT?SvcUIPath=" + Encode(path) + "&Cmd=" + Encode(cmd) + "&AUTH=" + Encode(block);
  }

  std::string tmp_, clicks_, genuine_, address_, forgedBlock_;
  std::unique_ptr<Child> panel_;
};

// Another account's clicks are refused before they are read, whatever they
// carry; the panel's own account is served, in either mode. No trace line
// holds a block that would pass.
TEST_P(PanelTrustTest, OnlyThePanelsOwnAccountMayClick) {
  const int port = StartPanel();
  ASSERT_GT(port, 0) << Log();
  const std::string marker = clicks_ + "/forged";
  const std::string forged = ForgedShellClick(marker);
  for (const std::string& target : {forged, genuine_}) {
    const std::string reply = Click(kOtherUid, port, target);
    EXPECT_EQ(reply.find("HTTP/"), std::string::npos) << reply;
  }
  EXPECT_TRUE(WaitLog("[RIX UI] Refused the connection from ")) << Log();
  EXPECT_TRUE(LogHas("its socket belongs to uid [65534], not to the panel's account")) << Log();

  // The panel's own account: its genuine click starts the service's program
  // as that account; a click with a block that does not match is refused and
  // the trace shows only a fingerprint of the block that would have matched.
  const std::string own = Click(kDesktopUid, port, genuine_);
  EXPECT_EQ(own.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << own << Log();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(clicks_ + "/genuine"); })) << Log();
  struct stat info {};
  ASSERT_EQ(0, stat((clicks_ + "/genuine").c_str(), &info));
  EXPECT_EQ(info.st_uid, kDesktopUid);
  const std::string wrong = "/RIXCNT?SvcUIPath=" + Encode("/bin/sh") +
                            "&Cmd=" + Encode("-c \"touch " + marker + "\"") +
                            "&AUTH=" + std::string(32, '0');
  const std::string refused = Click(kDesktopUid, port, wrong);
  EXPECT_EQ(refused.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << refused;
  EXPECT_TRUE(WaitLog("[RIX UI] Temp authentication block: \"fingerprint ")) << Log();

  kill(panel_->pid(), SIGTERM);
  EXPECT_EQ(0, panel_->Wait(60000));
  panel_.reset();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(forgedBlock_.empty());
  EXPECT_EQ(Log().find(forgedBlock_), std::string::npos) << "the trace holds a block that passes";
}

// Slow connections from another account (400, refused at once and opened
// again and again) and from the panel's own account (64 that send their
// first line a byte at a time and never end it) while the desktop user
// clicks: the click is served well before the floods would end (curl gives
// up after 30 s, the floods last 90 s), and the panel's memory stays small.
TEST_P(PanelTrustTest, ClicksGetThroughFloodsOfSlowConnections) {
  const int port = StartPanel();
  ASSERT_GT(port, 0) << Log();
  const std::string p = std::to_string(port);
  const std::string otherOut = root_.dir() + "/slow-other.out";
  const std::string ownOut = root_.dir() + "/slow-own.out";
  Child other(Child::AsUser(kOtherUid, Child::Role("slow-tcp", {address_, p, "400", "90000"})),
              otherOut);
  Child own(Child::AsUser(kDesktopUid, Child::Role("slow-tcp", {address_, p, "64", "90000"})),
            ownOut);
  // Both floods are on.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ReadFile(otherOut).starts_with("open ") && ReadFile(ownOut).starts_with("open ");
      },
      60000));
  const std::string reply = Click(kDesktopUid, port, genuine_);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(clicks_ + "/genuine"); }));
  EXPECT_TRUE(WaitLog("uid [65534], not to the panel's account")) << Log();
  EXPECT_LT(StatusKb(panel_->pid(), "VmHWM"), 128u * 1024);
  // Both floods would still go on: they end with the case (killed by pid).
  EXPECT_TRUE(other.Running());
  EXPECT_TRUE(own.Running());
}

INSTANTIATE_TEST_SUITE_P(Modes, PanelTrustTest, ::testing::Values(Mode::kNormal, Mode::kWorkaround),
                         [](const auto& info) {
                           return info.param == Mode::kNormal ? "Normal" : "Workaround";
                         });

}  // namespace
}  // namespace rix::hardening

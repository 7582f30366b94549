// The manager end to end: a private root per case (runtime folder, registry,
// configuration, application folder with the page files), the log server
// writing to a file, the management server stand-in, and the programs run as
// real processes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kipc_test_support.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/sync.h"
#include "run_program.h"
#include "server_test_support.h"
#include "rix_test_paths.h"

namespace rix::agent_test {

namespace fs = std::filesystem;
using kipc::testing::Child;
using kipc::testing::TempRoot;
using kipc::testing::WaitUntil;
using servertest::MgmtServer;
using servertest::ReadDword;
using servertest::ReadFile;
using servertest::SetDword;
using servertest::SetText;

inline std::string Bin(const std::string& name) {
  return rix_test::BuildDir() + "/bin/" + name;
}
inline std::string BuildPath(const std::string& sub) {
  return rix_test::BuildDir() + "/" + sub;
}
inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// UTF-16LE text as the payload buffer writes it: byte length (with the NUL),
// code units, NUL; as hexadecimal digits for `kipc send --hex`.
inline std::string HexInt(uint32_t v) {
  char out[9];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF,
                v >> 24);
  return out;
}
inline std::string HexText(const std::string& ascii) {
  std::string hex = HexInt(static_cast<uint32_t>(2 * (ascii.size() + 1)));
  char unit[5];
  for (char c : ascii) {
    std::snprintf(unit, sizeof unit, "%02x00", static_cast<unsigned char>(c));
    hex += unit;
  }
  return hex + "0000";
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("RIX_TRACE_RETRY_MS", "20", 1);
    app_ = root_.dir() + "/app";
    fs::create_directories(app_);
    fs::copy(rix_test::SourceDir() + "/data/RIXHTML", app_ + "/RIXHTML",
             fs::copy_options::recursive);
    SetText(kRegBaseKey, kValApplicationPath, app_);
    log_ = root_.dir() + "/rix.log";
    logd_ = std::make_unique<Child>(std::vector<std::string>{Bin("rixlogd"), "--file", log_});
    // The log server is up once a trace line reaches the file.
    ASSERT_TRUE(WaitUntil([&] {
      rix_test::RunProgram({Bin("rixtrace"), "--level", "8", "log server up"}, Env());
      return ReadFile(log_).find("log server up") != std::string::npos;
    }));
  }
  void TearDown() override {
    platform::RegCloseThreadConnection();
    if (logd_) kill(logd_->pid(), SIGTERM), logd_->Wait();
  }

  static std::vector<std::string> Env() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
  }
  std::string Log() const { return ReadFile(log_); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  bool WaitLog(const std::string& text, int timeoutMs = 30000) const {
    return WaitUntil([&] { return LogHas(text); }, timeoutMs);
  }
  // Position of the first log line holding `text` (npos when none).
  size_t LogAt(const std::string& text) const { return Log().find(text); }

  rix_test::RunResult Run(std::vector<std::string> argv) {
    return rix_test::RunProgram(argv, Env(), std::chrono::seconds(60));
  }
  rix_test::RunResult Sdk(std::vector<std::string> args) {
    args.insert(args.begin(), Bin("rixsdk"));
    return Run(args);
  }
  // One raw KIPC message; `query` waits for the answer (bounded).
  rix_test::RunResult Kipc(int id, const std::string& cmd, const std::string& hex, bool query) {
    std::vector<std::string> argv{Bin("kipc"), "send",  "--id", std::to_string(id), "--cmd",
                                  cmd,         "--hex", hex,    "--timeout",        "10000"};
    if (query) argv.push_back("--query");
    return Run(argv);
  }
  // A server command as the listener forwards it.
  void ServerCommand(const std::string& text) {
    auto r = Run({Bin("kipc"), "send", "--id", "9", "--cmd", "0x1A01", "--text", text, "--timeout",
                  "20000"});
    ASSERT_EQ(0, r.status) << r.output;
  }
  bool WaitAvailable() {
    return WaitUntil(
        [&] {
          auto r = Sdk({"status", "--timeout", "2000"});
          return r.status == 0;
        },
        60000);
  }
  std::string EchoDir() const { return BuildPath("examples/rixecho"); }

  // A private copy of the manager with the update engine beside it, so that
  // the engine's settings file (trusting a fresh key pair, <root>/secret and
  // <root>/public) belongs to the case alone. Gives the manager's path.
  std::string PrivateManagerWithEngine() {
    const std::string dir = root_.dir();
    fs::create_directories(dir + "/inst/bin");
    fs::create_directories(dir + "/inst/lib");
    fs::copy_file(Bin("rixagent"), dir + "/inst/bin/rixagent");
    fs::copy_file(BuildPath("lib/libVuVavezu.so"), dir + "/inst/lib/libVuVavezu.so");
    EXPECT_EQ(
        0, Run({Bin("rixpack"), "keygen", "--secret", dir + "/secret", "--public", dir + "/public"})
               .status);
    std::string key = ReadFile(dir + "/public");
    key.erase(key.find_last_not_of("\r\n ") + 1);
    WriteText(dir + "/inst/lib/VuVavezu.ini", "PublicKey=" + key + "\nPatchAgentTimeoutMs=60000\n");
    return dir + "/inst/bin/rixagent";
  }
  // The folder `pkg` (with its patch agent bin/patch_agent) published below
  // <root>/srv as `version` of component 77, platform 1, language 1,
  // signed with <root>/secret. The process status of rixpack.
  int PublishComponent77(const std::string& pkg, const std::string& version = "2.0.1") {
    const std::string dir = root_.dir();
    fs::permissions(pkg + "/bin/patch_agent", fs::perms(0755));
    return Run({Bin("rixpack"), "build", "--secret", dir + "/secret", "--folder", pkg, "--out",
                dir + "/srv", "--component", "77", "--platform", "1", "--language", "1",
                "--version", version, "--patch-agent", "bin/patch_agent"})
        .status;
  }
  // The server settings that make the manager talk to `port` on loopback.
  void PointAtServer(int port) {
    SetText(kRegBaseKey, kValServer, "127.0.0.1");
    SetDword(kRegBaseKey, kValServerPort, static_cast<uint32_t>(port));
    SetText(kRegBaseKey, kValVirtualPath, "/vp");
    SetText(kRegBaseKey, kValGUID, "G1");
  }
  rix_test::RunResult RegisterEcho(const std::string& id,
                                   const std::string& uninstall = "/bin/true") {
    return Sdk({"register", "--id", id, "--dll", EchoDir() + "/librixecho.so", "--ui",
                EchoDir() + "/rixecho-ui", "--cmd", "--show", "--uninstall", uninstall,
                "--resources", EchoDir() + "/librixecho_res.so"});
  }

  TempRoot root_;
  std::string app_;
  std::string log_;
  std::unique_ptr<Child> logd_;
};

// The test as the listener: the two events, made before the manager starts.
struct ListenerEvents {
  ListenerEvents(bool ready = true, bool terminate = true) {
    uint32_t error = 0;
    if (ready) readyEvent = platform::Event::Create("KVLISTEN_READY", true, false, &error);
    if (terminate)
      terminateEvent = platform::Event::Create("RIXAGENT_PROC_EVENT", true, false, &error);
  }
  std::shared_ptr<platform::Event> readyEvent;
  std::shared_ptr<platform::Event> terminateEvent;
};

}  // namespace rix::agent_test

// A machine for rixctl: a private runtime root, registry, configuration and
// application folder (TempRoot sets RIX_RUNTIME_DIR, RIX_REGISTRY and
// RIX_CONFIG_DIR for this process and the programs it starts), the programs
// of the build tree run as real processes, and a systemctl of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kipc_test_support.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/registry.h"
#include "run_program.h"
#include "server_test_support.h"
#include "rix_test_paths.h"

namespace rix::ctltest {

namespace fs = std::filesystem;
using kipc::testing::Child;
using kipc::testing::TempRoot;
using kipc::testing::WaitUntil;
using servertest::MgmtServer;
using servertest::ReadFile;

inline std::string Bin(const std::string& name) {
  return rix_test::BuildDir() + "/bin/" + name;
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline uint32_t Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

struct Result {
  int status = -1;  // exit status, -1 when it did not end normally
  std::string output;
  bool Has(const std::string& text) const { return output.find(text) != std::string::npos; }
};

// 64 hexadecimal digits, as a public key file holds them.
inline const std::string kEngineKey =
    "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

class Machine {
 public:
  Machine() {
    setenv("RIX_TEST_SYSTEMD", "0", 1);
    setenv("RIX_TRACE_RETRY_MS", "20", 1);
    app_ = root_.dir() + "/app";
    fs::create_directories(app_);
    fs::copy(rix_test::SourceDir() + "/data/RIXHTML", app_ + "/RIXHTML",
             fs::copy_options::recursive);
    // What tmpfiles.d makes at boot: this account's folder in the runtime root.
    fs::create_directories(Namespace());
    chmod(Namespace().c_str(), 0755);
    fs::create_directories(root_.dir() + "/bin");
  }
  ~Machine() {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) Stop(**it);
    platform::RegCloseThreadConnection();
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const std::string& dir() const { return root_.dir(); }
  const std::string& app() const { return app_; }
  std::string Config() const { return root_.dir() + "/etc"; }
  std::string Runtime() const { return root_.runtime(); }
  std::string Namespace() const { return root_.runtime() + "/" + std::to_string(geteuid()); }
  std::string Log() const { return ReadFile(log_); }

  // rixctl with these arguments; `extraEnv` adds NAME=value entries.
  Result Ctl(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {}) {
    args.insert(args.begin(), Bin("rixctl"));
    return Run(args, extraEnv);
  }
  Result Run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env = extraEnv;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const std::string& extra : extraEnv) replaced = replaced || extra.rfind(name, 0) == 0;
      if (!replaced) env.push_back(entry);
    }
    const rix_test::RunResult r = rix_test::RunProgram(argv, env, std::chrono::seconds(90));
    Result result;
    result.status = r.status >= 0 && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    result.output = r.output;
    return result;
  }

  // A complete configuration that names the server on `port`.
  void Configure(int port) {
    const Result r = Ctl({"config", "set", "server=127.0.0.1", "port=" + std::to_string(port),
                          "vpath=/vp", "guid={0D5E3F4A-1111-4222-8333-944455556666}", "app=" + app_,
                          "engine-key=" + kEngineKey});
    ASSERT_EQ(0, r.status) << r.output;
  }

  // A systemctl of the test's own, first on PATH: it answers yes to the
  // "QUESTION UNIT" lines of `yes`, no to the rest.
  std::vector<std::string> Systemd(const std::vector<std::string>& yes) {
    std::string answers;
    for (const std::string& line : yes) answers += line + "\n";
    WriteText(root_.dir() + "/systemctl.yes", answers);
    const std::string script = root_.dir() + "/bin/systemctl";
    WriteText(script,
              "#!/bin/sh\n# systemctl QUESTION --quiet UNIT\n"
              "grep -qxF \"$1 $3\" '" +
                  root_.dir() + "/systemctl.yes'\n");
    chmod(script.c_str(), 0755);
    return {"RIX_TEST_SYSTEMD=1",
            "PATH=" + root_.dir() + "/bin:" + std::string(std::getenv("PATH"))};
  }

  // The log server of this root, writing every line to a file.
  pid_t StartLogServer() {
    log_ = root_.dir() + "/rix.log";
    children_.push_back(
        std::make_unique<Child>(std::vector<std::string>{Bin("rixlogd"), "--file", log_}));
    EXPECT_TRUE(WaitUntil([&] {
      Run({Bin("rixtrace"), "--level", "8", "log server up"});
      return Log().find("log server up") != std::string::npos;
    }));
    return children_.back()->pid();
  }

  // The listener (and the manager it starts), with its HTTP port on a free
  // port; returns the port, once the manager answers.
  int StartListener() {
    children_.push_back(std::make_unique<Child>(
        std::vector<std::string>{Bin("kvlisten"), "--no-stdin", "--http-port", "0"}));
    listener_ = children_.back()->pid();
    EXPECT_TRUE(WaitUntil(
        [&] {
          return Run({Bin("rixsdk"), "status", "--timeout", "2000"}).status == 0;
        },
        60000));
    const std::string marker = "HTTP commands on 127.0.0.1:";
    int port = 0;
    EXPECT_TRUE(WaitUntil([&] {
      const std::string log = Log();
      const size_t at = log.find(marker);
      if (at != std::string::npos) port = std::atoi(log.c_str() + at + marker.size());
      return port != 0;
    }));
    return port;
  }
  pid_t ListenerPid() const { return listener_; }
  void StopListener() {
    for (auto& child : children_) {
      if (child->pid() == listener_) Stop(*child);
    }
  }

 private:
  static void Stop(Child& child) {
    if (child.pid() > 0 && kill(child.pid(), SIGTERM) == 0) child.Wait(60000);
  }

  TempRoot root_;
  std::string app_;
  std::string log_;
  pid_t listener_ = 0;
  std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace rix::ctltest

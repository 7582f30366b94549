// The relay through a real proxy (tinyproxy) that demands credentials, with
// the password stored protected; and the fall-back to the machine's proxy
// configuration when the proxy port is out of range.
#include <filesystem>
#include <fstream>
#include <string>

#include "rix/server/cntrixutil_HTTPRequest.h"
#include "rix/server/server_settings.h"
#include "server_test_support.h"

namespace rix {
namespace {

using servertest::MgmtServer;
using servertest::SetDword;
using servertest::SetText;
using servertest::TraceCapture;
using servertest::WaitFor;

// Checks which way a relayed request takes by reading the logs at both ends. ProxyTest starts an
// echo server and a Tinyproxy, then stores both addresses and the encrypted password in the
// registry; each test adds the proxy port, which SetUp leaves out. Relay sends one request under
// an ID, and the tests look for that ID in the logs. A 200 alone would prove little, because the
// server can also be reached without the proxy.
constexpr char kProxyUser[] = "rixuser";
constexpr char kProxyPassword[] = "s3cret.pr0xy";

// tinyproxy on a loopback port, with basic authentication; stopped by the test.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& dir) {
    std::filesystem::create_directories(dir);
    // A port may be taken, so up to 8 are tried, all from 20000 to 59999. Each attempt moves on by
    // 4099, and 7 moves make 28693, less than 40000, so no port comes up twice.
    for (int attempt = 0; attempt < 8 && !ready_; ++attempt) {
      port_ = 20000 + static_cast<int>((platform::CurrentExecutablePath().size() * 7919 +
                                        static_cast<size_t>(getpid()) * 31 + attempt * 4099) %
                                       40000);
      const std::string config = dir + "/tinyproxy.conf";
      // A log for each attempt keeps the ready message of one from being taken for that of
      // another.
      log_ = dir + "/tinyproxy-" + std::to_string(attempt) + ".log";
      // The stream is a temporary that closes at the end of this statement, so the configuration
      // is complete before tinyproxy reads it.
      std::ofstream(config, std::ios::trunc)
          << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" << log_
          << "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\nBasicAuth " << kProxyUser << " "
          << kProxyPassword << "\n";
      uint32_t error = 0;
      // With -d tinyproxy stays in the foreground, so process_ is the proxy itself and the
      // destructor can end it.
      process_ = platform::Process::Spawn(std::vector<std::string>{"tinyproxy", "-d", "-c", config},
                                          {}, &error);
      if (!process_) return;
      // An exit also ends the wait, so a port that cannot be bound leads to the next attempt at
      // once and not after the full wait.
      ready_ = WaitFor([&] {
        return servertest::ReadFile(log_).find("Accepting connections") != std::string::npos ||
               process_->Wait(0) == platform::kWaitObject0;
      });
      // The wait may have ended because the process did; only a proxy that still runs counts as
      // ready.
      ready_ = ready_ && process_->Wait(0) != platform::kWaitObject0;
    }
  }
  ~Tinyproxy() {
    if (process_) {
      process_->Terminate(0);
      process_->Wait(platform::kInfinite);
    }
  }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  std::string Log() const { return servertest::ReadFile(log_); }

 private:
  std::shared_ptr<platform::Process> process_;
  std::string log_;
  int port_ = 0;
  bool ready_ = false;
};

class ProxyTest : public servertest::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    if (!std::filesystem::exists("/usr/bin/tinyproxy") &&
        !std::filesystem::exists("/usr/sbin/tinyproxy")) {
      GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy); the proxy path is "
                      "not tested";
    }
    server_ = std::make_unique<MgmtServer>(root_ + "/mgmt",
                                           std::vector<std::string>{"--default", "echo"});
    ASSERT_GT(server_->Port(), 0);
    proxy_ = std::make_unique<Tinyproxy>(root_ + "/proxy");
    ASSERT_TRUE(proxy_->Ready()) << proxy_->Log();
    SetText(kRegBaseKey, kValServer, "127.0.0.1");
    SetDword(kRegBaseKey, kValServerPort, static_cast<uint32_t>(server_->Port()));
    SetText(kRegBaseKey, kValVirtualPath, "/vp");
    SetText(kRegBaseKey, kValGUID, "{G}");
    SetDword(kRegRixKey, kValTimeOutOfCGICall, 180000);
    SetDword(kRegBaseKey, kValUseProxy, 1);
    SetText(kRegBaseKey, kValProxyServer, "127.0.0.1");
    SetText(kRegBaseKey, kValProxyLogin, kProxyUser);
    SetText(kRegBaseKey, kValProxyPwd, EncryptSetting(kProxyPassword, ReadProtectSettings()));
  }
  // Runs after a skipped SetUp too, when both pointers are still null and the resets do nothing.
  void TearDown() override {
    unsetenv("http_proxy");
    proxy_.reset();
    server_.reset();
    RootedTest::TearDown();
  }
  static int Relay(const std::wstring& id, CGIRequest& request) {
    // The request keeps a bare pointer to the body, so the text is static and outlives the call.
    static const std::string body = "through the proxy";
    request.urlSuffix = L"?ID=" + id;
    request.body = body.data();
    request.bodyLength = static_cast<int32_t>(body.size());
    return RunRixHTTPRequstThread(&request);
  }
  std::unique_ptr<MgmtServer> server_;
  std::unique_ptr<Tinyproxy> proxy_;
};

TEST_F(ProxyTest, RelayGoesThroughTheProxyWithItsCredentials) {
  TraceCapture traces;
  SetDword(kRegBaseKey, kValProxyPort, static_cast<uint32_t>(proxy_->Port()));
  CGIRequest request;
  EXPECT_EQ(Relay(L"viaproxy", request), 200);
  EXPECT_EQ(request.blob, "through the proxy");
  EXPECT_TRUE(server_->LogHas("> Via: 1.1 ")) << server_->Log();  // added by the proxy
  EXPECT_NE(proxy_->Log().find("ID=viaproxy"), std::string::npos);
  for (const auto& [level, line] : traces.Lines()) {
    EXPECT_EQ(line.find(L"s3cret"), std::wstring::npos) << ToUtf8(line);  // never traced
  }

  // Wrong credentials: the proxy refuses, the server sees nothing.
  SetText(kRegBaseKey, kValProxyPwd, "wrong");
  CGIRequest refused;
  const int code = Relay(L"refused", refused);
  EXPECT_TRUE(code == 401 || code == 407) << code;
  EXPECT_FALSE(server_->LogHas("ID=refused"));
}

TEST_F(ProxyTest, PortOutOfRangeUsesTheMachineConfiguration) {
  const std::string machineProxy = std::string("http://") + kProxyUser + ":s3cret.pr0xy@" +
                                   "127.0.0.1:" + std::to_string(proxy_->Port());
  setenv("http_proxy", machineProxy.c_str(), 1);
  // One port below the valid range and one above it. Cut to 16 bits, 70000 would turn into the
  // valid port 4464, so the range has to be checked on the full value.
  for (const uint32_t port : {0u, 70000u}) {
    SCOPED_TRACE(port);
    SetDword(kRegBaseKey, kValProxyPort, port);
    CGIRequest request;
    // The port is part of the ID, so the log entry of the first round cannot satisfy the second.
    const std::wstring id = L"machine" + std::to_wstring(port);
    EXPECT_EQ(Relay(id, request), 200);
    EXPECT_NE(proxy_->Log().find("ID=" + ToUtf8(id)), std::string::npos);
  }
  unsetenv("http_proxy");
  // The stored proxy port is still 70000 here, so only the environment has changed since the last
  // round.
  CGIRequest direct;
  EXPECT_EQ(Relay(L"direct", direct), 200);  // no machine proxy: straight to the server
  EXPECT_EQ(proxy_->Log().find("ID=direct"), std::string::npos);
}

}  // namespace
}  // namespace rix

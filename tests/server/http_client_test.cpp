// AC_NET and CACWinINet against the management server stand-in: edge cases,
// the receive time-out, a cancel from another thread, and TLS with
// certificate checks on.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "rix/server/ac_Net.h"
#include "rix/server/ac_WinINet.h"
#include "server_test_support.h"

namespace rix {
namespace {

using namespace std::chrono_literals;
using servertest::MgmtServer;
using servertest::TraceCapture;
using servertest::WaitFor;

// Reads until ReadData returns zero or less, so the end of the body and a failed read look the
// same to the caller. Each piece is appended by its count, which keeps NUL bytes.
std::string ReadAll(AC_NET& net) {
  std::string out;
  char buffer[2047];
  for (int n; (n = net.ReadData(buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  return out;
}

class HttpClientTest : public servertest::RootedTest {
 protected:
  // The test's own options come first, then the common ones: the id "hang" gets no answer, and ids
  // without a service of their own are echoed. Call this before Url(), which needs the server's
  // port.
  void Start(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--service", "hang=hang", "--default", "echo"});
    server_ = std::make_unique<MgmtServer>(root_ + "/mgmt", extra);
    ASSERT_GT(server_->Port(), 0);
  }
  std::string Url(const std::string& id, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(server_->Port()) +
           "/vp/isapiRixDispatcher.dll?ID=" + id + "&GUID=g";
  }
  // The body goes with an explicit size, and the return value is only whether the post succeeded;
  // the status and the response are read from the same object afterwards.
  static bool Post(AC_NET& net, const std::string& url, const std::string& body) {
    return net.CallCGIPost(url.c_str(), body.data(), static_cast<int>(body.size()), "", 0, "", "",
                           nullptr, nullptr, false, false);
  }
  void TearDown() override {
    // The server's folder lies under root_, so the server goes before the base class cleans up.
    // Tests that never called Start() hold a null pointer here, and resetting that does nothing.
    server_.reset();
    RootedTest::TearDown();
  }
  std::unique_ptr<MgmtServer> server_;
};

TEST_F(HttpClientTest, EdgeCasesWithoutAServer) {
  TraceCapture traces;
  AC_NET net;
  EXPECT_FALSE(net.CallCGIPost("", "x", 1, "", 0, "", "", nullptr, nullptr, false, false));
  EXPECT_FALSE(net.CallCGIPost(nullptr, "x", 1, "", 0, "", "", nullptr, nullptr, false, false));
  EXPECT_FALSE(traces.Has(L"CACWinINet::Open"));  // no step was taken
  char buffer[4];
  EXPECT_EQ(net.ReadData(buffer, 0), 0);
  EXPECT_EQ(net.ReadData(nullptr, 4), 0);
  const size_t before = traces.Lines().size();
  net.CloseAll();  // nothing open: nothing happens
  EXPECT_EQ(traces.Lines().size(), before);

  int type = 0;
  std::string host, object;
  uint16_t port = 0;
  EXPECT_TRUE(AfxParseURL("http://h.example/a/b.dll?x=1&y=a b", type, host, object, port));
  EXPECT_EQ(type, AFX_INET_SERVICE_HTTP);
  EXPECT_EQ(host, "h.example");
  EXPECT_EQ(port, 80);
  EXPECT_EQ(object, "/a/b.dll?x=1&y=a%20b");
  // Nothing of the URL is a fragment; a "?" after the first is data.
  EXPECT_TRUE(AfxParseURL("http://h.example/p#q.dll?ID=x#y?z&G=1", type, host, object, port));
  EXPECT_EQ(object, "/p%23q.dll?ID=x%23y%3Fz&G=1");
  EXPECT_TRUE(AfxParseURL("https://[::1]:8443/", type, host, object, port));
  EXPECT_EQ(type, AFX_INET_SERVICE_HTTPS);
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 8443);
  EXPECT_FALSE(AfxParseURL(nullptr, type, host, object, port));
  EXPECT_EQ(type, AFX_INET_SERVICE_UNK);
}

TEST_F(HttpClientTest, FailedAddHeadersReplacesTheStatus) {
  Start();
  AC_NET net;
  // The line has no colon and is refused as a header. The error is recorded at this point and
  // outlives the successful post.
  net.AddExtraHeader("not a header line\r\n");
  EXPECT_TRUE(Post(net, Url("echo"), "abc"));  // the post still goes
  EXPECT_EQ(net.GetStatusCode(), 87);          // the recorded error, not 200
  // The echo proves that the request reached the server with its body intact.
  EXPECT_EQ(ReadAll(net), "abc");
}

TEST_F(HttpClientTest, ReceiveTimeoutEndsTheSend) {
  Start();
  CACWinINet inet;
  // The steps build on one another: session, connection, request, then options and the send. The
  // first three are fatal on failure because the later ones would have nothing to work on.
  ASSERT_TRUE(inet.Open(kDefaultAgent, INTERNET_FLAG_RELOAD, INTERNET_OPEN_TYPE_DIRECT, nullptr));
  ASSERT_TRUE(inet.Connect("127.0.0.1", static_cast<uint16_t>(server_->Port())));
  ASSERT_TRUE(inet.OpenRequest("POST", "/vp/isapiRixDispatcher.dll?ID=hang&GUID=g"));
  // In milliseconds, and set before the send. The "hang" service never answers, so this limit is
  // what ends the call.
  EXPECT_TRUE(inet.SetOption(INTERNET_OPTION_RECEIVE_TIMEOUT, 300u));
  EXPECT_FALSE(inet.SendRequest("x", -1));
  EXPECT_EQ(inet.GetStatusCode(), static_cast<int>(ERROR_INTERNET_TIMEOUT));
  // Every later step finds the state it left and fails cleanly.
  char buffer[8];
  EXPECT_EQ(inet.ReadResponse(buffer, sizeof buffer), 0);
  // Closing after a failed send, and closing again, must both be harmless.
  inet.CloseAll();
  inet.CloseAll();
}

TEST_F(HttpClientTest, CloseAllFromAnotherThreadCancelsPromptly) {
  Start();
  // The first round closes during a send that gets no answer, the second while the worker posts to
  // the echo service and reads.
  for (const bool duringRead : {false, true}) {
    SCOPED_TRACE(duringRead);
    auto net = std::make_shared<AC_NET>();
    std::atomic<bool> done{false};
    // Starts as true so that the check for a failed post passes only if the worker has stored its
    // result.
    bool posted = true;
    int status = 0;
    // The worker holds its own reference to the client through the copied pointer. The other
    // variables are captured by reference, so it must be joined before the round ends.
    std::thread worker([&, net] {
      // A hang never answers; a large echo is slow to read in small pieces.
      posted = Post(*net, Url(duringRead ? "echo" : "hang"), duringRead ? "y" : "x");
      if (posted) {
        char buffer[1];
        net->ReadData(buffer, 1);
        while (net->ReadData(buffer, 1) > 0) {
        }
      }
      status = net->GetStatusCode();
      // Set last, once the result and the status have been stored.
      done = true;
    });
    if (!duringRead) {
      // Waits until the server has logged the request, so the close hits a send that is under way.
      // Without this it could come before the post began, and the test would not show a cancel.
      ASSERT_TRUE(WaitFor([&] { return server_->LogHas("ID=hang&"); }));
    }
    net->CloseAll();
    net->CloseAll();  // a second close while the first is pending does no harm
    EXPECT_TRUE(WaitFor([&] { return done.load(); }, 20s));
    // The join also makes the worker's plain variables readable here without a lock.
    worker.join();
    // The echo round has no such wait, so its close may fall before, during or after the post. Its
    // result and status are therefore left unchecked.
    if (!duringRead) {
      EXPECT_FALSE(posted);
      EXPECT_EQ(status, static_cast<int>(ERROR_INTERNET_OPERATION_CANCELLED));
    }
    // Closed for good: a new post on the same object is refused at once.
    EXPECT_FALSE(Post(*net, Url("echo"), "z"));
  }
}

class TlsTest : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    cert_ = root_ + "/cert.pem";
    const std::string key = root_ + "/key.pem";
    uint32_t error = 0;
    // Makes a self-signed certificate, valid for one day, whose only alternative name is the
    // address 127.0.0.1. The key has no passphrase, so the server can load it unattended.
    auto openssl = platform::Process::Spawn(
        std::vector<std::string>{"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                                 cert_, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                 "subjectAltName=IP:127.0.0.1"},
        {}, &error);
    // Skipping here leaves out the test body, but TearDown() still runs.
    if (!openssl) GTEST_SKIP() << "openssl is not installed; the TLS path is not tested";
    openssl->Wait(platform::kInfinite);
    // Both files must be complete before the server is started with them.
    ASSERT_EQ(openssl->ExitCode(), 0u);
    Start({"--tls-cert", cert_, "--tls-key", key});
  }
  void TearDown() override {
    // The variable belongs to the whole process. Removing it here, even after a failed assertion,
    // keeps later tests from trusting this certificate.
    unsetenv("RIX_TEST_CA_FILE");
    HttpClientTest::TearDown();
  }
  std::string cert_;
};

TEST_F(TlsTest, CertificateChecksStayOn) {
  {
    // The test certificate is not trusted by the machine: the send fails.
    AC_NET net;
    // This part has to come first, while the variable that names the trusted certificate is still
    // unset.
    EXPECT_FALSE(Post(net, Url("echo", "https"), "secret body"));
    const int status = net.GetStatusCode();
    // Either code counts as a refusal of the certificate; which one comes back is left open.
    EXPECT_TRUE(status == static_cast<int>(ERROR_INTERNET_INVALID_CA) ||
                status == static_cast<int>(ERROR_INTERNET_SECURITY_CHANNEL_ERROR))
        << status;
  }
  // The certificate is self-signed, so it can act as its own authority. A new client is made after
  // this, and its post must now succeed.
  setenv("RIX_TEST_CA_FILE", cert_.c_str(), 1);
  {
    AC_NET net;
    ASSERT_TRUE(Post(net, Url("echo", "https"), "over tls"));
    EXPECT_EQ(net.GetStatusCode(), 200);
    EXPECT_EQ(ReadAll(net), "over tls");
  }
  {
    // Trusted, but the name does not match the certificate.
    AC_NET net;
    // Built by hand because Url() always uses 127.0.0.1. The name localhost reaches the same
    // server, but the certificate lists only the address.
    const std::string url = "https://localhost:" + std::to_string(server_->Port()) +
                            "/vp/isapiRixDispatcher.dll?ID=echo&GUID=g";
    EXPECT_FALSE(Post(net, url, "x"));
  }
}

}  // namespace
}  // namespace rix

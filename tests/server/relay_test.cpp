// The CGI relay against the management server stand-in: answers, errors,
// time-outs, the terminate event, the reply cap, and the request bytes the
// server receives.
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rix/server/cntrixutil_HTTPRequest.h"
#include "rix/server/server_settings.h"
#include "rix/platform/sync.h"
#include "server_test_support.h"

namespace rix {
namespace {

using namespace std::chrono_literals;
using servertest::MgmtServer;
using servertest::SetDword;
using servertest::SetText;
using servertest::TraceCapture;
using servertest::WaitFor;

// Runs the relay against a local server whose behaviour is chosen by the ID in the request, and
// compares the result with the trace and with the server's log. SetUp starts the server and writes
// the registry values; a test changes what it needs and then calls Relay, which blocks until the
// relay is over. The result is the HTTP status when a reply was accepted, 0 when the post failed
// or the reply was too large, and -1 when a time-out or the terminate event ended the wait.
constexpr char kGuid[] = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";

class RelayTest : public servertest::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // Each --service entry ties an ID to a reply, and other IDs are echoed. The IDs hang0 to hang2
    // belong to the three rounds of TerminateEventEndsTheRelay, so each round finds its own line
    // in the log.
    server_ = std::make_unique<MgmtServer>(
        root_ + "/mgmt", std::vector<std::string>{"--service", "err=status:500:server failure",
                                                  "--service", "empty=status:200",
                                                  "--service", "hang=hang",
                                                  "--service", "hang0=hang",
                                                  "--service", "hang1=hang",
                                                  "--service", "hang2=hang",
                                                  "--service", "big=size:3000000",
                                                  "--service", "over=size:5000",
                                                  "--service", "exact=size:4096",
                                                  "--default", "echo"});
    ASSERT_GT(server_->Port(), 0);
    SetText(kRegBaseKey, kValServer, "127.0.0.1");
    SetDword(kRegBaseKey, kValServerPort, static_cast<uint32_t>(server_->Port()));
    SetText(kRegBaseKey, kValVirtualPath, "/vp");
    SetText(kRegBaseKey, kValGUID, kGuid);
    SetDword(kRegRixKey, kValTimeOutOfCGICall, 180000);
  }
  void TearDown() override {
    server_.reset();
    RootedTest::TearDown();
  }

  // The request points into `body` without copying it. A temporary argument lives until the
  // blocking call has returned, but request.body must not be read after that.
  static int Relay(const std::wstring& id, const std::string& body, CGIRequest& request) {
    request.urlSuffix = L"?ID=" + id;
    request.body = body.data();
    request.bodyLength = static_cast<int32_t>(body.size());
    return RunRixHTTPRequstThread(&request);
  }

  // The request line and header lines the server logged for the request whose
  // line starts with `requestLine`, up to its body line.
  std::vector<std::string> Received(const std::string& requestLine) const {
    // Copying starts at the first match and stops after the next body line, so front() is the
    // request line and back() the body line. If nothing matches, the result is empty. Cutting two
    // characters turns "> body 607 bytes" into "body 607 bytes".
    std::vector<std::string> out;
    bool in = false;
    for (const auto& line : server_->LogLines()) {
      if (line.rfind("> " + requestLine, 0) == 0) in = true;
      if (!in) continue;
      out.push_back(line.substr(2));
      if (line.rfind("> body ", 0) == 0) break;
    }
    return out;
  }

  std::unique_ptr<MgmtServer> server_;
};

TEST_F(RelayTest, EchoReturnsTheBodyAndTheWireIsAsDescribed) {
  TraceCapture traces;
  std::string body;
  // 600 rounds produce each byte value at least twice; with the seven characters added below, the
  // body has 607 bytes. A relay that treated it as a C string would stop at the first byte.
  for (int i = 0; i < 600; ++i) body += static_cast<char>(i % 256);  // NULs and high bytes
  body += "a=b&c=d";
  CGIRequest request;
  EXPECT_EQ(Relay(L"X", body, request), 200);
  EXPECT_EQ(request.httpCode, 200);
  EXPECT_EQ(request.blobSize, static_cast<int32_t>(body.size()));
  EXPECT_EQ(request.blob, body);

  const std::string line =
      std::string("POST /vp/isapiRixDispatcher.dll?ID=X&GUID=") + kGuid + " HTTP/1.1";
  const auto received = Received(line);
  // This has to be an ASSERT, since front() and back() below are undefined on an empty vector.
  ASSERT_FALSE(received.empty()) << server_->Log();
  EXPECT_EQ(received.front(), line);
  EXPECT_EQ(received.back(), "body " + std::to_string(body.size()) + " bytes");
  // The first and last entries are the request and body lines. A set ignores the order of the
  // headers, while the comparison still fails on one that is missing or unexpected.
  const std::set<std::string> headers(received.begin() + 1, received.end() - 1);
  const std::set<std::string> expected{"Cache-Control: no-cache",
                                       "Connection: close",
                                       "Content-Length: " + std::to_string(body.size()),
                                       "Content-Type: application/x-www-form-urlencoded",
                                       "Host: 127.0.0.1:" + std::to_string(server_->Port()),
                                       "Pragma: no-cache",
                                       "User-Agent: Halvik Sentrel ActiveX NET"};
  EXPECT_EQ(headers, expected);

  EXPECT_TRUE(traces.Has(L"[RIX Client Util][RunRixCGIPost] url: http://127.0.0.1:"));
  EXPECT_TRUE(traces.Has(L"callback INTERNET_STATUS_CONNECTED_TO_SERVER,127.0.0.1", 5));
  EXPECT_TRUE(traces.Has(L"callback INTERNET_STATUS_REQUEST_COMPLETE", 8));
  EXPECT_TRUE(
      traces.Has(L"The CGI connection thread is successfully returned. Thread return "
                 L"code: 0 Return code:200",
                 8));
  EXPECT_TRUE(traces.Has(L"[RunRixCGIPost] Return blob size: " + std::to_wstring(body.size())));
}

TEST_F(RelayTest, StatusAndBodyCases) {
  TraceCapture traces;
  const struct {
    const wchar_t* id;
    std::string body;
    int result;
    std::string blob;
  } cases[] = {
      {L"err", "x", 500, "server failure"},
      {L"empty", "x", 200, ""},
      {L"echo", "", 200, ""},  // an empty POST
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.id));
    CGIRequest request;
    EXPECT_EQ(Relay(c.id, c.body, request), c.result);
    EXPECT_EQ(request.blob, c.blob);
    EXPECT_EQ(request.blobSize, static_cast<int32_t>(c.blob.size()));
  }
  EXPECT_TRUE(
      traces.Has(L"[RIX Client Util][RunRixCGIPost] Quenta Server return error code: 500", 2));
  // The & after the ID keeps the prefix from matching a longer ID that starts the same way. Even
  // an empty POST has to state its length.
  const auto empty = Received("POST /vp/isapiRixDispatcher.dll?ID=echo&");
  EXPECT_NE(std::find(empty.begin(), empty.end(), "Content-Length: 0"), empty.end());
}

// Ids go as they are, but for what would cut the query short or cannot stand
// in a request line.
TEST_F(RelayTest, IdsOnTheWire) {
  const struct {
    const wchar_t* id;
    const char* target;
  } cases[] = {
      {L"x&y", "/vp/isapiRixDispatcher.dll?ID=x&y&GUID="},
      // A space cannot stand in a request line: it goes as %20.
      {L"a b&c", "/vp/isapiRixDispatcher.dll?ID=a%20b&c&GUID="},
      // "#" would end the query (the GUID after it dropped): it goes as %23;
      // a "?" inside the query as %3F.
      {L"x#frag", "/vp/isapiRixDispatcher.dll?ID=x%23frag&GUID="},
      {L"a?b", "/vp/isapiRixDispatcher.dll?ID=a%3Fb&GUID="},
      {L"#?#", "/vp/isapiRixDispatcher.dll?ID=%23%3F%23&GUID="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    CGIRequest request;
    EXPECT_EQ(Relay(c.id, "q", request), 200);
    EXPECT_TRUE(server_->LogHas(std::string("> POST ") + c.target + kGuid + " HTTP/1.1"))
        << server_->Log();
  }
}

// Relays from several threads at once (against a port that refuses, so only
// the relays themselves run concurrently) all end, and later relays each get
// their own reply.
TEST_F(RelayTest, ConcurrentRelays) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 3;
  servertest::RefusingPort refusing;
  ASSERT_NE(refusing.Port(), 0);
  SetDword(kRegBaseKey, kValServerPort, refusing.Port());
  std::vector<std::thread> threads;
  std::vector<int> failed(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failed] {
      for (int round = 0; round < kRounds; ++round) {
        CGIRequest request;
        if (Relay(L"c" + std::to_wstring(t), "x", request) == 0 && request.blob.empty()) {
          ++failed[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failed[static_cast<size_t>(t)], kRounds) << t;
  SetDword(kRegBaseKey, kValServerPort, static_cast<uint32_t>(server_->Port()));
  for (int i = 0; i < kThreads; ++i) {
    const std::string body = "body " + std::to_string(i);
    CGIRequest request;
    EXPECT_EQ(Relay(L"after", body, request), 200);
    EXPECT_EQ(request.blob, body);
  }
}

TEST_F(RelayTest, ServerThatNeverAnswersTimesOut) {
  TraceCapture traces;
  // The setting is in milliseconds and the trace shows whole seconds: 1500 / 1000 gives the 1
  // expected below.
  SetDword(kRegRixKey, kValTimeOutOfCGICall, 1500);
  CGIRequest request;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Relay(L"hang", "body", request), -1);
  // The limit is loose to allow for slow machines, yet far below the 180 seconds that SetUp
  // configures.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_TRUE(
      traces.Has(L"[RIX Client Util][RunRixHTTPRequstThread] The CGI connection timeout "
                 L"period is : 1 seconds"));
  EXPECT_TRUE(
      traces.Has(L"[RIX Client Util][RunRixHTTPRequstThread] CGI connection time out. "
                 L"Forced HTTP connection to close",
                 5));
  EXPECT_TRUE(request.blob.empty());
  // The forced close ended the blocked post.
  EXPECT_TRUE(traces.Has(L"CGI Post Failed OR Time Out", 4));
  // This differs from the error in NoServerFailsThePost, so the trace tells a forced close from a
  // failed connection.
  EXPECT_TRUE(traces.Has(L"    GetLastError=12017", 'E'));
}

// The manager's event is a named manual-reset one, seen through the process's
// event watcher; a local one is kicked directly; a named auto-reset one cannot
// be linked and is looked at between short polls. Each ends a hanging relay.
TEST_F(RelayTest, TerminateEventEndsTheRelay) {
  // The numeric values 0 to 2 become the suffixes of the IDs and the event names, so they must
  // match the hang services in SetUp.
  enum class Kind { kLocal, kNamed, kNamedAutoReset };
  for (const Kind kind : {Kind::kLocal, Kind::kNamed, Kind::kNamedAutoReset}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TraceCapture traces;
    std::shared_ptr<platform::Event> terminate;
    if (kind == Kind::kLocal) {
      terminate = platform::Event::CreateLocal(true, false);
    } else {
      uint32_t error = 0;
      terminate =
          platform::Event::Create("RELAY_TEST_STOP_" + std::to_string(static_cast<int>(kind)),
                                  kind == Kind::kNamed, false, &error);
      ASSERT_NE(terminate, nullptr) << error;
    }
    const std::string seen =
        "> POST /vp/isapiRixDispatcher.dll?ID=hang" + std::to_string(static_cast<int>(kind)) + "&";
    // The event is set only after the request shows up in the server's log, when the relay is
    // already blocked. Set earlier, it could lead to the path that TerminatedBeforeThePostStarts
    // covers. The result of WaitFor is not used: the event is set either way.
    std::thread setter([&] {
      WaitFor([&] { return server_->LogHas(seen); });
      terminate->Set();
    });
    CGIRequest request;
    request.terminateEvent = terminate;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Relay(L"hang" + std::to_wstring(static_cast<int>(kind)), "body", request), -1);
    // The thread uses locals of this round by reference, so it must be joined before they go out
    // of scope.
    setter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // not the 180 s time-out
    EXPECT_TRUE(
        traces.Has(L"[RIX Client Util][RunRixHTTPRequstThread] rixagent process is being "
                   L"terminated. Forced connection to close",
                   5));
    EXPECT_TRUE(traces.Has(L"CGI Post Failed OR Time Out", 4));
    EXPECT_TRUE(request.blob.empty());
  }
}

// A manager that is stopping already: nothing is posted, and the call returns
// at once.
TEST_F(RelayTest, TerminatedBeforeThePostStarts) {
  TraceCapture traces;
  // The second argument creates the event already signalled, so the relay finds it set on its
  // first look.
  auto terminate = platform::Event::CreateLocal(true, true);
  CGIRequest request;
  request.terminateEvent = terminate;
  EXPECT_EQ(Relay(L"early", "never sent", request), -1);
  EXPECT_TRUE(
      traces.Has(L"[RIX Client Util][RunRixHTTPRequstThread] rixagent process is being "
                 L"terminated. HTTP connection is already closed.",
                 5));
  // The missing url trace shows that the post was not begun, and the server's log confirms that
  // nothing arrived.
  EXPECT_FALSE(traces.Has(L"[RunRixCGIPost] url:"));
  EXPECT_FALSE(server_->LogHas("ID=early"));
}

TEST_F(RelayTest, TimeoutSettingMissingOrZeroBecomesTheDefault) {
  // The first round deletes the value SetUp wrote and the second overwrites it with 0. In both,
  // the relay must succeed and also write the default back to the registry, where it is read again
  // below.
  for (const bool zero : {false, true}) {
    if (zero) {
      SetDword(kRegRixKey, kValTimeOutOfCGICall, 0);
    } else {
      platform::HKEY key = 0;
      ASSERT_EQ(platform::RegOpenKey(platform::HKEY_LOCAL_MACHINE, kRegRixKey,
                                     platform::KEY_ALL_ACCESS, &key),
                0u);
      platform::RegDeleteValue(key, kValTimeOutOfCGICall);
      platform::RegCloseKey(key);
    }
    CGIRequest request;
    EXPECT_EQ(Relay(L"echo", "x", request), 200);
    uint32_t stored = 0;
    EXPECT_TRUE(servertest::ReadDword(kRegRixKey, kValTimeOutOfCGICall, &stored));
    EXPECT_EQ(stored, 180000u);
  }
  SetDword(kRegRixKey, kValTimeOutOfCGICall, 0xFFFFFFFFu);  // INFINITE
  // Even with no limit on the wait, the call has to return as soon as the reply is there.
  CGIRequest request;
  EXPECT_EQ(Relay(L"echo", "y", request), 200);
  EXPECT_EQ(request.blob, "y");
}

TEST_F(RelayTest, ReplySizeCap) {
  TraceCapture traces;
  // The cap is inclusive: 5000 bytes are refused with result 0 and no partial blob, while exactly
  // 4096 bytes pass.
  SetDword(kRegRixKey, kValMaxCGIReplySize, 4096);
  CGIRequest over;
  EXPECT_EQ(Relay(L"over", "x", over), 0);
  EXPECT_TRUE(over.blob.empty());
  EXPECT_EQ(over.blobSize, 0);
  EXPECT_TRUE(traces.Has(L"The server's reply is larger than 4096 bytes", 2));
  CGIRequest exact;
  EXPECT_EQ(Relay(L"exact", "x", exact), 200);
  EXPECT_EQ(exact.blobSize, 4096);
  SetDword(kRegRixKey, kValMaxCGIReplySize, 0);  // the default, 64 MiB
  CGIRequest big;
  EXPECT_EQ(Relay(L"big", "x", big), 200);
  ASSERT_EQ(big.blob.size(), 3000000u);
  // The expected byte at index i is the last digit of i. The step ends in 1, so the digit advances
  // by one per sample (index 99991 holds '1', 199982 holds '2'), and 31 samples cover all ten
  // digits along the whole reply.
  for (size_t i = 0; i < big.blob.size(); i += 99991) {
    ASSERT_EQ(big.blob[i], static_cast<char>('0' + i % 10)) << i;
  }
}

TEST_F(RelayTest, NoServerFailsThePost) {
  TraceCapture traces;
  servertest::RefusingPort refusing;
  ASSERT_NE(refusing.Port(), 0);
  SetDword(kRegBaseKey, kValServerPort, refusing.Port());
  CGIRequest request;
  EXPECT_EQ(Relay(L"echo", "x", request), 0);
  EXPECT_TRUE(request.blob.empty());
  EXPECT_TRUE(traces.Has(L"[RIX Client Util][RunRixCGIPost] CGI Post Failed OR Time Out", 4));
  EXPECT_TRUE(traces.Has(L"    GetLastError=12029", 'E'));
}

}  // namespace
}  // namespace rix

// librixsdk against a stand-in receiver on the SDK endpoint: the payload of
// every command byte by byte, the reading of answers, and the results for no
// receiver, a time-out and bad arguments.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "kipc_test_support.h"
#include "rixsdk/rixsdk.h"
#include "sdk_receiver.h"

namespace {

using Bytes = std::vector<uint8_t>;
using rix::kipc::testing::TempRoot;
using rix::kipc::testing::Child;
using rix::kipc::testing::WaitUntil;
using rix::sdk::testing::Received;
using rix::sdk::testing::SdkReceiver;

// The encoding written out by hand: little-endian integers, texts as a length
// in bytes followed by UTF-16LE code units and a NUL code unit.
Bytes Int(int32_t value) {
  // The shifts are done on the unsigned value, so negative numbers give their two's complement
  // bytes: -50001 is 0xFFFF3CAF and becomes AF 3C FF FF.
  const auto v = static_cast<uint32_t>(value);
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
// The length counts bytes, not characters, and includes the NUL: "svc-1" has five units, so it
// gives 2 * (5 + 1) = 12. A character above U+FFFF is two units and adds 4.
Bytes Text(const std::u16string& text) {
  Bytes out = Int(static_cast<int32_t>(2 * (text.size() + 1)));
  for (char16_t unit : text) {
    out.push_back(static_cast<uint8_t>(unit));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}
// Copies the bytes as they are, with neither a length nor a terminator; a block that needs a
// length gets it from Int.
Bytes Raw(const std::string& text) { return Bytes(text.begin(), text.end()); }
// Puts the parts directly one after another, as the fields of a message have no padding or
// separator between them.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Long enough that a slow machine does not turn an expected answer into a time-out. The time-out
// test passes a much shorter value of its own.
constexpr uint32_t kTimeoutMs = 20000;

class SdkTest : public ::testing::Test {
 protected:
  // Built before the test body runs and destroyed after it, so a receiver local to the test starts
  // and stops while the root exists.
  TempRoot root_;
};

// The receiver sends replies to queries only, so success here means delivery. The test therefore
// waits for the recorded message before it looks at the payload.
TEST_F(SdkTest, RegisterSendsEightTextsAsOneRequest) {
  SdkReceiver receiver;
  ASSERT_TRUE(receiver.started());
  rixsdk_registration r{};
  r.id = "Caf\xC3\xA9";  // é: one code unit
  r.service_version = "1.2";
  r.addon_version = nullptr;                     // sent as the empty text
  r.plugin_path = "/opt/p/\xF0\x9F\x98\x80.so";  // a character above U+FFFF: a surrogate pair
  r.ui_path = "C:\\A\\b.exe";
  r.ui_command = "-x \"y\"";
  r.uninstall_command = "/opt/p/uninstall --all";
  r.resource_path = "/opt/p/res.so";
  ASSERT_EQ(rixsdk_register(&r, kTimeoutMs), RIXSDK_STATUS_OK);

  Received got;
  ASSERT_TRUE(receiver.WaitFor(1, &got));
  EXPECT_EQ(got.type, KIPC_REQUEST);
  EXPECT_EQ(got.command, 0x1B01u);
  // The fields follow one another in the order they are set above. The plug-in path has 12 code
  // units, two of them for the emoji, so with the NUL its length field is 26.
  const Bytes expected =
      Cat({Text(u"Caf\u00E9"), Text(u"1.2"), Text(u""), Text(u"/opt/p/\U0001F600.so"),
           Text(u"C:\\A\\b.exe"), Text(u"-x \"y\""), Text(u"/opt/p/uninstall --all"),
           Text(u"/opt/p/res.so")});
  EXPECT_EQ(got.data, expected);
  // The empty text is its length 2 and one NUL code unit.
  EXPECT_EQ(Text(u""), (Bytes{2, 0, 0, 0, 0, 0}));
}

// `request` is the payload the receiver must see, `answer` the bytes it is told to send back, and
// `result` what the library must make of them.
struct QueryCase {
  const char* name;
  std::function<int()> call;
  uint32_t command;
  Bytes request;
  Bytes answer;
  int result;
};

TEST_F(SdkTest, QueriesSendTheirPayloadAndReadTheStatus) {
  SdkReceiver receiver;
  ASSERT_TRUE(receiver.started());
  // For the commands other than status, the integer 0 in the answer means success and -50001 a
  // failure; for status, 100 means available. Bytes after the integer are ignored, but an answer
  // too short to hold it is a bad reply. A null path for load is valid and is sent as the empty
  // text.
  const QueryCase cases[] = {
      {"unregister", [] { return rixsdk_unregister("svc-1", kTimeoutMs); }, 0x1B02, Text(u"svc-1"),
       Int(0), RIXSDK_STATUS_OK},
      {"unregister failed", [] { return rixsdk_unregister("svc-1", kTimeoutMs); }, 0x1B02,
       Text(u"svc-1"), Int(-50001), RIXSDK_STATUS_FAILED},
      {"unload", [] { return rixsdk_unload("svc-2", kTimeoutMs); }, 0x1B05, Text(u"svc-2"), Int(0),
       RIXSDK_STATUS_OK},
      {"load with a path", [] { return rixsdk_load("svc-3", "/p/l.so", kTimeoutMs); }, 0x1B06,
       Cat({Text(u"svc-3"), Text(u"/p/l.so")}), Int(0), RIXSDK_STATUS_OK},
      {"load without a path", [] { return rixsdk_load("svc-3", nullptr, kTimeoutMs); }, 0x1B06,
       Cat({Text(u"svc-3"), Text(u"")}), Int(-50001), RIXSDK_STATUS_FAILED},
      {"status", [] { return rixsdk_query_status(kTimeoutMs); }, 0x1B04, Bytes{}, Int(100),
       RIXSDK_STATUS_AVAILABLE},
      {"status with extra bytes after the integer", [] { return rixsdk_query_status(kTimeoutMs); },
       0x1B04, Bytes{}, Cat({Int(100), Raw("xy")}), RIXSDK_STATUS_AVAILABLE},
      {"status without an answer", [] { return rixsdk_query_status(kTimeoutMs); }, 0x1B04, Bytes{},
       Bytes{}, RIXSDK_E_BAD_REPLY},
  };
  size_t n = 0;
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer has to be set before the call, because the callback picks it up while the call is
    // waiting. It replaces the one an earlier case left for the same command.
    receiver.Answer(c.command, c.answer);
    EXPECT_EQ(c.call(), c.result);
    Received got;
    // Each call must send exactly one message for the running number to fit, so a repeated or
    // additional message would show up as a mismatch in a later case.
    ASSERT_TRUE(receiver.WaitFor(++n, &got));
    EXPECT_EQ(got.type, KIPC_QUERY);
    EXPECT_EQ(got.command, c.command);
    EXPECT_EQ(got.data, c.request);
  }
}

TEST_F(SdkTest, CgiCallSendsIdAndBlockAndReadsResultAndAnswer) {
  SdkReceiver receiver;
  ASSERT_TRUE(receiver.started());
  struct Case {
    const char* name;
    std::string body;
    Bytes answer;
    int rc;
    int32_t relay;
    std::string serverAnswer;
  };
  // A relay result of 500 or -1 still gives RIXSDK_STATUS_OK, since the return code only says
  // whether the reply could be read. The last case announces 9 bytes but brings 2, which must be
  // refused rather than read past the end.
  const Case cases[] = {
      {"answer", "q=1&\x01\x00z", Cat({Int(200), Int(3), Raw("ok!")}), RIXSDK_STATUS_OK, 200,
       "ok!"},
      {"empty body, server error page", "", Cat({Int(500), Int(4), Raw("oops")}), RIXSDK_STATUS_OK,
       500, "oops"},
      {"time-out without an answer", "b", Cat({Int(-1), Int(0)}), RIXSDK_STATUS_OK, -1, ""},
      {"manager could not read the request", "b", Bytes{}, RIXSDK_E_BAD_REPLY, 0, ""},
      {"answer block longer than the data", "b", Cat({Int(200), Int(9), Raw("ab")}),
       RIXSDK_E_BAD_REPLY, 0, ""},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver.Answer(0x1B03, c.answer);
    // The outputs start with values no case expects, so a call that leaves them untouched is
    // noticed. On a bad reply the answer must be null and the size 0.
    int32_t relay = 12345;
    void* answer = reinterpret_cast<void*>(1);
    size_t size = 99;
    const int rc =
        rixsdk_cgi_call("svc-9", c.body.data(), c.body.size(), kTimeoutMs, &relay, &answer, &size);
    EXPECT_EQ(rc, c.rc);
    if (rc == RIXSDK_STATUS_OK) {
      EXPECT_EQ(relay, c.relay);
      ASSERT_EQ(size, c.serverAnswer.size());
      EXPECT_EQ(std::string(static_cast<char*>(answer), size), c.serverAnswer);
      if (size == 0) {
        EXPECT_EQ(answer, nullptr);
      }
    } else {
      EXPECT_EQ(answer, nullptr);
      EXPECT_EQ(size, 0u);
    }
    // The answer belongs to the caller, who gives it back here. For an empty answer or a failed
    // call this passes null.
    rixsdk_free(answer);
    Received got;
    ASSERT_TRUE(receiver.WaitFor(++n, &got));
    EXPECT_EQ(got.type, KIPC_QUERY);
    EXPECT_EQ(got.command, 0x1B03u);
    // After the ID come the size of the body as an integer and its bytes, without a terminator. An
    // empty body still sends the size 0.
    EXPECT_EQ(got.data, Cat({Text(u"svc-9"), Int(static_cast<int32_t>(c.body.size())),
                             Bytes(c.body.begin(), c.body.end())}));
  }
}

// No receiver is started here. Each call must say that the manager is missing, not that time ran
// out, and leave the KIPC code behind it in rixsdk_last_ipc_error. The registration has only an
// ID: the other fields may be null without being refused as bad arguments.
TEST_F(SdkTest, EveryCallReportsAMissingManager) {
  rixsdk_registration r{};
  r.id = "x";
  int32_t relay = 0;
  void* answer = nullptr;
  size_t size = 0;
  const std::pair<const char*, std::function<int()>> calls[] = {
      {"register", [&] { return rixsdk_register(&r, kTimeoutMs); }},
      {"unregister", [] { return rixsdk_unregister("x", kTimeoutMs); }},
      {"load", [] { return rixsdk_load("x", "", kTimeoutMs); }},
      {"unload", [] { return rixsdk_unload("x", kTimeoutMs); }},
      {"status", [] { return rixsdk_query_status(kTimeoutMs); }},
      {"cgi", [&] { return rixsdk_cgi_call("x", "b", 1, kTimeoutMs, &relay, &answer, &size); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), RIXSDK_E_NO_MANAGER);
    EXPECT_EQ(rixsdk_last_ipc_error(), KIPC_RC_NO_CONNECTION);
  }
}

TEST_F(SdkTest, AQueryNotAnsweredInTimeIsGivenUp) {
  SdkReceiver receiver;
  ASSERT_TRUE(receiver.started());
  receiver.Answer(0x1B04, Int(100));
  // Set before the query is sent, so the callback records the message and then blocks without
  // replying.
  receiver.Hold();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rixsdk_query_status(200), RIXSDK_E_TIMEOUT);
  // The callback would hold for up to 60 seconds, so returning within 15 shows that the caller
  // gave up by itself. The limit is far above the 200 ms asked for to allow for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  Received got;
  // The message did arrive, so the time-out came from the missing reply and not from a failed
  // delivery.
  EXPECT_TRUE(receiver.WaitFor(1, &got));
  receiver.Release();
  // The endpoint serves the next query once the held one was answered.
  EXPECT_EQ(rixsdk_query_status(kTimeoutMs), RIXSDK_STATUS_AVAILABLE);
}

// A receiver is running, so a call that skipped its checks would get through and be counted
// instead of failing for want of a manager.
TEST_F(SdkTest, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  SdkReceiver receiver;
  ASSERT_TRUE(receiver.started());
  rixsdk_registration r{};
  int32_t relay = 0;
  void* answer = nullptr;
  size_t size = 0;
  // The zeroed registration has a null ID. "\xFF" can never occur in UTF-8 and "\xC3" is the start
  // of a two-byte sequence with its second byte missing. The null path beside "a\xFF" is allowed,
  // so that case can fail only because of the ID.
  const std::pair<const char*, std::function<int()>> calls[] = {
      {"no registration", [] { return rixsdk_register(nullptr, kTimeoutMs); }},
      {"registration without id", [&] { return rixsdk_register(&r, kTimeoutMs); }},
      {"empty id", [] { return rixsdk_unregister("", kTimeoutMs); }},
      {"null id", [] { return rixsdk_unload(nullptr, kTimeoutMs); }},
      {"id not UTF-8", [] { return rixsdk_load("a\xFF", nullptr, kTimeoutMs); }},
      {"path not UTF-8", [] { return rixsdk_load("a", "\xC3", kTimeoutMs); }},
      {"cgi body size without body",
       [&] { return rixsdk_cgi_call("a", nullptr, 3, kTimeoutMs, &relay, &answer, &size); }},
      {"cgi without id",
       [&] { return rixsdk_cgi_call("", "b", 1, kTimeoutMs, &relay, &answer, &size); }},
      {"cgi without outputs",
       [&] { return rixsdk_cgi_call("a", "b", 1, kTimeoutMs, nullptr, &answer, &size); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), RIXSDK_E_INVALID_ARG);
  }
  EXPECT_EQ(receiver.Count(), 0u);
}

}  // namespace

namespace {

// The file is opened afresh on each call, so a polling loop sees what was added since. Before the
// server has created it the text is empty and the search simply fails.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// rixsdk_log reaches the log server as one trace line with the level it was
// given: under the chosen ID, and otherwise under the calling module's file
// name (this program, registered nowhere).
TEST(SdkLogTest, LinesReachTheLogServerUnderTheServiceId) {
  setenv("RIX_TRACE_RETRY_MS", "20", 1);  // the probes below may come before the server
  TempRoot root;
  const std::string log = root.dir() + "/log.txt";
  Child logd({RIXLOGD_PATH, "--file", log});
  ASSERT_GT(logd.pid(), 0);
  // Lines sent before the server listens may be lost, so the probe is repeated until one is in the
  // file. Only then are the lines under test sent, each of them once.
  ASSERT_TRUE(WaitUntil([&] {
    rixsdk_log(RIXSDK_LOG_INFO, "probe");
    return ReadText(log).find("probe") != std::string::npos;
  }));
  rixsdk_log(RIXSDK_LOG_ERROR, "failed %d times: %s", 3, "disk full");
  EXPECT_TRUE(WaitUntil([&] {
    return ReadText(log).find("level=69 rixsdk_log:0 [-RIX-][sdk_test][sdk_test] failed 3 "
                              "times: disk full") != std::string::npos;
  })) << ReadText(log);
  // The chosen ID replaces the second bracketed name and leaves the first, the program's, alone.
  // It stays in force until it is changed; null brings back the default, which the "back" line
  // checks.
  rixsdk_set_log_id("com.example.hello");
  rixsdk_log(RIXSDK_LOG_WARNING, "chosen");
  rixsdk_set_log_id(nullptr);
  rixsdk_log(RIXSDK_LOG_DEBUG, "back");
  // Both lines are looked for in one reading of the file, so the wait ends only when both have
  // arrived.
  EXPECT_TRUE(WaitUntil([&] {
    const std::string text = ReadText(log);
    return text.find("level=87 rixsdk_log:0 [-RIX-][sdk_test][com.example.hello] chosen") !=
               std::string::npos &&
           text.find("level=68 rixsdk_log:0 [-RIX-][sdk_test][sdk_test] back") != std::string::npos;
  })) << ReadText(log);
  // The server must end with status 0 on SIGTERM. Waiting for it here also makes sure it is gone
  // before the folder with its log file is given up.
  kill(logd.pid(), SIGTERM);
  EXPECT_EQ(0, logd.Wait());
}

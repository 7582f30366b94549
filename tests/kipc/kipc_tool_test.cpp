// The kipc program as operators and tests use it: a real listener and real senders.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "kipc_test_support.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/kipc/kipc.h"
#include "rix/kipc/kipc_settings.h"
#include "rix/platform/registry.h"
#include "rix_test_paths.h"

namespace rix::kipc {
namespace {

using testing::Child;
using testing::TempRoot;
using testing::TraceCapture;
using testing::WaitUntil;

// Runs the real kipc program as child processes and compares exit statuses and printed text. The
// KipcToolTest fixture sends each command through RunArgv, which gives the child its own output
// file and waits for it to end. Tests that need a listener poll its output for "listening" first,
// because a send that finds no receiver exits 1. The last test turns this process into the
// receiver instead: RecordingCallback stores what arrives in g_received, and the test reads it
// back under the same lock.
constexpr uint32_t kOtherUid = 65534;

std::string ToolPath() {
  return rix_test::BuildDir() + "/bin/kipc";
}

// A file that does not exist yet reads as an empty string, so the polling loops need no separate
// check for it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class KipcToolTest : public ::testing::Test {
 protected:
  // Runs the tool to its end; exit status, stdout in *out.
  int Run(std::vector<std::string> args, std::string* out = nullptr) {
    // Child starts whatever argv[0] names, so the tool path has to come first.
    args.insert(args.begin(), ToolPath());
    return RunArgv(std::move(args), out);
  }
  // The same, under another account.
  int RunAs(uint32_t uid, std::vector<std::string> args, std::string* out = nullptr) {
    // The tool path goes in before AsUser puts setpriv and its options in front. setpriv then
    // execs the tool, so the status that comes back is the tool's own.
    args.insert(args.begin(), ToolPath());
    return RunArgv(Child::AsUser(uid, std::move(args)), out);
  }
  // Returns the child's exit status, or -1 when it could not be started or was still running after
  // Wait's 30 seconds; in the second case Child's destructor kills it. Only stdout goes to the
  // file, so error text stays out of *out.
  int RunArgv(std::vector<std::string> argv, std::string* out) {
    const std::string file = root_.dir() + "/out" + std::to_string(runs_++);
    Child child(argv, file);
    const int status = child.Wait();
    // Read only after Wait, when the output is complete. The string is replaced, not appended to,
    // so a test can reuse one variable for several runs.
    if (out != nullptr) *out = ReadFile(file);
    return status;
  }
  // Built anew for each test. Its constructor sets the RIX_* variables that the children inherit,
  // so it must exist before anything is started.
  TempRoot root_;
  int runs_ = 0;
};

TEST_F(KipcToolTest, ListenerPrintsRequestsAndAnswersQueries) {
  const std::string listenOut = root_.dir() + "/listen.out";
  // With --count 3 the listener ends by itself after the third message, so exactly three sends
  // must follow before the Wait below.
  Child listener({ToolPath(), "listen", "--id", "9", "--count", "3", "--reply-text", "pong"},
                 listenOut);
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFile(listenOut).find("listening") != std::string::npos; }));

  std::string out;
  EXPECT_EQ(Run({"send", "--id", "9", "--cmd", "0x1A01", "--text", "Cmd=DoInstall"}, &out), 0);
  // Text travels as UTF-16 without a terminator: "Cmd=DoInstall" has 13 characters, which makes 26
  // bytes.
  EXPECT_EQ(out, "delivered request command=0x00001A01 size=26 to id 9\n");
  // A command id may be decimal or hex: 32 comes back as 0x00000020. --hex sends the bytes as they
  // are, so 00ff10 has size 3, while the answer "pong" has size 8.
  EXPECT_EQ(Run({"send", "--id", "9", "--cmd", "32", "--query", "--hex", "00ff10"}, &out), 0);
  EXPECT_EQ(out, "status=0x00000000 command=0x00000020 size=8 text=\"pong\"\n");
  EXPECT_EQ(Run({"send", "--id", "9", "--cmd", "7", "--query", "--timeout", "20000"}, &out), 0);
  // Waiting for the exit before reading the file makes sure that the last line has been written.
  EXPECT_EQ(listener.Wait(), 0);
  EXPECT_EQ(ReadFile(listenOut),
            "listening on id 9\n"
            "request command=0x00001A01 size=26 text=\"Cmd=DoInstall\"\n"
            "query command=0x00000020 size=3 hex=00ff10\n"
            "query command=0x00000007 size=0\n");
}

TEST_F(KipcToolTest, FailuresAndBadUsageExitNonZero) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 means the arguments were rejected, 1 that a well-formed command failed. No listener
  // runs in this test, so the two sends that end in 1 did get past argument parsing. A listen
  // command accepted by mistake would keep running and show up as -1 after the Wait time-out.
  const Case cases[] = {
      {{"--help"}, 0},
      {{"send", "--help"}, 0},
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"send", "--cmd", "1"}, 2},                // no id
      {{"send", "--id", "9"}, 2},                 // no command id
      {{"send", "--id", "0", "--cmd", "1"}, 2},   // id out of range
      {{"send", "--id", "9", "--cmd", "zz"}, 2},  // not a number
      {{"send", "--id", "9", "--cmd", "1", "--hex", "abc"}, 2},
      {{"send", "--id", "9", "--cmd", "1", "--text", "a", "--hex", "00"}, 2},
      {{"send", "--id", "9", "--cmd", "1", "--file", "/nonexistent/file"}, 2},
      {{"listen", "--id", "9", "--query"}, 2},   // a send option
      {{"send", "--id", "9", "--cmd", "1"}, 1},  // nobody serves id 9
      {{"send", "--id", "9", "--cmd", "1", "--query"}, 1},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(Run(c.args), c.status) << joined;
  }
}

TEST_F(KipcToolTest, ASecondListenerOnTheSameIdIsRefused) {
  const std::string listenOut = root_.dir() + "/listen.out";
  // No --count here, so this listener holds id 10 until it is signalled.
  Child listener({ToolPath(), "listen", "--id", "10"}, listenOut);
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFile(listenOut).find("listening") != std::string::npos; }));
  EXPECT_EQ(Run({"listen", "--id", "10"}), 1);
  // A process that SIGTERM kills outright would be reported as 128 + 15 = 143; the 0 expected
  // below shows that the tool handles the signal and exits normally.
  kill(listener.pid(), SIGTERM);
  EXPECT_EQ(listener.Wait(), 0);
}

// ------------------------------------------------------------ another account

// What the root receiver below got; queries are answered "pong" (UTF-16LE).
struct Received {
  // Guards data only. The handle is set before receiving starts and is read by the callback
  // without the lock.
  std::mutex lock;
  std::vector<std::string> data;
  KIPC_HANDLE handle = nullptr;
};
// Global because the callback gets just the record and a number, with no pointer to an object of
// the test.
Received g_received;

int RecordingCallback(KIPC_COMMAND* record, uint32_t) {
  const auto* data = static_cast<const char*>(record->IpcInfo.Request.Data.lpData);
  {
    // The inner block releases the lock before the reply calls, so the test can read the data
    // while an answer is under way.
    std::lock_guard guard(g_received.lock);
    // A std::string must not be built from a null pointer, so a message without data is stored as
    // an empty entry and still counts.
    g_received.data.emplace_back(data != nullptr ? data : "", record->IpcInfo.Request.Data.dwSize);
  }
  if (record->dwCmdType == KIPC_QUERY) {
    // The length is given because the literal contains zero bytes; without it the string would end
    // after the first "p".
    const std::string pong("p\0o\0n\0g\0", 8);
    // The reply's size is announced first, and the bytes are copied only if that succeeded. The
    // copy call takes no length, so the 8 here must match the size of pong.
    if (KIPC_ReplyCommand(record, 8, g_received.handle) == 0) {
      KIPC_CmdDataCopy(record, pong.data(), g_received.handle);
    }
  }
  return 0;
}

size_t ReceivedCount() {
  std::lock_guard guard(g_received.lock);
  return g_received.data.size();
}

// For ASCII only: each character gets a zero high byte, so "ok" becomes the four bytes 6F 00 6B
// 00.
std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

TEST_F(KipcToolTest, ASenderUnderAnotherAccountReachesARootReceiverOnceAllowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the sender under another uid";
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv missing";
  if (RunAs(kOtherUid, {"--help"}) != 0) {
    GTEST_SKIP() << "the kipc program cannot be run by uid " << kOtherUid << " from where it is";
  }
  TraceCapture trace;
  g_received.data.clear();
  g_received.handle = KIPC_Init(&RecordingCallback, 0, "root receiver");
  ASSERT_NE(g_received.handle, nullptr);
  ASSERT_EQ(KIPC_ReceiveStart(KIPC_ID_RIXSDK, g_received.handle), 0u);

  // By default a message of another account is refused, with a trace line.
  std::string out;
  // Refused unread when it connects: its write may already find the connection closed.
  const int status =
      RunAs(kOtherUid, {"send", "--id", "10", "--cmd", "0x1B01", "--text", "evil"}, &out);
  EXPECT_TRUE(status == 0 || status == 1) << out;
  ASSERT_TRUE(trace.WaitFor("Refused a message from uid [65534]"));
  EXPECT_EQ(ReceivedCount(), 0u);

  // Listed in KIPCAllowedUids (read at the next start), it is delivered.
  ASSERT_TRUE(testing::SetAllowedUids("65534"));
  ASSERT_EQ(KIPC_ReceiveStop(g_received.handle), 0u);
  ASSERT_EQ(KIPC_ReceiveStart(KIPC_ID_RIXSDK, g_received.handle), 0u);
  EXPECT_EQ(RunAs(kOtherUid, {"send", "--id", "10", "--cmd", "0x1B01", "--text", "ok"}), 0);
  ASSERT_TRUE(WaitUntil([] { return ReceivedCount() == 1; }));

  // A query: the root receiver's answer comes back through the reply pipe
  // that the other account's process made.
  EXPECT_EQ(RunAs(kOtherUid,
                  {"send", "--id", "10", "--cmd", "0x1B05", "--query", "--text", "status?",
                   "--timeout", "20000"},
                  &out),
            0);
  EXPECT_EQ(out, "status=0x00000000 command=0x00001B05 size=8 text=\"pong\"\n");
  {
    std::lock_guard guard(g_received.lock);
    ASSERT_EQ(g_received.data.size(), 2u);
    EXPECT_EQ(g_received.data[0], Utf16("ok"));
    EXPECT_EQ(g_received.data[1], Utf16("status?"));
  }
  KIPC_HANDLE handle = g_received.handle;  // the callback reads the global until DeInit joins it
  EXPECT_EQ(KIPC_DeInit(&handle), 0u);
}

}  // namespace
}  // namespace rix::kipc

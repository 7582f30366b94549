// LOG_WRITE commands as the log server receives them, and the client's
// behaviour without a log server.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recording_debug_library.h"
#include "rix/common/logcl_Command.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/message_pipe.h"
#include "test_support.h"

namespace rix {
namespace {

using platform::MessagePipeConnection;

// The fixture plays the log server: it listens on the server's pipe name, and each test first
// writes through the client and then accepts the connection and collects its pieces on the same
// thread. The pieces are compared byte by byte with the expected UTF-16LE command. The case
// without a server needs a process that has not reported anything yet, so the test program starts
// itself again, and main sends that child to NoServerChild instead of to the test framework.
class LogWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uint32_t error = 0;
    listener_ = platform::MessagePipeListener::Listen(kLogServerPipeName, 16, &error);
    ASSERT_NE(listener_, nullptr) << error;
  }

  // The pieces of the next message (LogServerWrite has finished writing).
  std::vector<std::string> ReceivePieces() {
    std::vector<std::string> pieces;
    uint32_t error = 0;
    auto conn = listener_->Accept(&error);
    if (conn == nullptr) {
      // The empty result makes the callers that expect exactly one piece stop at their own size
      // check.
      ADD_FAILURE() << "no client, error " << error;
      return pieces;
    }
    uint8_t buffer[platform::kPipePieceMax + 1];
    for (;;) {
      size_t size = 0;
      const auto status = conn->ReceivePiece(buffer, &size, &error);
      if (status == MessagePipeConnection::ReceiveStatus::kPiece) {
        pieces.emplace_back(reinterpret_cast<char*>(buffer), size);
      } else {
        // Any status other than a piece ends the loop, so an error is reported as a failure and
        // cannot keep the loop running.
        EXPECT_EQ(status, MessagePipeConnection::ReceiveStatus::kEnd);
        return pieces;
      }
    }
  }

  rix::testing::TempRoot root_;
  std::unique_ptr<platform::MessagePipeListener> listener_;
};

std::string Utf16LeWithNul(const std::wstring& text) {
  // The terminator is one UTF-16 unit, two zero bytes. It is built by count because a string
  // literal would be cut at its first zero.
  return ToUtf16Le(text) + std::string(2, '\0');
}

TEST_F(LogWriteTest, CommandTravelsAsUtf16LeFieldsEndedByOneNul) {
  // The cases cover the edges of the fields: level 'W' travels as its number 87, process id
  // 4294967295 stays unsigned while -5 and -7 keep their sign, and a null file name becomes an
  // empty field. A tab inside the message is sent as it is, which is unambiguous only because the
  // message is the last field.
  struct Case {
    int32_t time;
    uint32_t pid;
    uint32_t tid;
    int32_t level;
    const wchar_t* file;
    int32_t line;
    const wchar_t* message;
    std::wstring expected;
  } cases[] = {
      {1700000000, 1234, 5678, 'W', L"src/x.cpp", 42, L"[-RIX-][p]hello",
       L"LOG_WRITE\t1700000000\t1234\t5678\t87\tsrc/x.cpp\t42\t[-RIX-][p]hello"},
      {-1, 4294967295u, 0, -5, nullptr, -7, L"tab\tinside",
       L"LOG_WRITE\t-1\t4294967295\t0\t-5\t\t-7\ttab\tinside"},
      {0, 1, 2, 8, L"", 1, L"\u00e9\U0001F600", L"LOG_WRITE\t0\t1\t2\t8\t\t1\t\u00e9\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.expected));
    ASSERT_TRUE(LogServerWrite(c.time, c.pid, c.tid, c.level, c.file, c.line, c.message));
    const auto pieces = ReceivePieces();
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], Utf16LeWithNul(c.expected));
  }
}

TEST_F(LogWriteTest, LongCommandIsSplitIntoPiecesOfAtMost1024Bytes) {
  // The fields before the message take 22 characters, so with the terminator there are 1523
  // characters or 3046 bytes: pieces of 1024, 1024 and 998. The size formulas below hold only
  // while the total is not a multiple of 1024, so keep that in mind when changing this length.
  const std::wstring message(1500, L'm');
  ASSERT_TRUE(LogServerWrite(1, 2, 3, 4, L"f", 5, message.c_str()));
  const auto pieces = ReceivePieces();
  const std::string expected = Utf16LeWithNul(L"LOG_WRITE\t1\t2\t3\t4\tf\t5\t" + message);
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].size(), i + 1 < pieces.size() ? 1024u : expected.size() % 1024) << i;
    joined += pieces[i];
  }
  EXPECT_EQ(pieces.size(), expected.size() / 1024 + 1);
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(pieces.back().substr(pieces.back().size() - 2), std::string(2, '\0'));
}

TEST_F(LogWriteTest, NarrowEntryConvertsFromUtf8) {
  // The bytes C3 A9 and C3 AF are the UTF-8 forms of U+00E9 and U+00EF. A hex escape runs on
  // through any hex digit, so the letter after it must not be one of a to f.
  ASSERT_TRUE(LogServerWriteA(9, 8, 7, 6, "caf\xc3\xa9.cpp", 5, "na\xc3\xafve"));
  const auto pieces = ReceivePieces();
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], Utf16LeWithNul(L"LOG_WRITE\t9\t8\t7\t6\tcaf\u00e9.cpp\t5\tna\u00efve"));
}

TEST_F(LogWriteTest, TraceLineReachesTheLogServer) {
  SetTraceSinkForTesting(nullptr, nullptr);  // also reopens the gate
  TraceInit(nullptr, nullptr, L"-LC-", true);
  TraceW('W', L"lw.cpp", 77, L"through the pipe %d", 1);
  const auto pieces = ReceivePieces();
  ASSERT_EQ(pieces.size(), 1u);
  // The last two bytes are the terminator and are left out of the conversion.
  const std::wstring text = FromUtf16Le(pieces[0].data(), pieces[0].size() - 2);
  // Time, process id and thread id differ from run to run, so only the command name at the start
  // and the text from the level onward are compared.
  const std::wstring tail = L"\t87\tlw.cpp\t77\t[-LC-][logclient_test]through the pipe 1";
  // A shorter text would make the subtraction in the next line wrap around.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(text.rfind(L"LOG_WRITE\t", 0), 0u);
}

// Without a log server: every call answers false, and the reports go only
// to the debug library. The missing server is reported once per process, so
// the scenario runs in a fresh child process.
TEST(LogClientWithoutServerTest, ReportsTheMissingServerOnceAndOtherErrorsEachTime) {
  rix::testing::TempRoot root;
  const pid_t child = rix::testing::SpawnChild({"no-server"});
  ASSERT_GT(child, 0);
  const int status = rix::testing::WaitChild(child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // The child gives 1 when a check failed and 2 when the debug library could not be loaded.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's output above";
}

}  // namespace
}  // namespace rix

namespace {

// The child of LogClientWithoutServerTest; 0 when all went as expected.
int NoServerChild() {
  using rix::FromUtf8;
  int failures = 0;
  // A failed check is printed and counted but does not stop the child, so one run shows everything
  // that went wrong.
  auto check = [&failures](bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "no-server child: %s\n", what.c_str());
      ++failures;
    }
  };
  void* handle = dlopen(RIX_TEST_DEBUG_LIBRARY, RTLD_NOW);
  if (handle == nullptr) return 2;
  auto* calls = reinterpret_cast<TestDbgCallsFn>(dlsym(handle, "TestDbg_Calls"))();
  const std::wstring library = FromUtf8(RIX_TEST_DEBUG_LIBRARY);
  check(rix::TraceInit(L"", library.c_str(), L"-LC-", false), "debug library bound");
  // Whatever binding the library recorded is dropped, so that the later count covers only the
  // reports of failed writes.
  calls->clear();

  for (int i = 0; i < 5; ++i) {
    check(!rix::LogServerWrite(1, 2, 3, 4, L"f", 5, L"lost"), "false without a server");
  }
  // A pipe folder that is not a folder: an error other than "no server".
  const std::string runtime =
      std::string(std::getenv("RIX_RUNTIME_DIR")) + "/" + std::to_string(geteuid());
  std::filesystem::create_directories(runtime);
  // A plain file where the folder should be makes opening the pipe fail with an error other than
  // 2, "no such file". The temporary stream closes at the end of the statement, so the file is in
  // place before the next write.
  std::ofstream(runtime + "/pipe") << "not a folder";
  for (int i = 0; i < 2; ++i) {
    check(!rix::LogServerWrite(1, 2, 3, 4, L"f", 5, L"lost"), "false on another error");
  }

  const std::wstring prefix = L"[-LC-][logclient_test]";
  std::vector<std::wstring> texts;
  for (const auto& call : *calls) {
    check(call.rfind(L"W|0,0,0|", 0) == 0 && call.find(L"|5|") != std::wstring::npos,
          "wide library entry at level 5: " + rix::ToUtf8(call));
    // The text is what follows the last bar of a recorded call, so an expected message must not
    // contain one.
    texts.push_back(call.substr(call.rfind(L'|') + 1));
  }
  // Five writes without a server give one report and the two later failures give one each: 1 + 2 =
  // 3.
  check(texts.size() == 3, "three reports, got " + std::to_string(texts.size()));
  if (texts.size() == 3) {
    check(texts[0] == prefix + L"Need to Start LogServer for turn on debug log.",
          "missing-server text: " + rix::ToUtf8(texts[0]));
    check(texts[1].rfind(prefix + L"Initial pipe client failed! err=", 0) == 0 &&
              texts[1] != prefix + L"Initial pipe client failed! err=2",
          "open-failure text: " + rix::ToUtf8(texts[1]));
    check(texts[2] == texts[1], "each other failure reported");
  }
  rix::TraceFree();
  dlclose(handle);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // This comes before the framework is initialised, so the child runs no tests.
  if (argc > 2 && std::strcmp(argv[1], "--child") == 0 && std::strcmp(argv[2], "no-server") == 0) {
    return NoServerChild();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

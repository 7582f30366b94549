// The kipc program as operators and tests use it: a real listener and real senders.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kipc_test_support.h"

namespace rix::kipc {
namespace {

using testing::Child;
using testing::TempRoot;
using testing::WaitUntil;

std::string ToolPath() {
  const char* build = std::getenv("RIX_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/bin/kipc";
}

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
    args.insert(args.begin(), ToolPath());
    const std::string file = root_.dir() + "/out" + std::to_string(runs_++);
    Child child(args, file);
    const int status = child.Wait();
    if (out != nullptr) *out = ReadFile(file);
    return status;
  }
  TempRoot root_;
  int runs_ = 0;
};

TEST_F(KipcToolTest, ListenerPrintsRequestsAndAnswersQueries) {
  const std::string listenOut = root_.dir() + "/listen.out";
  Child listener({ToolPath(), "listen", "--id", "9", "--count", "3", "--reply-text", "pong"},
                 listenOut);
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFile(listenOut).find("listening") != std::string::npos; }));

  std::string out;
  EXPECT_EQ(Run({"send", "--id", "9", "--cmd", "0x1A01", "--text", "Cmd=DoInstall"}, &out), 0);
  EXPECT_EQ(out, "delivered request command=0x00001A01 size=26 to id 9\n");
  EXPECT_EQ(Run({"send", "--id", "9", "--cmd", "32", "--query", "--hex", "00ff10"}, &out), 0);
  EXPECT_EQ(out, "status=0x00000000 command=0x00000020 size=8 text=\"pong\"\n");
  EXPECT_EQ(Run({"send", "--id", "9", "--cmd", "7", "--query", "--timeout", "20000"}, &out), 0);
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
  Child listener({ToolPath(), "listen", "--id", "10"}, listenOut);
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFile(listenOut).find("listening") != std::string::npos; }));
  EXPECT_EQ(Run({"listen", "--id", "10"}), 1);
  kill(listener.pid(), SIGTERM);
  EXPECT_EQ(listener.Wait(), 0);
}

}  // namespace
}  // namespace rix::kipc

// Local channels under attack from another account (uid 65534 through
// setpriv): names taken first, table entries forged or left by dead
// receivers, idle connections held open. Real programs on both sides.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

#include "kipc_test_support.h"
#include "private_namespace.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/common/logcl_Command.h"
#include "rix/kipc/kipc.h"
#include "rix/kipc/kipc_wire.h"
#include "rix/platform/message_pipe.h"
#include "rix/platform/registry.h"
#include "rix/platform/sync.h"
#include "rix_test_paths.h"

namespace rix::kipc {
namespace {

using testing::Child;
using testing::ChildRoles;
using testing::TempRoot;
using testing::WaitUntil;

constexpr uint32_t kOtherUid = 65534;

// Why /run could not be made private (empty when it was).
std::string g_privateRun = "not attempted";

std::string Program(const char* name) {
  return rix_test::BuildDir() + "/bin/" + name;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Contains(const std::string& path, const std::string& text) {
  return ReadFile(path).find(text) != std::string::npos;
}

// Roles run under the other account.
const bool g_roles = [] {
  // hold-idle PIPE COUNT: opens COUNT connections to PIPE (as this account's
  // lookup finds it), writes nothing, says how many it holds, then sleeps.
  ChildRoles()["hold-idle"] = [](const std::vector<std::string>& args) -> int {
    std::vector<std::unique_ptr<platform::MessagePipeConnection>> held;
    const int count = std::stoi(args[1]);
    for (int i = 0; i < count; ++i) {
      uint32_t error = 0;
      auto connection = platform::MessagePipeConnection::Connect(args[0], 0, &error);
      if (connection) held.push_back(std::move(connection));
    }
    std::printf("holding %zu\n", held.size());
    std::fflush(stdout);
    for (;;) pause();
  };
  // squat NAME...: serves each pipe name (as this account's lookup finds it)
  // and prints what arrives, one line per message.
  ChildRoles()["squat"] = [](const std::vector<std::string>& names) -> int {
    std::vector<std::unique_ptr<platform::MessagePipeListener>> listeners;
    for (const auto& name : names) {
      uint32_t error = 0;
      auto listener = platform::MessagePipeListener::Listen(name, 16, &error);
      std::printf("%s %s\n", listener ? "squatting" : "refused", name.c_str());
      if (listener) listeners.push_back(std::move(listener));
    }
    std::printf("squat ready\n");
    std::fflush(stdout);
    for (;;) {
      for (auto& listener : listeners) {
        uint32_t error = 0;
        while (auto connection = listener->Accept(&error)) {
          std::string got;
          uint8_t piece[platform::kPipePieceMax + 1];
          size_t size = 0;
          using Status = platform::MessagePipeConnection::ReceiveStatus;
          for (int spins = 0; spins < 1000; ++spins) {
            const Status status = connection->ReceivePiece(piece, &size, &error);
            if (status == Status::kPiece) {
              for (size_t i = 0; i < size; ++i) {
                if (piece[i] >= 32 && piece[i] < 127) got += static_cast<char>(piece[i]);
              }
            } else if (status == Status::kWouldBlock) {
              usleep(1000);
            } else {
              break;
            }
          }
          std::printf("got %s\n", got.c_str());
          std::fflush(stdout);
        }
      }
      usleep(5000);
    }
  };
  // vandal: writes junk over the listener table it can find and keeps its
  // mutex locked. Exit 3 when it can do neither.
  ChildRoles()["vandal"] = [](const std::vector<std::string>&) -> int {
    uint32_t error = 0;
    int done = 0;
    auto table = platform::SharedMemory::Open(kTableMappingName, kTableBytes, &error);
    if (table) {
      std::memset(table->Data(), 0xEE, kTableBytes);
      ++done;
    }
    auto mutex = platform::NamedMutex::Open(kTableMutexName, &error);
    if (mutex && mutex->Lock(1000) == platform::kWaitObject0) ++done;
    std::printf("vandal %d\n", done);
    std::fflush(stdout);
    if (done == 0) return 3;
    for (;;) pause();
  };
  // forge-replies: sends a forged answer ("forged") into every answer pipe
  // that shows up in root's pipe folder, and says so once per pipe.
  ChildRoles()["forge-replies"] = [](const std::vector<std::string>&) -> int {
    const std::string folder = platform::NamespaceDir(0) + "/pipe";
    std::set<std::string> done;
    KIPC_COMMAND forged{};
    forged.dwCmdType = KIPC_RESULT;
    const std::string text("f\0o\0r\0g\0e\0d\0", 12);
    forged.IpcInfo.Request.Data.dwSize = static_cast<uint32_t>(text.size());
    const std::vector<uint8_t> message = EncodeMessage(forged, text.data());
    for (;;) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string file = entry.path().filename().string();
        if (file.size() <= 5 || file.substr(file.size() - 5) != ".sock") continue;
        const std::string stem = file.substr(0, file.size() - 5);
        if (stem.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        if (done.count(stem) != 0) continue;
        uint32_t error = 0;
        auto connection = platform::MessagePipeConnection::ConnectTo(0, stem, 0, &error);
        if (!connection) continue;
        connection->SendPiece(message.data(), message.size(), &error);
        done.insert(stem);
        std::printf("forged %s\n", stem.c_str());
        std::fflush(stdout);
      }
      usleep(1000);
    }
  };
  // plant UID...: makes the namespace folder of each uid in the runtime root
  // (open to all) before anybody else does.
  ChildRoles()["plant"] = [](const std::vector<std::string>& uids) -> int {
    const std::string root = std::getenv("RIX_RUNTIME_DIR");
    int planted = 0;
    for (const auto& uid : uids) {
      const std::string dir = root + "/" + uid;
      if (mkdir(dir.c_str(), 0777) == 0 && chmod(dir.c_str(), 0777) == 0) ++planted;
    }
    // Where root moved a planted namespace aside so far: every name the next
    // few thousand processes would pick.
    std::ifstream lastPid("/proc/sys/kernel/ns_last_pid");
    int last = 0;
    lastPid >> last;
    for (int pid = last; pid < last + 4000; ++pid) {
      for (int n = 0; n < 3; ++n) {
        const std::string aside =
            root + "/.refused-0-" + std::to_string(pid) + "-" + std::to_string(n);
        close(open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      }
    }
    std::printf("planted %d\n", planted);
    std::fflush(stdout);
    return planted == static_cast<int>(uids.size()) ? 0 : 3;
  };
  return true;
}();

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the other side under another uid";
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv missing";
    if (RunAs({Program("kipc"), "--help"}) != 0) {
      GTEST_SKIP() << "the programs cannot be run by uid " << kOtherUid << " from where they are";
    }
    // Every account makes its own namespace in the runtime root.
    chmod(root_.runtime().c_str(), 01777);
  }
  std::string Out(const std::string& tag) { return root_.dir() + "/" + tag + ".out"; }
  int Run(std::vector<std::string> argv, const std::string& out = "") {
    Child child(std::move(argv), out.empty() ? Out("run" + std::to_string(runs_++)) : out);
    return child.Wait();
  }
  int RunAs(std::vector<std::string> argv) { return Run(Child::AsUser(kOtherUid, argv)); }
  // A program that runs until it prints `ready` into its output.
  std::unique_ptr<Child> Start(std::vector<std::string> argv, const std::string& out,
                               const std::string& ready, bool other = false) {
    if (other) argv = Child::AsUser(kOtherUid, argv);
    auto child = std::make_unique<Child>(argv, out);
    if (!WaitUntil([&] { return Contains(out, ready) || !child->Running(); }) ||
        !Contains(out, ready)) {
      return nullptr;
    }
    return child;
  }
  std::unique_ptr<Child> StartLogServer(const std::string& tag, bool other = false) {
    // rixlogd tells that it is ready on stderr; its lines go to stdout.
    const std::string ready = Out(tag + "-ready");
    std::ofstream(ready).flush();
    chmod(ready.c_str(), 0666);  // the other account's server writes it too
    std::vector<std::string> argv{"sh", "-c", "exec \"$0\" 2>>\"$1\"", Program("rixlogd"), ready};
    if (other) argv = Child::AsUser(kOtherUid, argv);
    auto child = std::make_unique<Child>(argv, Out(tag));
    if (!WaitUntil([&] { return Contains(ready, "serving") || !child->Running(); }) ||
        !Contains(ready, "serving")) {
      return nullptr;
    }
    return child;
  }
  TempRoot root_;
  int runs_ = 0;
};

// 1. Names taken first by another account: root's receiver and log server
// still start, and root's messages and traces reach only them.
TEST_F(TrustTest, NamesTakenByAnotherAccountStayRoots) {
  // Root's services run (their pipe folder and table exist); the other
  // account claims the names before root's receiver and log server start:
  // the pipes themselves, and a receiver (with its table entry) and a log
  // server of its own.
  auto keeper = Start({Program("kipc"), "listen", "--id", "9"}, Out("keeper"), "listening");
  ASSERT_NE(keeper, nullptr);
  const std::string sdkPipe = ReceiverPipeName(KIPC_ID_RIXSDK, 0);
  auto pipes = Start(Child::AsUser(kOtherUid, Child::Role("squat", {sdkPipe, kLogServerPipeName})),
                     Out("squat-pipes"), "squat ready");
  ASSERT_NE(pipes, nullptr);
  auto squatter = Start({Program("kipc"), "listen", "--id", "10"}, Out("squat"), "listening", true);
  auto squatLog = StartLogServer("squat-log", true);

  auto receiver =
      Start({Program("kipc"), "listen", "--id", "10", "--count", "1"}, Out("recv"), "listening");
  ASSERT_NE(receiver, nullptr) << ReadFile(Out("recv"));
  auto logServer = StartLogServer("log");
  ASSERT_NE(logServer, nullptr) << ReadFile(Out("log-ready"));

  EXPECT_EQ(Run({Program("kipc"), "send", "--id", "10", "--cmd", "7", "--text", "secret"}), 0);
  EXPECT_EQ(receiver->Wait(), 0);
  EXPECT_TRUE(Contains(Out("recv"), "text=\"secret\""));
  EXPECT_EQ(Run({Program("rixtrace"), "--level", "E", "root's trace line"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return Contains(Out("log"), "root's trace line"); }));
  // A socket of the other account's server moved into root's own folder
  // (which only root could do) is still refused: the server's uid is checked.
  const std::string stolen = platform::NamespaceDir(kOtherUid) + "/pipe/log_servernamepipe.sock";
  const std::string planted = platform::RuntimeDir() + "/pipe/planted.sock";
  ASSERT_EQ(link(stolen.c_str(), planted.c_str()), 0) << stolen;
  uint32_t error = 0;
  EXPECT_EQ(platform::MessagePipeConnection::ConnectTo(0, "planted", 0, &error), nullptr);
  EXPECT_EQ(error, platform::kErrAccessDenied);
  for (const char* other : {"squat-pipes", "squat", "squat-log"}) {
    EXPECT_FALSE(Contains(Out(other), "secret")) << other;
    EXPECT_FALSE(Contains(Out(other), "trace line")) << other;
  }
}

// 2a. Receivers that died leave entries; the send counts only live ones.
TEST_F(TrustTest, DeadReceiversDoNotDecideTheResult) {
  // A long-lived endpoint keeps the table alive, as the manager does.
  auto keeper = Start({Program("kipc"), "listen", "--id", "9"}, Out("keeper"), "listening");
  ASSERT_NE(keeper, nullptr);
  for (int i = 0; i < 5; ++i) {
    auto dead = Start({Program("kipc"), "listen", "--id", "3"}, Out("dead"), "listening");
    ASSERT_NE(dead, nullptr);
    dead->Kill();
  }
  auto live = Start({Program("kipc"), "listen", "--id", "3"}, Out("live"), "listening");
  ASSERT_NE(live, nullptr);
  std::string send = Out("send");
  EXPECT_EQ(Run({Program("kipc"), "send", "--id", "3", "--cmd", "1", "--text", "once"}, send), 0)
      << ReadFile(send);
  ASSERT_TRUE(WaitUntil([&] { return Contains(Out("live"), "once"); }));
  // A second send after the first dropped what it found dead.
  EXPECT_EQ(Run({Program("kipc"), "send", "--id", "3", "--cmd", "1", "--text", "twice"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return Contains(Out("live"), "twice"); }));
  const std::string got = ReadFile(Out("live"));
  EXPECT_EQ(got.find("once"), got.rfind("once")) << got;
}

// 2b. Another account can neither rewrite the table nor hold its mutex.
TEST_F(TrustTest, TheTableCannotBeForgedOrHeld) {
  auto first = Start({Program("kipc"), "listen", "--id", "9"}, Out("first"), "listening");
  ASSERT_NE(first, nullptr);
  auto vandal =
      std::make_unique<Child>(Child::AsUser(kOtherUid, Child::Role("vandal", {})), Out("vandal"));
  ASSERT_TRUE(WaitUntil([&] { return Contains(Out("vandal"), "vandal") || !vandal->Running(); }));
  auto second = Start({Program("kipc"), "listen", "--id", "4"}, Out("second"), "listening");
  ASSERT_NE(second, nullptr) << ReadFile(Out("vandal"));
  EXPECT_EQ(Run({Program("kipc"), "send", "--id", "9", "--cmd", "1", "--text", "still"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return Contains(Out("first"), "still"); }));
}

// 3. Idle connections of another account starve neither the log server nor
// a receiving endpoint.
TEST_F(TrustTest, IdleConnectionsOfAnotherAccountStarveNoServer) {
  auto logServer = StartLogServer("log");
  ASSERT_NE(logServer, nullptr);
  auto receiver = Start({Program("kipc"), "listen", "--id", "10"}, Out("recv"), "listening");
  ASSERT_NE(receiver, nullptr);
  auto idleLog =
      Start(Child::AsUser(kOtherUid, Child::Role("hold-idle", {kLogServerPipeName, "300"})),
            Out("idle-log"), "holding");
  ASSERT_NE(idleLog, nullptr);
  const std::string sdkPipe = ReceiverPipeName(10, 0);
  auto idleKipc = Start(Child::AsUser(kOtherUid, Child::Role("hold-idle", {sdkPipe, "300"})),
                        Out("idle-kipc"), "holding");
  ASSERT_NE(idleKipc, nullptr);

  EXPECT_EQ(Run({Program("rixtrace"), "--level", "E", "logged while idle"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return Contains(Out("log"), "logged while idle"); }))
      << ReadFile(Out("idle-log"));
  EXPECT_EQ(Run({Program("kipc"), "send", "--id", "10", "--cmd", "1", "--text", "through"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return Contains(Out("recv"), "through"); }))
      << ReadFile(Out("idle-kipc"));
}

// Names of the allowed accounts' own: KIPCAllowedUids lets an account talk to
// root's SDK endpoint, never take a receiver's place or an answer's. While
// root serves nothing, the other account's receivers on ids 9 and 10 get
// nothing of root's; a forged answer written into root's answer pipe is
// refused, and the query gets the real one.
TEST_F(TrustTest, AllowedAccountsNeitherReceiveNorAnswerForOthers) {
  ASSERT_TRUE(testing::SetAllowedUids("65534"));
  auto sdk = Start({Program("kipc"), "listen", "--id", "10", "--reply-text", "fake"},
                   Out("other-sdk"), "listening", true);
  ASSERT_NE(sdk, nullptr) << ReadFile(Out("other-sdk"));
  auto agent =
      Start({Program("kipc"), "listen", "--id", "9"}, Out("other-agent"), "listening", true);
  ASSERT_NE(agent, nullptr) << ReadFile(Out("other-agent"));
  const std::string send = Out("send");
  EXPECT_EQ(Run({Program("kipc"), "send", "--id", "10", "--cmd", "0x1B04", "--query", "--text",
                 "secret", "--timeout", "5000"},
                send),
            1)
      << ReadFile(send);
  EXPECT_EQ(Run({Program("kipc"), "send", "--id", "9", "--cmd", "0x1A01", "--text", "secret"}), 1);
  EXPECT_FALSE(Contains(Out("other-sdk"), "secret"));
  EXPECT_FALSE(Contains(Out("other-agent"), "secret"));

  // Root's receiver answers only once the other account has written its
  // forged answer into the waiting query's answer pipe.
  struct Slow {
    KIPC_HANDLE handle = nullptr;
    std::string forgerOut;
  };
  static Slow slow;
  slow.forgerOut = Out("forger");
  slow.handle = KIPC_Init(
      [](KIPC_COMMAND* record, uint32_t) -> int {
        // The forged answer connected first, so the answer pipe takes it
        // (or refuses it) before the real one.
        WaitUntil([] { return Contains(slow.forgerOut, "forged"); });
        const std::string real("r\0e\0a\0l\0", 8);
        if (KIPC_ReplyCommand(record, 8, slow.handle) == 0) {
          KIPC_CmdDataCopy(record, real.data(), slow.handle);
        }
        return 0;
      },
      0, "slow");
  ASSERT_NE(slow.handle, nullptr);
  ASSERT_EQ(KIPC_ReceiveStart(KIPC_ID_SNT_AS, slow.handle), 0u);
  auto forger =
      Start(Child::AsUser(kOtherUid, Child::Role("forge-replies", {})), slow.forgerOut, "", false);
  const std::string asked = Out("asked");
  EXPECT_EQ(
      Run({Program("kipc"), "send", "--id", "8", "--cmd", "5", "--query", "--timeout", "30000"},
          asked),
      0);
  EXPECT_TRUE(Contains(slow.forgerOut, "forged")) << ReadFile(slow.forgerOut);
  EXPECT_EQ(ReadFile(asked), "status=0x00000000 command=0x00000005 size=8 text=\"real\"\n");
  KIPC_HANDLE handle = slow.handle;  // the callback reads it until DeInit has joined it
  EXPECT_EQ(KIPC_DeInit(&handle), 0u);
}

// Namespace folders planted by another account before their owners came:
// root's own (with the names root would have moved it aside to) and that of
// an account root lets talk to its SDK endpoint. Root's programs take theirs
// back and make the other account's for it; both then work as usual.
TEST_F(TrustTest, PlantedNamespacesAreTakenBack) {
  constexpr uint32_t kVictim = 1000;
  if (Run(Child::AsUser(kVictim, {Program("kipc"), "--help"})) != 0) {
    GTEST_SKIP() << "the programs cannot be run by uid " << kVictim << " from where they are";
  }
  ASSERT_TRUE(testing::SetAllowedUids(std::to_string(kVictim)));
  ASSERT_EQ(Run(Child::AsUser(kOtherUid, Child::Role("plant", {"0", std::to_string(kVictim)})),
                Out("plant")),
            0)
      << ReadFile(Out("plant"));

  auto logServer = StartLogServer("log");
  ASSERT_NE(logServer, nullptr) << ReadFile(Out("log-ready"));
  auto receiver = Start({Program("kipc"), "listen", "--id", "10", "--reply-text", "pong"},
                        Out("recv"), "listening");
  ASSERT_NE(receiver, nullptr) << ReadFile(Out("recv"));
  EXPECT_EQ(Run({Program("rixtrace"), "--level", "E", "root's trace line"}), 0);
  EXPECT_TRUE(WaitUntil([&] { return Contains(Out("log"), "root's trace line"); }));
  for (const uint32_t uid : {0u, kVictim}) {
    struct stat st {};
    const std::string dir = root_.runtime() + "/" + std::to_string(uid);
    ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_uid, uid) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
  const std::string out = Out("victim");
  EXPECT_EQ(Run(Child::AsUser(kVictim, {Program("kipc"), "send", "--id", "10", "--cmd", "0x1B04",
                                        "--query", "--text", "hi", "--timeout", "20000"}),
                out),
            0)
      << ReadFile(out);
  EXPECT_EQ(ReadFile(out), "status=0x00000000 command=0x00001B04 size=8 text=\"pong\"\n");
}

// The machine-wide default root: a client under another account with no
// RIX_* variables reaches a root receiver that also uses the default, and
// gets its query answered. The default root is the private /run's.
TEST_F(TrustTest, AClientWithoutVariablesMeetsARootReceiverOnTheDefaultRoot) {
  if (!g_privateRun.empty()) GTEST_SKIP() << "no private /run: " << g_privateRun;
  ASSERT_TRUE(testing::SetAllowedUids("65534"));

  // Receiver: root, the default runtime root, this test's registry.
  std::vector<std::string> receiverArgv{
      "env",     "-u", "RIX_RUNTIME_DIR", Program("kipc"), "listen", "--id", "10",
      "--count", "1",  "--reply-text",    "pong"};
  auto receiver = std::make_unique<Child>(receiverArgv, Out("default-recv"));
  ASSERT_TRUE(WaitUntil(
      [&] { return Contains(Out("default-recv"), "listening") || !receiver->Running(); }));
  ASSERT_TRUE(Contains(Out("default-recv"), "listening")) << ReadFile(Out("default-recv"));
  // Client: uid 65534, every RIX_* variable removed.
  std::vector<std::string> client{"env"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("RIX_", 0) == 0) {
      client.push_back("-u");
      client.push_back(entry.substr(0, entry.find('=')));
    }
  }
  std::vector<std::string> tool{Program("kipc"), "send",      "--id",    "10",
                                "--cmd",         "0x1B05",    "--query", "--text",
                                "status?",       "--timeout", "20000"};
  tool = Child::AsUser(kOtherUid, tool);
  client.insert(client.end(), tool.begin(), tool.end());
  const std::string out = Out("default-send");
  EXPECT_EQ(Run(client, out), 0) << ReadFile(out);
  EXPECT_EQ(ReadFile(out), "status=0x00000000 command=0x00001B05 size=8 text=\"pong\"\n");
  EXPECT_EQ(receiver->Wait(), 0);
}

}  // namespace
}  // namespace rix::kipc

// Child roles run in the namespace their parent made; the tests get a /run of
// their own for the case on the machine-wide default root.
int main(int argc, char** argv) {
  const int child = rix::kipc::testing::RunChildRole(argc, argv);
  if (child >= 0) return child;
  rix::kipc::g_privateRun = rix_test::PrivateRun();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The socket layer under the pipe classes: names, ownership, busy servers,
// piece boundaries and credentials.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "pipe_test_data.h"
#include "rix/common/pipe_Server.h"
#include "rix/platform/error.h"
#include "rix/platform/message_pipe.h"
#include "test_support.h"

namespace rix::platform {
namespace {

using ReceiveStatus = MessagePipeConnection::ReceiveStatus;

// Gives each test a fresh TempRoot, which lives until the test's own listeners and connections are
// gone.
class MessagePipeTest : public ::testing::Test {
 protected:
  rix::testing::TempRoot root_;
};

// A socket bound at `path` and then closed: what a crashed server leaves.
void LeaveStaleSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that the zeroed address keeps a terminating null after the copied path.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing does not unlink the file, so the name stays in the folder with nobody listening behind
  // it.
  close(fd);
}

// Receives the pieces of one message until its end (bounded by the watchdog
// of the caller); their sizes.
std::vector<size_t> ReceiveAllPieces(MessagePipeConnection& conn) {
  std::vector<size_t> sizes;
  // One byte more than the largest allowed piece, the same size the oversized-piece test passes to
  // ReceivePiece.
  uint8_t buffer[kPipePieceMax + 1];
  for (int spins = 0; spins < 1000000; ++spins) {
    size_t size = 0;
    uint32_t error = 0;
    const ReceiveStatus status = conn.ReceivePiece(buffer, &size, &error);
    if (status == ReceiveStatus::kPiece) sizes.push_back(size);
    // An error ends the loop like a normal end, so a broken transfer shows up as a list of sizes
    // shorter than the caller expects.
    if (status == ReceiveStatus::kEnd || status == ReceiveStatus::kError) break;
    if (status == ReceiveStatus::kWouldBlock) std::this_thread::yield();
  }
  return sizes;
}

// Polls Accept for up to 20 seconds. A null result must come with kErrNoData, meaning no client is
// there yet; any other error fails the test but polling goes on. Null is returned at the deadline.
std::unique_ptr<MessagePipeConnection> AcceptWithin(MessagePipeListener& listener) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    uint32_t error = 0;
    if (auto conn = listener.Accept(&error)) return conn;
    EXPECT_EQ(error, kErrNoData);
    std::this_thread::yield();
  }
  return nullptr;
}

// Checks how a pipe name becomes a file name: letters are lowered, and characters that could leave
// the folder or clash with the escaping are written as percent codes. For "..", only the first dot
// is escaped, so "%2E" + "." + ".sock" gives "%2E..sock". The empty name gets "%00", which keeps
// it from being a bare ".sock".
TEST(MessagePipePathTest, NamesStayOneComponentAndIgnoreCase) {
  rix::testing::TempRoot root;
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {
      {"Log_ServerNamePipe", "log_servernamepipe.sock"},
      {"KIPC_RIXSDK_PIPE", "kipc_rixsdk_pipe.sock"},
      {"a/b", "a%2Fb.sock"},
      {"..", "%2E..sock"},
      {"50%", "50%25.sock"},
      {"", "%00.sock"},
  };
  // This account's namespace in the runtime root.
  const std::string dir =
      std::string(getenv("RIX_RUNTIME_DIR")) + "/" + std::to_string(geteuid()) + "/pipe/";
  for (const Case& c : cases) {
    EXPECT_EQ(MessagePipePath(c.name), dir + c.file) << c.name;
  }
  EXPECT_EQ(MessagePipePath("Log_ServerNamePipe"), MessagePipePath("LOG_SERVERNAMEPIPE"));

  // Long names are shortened but stay distinct.
  const std::string longA(300, 'a');
  // The two names differ only in their 300th character, so simply cutting them off would make them
  // equal.
  const std::string longB = std::string(299, 'a') + "b";
  EXPECT_NE(MessagePipePath(longA), MessagePipePath(longB));
  EXPECT_LE(std::filesystem::path(MessagePipePath(longA)).filename().string().size(), 80u);
}

// A second listener is refused with kErrPipeBusy even when the name is spelled in another case.
// Destroying the first removes its socket file, after which clients get kErrFileNotFound and the
// name can be taken again.
TEST_F(MessagePipeTest, NameIsOwnedByOneListenerAtATime) {
  uint32_t error = 0;
  auto first = MessagePipeListener::Listen("Owned", 4, &error);
  ASSERT_NE(first, nullptr) << error;
  EXPECT_EQ(MessagePipeListener::Listen("OWNED", 4, &error), nullptr);
  EXPECT_EQ(error, kErrPipeBusy);

  const std::string path = first->Path();
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(MessagePipeConnection::Connect("Owned", 1000, &error), nullptr);
  EXPECT_EQ(error, kErrFileNotFound);
  EXPECT_NE(MessagePipeListener::Listen("Owned", 4, &error), nullptr) << error;
}

TEST_F(MessagePipeTest, SomethingElseWhereTheLockFileGoesRefusesTheName) {
  uint32_t error = 0;
  // The returned listener is dropped at once; only the folder it made is needed, because mkdir and
  // mkfifo below do not create parents.
  MessagePipeListener::Listen("Other", 1, &error);  // creates the pipe folder
  struct Case {
    const char* what;
    int (*make)(const char* path);
  } cases[] = {
      {"directory", [](const char* path) { return mkdir(path, 0700); }},
      // Opening a FIFO to read would wait for a writer: it must not hang.
      {"fifo", [](const char* path) { return mkfifo(path, 0600); }},
  };
  for (const Case& c : cases) {
    const std::string name = std::string("Blocked_") + c.what;
    std::string lock = MessagePipePath(name);
    // Swaps the five characters of ".sock" for ".lock", so blocked_fifo.sock becomes
    // blocked_fifo.lock, the file Listen wants to use.
    lock.replace(lock.size() - 5, 5, ".lock");
    ASSERT_EQ(c.make(lock.c_str()), 0) << c.what;
    EXPECT_EQ(MessagePipeListener::Listen(name, 4, &error), nullptr) << c.what;
    // Which error it is does not matter here, only that the refusal reports one.
    EXPECT_NE(error, 0u) << c.what;
  }
}

// The first listener lives only for its statement, so nothing holds the folder when it is removed.
// The second Listen must then build the whole path again, not rely on it having been made earlier
// in this process.
TEST_F(MessagePipeTest, ARemovedRuntimeRootIsMadeAgain) {
  uint32_t error = 0;
  ASSERT_NE(MessagePipeListener::Listen("First", 4, &error), nullptr) << error;
  const std::string runtime = getenv("RIX_RUNTIME_DIR");
  std::filesystem::remove_all(runtime);
  auto listener = MessagePipeListener::Listen("Second", 4, &error);
  ASSERT_NE(listener, nullptr) << error;
  EXPECT_NE(MessagePipeConnection::Connect("Second", 1000, &error), nullptr) << error;
}

TEST_F(MessagePipeTest, ConnectWithoutServerIsFileNotFound) {
  uint32_t error = 0;
  EXPECT_EQ(MessagePipeConnection::Connect("Nobody", 1000, &error), nullptr);
  EXPECT_EQ(error, kErrFileNotFound);
  // The error is reported both through the out parameter and as the thread's last error; this must
  // be read before another call changes it.
  EXPECT_EQ(GetLastError(), kErrFileNotFound);

  // A socket file left by a crashed server reads the same, and a new server
  // takes the name over.
  uint32_t ignored = 0;
  MessagePipeListener::Listen("Other", 1, &ignored);  // creates the pipe folder
  LeaveStaleSocket(MessagePipePath("Crashed"));
  EXPECT_EQ(MessagePipeConnection::Connect("Crashed", 1000, &error), nullptr);
  EXPECT_EQ(error, kErrFileNotFound);
  auto listener = MessagePipeListener::Listen("Crashed", 4, &error);
  ASSERT_NE(listener, nullptr) << error;
  EXPECT_NE(MessagePipeConnection::Connect("Crashed", 1000, &error), nullptr) << error;
}

// Short-lived servers (answer pipes) take no lock file, yet two servers never
// hold one name, a crash's leftover is taken over, and each kind refuses to
// take a name the other kind listens on.
TEST_F(MessagePipeTest, ShortLivedServersOwnTheirNameWithoutALockFile) {
  uint32_t error = 0;
  auto first = MessagePipeListener::ListenShortLived("Answer", 4, &error);
  ASSERT_NE(first, nullptr) << error;
  const std::string path = first->Path();
  const std::string dir = std::filesystem::path(path).parent_path();
  EXPECT_FALSE(std::filesystem::exists(dir + "/answer.lock"));
  EXPECT_EQ(MessagePipeListener::ListenShortLived("ANSWER", 4, &error), nullptr);
  EXPECT_EQ(error, kErrPipeBusy);
  // A long-lived listener must notice the short-lived one as well, although there is no lock file
  // to tell it.
  EXPECT_EQ(MessagePipeListener::Listen("Answer", 4, &error), nullptr);
  EXPECT_EQ(error, kErrPipeBusy);
  auto client = MessagePipeConnection::Connect("Answer", 1000, &error);
  ASSERT_NE(client, nullptr) << error;
  EXPECT_NE(AcceptWithin(*first), nullptr);

  // The client is still connected at this point; an open connection must not keep the name or its
  // socket file alive.
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(MessagePipeConnection::Connect("Answer", 1000, &error), nullptr);
  EXPECT_EQ(error, kErrFileNotFound);

  // A long-lived server holds its name against a short-lived one.
  auto locked = MessagePipeListener::Listen("Held", 4, &error);
  ASSERT_NE(locked, nullptr) << error;
  EXPECT_EQ(MessagePipeListener::ListenShortLived("Held", 4, &error), nullptr);
  EXPECT_EQ(error, kErrPipeBusy);

  // A crash's leftover socket file is replaced; nothing temporary is left.
  LeaveStaleSocket(MessagePipePath("Crashed"));
  auto taken = MessagePipeListener::ListenShortLived("Crashed", 4, &error);
  ASSERT_NE(taken, nullptr) << error;
  EXPECT_NE(MessagePipeConnection::Connect("Crashed", 1000, &error), nullptr) << error;
  EXPECT_FALSE(std::filesystem::exists(dir + "/crashed.lock"));
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // No pipe's own file can begin with a dot, since a leading dot in a name is escaped, so such
    // an entry would be a leftover.
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }

  // A server that replaced the name of one that shut down keeps it when the
  // first is destroyed.
  auto shut = MessagePipeListener::ListenShortLived("Handed", 4, &error);
  ASSERT_NE(shut, nullptr) << error;
  // After Shutdown the object still exists but has given up the name. Its later destruction must
  // not delete the socket file, which by then belongs to the new server.
  shut->Shutdown();
  auto next = MessagePipeListener::ListenShortLived("Handed", 4, &error);
  ASSERT_NE(next, nullptr) << error;
  shut.reset();
  EXPECT_NE(MessagePipeConnection::Connect("Handed", 1000, &error), nullptr) << error;
}

// Write cuts a message into full pieces and a rest: 3000 = 1024 + 1024 + 952. The client closes
// before the server accepts, so the test also shows that queued pieces, and the peer's
// credentials, outlast the client's end.
TEST_F(MessagePipeTest, ClientWritesArriveInPiecesOfAtMost1024) {
  uint32_t error = 0;
  auto listener = MessagePipeListener::Listen("Pieces", 4, &error);
  ASSERT_NE(listener, nullptr) << error;
  const std::vector<uint8_t> data = rix::testing::Pattern(3000);
  CPipeClient client;
  ASSERT_TRUE(client.Open(L"Pieces"));
  uint32_t length = static_cast<uint32_t>(data.size());
  ASSERT_TRUE(client.Write(data.data(), &length));
  EXPECT_EQ(length, 3000u);
  client.Close();

  auto conn = AcceptWithin(*listener);
  ASSERT_NE(conn, nullptr);
  // Both ends live in this process, so the peer's ids have to be the test's own.
  EXPECT_EQ(conn->PeerUid(), getuid());
  EXPECT_EQ(conn->PeerPid(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(ReceiveAllPieces(*conn), (std::vector<size_t>{1024, 1024, 952}));
}

TEST_F(MessagePipeTest, OversizedPieceIsReported) {
  uint32_t error = 0;
  auto listener = MessagePipeListener::Listen("Big", 4, &error);
  ASSERT_NE(listener, nullptr);
  auto client = MessagePipeConnection::Connect("Big", 1000, &error);
  ASSERT_NE(client, nullptr);
  // The size has to be refused before the data is touched, as the buffer holds far fewer bytes
  // than the length claims.
  EXPECT_FALSE(client->SendPiece("x", kPipePieceMax + 1, &error));
  EXPECT_EQ(error, kErrInvalidParameter);
  const std::vector<uint8_t> big(2000, 1);
  // Writes to the socket directly to get past the limit in SendPiece. The receiver must report the
  // packet as too large instead of handing on a shortened piece.
  ASSERT_EQ(send(client->Fd(), big.data(), big.size(), 0), 2000);

  auto conn = AcceptWithin(*listener);
  ASSERT_NE(conn, nullptr);
  uint8_t buffer[kPipePieceMax + 1];
  size_t size = 0;
  EXPECT_EQ(conn->ReceivePiece(buffer, &size, &error), ReceiveStatus::kTooLarge);
  EXPECT_EQ(error, kErrMoreData);
}

// One client after another connects, sends one piece and closes at once,
// while the server polls without waiting: the end of a connection must never
// be reported before the piece the client wrote ahead of its close. The
// window in which the kernel shows the close first is narrow, so this takes
// many connections (RIX_TEST_PIPE_CLOSE_ROUNDS raises their number for a
// longer run).
TEST_F(MessagePipeTest, APieceWrittenJustBeforeTheCloseIsNeverLost) {
  int rounds = 100000;
  if (const char* env = getenv("RIX_TEST_PIPE_CLOSE_ROUNDS")) rounds = std::max(1, atoi(env));
  uint32_t error = 0;
  auto listener = MessagePipeListener::Listen("CloseRace", 4, &error);
  ASSERT_NE(listener, nullptr) << error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  std::atomic<bool> stop{false};
  auto sender = std::async(std::launch::async, [&] {
    for (uint32_t i = 0; i < static_cast<uint32_t>(rounds) && !stop; ++i) {
      uint32_t code = 0;
      auto client = MessagePipeConnection::Connect("CloseRace", 10000, &code);
      if (client == nullptr) return false;
      // Vary where the send falls against the server's polling.
      for (uint32_t spin = 0; spin < (i % 64) * 16; ++spin) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
      }
      if (!client->SendPiece(&i, sizeof i, &code)) return false;
    }
    return true;
  });
  int lost = 0;
  int received = 0;
  uint8_t buffer[kPipePieceMax + 1];
  for (uint32_t i = 0; i < static_cast<uint32_t>(rounds); ++i) {
    std::unique_ptr<MessagePipeConnection> conn;
    while (conn == nullptr && std::chrono::steady_clock::now() < deadline) {
      conn = listener->Accept(&error);
    }
    ASSERT_NE(conn, nullptr) << "round " << i;
    std::string got;
    for (;;) {
      size_t size = 0;
      const ReceiveStatus status = conn->ReceivePiece(buffer, &size, &error);
      if (status == ReceiveStatus::kPiece) got.append(reinterpret_cast<char*>(buffer), size);
      if (status == ReceiveStatus::kEnd || status == ReceiveStatus::kError ||
          status == ReceiveStatus::kTooLarge || std::chrono::steady_clock::now() > deadline) {
        break;
      }
    }
    uint32_t value = 0;
    if (got.size() == sizeof value) std::memcpy(&value, got.data(), sizeof value);
    if (got.size() != sizeof value || value != i) {
      ++lost;
    } else {
      ++received;
    }
  }
  stop = true;
  EXPECT_TRUE(sender.get());
  EXPECT_EQ(lost, 0) << "of " << rounds << " messages";
  EXPECT_EQ(received, rounds);
}

TEST_F(MessagePipeTest, BusyServerMakesClientsWaitThenLetsThemIn) {
  uint32_t error = 0;
  auto listener = MessagePipeListener::Listen("Busy", 1, &error);
  ASSERT_NE(listener, nullptr);
  // Fill the queue of waiting clients until a short wait gives up.
  std::vector<std::unique_ptr<MessagePipeConnection>> queued;
  // Each connection is kept in the vector so that its place stays taken. The limit of 16 stops the
  // loop if the server never reports itself busy, and the check on the size below then fails the
  // test.
  for (int i = 0; i < 16; ++i) {
    auto conn = MessagePipeConnection::Connect("Busy", 200, &error);
    if (conn == nullptr) break;
    queued.push_back(std::move(conn));
  }
  ASSERT_EQ(error, kErrPipeBusy);
  ASSERT_LT(queued.size(), 16u);

  // A patient client gets in as soon as the server takes one.
  auto patient = std::async(std::launch::async, [] {
    uint32_t err = 0;
    auto conn = MessagePipeConnection::Connect("Busy", 20000, &err);
    return conn != nullptr ? 0u : err;
  });
  // Accepting one queued client frees a place for the waiting one; it does not matter whether that
  // thread has begun to connect by then. If this assertion fails, the future's destructor still
  // waits for the thread to finish.
  ASSERT_NE(AcceptWithin(*listener), nullptr);
  EXPECT_EQ(patient.get(), 0u);
}

// A socket address holds only a short path, 108 bytes on Linux, and the two added folder names
// alone take 150. Listening, connecting and sending must work all the same.
TEST_F(MessagePipeTest, LongRuntimePathStillWorks) {
  const std::string deep = root_.path() + "/" + std::string(90, 'd') + "/" + std::string(60, 'e');
  setenv("RIX_RUNTIME_DIR", deep.c_str(), 1);
  std::filesystem::create_directories(deep);
  // Makes sure the path really is too long for the address, as the test would otherwise prove
  // nothing.
  ASSERT_GT(MessagePipePath("Deep").size(), sizeof(sockaddr_un::sun_path));

  uint32_t error = 0;
  auto listener = MessagePipeListener::Listen("Deep", 4, &error);
  ASSERT_NE(listener, nullptr) << error;
  auto client = MessagePipeConnection::Connect("Deep", 1000, &error);
  ASSERT_NE(client, nullptr) << error;
  ASSERT_TRUE(client->SendPiece("hello", 5, &error));
  // Closing the client ends the message, which lets ReceiveAllPieces stop after the single piece
  // of five bytes.
  client.reset();
  auto conn = AcceptWithin(*listener);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(ReceiveAllPieces(*conn), (std::vector<size_t>{5}));
}

}  // namespace
}  // namespace rix::platform

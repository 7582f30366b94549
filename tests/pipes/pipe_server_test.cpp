// CPipeServer and CPipeClient: whole messages, the stop object, busy names,
// broken clients and the peer's credentials.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pipe_test_data.h"
#include "rix/common/pipe_Server.h"
#include "rix/platform/clock.h"
#include "rix/platform/error.h"
#include "rix/platform/message_pipe.h"
#include "rix/platform/sync.h"
#include "test_support.h"

namespace rix {
namespace {

using namespace std::chrono_literals;

// Searched for as a substring of the traced messages, so it must stay letter for letter what
// FetchCmd logs when the stop object ends it.
constexpr const wchar_t* kStopText = L"[CPipeServer::FetchCmd] User define object is not signaled!";

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stop_ = platform::Event::CreateLocal(true, false);
    ASSERT_NE(stop_, nullptr);
  }

  // Sends `data` from another thread with a CPipeClient.
  std::thread SendLater(const std::wstring& pipe, std::vector<uint8_t> data) {
    // The lambda owns copies of the name and the data, so the caller's variables may go away while
    // the thread runs. A failing ASSERT_TRUE returns from the lambda only: the test itself goes on
    // into FetchCmd, and the watchdog then ends that wait.
    return std::thread([pipe, data = std::move(data)] {
      CPipeClient client;
      ASSERT_TRUE(client.Open(pipe));
      uint32_t length = static_cast<uint32_t>(data.size());
      // `length` goes in as the wanted size and comes back as the number of bytes written.
      EXPECT_TRUE(client.Write(data.data(), &length));
      EXPECT_EQ(length, data.size());
      client.Close();
    });
  }

  // Signals the stop object once `tid` sleeps in a wait (bounded), so that
  // the stop reaches a FetchCmd that is really waiting.
  std::thread StopWhenAsleep(pid_t tid) {
    return std::thread([this, tid] {
      const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(stat);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        // The command name stands in parentheses and may itself hold spaces or ')', so the last
        // ')' is the reliable end. The state letter follows one space later: in "77 (a) b) S 1" it
        // is the 'S' two places after the last ')'.
        const size_t close = content.rfind(')');
        if (close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'S') {
          break;
        }
        std::this_thread::sleep_for(1ms);
      }
      // Reached after the deadline too, so the fetch is stopped even if the sleeping state was
      // never seen.
      stop_->Set();
    });
  }

  rix::testing::TempRoot root_;
  rix::testing::TraceCapture trace_;
  // Declared before watchdog_ and so destroyed after it: the watchdog's destructor joins a thread
  // that may still call Set() on this event.
  std::shared_ptr<platform::Event> stop_;
  // Ends a FetchCmd that would otherwise wait for ever.
  rix::testing::Watchdog watchdog_{60s, [this] { stop_->Set(); }};
};

TEST_F(PipeServerTest, ReturnsEachMessageWholeAndServesTheNext) {
  CPipeServer server;
  ASSERT_TRUE(server.Initial(L"Messages", stop_));
  // Sizes around the piece size and the 512000-byte buffer; 0 is a client
  // that connects and closes without writing.
  const size_t sizes[] = {3000, 0, 1, 1024, 1025, 512000, 600000, 0, 1100001, 7};
  // One server takes all the clients in turn, so bytes left over from one message would show in
  // the next, as when the 0 follows 600000.
  for (size_t size : sizes) {
    const std::vector<uint8_t> data = rix::testing::Pattern(size);
    std::thread client = SendLater(L"Messages", data);
    // The old byte must be gone afterwards; for size 0 this shows that FetchCmd empties the vector
    // even when nothing arrives.
    std::vector<uint8_t> out{42};
    ASSERT_TRUE(server.FetchCmd(out)) << size;
    client.join();
    EXPECT_EQ(out.size(), size);
    EXPECT_TRUE(out == data) << "content differs for " << size;
    // The client is a thread of this process, so the peer's ids are the test's own.
    EXPECT_EQ(server.PeerUid(), getuid());
    EXPECT_EQ(server.PeerPid(), static_cast<uint32_t>(getpid()));
  }
}

TEST_F(PipeServerTest, StopObjectEndsAWaitingFetch) {
  CPipeServer server;
  ASSERT_TRUE(server.Initial(L"Stopped", stop_));
  // The stopper watches the calling thread, so it has to be started before FetchCmd blocks that
  // thread.
  std::thread stopper = StopWhenAsleep(gettid());
  std::vector<uint8_t> out;
  EXPECT_FALSE(server.FetchCmd(out));
  stopper.join();
  EXPECT_TRUE(out.empty());
  // The checks in the loop run only for a matching record; without this flag a missing trace line
  // would go unnoticed.
  bool logged = false;
  for (const auto& r : trace_.Records()) {
    if (r.message.find(kStopText) != std::wstring::npos) {
      logged = true;
      EXPECT_EQ(r.level, 5);
      EXPECT_EQ(r.sourceFile, L"pipe_Server");
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(PipeServerTest, StopObjectEndsAFetchStuckOnASilentClient) {
  CPipeServer server;
  ASSERT_TRUE(server.Initial(L"Silent", stop_));
  uint32_t error = 0;
  auto silent = platform::MessagePipeConnection::Connect("Silent", 1000, &error);
  ASSERT_NE(silent, nullptr);
  // The four bytes begin a message, but `silent` stays open until the test returns. Closing it
  // earlier would end the message, and FetchCmd could return without the stop.
  ASSERT_TRUE(silent->SendPiece("part", 4, &error));
  std::thread stopper = StopWhenAsleep(gettid());
  std::vector<uint8_t> out;
  EXPECT_FALSE(server.FetchCmd(out));
  stopper.join();
  EXPECT_TRUE(trace_.Contains(kStopText));
}

TEST_F(PipeServerTest, OwnStopEventWhenNoneIsGiven) {
  CPipeServer server;
  ASSERT_TRUE(server.Initial(L"OwnStop", nullptr));
  ASSERT_NE(server.StopObject(), nullptr);
  uint32_t error = 0;
  // The event's name carries the id of the thread that called Initial, which is this one; from
  // another thread the name would differ.
  const std::string name = "PIPE_OBJ_LOCAL_EVENT_" + std::to_string(platform::CurrentThreadId());
  auto byName = platform::Event::Open(name, &error);
  ASSERT_NE(byName, nullptr) << error;
  // Set before FetchCmd starts: a stop that came early must still count, so no second thread is
  // needed.
  byName->Set();
  std::vector<uint8_t> out;
  EXPECT_FALSE(server.FetchCmd(out));
}

TEST_F(PipeServerTest, OpenWithoutServerFailsWithFileNotFound) {
  CPipeClient client;
  EXPECT_FALSE(client.Open(L"NoSuchPipe"));
  EXPECT_EQ(client.LastError(), platform::kErrFileNotFound);
  EXPECT_EQ(platform::GetLastError(), platform::kErrFileNotFound);
  // Starts above zero so that the check below proves that a failed Write resets the count.
  uint32_t length = 3;
  EXPECT_FALSE(client.Write("abc", &length));
  EXPECT_EQ(length, 0u);
}

TEST_F(PipeServerTest, NameServedAlreadyFailsAfterRetries) {
  CPipeServer first;
  ASSERT_TRUE(first.Initial(L"Taken", stop_));
  CPipeServer second;
  // The other spelling is deliberate: pipe names are compared without regard to case, so "TAKEN"
  // collides with "Taken".
  EXPECT_FALSE(second.Initial(L"TAKEN", stop_));
  EXPECT_EQ(platform::GetLastError(), platform::kErrPipeBusy);
  EXPECT_TRUE(trace_.Contains(L"[CPipeServer::Initial] Retry 5 times. Still Failed!"));

  // The first server is unharmed.
  std::thread client = SendLater(L"Taken", {1, 2, 3});
  std::vector<uint8_t> out;
  EXPECT_TRUE(first.FetchCmd(out));
  client.join();
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(PipeServerTest, ClientKilledMidMessageDoesNotBreakTheServer) {
  CPipeServer server;
  ASSERT_TRUE(server.Initial(L"Crashy", stop_));
  const std::string runtime = getenv("RIX_RUNTIME_DIR");

  const pid_t dying = rix::testing::SpawnChild({"partial", runtime, "Crashy", "1500"});
  ASSERT_GT(dying, 0);
  std::vector<uint8_t> out;
  // The death of the client ends its message just as a normal close does: FetchCmd returns true
  // with the bytes received so far, and its result alone does not tell a cut message from a whole
  // one.
  ASSERT_TRUE(server.FetchCmd(out));
  EXPECT_EQ(out, rix::testing::Pattern(1500));  // what arrived before the end
  const int dyingStatus = rix::testing::WaitChild(dying);
  ASSERT_TRUE(WIFSIGNALED(dyingStatus)) << dyingStatus;
  EXPECT_EQ(WTERMSIG(dyingStatus), SIGKILL);

  const pid_t healthy = rix::testing::SpawnChild({"send", runtime, "Crashy", "3000"});
  ASSERT_GT(healthy, 0);
  ASSERT_TRUE(server.FetchCmd(out));
  EXPECT_EQ(out, rix::testing::Pattern(3000));
  // This client is a process of its own, so the id must come from the current connection and be
  // neither the test's nor the dead child's.
  EXPECT_EQ(server.PeerPid(), static_cast<uint32_t>(healthy));
  EXPECT_EQ(server.PeerUid(), getuid());
  const int status = rix::testing::WaitChild(healthy);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PipeServerTest, ClientWithOversizedPieceIsDroppedAndTheNextServed) {
  CPipeServer server;
  ASSERT_TRUE(server.Initial(L"Rogue", stop_));
  uint32_t error = 0;
  auto rogue = platform::MessagePipeConnection::Connect("Rogue", 1000, &error);
  ASSERT_NE(rogue, nullptr);
  const std::vector<uint8_t> big(4000, 9);
  // Writes to the socket directly, without SendPiece, to get a piece of 4000 bytes across. The
  // result 4000 confirms that it left in one go.
  ASSERT_EQ(send(rogue->Fd(), big.data(), big.size(), 0), 4000);
  rogue.reset();
  std::thread client = SendLater(L"Rogue", {7, 8});
  std::vector<uint8_t> out;
  // A single call must discard the rogue's piece and go on to the next client; neither a failure
  // nor an empty message may be reported in between.
  ASSERT_TRUE(server.FetchCmd(out));
  client.join();
  EXPECT_EQ(out, (std::vector<uint8_t>{7, 8}));
}

}  // namespace
}  // namespace rix

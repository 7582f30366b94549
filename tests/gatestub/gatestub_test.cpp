// gatestub against a stand-in of the service manager's notification socket:
// the real program, real signals, real datagrams.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "service_status.h"

namespace {

using namespace std::chrono_literals;

// Waits for `pid` to end within `timeout`; its wait status, or -1.
int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  // The steady clock keeps the bound right if the wall clock is changed. The deadline is tested
  // only after a waitpid, so even a 0 ms timeout polls once.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    // A failed waitpid, such as for a child already reaped, also gives -1, so callers can't tell
    // it from a timeout.
    if (done < 0 || std::chrono::steady_clock::now() > deadline) return -1;
    usleep(2000);
  }
}

// `env` becomes the child's whole environment; nothing is inherited from the test. The pointers
// borrow from `env`, which outlives the posix_spawn call. Gives the pid, which the caller must
// reap, or -1.
pid_t Spawn(const std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(GATESTUB_PATH), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, GATESTUB_PATH, nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

// A Unix datagram socket standing in for the service manager's.
class NotifyStandIn : public ::testing::Test {
 protected:
  // The socket is bound before any test starts the program, so the first datagram is queued even
  // if nobody is reading yet.
  void SetUp() override {
    char dir[] = "/tmp/gatestub_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void TearDown() override {
    // The zero timeout reaps a child that has just ended; one still running is killed, then waited
    // for without a bound.
    if (pid_ > 0 && WaitExit(pid_, 0ms) == -1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
    // Closing a bound socket leaves its file behind, and rmdir needs an empty directory.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  // The next datagram, or "" after a generous bound.
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return {};
    char buffer[512];
    // One recv takes exactly one datagram, so messages never run together; bytes past 512 would be
    // cut off.
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

  void Start(const std::string& notifyName) {
    pid_ = Spawn({"NOTIFY_SOCKET=" + notifyName});
    ASSERT_GT(pid_, 0);
  }

  std::string dir_, path_;
  int fd_ = -1;
  pid_t pid_ = -1;
};

TEST_F(NotifyStandIn, ReportsEveryStateAndExitsZeroAfterStopped) {
  Start(path_);
  // Waiting for READY comes first because an unhandled SIGUSR1 ends a process by default.
  EXPECT_EQ(Next(), "READY=1\nSTATUS=running (state 4, checkpoint 0)");
  // Table of controls in order, each with the notification it must produce.
  const struct {
    int signo;
    const char* expected;
  } steps[] = {
      {SIGUSR1, "STATUS=paused (state 7, checkpoint 1)"},
      {SIGUSR1, "STATUS=paused (state 7, checkpoint 2)"},
      {SIGUSR2, "STATUS=running (state 4, checkpoint 0)"},
      {SIGUSR1, "STATUS=paused (state 7, checkpoint 1)"},
      {SIGTERM, "STOPPING=1\nSTATUS=stopped (state 1, checkpoint 0)"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.expected);
    ASSERT_EQ(kill(pid_, step.signo), 0);
    // Reading the reply before the next kill matters: two pending SIGUSR1 merge into one, and
    // checkpoint 2 would never appear.
    EXPECT_EQ(Next(), step.expected);
  }
  const int status = WaitExit(pid_, 30s);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(NotifyStandIn, InterrogateReportsNothingAndShutdownFromPauseStops) {
  Start(path_);
  ASSERT_EQ(Next(), "READY=1\nSTATUS=running (state 4, checkpoint 0)");
  ASSERT_EQ(kill(pid_, SIGUSR1), 0);
  ASSERT_EQ(Next(), "STATUS=paused (state 7, checkpoint 1)");
  ASSERT_EQ(kill(pid_, SIGHUP), 0);  // interrogate: nothing is reported
  ASSERT_EQ(kill(pid_, SIGINT), 0);
  // A report caused by SIGHUP would be queued ahead of this one and fail the comparison.
  EXPECT_EQ(Next(), "STOPPING=1\nSTATUS=stopped (state 1, checkpoint 0)");
  const int status = WaitExit(pid_, 30s);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(NotifyStandIn, AbstractSocketNameIsReached) {
  // The replacement goes into `fd_`, so Next and TearDown work on it unchanged.
  close(fd_);
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd_, 0);
  const std::string name = "gatestub_test_" + std::to_string(getpid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Byte 0 of `sun_path` stays zero, which marks an abstract name; Start passes it as "@".
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length must end with the name, since trailing zeros would count as part of it: for
  // "gatestub_test_123", 17 bytes plus the leading zero.
  ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  Start("@" + name);
  EXPECT_EQ(Next(), "READY=1\nSTATUS=running (state 4, checkpoint 0)");
  kill(pid_, SIGTERM);
  EXPECT_EQ(Next(), "STOPPING=1\nSTATUS=stopped (state 1, checkpoint 0)");
}

TEST(GatestubShell, WithoutNotifySocketExitsZeroAtOnce) {
  const pid_t pid = Spawn({});
  ASSERT_GT(pid, 0);
  const int status = WaitExit(pid, 30s);
  ASSERT_NE(status, -1) << "gatestub kept running without NOTIFY_SOCKET";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(GatestubStatus, InterrogateAndUnknownControlsChangeNothing) {
  gatestub::ServiceStatusKeeper keeper;
  // Pausing first gives the later checks a state to lose: a further pause would raise the
  // checkpoint to 2, a resume would clear it.
  ASSERT_TRUE(keeper.Apply(gatestub::ServiceControl::kPause));
  EXPECT_FALSE(keeper.Apply(gatestub::ServiceControl::kInterrogate));
  EXPECT_FALSE(keeper.Apply(static_cast<gatestub::ServiceControl>(200)));
  EXPECT_EQ(keeper.Status().checkPoint, 1u);
  EXPECT_EQ(keeper.Status().currentState, gatestub::ServiceState::kPaused);
  EXPECT_EQ(keeper.Status().controlsAccepted, 7u);
  EXPECT_EQ(keeper.Status().serviceType, 0x10u);
}

}  // namespace

// The TCP layer over real loopback sockets: taking connections without
// blocking, the readiness wait over a listener and its connections, and the
// owner of a client's socket as the kernel's socket table tells it (also for
// a client of another account, run through setpriv).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rix/platform/error.h"
#include "rix/platform/sock_diag.h"
#include "rix/platform/tcp.h"

extern char** environ;

namespace rix::platform {
namespace {

// A client socket connected to 127.0.0.1:port, IPv4 or IPv6 (v4-mapped).
int Connect(uint16_t port, bool ipv6 = false) {
  // A v4-mapped address makes an AF_INET6 socket speak IPv4, so it reaches the IPv4 listener while
  // the client's end stays an IPv6 socket in the kernel. The caller owns the returned descriptor;
  // on failure it is closed here and -1 comes back.
  if (ipv6) {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa.sin6_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    close(fd);
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  close(fd);
  return -1;
}

// Null covers a failed wait, a wait that ran out of time and a failed accept alike. Running out of
// time is not a failure of WaitTcpReadable: it returns true with ready.listener false, hence the
// second check.
std::unique_ptr<TcpConnection> AcceptWithin(TcpListener& listener, uint32_t timeoutMs) {
  TcpReadiness ready;
  uint32_t error = 0;
  if (!WaitTcpReadable(&listener, {}, timeoutMs, &ready, &error) || !ready.listener) return nullptr;
  return listener.AcceptNow(&error);
}

TEST(TcpSocketOwner, OwnClientsOverIpv4AndIpv6AreThisAccounts) {
  uint32_t error = 0;
  auto listener = TcpListener::Listen("127.0.0.1", 0, &error);
  ASSERT_TRUE(listener) << error;
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6 socket, v4-mapped address" : "IPv4 socket");
    const int client = Connect(listener->Port(), ipv6);
    ASSERT_GE(client, 0);
    auto connection = AcceptWithin(*listener, 10000);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->LocalAddress(), "127.0.0.1");
    EXPECT_EQ(connection->LocalPort(), listener->Port());
    TcpSocketOwner owner;
    ASSERT_TRUE(connection->PeerOwner(&owner, &error)) << error;
    EXPECT_EQ(owner.uid, geteuid());
    EXPECT_NE(owner.inode, 0u);
    EXPECT_EQ(owner.state, 1u);  // established
    // Once the client has closed its socket, nobody owns that end any more.
    close(client);
    // The server's end is still open, so the client's end can linger in the kernel without an
    // owner. The look-up is retried for about 10 s (1000 tries, 10 ms apart), and only
    // kErrFileNotFound counts as gone, not just any failure.
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
      gone = !connection->PeerOwner(&owner, &error) && error == kErrFileNotFound;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
  }
}

TEST(TcpSocketOwner, UnknownEndsAndBadAddresses) {
  TcpSocketOwner owner;
  uint32_t error = 0;
  auto listener = TcpListener::Listen("127.0.0.1", 0, &error);
  ASSERT_TRUE(listener);
  // The listening socket itself is no client: a look-up of its address with
  // a made-up other end finds nothing.
  EXPECT_FALSE(FindTcpSocketOwner("127.0.0.1", listener->Port(), "127.0.0.1", 1, &owner, &error));
  EXPECT_EQ(error, kErrFileNotFound);
  // A host name is refused as a bad parameter, not resolved: addresses must be numeric.
  EXPECT_FALSE(FindTcpSocketOwner("localhost", 1, "127.0.0.1", 2, &owner, &error));
  EXPECT_EQ(error, kErrInvalidParameter);
}

// curl under uid 65534 connects; the server sees that account as its owner.
TEST(TcpSocketOwner, ClientOfAnotherAccount) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "running curl as uid 65534 needs root and setpriv";
  }
  uint32_t error = 0;
  auto listener = TcpListener::Listen("127.0.0.1", 0, &error);
  ASSERT_TRUE(listener);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener->Port()) + "/";
  // setpriv replaces itself with curl, so the spawned pid is curl's own. The proxy option keeps
  // the connection direct whatever the inherited environment says, and the 30 s limit bounds the
  // waitpid at the end.
  std::vector<std::string> args{"/usr/bin/setpriv",
                                "--reuid=65534",
                                "--regid=65534",
                                "--clear-groups",
                                "curl",
                                "-s",
                                "--noproxy",
                                "*",
                                "--max-time",
                                "30",
                                "-o",
                                "/dev/null",
                                url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(0, posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ));
  auto connection = AcceptWithin(*listener, 30000);
  ASSERT_TRUE(connection);
  TcpSocketOwner owner;
  // The look-up has to come before Close: curl is still waiting for its reply here and so holds
  // its socket open.
  EXPECT_TRUE(connection->PeerOwner(&owner, &error)) << error;
  EXPECT_EQ(owner.uid, 65534u);
  // Closing without a reply ends curl's request with an error, so only its reaping is checked, not
  // its exit status.
  connection->Close(&error);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

TEST(TcpReadiness, ListenerAndConnectionsAndClose) {
  uint32_t error = 0;
  auto listener = TcpListener::Listen("127.0.0.1", 0, &error);
  ASSERT_TRUE(listener);
  EXPECT_FALSE(listener->AcceptNow(&error));
  EXPECT_EQ(error, kWsaWouldBlock);
  TcpReadiness ready;
  // A timeout of 0 polls once; finding nothing ready is still success, with the flags left false.
  ASSERT_TRUE(WaitTcpReadable(listener.get(), {}, 0, &ready, &error));
  EXPECT_FALSE(ready.listener);

  const int client = Connect(listener->Port());
  auto connection = AcceptWithin(*listener, 10000);
  ASSERT_TRUE(connection);
  // ready.connections follows the order of this array, so index 0 is this connection.
  TcpConnection* watched[] = {connection.get()};
  ASSERT_TRUE(WaitTcpReadable(listener.get(), watched, 0, &ready, &error));
  EXPECT_FALSE(ready.connections.at(0));
  ASSERT_EQ(send(client, "x", 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(WaitTcpReadable(listener.get(), watched, 10000, &ready, &error));
  EXPECT_TRUE(ready.connections.at(0));
  EXPECT_FALSE(ready.listener);
  char byte = 0;
  EXPECT_EQ(connection->Receive(&byte, 1, 0, &error), 1);
  EXPECT_EQ(connection->SendNow("ok", 2, &error), 2);
  close(client);

  // Close from another thread wakes a wait without limit.
  std::thread closer([&] {
    // The pause makes it likely, though not certain, that the main thread is already waiting when
    // Close runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    listener->Close();
  });
  ASSERT_TRUE(WaitTcpReadable(listener.get(), {}, kInfinite, &ready, &error));
  closer.join();
  // A closed listener is reported as ready, which sends the caller on to AcceptNow; there
  // kWsaInterrupted tells closing apart from the kWsaWouldBlock of an empty queue.
  EXPECT_TRUE(ready.listener);
  EXPECT_FALSE(listener->AcceptNow(&error));
  EXPECT_EQ(error, kWsaInterrupted);
}

}  // namespace
}  // namespace rix::platform

// The CGI relay against servers that stall it at each stage of the exchange:
// a name lookup that gets no answer, a connection never accepted, an upload
// never read, a request never answered, a body at one byte a second. Each
// stall would hold the relay for a minute or more; TimeOutOfCGICall bounds it.
//
// The program runs in a network namespace of its own (loopback only) and a
// mount namespace whose resolver configuration names a silent resolver on
// 127.0.0.1:53, so nothing of the machine's network or resolver takes part.
// Without the namespaces (not root) the lookup case is skipped and the others
// run on the machine's loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "private_namespace.h"
#include "rix/server/cntrixutil_HTTPRequest.h"
#include "server_test_support.h"

namespace rix {
namespace {

using namespace std::chrono_literals;
using servertest::SetDword;
using servertest::SetText;
using servertest::TraceCapture;

// Why the namespaces could not be made (empty when they were).
std::string g_isolation = "not attempted";

constexpr const char* kStalledName = "stall.rix.test";
constexpr uint32_t kTimeoutMs = 1500;
// Far below what any stall would last, far above the time-out and its grace.
constexpr auto kBound = 20s;

int LoopbackSocket(int type, uint16_t port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// How a server stalls the relay.
enum class Stall {
  kLookup,      // the resolver on 127.0.0.1:53 reads the queries and never answers
  kNoAccept,    // its accept queue is full: the connection is never made
  kNeverReads,  // accepts and never reads: the upload fills the buffers and stops
  kSilent,      // reads the whole request and never answers
  kTrickle,     // answers the head, then one body byte a second
};

// A server on loopback that stalls in one way; it records what it saw.
class StallServer {
 public:
  explicit StallServer(Stall stall) : stall_(stall) {
    if (stall == Stall::kLookup) {
      fd_ = LoopbackSocket(SOCK_DGRAM, 53);
    } else {
      fd_ = LoopbackSocket(SOCK_STREAM, 0);
      if (fd_ >= 0 && listen(fd_, stall == Stall::kNoAccept ? 0 : 16) != 0) {
        close(fd_);
        fd_ = -1;
      }
    }
    if (fd_ < 0) return;
    port_ = PortOf(fd_);
    if (stall == Stall::kNoAccept) {
      FillAcceptQueue();
    } else {
      thread_ = std::thread([this] { Serve(); });
    }
  }
  ~StallServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const int fd : held_) close(fd);
    if (fd_ >= 0) close(fd_);
  }
  StallServer(const StallServer&) = delete;
  StallServer& operator=(const StallServer&) = delete;

  uint16_t Port() const { return port_; }
  bool Ready() const { return fd_ >= 0 && (stall_ != Stall::kNoAccept || queueFull_); }
  size_t BytesRead() const { return bytesRead_; }
  bool SawQueryFor(const std::string& name) {
    std::lock_guard guard(lock_);
    return seen_.find(name) != std::string::npos;
  }

 private:
  // Connections of our own until one is left waiting: the queue is full, and
  // the kernel drops every further connection request.
  void FillAcceptQueue() {
    for (int i = 0; i < 16 && !queueFull_; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      held_.push_back(fd);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port_);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) continue;
      pollfd p{fd, POLLOUT, 0};
      queueFull_ = poll(&p, 1, 500) == 0;  // not connected within half a second
    }
  }

  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      if (stall_ == Stall::kLookup) {
        char query[512];
        const ssize_t n = recv(fd_, query, sizeof query, 0);
        if (n <= 0) continue;
        std::lock_guard guard(lock_);
        // The query's name as its labels: "\x05stall\x03rix\x04test".
        for (ssize_t i = 12; i < n; ++i) {
          const auto c = static_cast<unsigned char>(query[i]);
          seen_ += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
        }
        seen_ += '\n';
        continue;
      }
      const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      held_.push_back(fd);
      if (stall_ == Stall::kNeverReads) continue;
      ReadRequest(fd);
      if (stall_ == Stall::kTrickle) Trickle(fd);
    }
  }

  // The head and the body it announces.
  void ReadRequest(int fd) {
    std::string data;
    size_t want = std::string::npos;
    while (!stop_ && data.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      char buffer[65536];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      bytesRead_ += static_cast<size_t>(n);
      data.append(buffer, static_cast<size_t>(n));
      const size_t end = data.find("\r\n\r\n");
      const size_t length = data.find("Content-Length: ");
      if (end != std::string::npos && length != std::string::npos && length < end) {
        want = end + 4 + std::stoul(data.substr(length + 16));
      }
    }
  }

  void Trickle(int fd) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) <= 0) return;
    while (!stop_) {
      if (send(fd, "x", 1, MSG_NOSIGNAL) <= 0) return;  // the relay gave up
      for (int i = 0; i < 50 && !stop_; ++i) std::this_thread::sleep_for(20ms);
    }
  }

  const Stall stall_;
  int fd_ = -1;
  uint16_t port_ = 0;
  bool queueFull_ = false;
  std::vector<int> held_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> bytesRead_{0};
  std::mutex lock_;
  std::string seen_;  // guarded by lock_
  std::thread thread_;
};

class RelayStallTest : public servertest::RootedTest {};

TEST_F(RelayStallTest, TheTimeOutBoundsEveryStage) {
  const struct Case {
    const char* name;
    Stall stall;
    std::string body;
    // What the relay's status traces show of how far it got.
    const wchar_t* reached;  // nullptr: nothing to check
    const wchar_t* notReached;
  } cases[] = {
      {"slow name lookup", Stall::kLookup, "x", L"callback INTERNET_STATUS_RESOLVING_NAME",
       L"callback INTERNET_STATUS_NAME_RESOLVED"},
      {"no accept", Stall::kNoAccept, "x", L"callback INTERNET_STATUS_RESOLVING_NAME",
       L"callback INTERNET_STATUS_CONNECTED_TO_SERVER"},
      {"upload never read", Stall::kNeverReads, std::string(32u << 20, 'u'),
       L"callback INTERNET_STATUS_CONNECTED_TO_SERVER", L"callback INTERNET_STATUS_REQUEST_SENT"},
      {"silent server", Stall::kSilent, "x", L"callback INTERNET_STATUS_REQUEST_SENT",
       L"callback INTERNET_STATUS_RESPONSE_RECEIVED"},
      {"body at 1 byte/s", Stall::kTrickle, "x", L"callback INTERNET_STATUS_RESPONSE_RECEIVED",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stall == Stall::kLookup && !g_isolation.empty()) {
      std::printf("[ SKIPPED  ] %s: %s\n", c.name, g_isolation.c_str());
      continue;
    }
    StallServer server(c.stall);
    ASSERT_TRUE(server.Ready()) << "the stalling server could not be set up";
    SetText(kRegBaseKey, kValServer, c.stall == Stall::kLookup ? kStalledName : "127.0.0.1");
    SetDword(kRegBaseKey, kValServerPort, c.stall == Stall::kLookup ? 80 : server.Port());
    SetText(kRegBaseKey, kValVirtualPath, "/vp");
    SetText(kRegBaseKey, kValGUID, "G");
    SetDword(kRegRixKey, kValTimeOutOfCGICall, kTimeoutMs);

    TraceCapture traces;
    CGIRequest request;
    request.urlSuffix = L"?ID=stall";
    request.body = c.body.data();
    request.bodyLength = static_cast<int32_t>(c.body.size());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunRixHTTPRequstThread(&request), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(kTimeoutMs - 50));
    EXPECT_LT(took, kBound);
    EXPECT_TRUE(
        traces.Has(L"[RIX Client Util][RunRixHTTPRequstThread] The CGI connection "
                   L"timeout period is : 1 seconds",
                   8));
    EXPECT_TRUE(
        traces.Has(L"[RIX Client Util][RunRixHTTPRequstThread] CGI connection time out. "
                   L"Forced HTTP connection to close",
                   5));
    EXPECT_TRUE(request.blob.empty());
    if (c.reached != nullptr) {
      EXPECT_TRUE(traces.Has(c.reached)) << ToUtf8(c.reached);
    }
    if (c.notReached != nullptr) {
      EXPECT_FALSE(traces.Has(c.notReached)) << ToUtf8(c.notReached);
    }
    if (c.stall == Stall::kLookup) {
      EXPECT_TRUE(server.SawQueryFor("stall.rix.test"));
    } else if (c.stall == Stall::kNeverReads) {
      EXPECT_EQ(server.BytesRead(), 0u);
    } else if (c.stall == Stall::kSilent) {
      EXPECT_GT(server.BytesRead(), 0u);
    }
  }
}

// The resolver configuration of the mount namespace: one name server, the
// silent one on loopback, asked once with a long wait; names from the hosts
// file and that server only.
std::string SilentResolver() {
  char pattern[] = "/tmp/rix-stall-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return rix_test::Failed("mkdtemp");
  const std::string dir = pattern;
  std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  std::ofstream(dir + "/nsswitch.conf")
      << "passwd: files\ngroup: files\nshadow: files\nhosts: files dns\n"
         "networks: files\nprotocols: files\nservices: files\n";
  std::string why = rix_test::BindFile(dir + "/resolv.conf", "/etc/resolv.conf");
  if (why.empty() && std::filesystem::exists("/etc/nsswitch.conf")) {
    why = rix_test::BindFile(dir + "/nsswitch.conf", "/etc/nsswitch.conf");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // the mounts keep what they show
  return why;
}

}  // namespace
}  // namespace rix

int main(int argc, char** argv) {
  rix::g_isolation = rix_test::EnterPrivateNetwork();
  if (rix::g_isolation.empty()) rix::g_isolation = rix_test::EnterPrivateMounts();
  if (rix::g_isolation.empty()) rix::g_isolation = rix::SilentResolver();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

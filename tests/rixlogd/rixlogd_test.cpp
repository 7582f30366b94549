// The real log server with real clients: lines, reports of malformed
// commands, level filtering, concurrent clients and the process lifecycle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rix/common/logcl_Command.h"
#include "rix/common/pipe_Server.h"
#include "rix/platform/text.h"
#include "test_support.h"

namespace rix {
namespace {

using namespace std::chrono_literals;

// A running rixlogd writing to a file; killed at the end if still running.
class Rixlogd {
 public:
  // `stdoutPath`, when given, receives the server's standard output.
  explicit Rixlogd(const std::string& output, std::vector<std::string> extra = {},
                   const std::string& stdoutPath = "") {
    // posix_spawn takes the program from argv[0] and searches no PATH, so the server's own path
    // has to come first; `extra` follows the options set here.
    std::vector<std::string> args{RIXLOGD_PATH, "--file", output};
    args.insert(args.end(), extra.begin(), extra.end());
    // When the spawn itself fails, the pipe has no writer left, so AwaitReady() meets the end of
    // the stream and returns false at once.
    pid_ = SpawnWithStderr(args, &stderr_, stdoutPath);
  }
  ~Rixlogd() {
    // A pid of -1 must never reach kill(), which would then signal every process the user may
    // signal. Stop() also sets -1, so a process it has waited for is not signalled again under a
    // number that may have been reused.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stderr_ >= 0) close(stderr_);
  }

  // Starts `args` with its standard error readable through *fd.
  static pid_t SpawnWithStderr(const std::vector<std::string>& args, int* fd,
                               const std::string& stdoutPath = "") {
    int pipeFds[2];
    // Both ends close on exec, but the copy that dup2 makes as descriptor 2 does not inherit that
    // flag. The child therefore holds the write end only as its standard error.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    // O_APPEND lets a test truncate the file while the server runs: the next write lands at offset
    // 0 instead of leaving a gap of NUL bytes up to the old position.
    if (!stdoutPath.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    std::vector<char*> argv;
    // The pointers borrow from the strings in `args`, which must stay unchanged until posix_spawn
    // returns.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // While the parent kept this end open, a read would never report the end of the stream, and
    // waiting on a dead server would use up the whole timeout.
    close(pipeFds[1]);
    *fd = pipeFds[0];
    return pid;
  }

  // Reads standard error until it holds `text` or ends; bounded.
  bool AwaitStderr(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    // The deadline is fixed once, so a server that keeps writing other text cannot stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search covers all text gathered so far. A message split over two reads is found, and so
    // is one that an earlier call already read.
    while (stderrText_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stderr_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
      // give up.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[512];
      const ssize_t n = read(stderr_, buffer, sizeof buffer);
      if (n <= 0) return false;
      stderrText_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // Tests wait for this message before they send anything, so that no client races the server's
  // start-up.
  bool AwaitReady() { return AwaitStderr("rixlogd: serving Log_ServerNamePipe"); }

  // Sends `signal` and returns the raw wait status (-1 when it did not end).
  int Stop(int signal) {
    // Signal 0 delivers nothing, so Stop(0) only waits for a process that ends by itself.
    kill(pid_, signal);
    const int status = rix::testing::WaitChild(pid_, 20s);
    pid_ = -1;
    return status;
  }

  pid_t pid() const { return pid_; }
  // The test reaped the process itself.
  void Forget() { pid_ = -1; }
  const std::string& StderrText() const { return stderrText_; }

 private:
  pid_t pid_ = -1;
  // Read end of the server's standard error, closed by the destructor; it stays -1 when no pipe
  // could be made.
  int stderr_ = -1;
  std::string stderrText_;
};

// A file that does not exist yet gives an empty list, which lets AwaitLines() poll before the
// server has created it.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits (bounded) until the file holds at least `count` lines.
std::vector<std::string> AwaitLines(const std::string& path, size_t count) {
  // On timeout the lines found so far are returned, so callers must check the size. Lines beyond
  // `count` are returned too, and an exact size check then catches surplus output.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<std::string> lines = ReadLines(path);
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    lines = ReadLines(path);
  }
  return lines;
}

// Returns the raw wait status, or -1 when the process could not be started; ExitedWith() takes -1
// as not exited.
int RunRixtrace(const std::vector<std::string>& args) {
  std::vector<std::string> all{RIXTRACE_PATH};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t pid = rix::testing::Spawn(all);
  return pid > 0 ? rix::testing::WaitChild(pid) : -1;
}

// WIFEXITED has to come first: a process ended by a signal has no exit code to compare.
bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Each test gets its own fixture and so its own folder. Servers are locals of the test body, so
// they are gone before root_ is destroyed.
class RixlogdTest : public ::testing::Test {
 protected:
  std::string Output() const { return root_.path() + "/log.txt"; }
  rix::testing::TempRoot root_;
};

TEST_F(RixlogdTest, TracedLineAppearsWithItsFields) {
  Rixlogd server(Output());
  ASSERT_TRUE(server.AwaitReady()) << server.StderrText();

  std::vector<std::string> args{"--level", "W", "--count", "3", "hello", "log server"};
  std::vector<std::string> all{RIXTRACE_PATH};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t tracer = rix::testing::Spawn(all);
  ASSERT_GT(tracer, 0);
  ASSERT_TRUE(ExitedWith(rix::testing::WaitChild(tracer), 0));

  const auto lines = AwaitLines(Output(), 3);
  ASSERT_EQ(lines.size(), 3u);
  const std::regex shape(
      R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) sender=(\d+)/(\d+) pid=(\d+) tid=(\d+) level=87 )"
      R"(rixtrace\.cpp:\d+ )"
      R"(\[-RIX-\]\[rixtrace\]hello log server)");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[2].str(), std::to_string(geteuid()));
    EXPECT_EQ(m[3].str(), std::to_string(tracer));
    EXPECT_EQ(m[4].str(), std::to_string(tracer));
    EXPECT_EQ(m[5].str(), std::to_string(tracer));  // its main thread
  }
}

TEST_F(RixlogdTest, MalformedCommandsAreReportedAndServingGoesOn) {
  Rixlogd server(Output());
  ASSERT_TRUE(server.AwaitReady()) << server.StderrText();
  const std::string pid = std::to_string(getpid());
  const std::string uid = std::to_string(geteuid());
  auto utf16 = [](const std::wstring& text) { return ToUtf16Le(text) + std::string(2, '\0'); };
  struct Case {
    std::string bytes;
    std::string report;
  } cases[] = {
      {"odd", "odd number of bytes for UTF-16 text"},
      {ToUtf16Le(L"LOG_WRITE\t1\t2\t3\t4\tf\t5\tno nul"), "no terminating NUL"},
      {utf16(L"HELLO\tworld"), "unknown command \"HELLO\""},
      {utf16(L"LOG_WRITE\t1\t2\t3"), "8 fields expected, got 4"},
      {utf16(L"LOG_WRITE\tnow\t2\t3\t4\tf\t5\tm"), "bad time \"now\""},
      {utf16(L"LOG_WRITE\t1\t-2\t3\t4\tf\t5\tm"), "bad process id \"-2\""},
      {utf16(L"LOG_WRITE\t1\t2\t3\t4\tf\t5\n6\tm"), "bad line \"5\\n6\""},
      // A number is digits with an optional leading minus: no leading white space.
      {utf16(L"LOG_WRITE\t\n1\t2\t3\t4\tf\t5\tm"), "bad time \"\\n1\""},
      {utf16(L"LOG_WRITE\t1\t2\t3\t\v4\tf\t5\tm"), "bad level \"\\x0B4\""},
      {utf16(L"LOG_WRITE\t1\t2\t3\t4\tf\t\f5\tm"), "bad line \"\\x0C5\""},
      {utf16(L"LOG_WRITE\t\r1\t2\t3\t4\tf\t5\tm"), "bad time \"\\r1\""},
      {utf16(L"LOG_WRITE\t1\t2\t3\t- 4\tf\t5\tm"), "bad level \"- 4\""},
      {utf16(L"LOG_WRITE\t1\t2\t3\t4\tf\t-\tm"), "bad line \"-\""},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    CPipeClient client;
    ASSERT_TRUE(client.Open(FromUtf8(kLogServerPipeName)));
    uint32_t length = static_cast<uint32_t>(c.bytes.size());
    ASSERT_TRUE(client.Write(c.bytes.data(), &length));
    client.Close();
    // Every report is followed by a good line: the server still serves.
    ASSERT_TRUE(LogServerWrite(0, 7, 8, 5, L"ok.cpp", 3, L"still\tserving\r\n"));
    expected += 2;
    const auto lines = AwaitLines(Output(), expected);
    ASSERT_EQ(lines.size(), expected) << c.report;
    EXPECT_EQ(lines[expected - 2],
              "rixlogd: malformed command from uid " + uid + " pid " + pid + ": " + c.report);
    // The sender is this process, whatever the command says its pid is.
    EXPECT_EQ(lines[expected - 1], "1970-01-01T00:00:00Z sender=" + uid + "/" + pid +
                                       " pid=7 tid=8 level=5 ok.cpp:3 still\\x09serving\\r\\n");
  }
}

// A smaller number is more severe. With a limit of 4 the levels 2, 4 and -1 pass, while 8, 5 and
// 87 are dropped.
TEST_F(RixlogdTest, MinLevelDropsLessSevereLines) {
  Rixlogd server(Output(), {"--min-level", "4"});
  ASSERT_TRUE(server.AwaitReady()) << server.StderrText();
  for (int level : {8, 2, 5, 4, 87, -1}) {
    ASSERT_TRUE(
        LogServerWrite(0, 1, 1, level, L"f", 1, (L"level " + std::to_wstring(level)).c_str()));
  }
  // Level 0 passes the filter, and being sent last it shows that the earlier commands were dealt
  // with. The file then holds four lines: 2, 4, -1 and end.
  ASSERT_TRUE(LogServerWrite(0, 1, 1, 0, L"f", 1, L"end"));
  auto lines = AwaitLines(Output(), 4);
  std::set<std::string> messages;
  // Keeps what follows the last space: "level 2" gives "2". A line that should have been dropped
  // would add a member and break the comparison.
  for (const auto& line : lines) messages.insert(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(messages, (std::set<std::string>{"2", "4", "-1", "end"}));
}

// --priority keeps the lines whose level means that syslog priority or a more
// severe one, by the journal's mapping: failures and errors of every kind of
// call site (2, 4, 'E', 'W') with "warning", never the noise of progress and
// transport levels.
TEST_F(RixlogdTest, PriorityKeepsLinesByMeaning) {
  struct Case {
    const char* priority;
    std::set<std::string> kept;
  };
  const Case cases[] = {
      {"warning", {"2", "3", "4", "69", "87", "end"}},
      {"err", {"2", "3", "69", "end"}},
      {"5", {"2", "3", "4", "5", "69", "87", "end"}},
      {"info", {"2", "3", "4", "5", "6", "8", "69", "73", "87", "end"}},
      {"debug", {"1", "2", "3", "4", "5", "6", "8", "10", "68", "69", "73", "87", "-1", "end"}},
  };
  for (const Case& c : cases) {
    const std::string output = root_.path() + "/priority-" + c.priority + ".log";
    Rixlogd server(output, {"--priority", c.priority});
    ASSERT_TRUE(server.AwaitReady()) << server.StderrText();
    for (int level : {1, 2, 3, 4, 5, 6, 8, 10, int{'D'}, int{'E'}, int{'I'}, int{'W'}, -1}) {
      ASSERT_TRUE(
          LogServerWrite(0, 1, 1, level, L"f", 1, (L"level " + std::to_wstring(level)).c_str()));
    }
    ASSERT_TRUE(LogServerWrite(0, 1, 1, 2, L"f", 1, L"end"));
    auto lines = AwaitLines(output, c.kept.size());
    std::set<std::string> messages;
    for (const auto& line : lines) messages.insert(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(messages, c.kept) << c.priority;
  }
}

// --journal, where standard output is not the journal's stream, writes every
// line to standard output as well with the syslog priority its level means in
// front, and keeps the file output.
TEST_F(RixlogdTest, JournalOutputCarriesSyslogPriorities) {
  const std::string journal = root_.path() + "/journal.txt";
  Rixlogd server(Output(), {"--journal"}, journal);
  ASSERT_TRUE(server.AwaitReady()) << server.StderrText();
  const std::pair<int, const char*> cases[] = {
      {2, "<3>"},
      {4, "<4>"},
      {5, "<5>"},
      {6, "<6>"},
      {8, "<6>"},
      {'E', "<3>"},
      {'W', "<4>"},
      {'I', "<6>"},
      {'D', "<7>"},
      // KIPC's transport levels (DEBUGLEVEL_H 1, _M and _L 10) and the rest.
      {1, "<7>"},
      {10, "<7>"},
      {9, "<7>"},
      {0, "<7>"},
      {-1, "<7>"}};
  for (const auto& [level, priority] : cases) {
    SCOPED_TRACE(level);
    ASSERT_TRUE(
        LogServerWrite(0, 1, 1, level, L"f", 1, (L"level " + std::to_wstring(level)).c_str()));
    const auto lines = AwaitLines(journal, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 3), priority) << lines[0];
    EXPECT_EQ(lines[0].substr(3), AwaitLines(Output(), 1).at(0));
    ASSERT_EQ(truncate(journal.c_str(), 0), 0);
    ASSERT_EQ(truncate(Output().c_str(), 0), 0);
  }
}

// A datagram socket standing in for the service manager's ($NOTIFY_SOCKET).
class NotifyReceiver {
 public:
  explicit NotifyReceiver(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifyReceiver() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // The next notification, or "" when none came within 20 s.
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return "";
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Under systemd (Type=notify) the server says READY=1 only once it serves the
// pipe, so that the programs started after it lose no line; STOPPING=1 when
// it is told to stop.
TEST_F(RixlogdTest, ReportsReadyToTheServiceManagerOnlyOnceServing) {
  NotifyReceiver manager(root_.path() + "/notify.sock");
  ASSERT_TRUE(manager.bound());
  setenv("NOTIFY_SOCKET", (root_.path() + "/notify.sock").c_str(), 1);
  Rixlogd server(Output());
  unsetenv("NOTIFY_SOCKET");
  const std::string ready = manager.Next();
  EXPECT_NE(ready.find("READY=1"), std::string::npos) << "'" << ready << "'";
  // Nothing waited for the server's own report: the pipe is served already.
  EXPECT_TRUE(LogServerWrite(0, 1, 1, 8, L"f", 1, L"first line"));
  EXPECT_EQ(AwaitLines(Output(), 1).size(), 1u);
  kill(server.pid(), SIGTERM);
  EXPECT_NE(manager.Next().find("STOPPING=1"), std::string::npos);
  EXPECT_TRUE(ExitedWith(server.Stop(0), 0));
}

// A second SIGTERM (an administrator's kill after systemd's, say) that comes
// while the server is already ending does not turn the clean stop into a death
// by signal.
TEST_F(RixlogdTest, StopSignalsWhileEndingStillEndCleanly) {
  for (int round = 0; round < 20; ++round) {
    Rixlogd server(Output());
    ASSERT_TRUE(server.AwaitReady()) << server.StderrText();
    const pid_t pid = server.pid();
    int status = 0;
    pid_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
      kill(pid, SIGTERM);
      ended = waitpid(pid, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(200us);
    }
    ASSERT_EQ(ended, pid) << "round " << round;
    server.Forget();
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": ended by signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// Lines that clients had sent when the stop came are written before the
// server ends: the last lines of a program that ended just before (an
// uninstall run at package removal) are not lost.
TEST_F(RixlogdTest, LinesSentBeforeAStopAreWritten) {
  Rixlogd server(Output());
  ASSERT_TRUE(server.AwaitReady()) << server.StderrText();
  // Held still, the server takes nothing: every line waits in the kernel,
  // and the stop is there when it goes on.
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  constexpr int kLines = 60;
  for (int i = 0; i < kLines; ++i) {
    ASSERT_TRUE(LogServerWrite(0, 1, 1, 8, L"f", 1, (L"line " + std::to_wstring(i)).c_str()));
  }
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
  EXPECT_TRUE(ExitedWith(server.Stop(0), 0));
  EXPECT_EQ(ReadLines(Output()).size(), static_cast<size_t>(kLines));
}

TEST_F(RixlogdTest, ConcurrentClientsLoseNothing) {
  Rixlogd server(Output());
  ASSERT_TRUE(server.AwaitReady()) << server.StderrText();
  constexpr int kClients = 4;
  constexpr int kEach = 50;
  std::vector<pid_t> tracers;
  for (int i = 0; i < kClients; ++i) {
    // All clients are started before the first is waited for, so that their writes can overlap.
    tracers.push_back(rix::testing::Spawn(
        {RIXTRACE_PATH, "--count", std::to_string(kEach), "client", std::to_string(i)}));
    ASSERT_GT(tracers.back(), 0);
  }
  for (pid_t t : tracers) EXPECT_TRUE(ExitedWith(rix::testing::WaitChild(t), 0));
  const auto lines = AwaitLines(Output(), kClients * kEach);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kClients * kEach));
  std::vector<int> perClient(kClients, 0);
  for (const auto& line : lines) {
    // The last eight characters are "client " and one digit, so kClients must not exceed 10.
    const std::string tail = line.substr(line.size() - 8);
    ASSERT_EQ(tail.substr(0, 7), "client ") << line;
    ++perClient[tail[7] - '0'];
  }
  // Besides the total of 4 * 50 = 200 lines, each client must account for exactly 50, so one
  // client's loss cannot hide behind another's duplicate.
  EXPECT_EQ(perClient, std::vector<int>(kClients, kEach));
}

TEST_F(RixlogdTest, SignalsEndTheServerCleanly) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    Rixlogd server(Output());
    ASSERT_TRUE(server.AwaitReady()) << server.StderrText();
    Rixlogd second(Output());
    ASSERT_TRUE(second.AwaitStderr("served by another log server"));
    EXPECT_TRUE(ExitedWith(second.Stop(0), 1));
    EXPECT_TRUE(ExitedWith(server.Stop(signal), 0));
    EXPECT_TRUE(ExitedWith(RunRixtrace({"nobody", "listens"}), 1));
  }
}

TEST_F(RixlogdTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int exit;
  } cases[] = {
      {{"--help"}, 0},
      {{"--version"}, 0},
      {{"--journal=yes"}, 2},
      {{"--bogus"}, 2},
      {{"--min-level"}, 2},
      {{"--min-level", "x"}, 2},
      {{"--priority"}, 2},
      {{"--priority", "loud"}, 2},
      {{"--priority", "8"}, 2},
      {{"--account-lines", "-1"}, 2},
      {{"--account-bytes", "lots"}, 2},
      {{"--trusted-lines"}, 2},
      {{"--drop-report-ms", "0"}, 2},
      {{"--file", root_.path() + "/no/such/dir/log.txt"}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{RIXLOGD_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const pid_t pid = rix::testing::Spawn(args);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ExitedWith(rix::testing::WaitChild(pid, 20s), c.exit)) << c.args[0];
  }
  EXPECT_TRUE(ExitedWith(RunRixtrace({"--help"}), 0));
  EXPECT_TRUE(ExitedWith(RunRixtrace({"--level"}), 2));
  EXPECT_TRUE(ExitedWith(RunRixtrace({}), 2));
}

}  // namespace
// Another account, as `setpriv` makes it: uid 65534.
constexpr uint32_t kOtherUid = 65534;

std::vector<std::string> AsOther(std::vector<std::string> argv) {
  std::vector<std::string> all{"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUid),
                               "--regid=" + std::to_string(kOtherUid), "--clear-groups"};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

// Kilobytes of the status field `field` ("VmHWM") of `pid`; 0 when unreadable.
uint64_t StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Hostile clients under another account: the log server's runtime root is
// opened to them (as the real one is), and the case is skipped where the
// account cannot be taken.
class RixlogdOtherAccountTest : public RixlogdTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "running a client as uid 65534 needs root and setpriv";
    }
    chmod(root_.path().c_str(), 0755);
    std::filesystem::create_directories(root_.path() + "/run");
    chmod((root_.path() + "/run").c_str(), 01777);
    const pid_t probe = rix::testing::Spawn(AsOther({"/usr/bin/test", "-x", RIXTRACE_PATH}));
    if (probe <= 0 || !ExitedWith(rix::testing::WaitChild(probe), 0)) {
      GTEST_SKIP() << "uid 65534 cannot run " << RIXTRACE_PATH;
    }
  }
};

// A line that another account writes in the manager's name is told apart by
// its sender: the uid and process of the connection, not the fields it sent.
TEST_F(RixlogdOtherAccountTest, LinesCarryTheirRealSender) {
  Rixlogd server(Output());
  ASSERT_TRUE(server.AwaitReady()) << server.StderrText();
  const pid_t forger =
      rix::testing::Spawn(AsOther({RIXTRACE_PATH, "[RIX Client] forged by another account"}));
  ASSERT_GT(forger, 0);
  ASSERT_TRUE(ExitedWith(rix::testing::WaitChild(forger), 0));
  ASSERT_TRUE(ExitedWith(RunRixtrace({"[RIX Client] the real one"}), 0));
  const auto lines = AwaitLines(Output(), 2);
  ASSERT_EQ(lines.size(), 2u);
  // setpriv execs rixtrace in its own process.
  EXPECT_NE(lines[0].find(" sender=65534/" + std::to_string(forger) + " pid="), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("forged by another account"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" sender=0/"), std::string::npos) << lines[1];
}

// Another account floods the log server with long lines from several
// processes at once while root writes its own: root's lines all arrive, the
// other account gets no more than its budget (with generous room for the
// timing of the machine), what was dropped is reported, and the file and the
// server's memory stay small.
TEST_F(RixlogdOtherAccountTest, FloodOfAnotherAccountStaysWithinItsBudget) {
  constexpr int kLinesPerSecond = 40;
  Rixlogd server(Output(), {"--account-lines", std::to_string(kLinesPerSecond), "--account-bytes",
                            "1000000", "--drop-report-ms", "300"});
  ASSERT_TRUE(server.AwaitReady()) << server.StderrText();
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> flooders;
  for (int i = 0; i < 3; ++i) {
    flooders.push_back(
        rix::testing::Spawn(AsOther({rix::testing::SelfPath(), "--flood", "2000", "2000"})));
    ASSERT_GT(flooders.back(), 0);
  }
  constexpr int kOwnLines = 300;
  ASSERT_TRUE(ExitedWith(RunRixtrace({"--count", std::to_string(kOwnLines), "own", "line"}), 0));
  for (pid_t f : flooders) EXPECT_TRUE(ExitedWith(rix::testing::WaitChild(f, 120s), 0));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    std::this_thread::sleep_for(20ms);
    lines = ReadLines(Output());
  } while (
      (CountLines(lines, "own line") < kOwnLines || CountLines(lines, "over its budget") == 0) &&
      std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(CountLines(lines, "own line"), static_cast<size_t>(kOwnLines));
  const size_t flood = CountLines(lines, "[-RIX-][rixagent]flood");
  // One second's worth at the start, then the rate: twice that is generous.
  EXPECT_LE(flood, static_cast<size_t>(2 * kLinesPerSecond * (seconds + 1))) << seconds << " s";
  EXPECT_GE(CountLines(lines, "lines from uid 65534 over its budget"), 1u);
  EXPECT_LT(std::filesystem::file_size(Output()), 64u << 20);
  // Generous: ASan builds keep freed memory in quarantine.
  EXPECT_LT(StatusKb(server.pid(), "VmHWM"), 256u * 1024);
}

}  // namespace rix

// --flood MS CHARS: for MS milliseconds, sends LOG_WRITE commands in the
// manager's name with a message of CHARS characters, one per connection, as
// fast as the server takes them, whatever it does with them. Exits 0.
int Flood(uint64_t milliseconds, size_t chars) {
  const std::wstring message = L"[-RIX-][rixagent]flood " + std::wstring(chars, L'x');
  const std::string bytes =
      rix::ToUtf16Le(L"LOG_WRITE\t0\t1\t1\t2\trixagent_Main.cpp\t1\t" + message) +
      std::string(2, '\0');
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    rix::CPipeClient client;
    if (!client.Open(rix::FromUtf8(rix::kLogServerPipeName))) continue;
    uint32_t length = static_cast<uint32_t>(bytes.size());
    client.Write(bytes.data(), &length);
    client.Close();
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--flood") == 0) {
    return Flood(std::strtoull(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

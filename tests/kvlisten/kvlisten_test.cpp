// kvlisten with real processes: the listener started by the test, a stand-in
// manager started by the listener, commands from the command line, standard
// input and the HTTP port, restarts, and the stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "hostile_tcp.h"
#include "kipc_test_support.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/kipc/kipc_wire.h"
#include "rix/platform/error.h"
#include "rix/platform/message_pipe.h"
#include "rix/platform/sync.h"
#include "rix_test_paths.h"

// Each test starts the real listener as a child process and judges it from outside: by its exit
// status, by its standard error saved in a log file, and by the record file that the manager it
// starts appends to. The record path and other settings travel through the environment, so they
// have to be set before the child is constructed. The processes run on their own schedule, so
// tests poll one of the two files for a milestone line before they check order or counts, and read
// without polling once the listener has been waited for.
extern char** environ;

namespace {

using rix::kipc::testing::TempRoot;
using rix::kipc::testing::WaitUntil;

std::string BuildDir() { return rix_test::BuildDir(); }
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The listener as a child process: standard input from a pipe the test
// writes, standard error to a file.
class ListenerProcess {
 public:
  ListenerProcess(std::vector<std::string> args, const std::string& errFile) {
    args.insert(args.begin(), BuildDir() + "/bin/kvlisten");
    std::vector<char*> argv;
    // The pointers refer to the strings inside args, so args must not grow or change between here
    // and the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps the child from inheriting the write end. If it held a copy, CloseInput
    // would never bring its standard input to an end. The copy that adddup2 makes on descriptor 0
    // does not carry the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    stdin_ = fds[1];
  }
  ~ListenerProcess() {
    // This runs also when an assertion leaves the test early, so no listener outlives its test.
    // After a successful Wait pid_ is -1, and a process number that may have been reused is not
    // signalled.
    CloseInput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void Write(const std::string& text) {
    ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  void Signal(int signal) { kill(pid_, signal); }
  // Exit status; -1 when it did not end within the bound.
  int Wait(int timeoutMs = 60000) {
    int status = 0;
    const bool ended =
        WaitUntil([&] { return pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
    if (!ended || pid_ <= 0) return -1;
    pid_ = -1;
    // Death by a signal is reported as the shell does it: SIGKILL, number 9, gives 137, which
    // cannot be mistaken for the 0, 1 or 2 the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

class KvListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = root_.dir() + "/record.txt";
    log_ = root_.dir() + "/kvlisten.log";
    setenv("RIX_TEST_STANDIN_RECORD", record_.c_str(), 1);
    setenv("RIX_TEST_KVLISTEN_BACKOFF_MS", "50", 1);
    // The test of the ignored stop sets this variable in the test process itself, where it would
    // otherwise stay for the tests that follow.
    unsetenv("RIX_TEST_STANDIN_IGNORE_TERMINATE");
  }
  std::vector<std::string> Args(std::vector<std::string> more) {
    std::vector<std::string> args{"--manager", BuildDir() + "/tests/kvlisten_standin_manager"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string Record() const { return ReadFile(record_); }
  std::string LogText() const { return ReadFile(log_); }
  bool RecordHas(const std::string& text, size_t times = 1) {
    return WaitUntil([&] { return CountOf(Record(), text) >= times; }, 60000);
  }
  bool LogHas(const std::string& text) {
    return WaitUntil([&] { return LogText().find(text) != std::string::npos; }, 60000);
  }

  TempRoot root_;
  std::string record_;
  std::string log_;
};

TEST_F(KvListenTest, HelpAndBadUsage) {
  {
    ListenerProcess help({"--help"}, log_);
    EXPECT_EQ(help.Wait(), 0);
  }
  // Port 70000 is above the 16-bit limit of 65535, and "--manager" comes without its value. Usage
  // errors end with 2, apart from the 1 of a listener that could not start.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--http-port", "70000"}, {"--manager"}, {"--command", ""}}) {
    ListenerProcess bad(args, log_);
    EXPECT_EQ(bad.Wait(), 2) << args[0];
  }
}

TEST_F(KvListenTest, ForwardsCommandsFromEverySourceAndStopsTheManager) {
  const std::string tokenFile = root_.dir() + "/token";
  ListenerProcess listener(Args({"--command", "Cmd=DoRequestText&ID=a", "--http-port", "0",
                                 "--http-token-file", tokenFile}),
                           log_);
  ASSERT_GT(listener.pid(), 0);
  // This is the last line the manager writes while starting, so "receiving" and "ready" are
  // already in the record when it is read below.
  ASSERT_TRUE(RecordHas("listener found=1")) << Record() << LogText();
  // The manager opened both events and was released by the ready event; it
  // found its listener, "KvListen.exe" holding the ready event it opened.
  // (A forwarded command may be recorded between the two lines: the manager's
  // receive thread runs while its main thread wakes from the ready wait.)
  {
    const std::string record = Record();
    const size_t receiving = record.find("receiving\n");
    const size_t ready = record.find("ready\n");
    ASSERT_NE(receiving, std::string::npos) << record;
    ASSERT_NE(ready, std::string::npos) << record;
    EXPECT_LT(receiving, ready) << record;
  }
  ASSERT_TRUE(RecordHas("text=Cmd=DoRequestText&ID=a")) << LogText();
  // A request SERVER_COMMAND whose data is the UTF-16LE text without a terminator.
  EXPECT_NE(Record().find("command type=1 id=0x1A01 size=44 text=Cmd=DoRequestText&ID=a\n"),
            std::string::npos)
      << Record();

  // One write carries a line ended by CR LF, an empty line and a line with a two-byte UTF-8
  // character. The search for "QUJD" directly followed by a newline shows that the CR was removed.
  listener.Write("Cmd=DoRequestBinary&ID=b&Data=QUJD\r\n\nCmd=DoRetrieveBinary&ID=\xC3\xA9\n");
  ASSERT_TRUE(RecordHas("text=Cmd=DoRetrieveBinary&ID=\xC3\xA9")) << LogText();
  const std::string record = Record();
  EXPECT_LT(record.find("ID=b&Data=QUJD\n"), record.find("ID=\xC3\xA9"));

  // Port 0 lets the system choose a free port, so the test has to learn the number from the log.
  ASSERT_TRUE(LogHas("HTTP commands on 127.0.0.1:"));
  std::smatch port;
  const std::string log = LogText();
  ASSERT_TRUE(std::regex_search(log, port, std::regex("127\\.0\\.0\\.1:([0-9]+)")));
  EXPECT_EQ(std::filesystem::status(tokenFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string token = ReadFile(tokenFile);
  // The last character of the file is not part of the token and would spoil the header.
  token.pop_back();
  httplib::Client client("127.0.0.1", std::stoi(port[1]));
  struct Case {
    const char* name;
    std::string authorization;
    std::string path;
    std::string body;
    int status;
  };
  // The refused commands say "Nope", so one search of the record shows whether any of them was
  // forwarded. The accepted request comes last, and its arrival marks the moment for that search.
  const Case cases[] = {
      {"no token", "", "/", "Cmd=Nope", 401},
      {"wrong token", "Bearer 0123", "/", "Cmd=Nope", 401},
      {"empty body", "Bearer " + token, "/", "\n", 400},
      {"other path", "Bearer " + token, "/x", "Cmd=Nope", 404},
      {"accepted", "Bearer " + token, "/", "Cmd=DoRequestText&ID=http\n", 202},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    auto result = client.Post(c.path.c_str(), headers, c.body, "text/plain");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
  }
  ASSERT_TRUE(RecordHas("text=Cmd=DoRequestText&ID=http\n"));
  EXPECT_EQ(CountOf(Record(), "Nope"), 0u);

  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.Wait(), 0) << LogText();
  EXPECT_NE(Record().find("terminate\nexit\n"), std::string::npos) << Record();
  EXPECT_NE(LogText().find("the manager ended with exit code 0"), std::string::npos) << LogText();
}

// A command whose delivery outlasts the listener's wait for it is still on
// its way: the listener says so and, once the manager took it, reports it
// forwarded, never dropped; a listener that stops before then says that it
// does not know whether it arrives.
TEST_F(KvListenTest, ADeliveryThatOutlastsItsWaitIsReportedWhenItEnds) {
  const std::string late = "Cmd=DoRequestText&ID=late";
  uint32_t error = 0;
  auto release = rix::platform::Event::Create("STANDIN_RELEASE", true, false, &error);
  ASSERT_NE(release, nullptr);
  for (const bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst ? "the listener stops first" : "the manager takes it");
    std::filesystem::remove(record_);
    release->Reset();
    // Whatever happens, the manager is not left holding.
    std::shared_ptr<void> releaseAtEnd(nullptr, [&](void*) { release->Set(); });
    setenv("RIX_TEST_KVLISTEN_DELIVERY_MS", "300", 1);
    setenv("RIX_KIPC_TEST_WAIT_MS", "500", 1);
    ListenerProcess listener(Args({"--command", "Cmd=StandInHold"}), log_);
    unsetenv("RIX_TEST_KVLISTEN_DELIVERY_MS");
    unsetenv("RIX_KIPC_TEST_WAIT_MS");
    ASSERT_TRUE(RecordHas("holding")) << LogText();
    // The manager's receiving is held: fill the queue of connections it has
    // not accepted yet, so that the next delivery waits for a free place.
    const std::string pipe = std::string("KIPC_RIXAGENT_PIPE") + rix::kipc::kSingleSuffix;
    std::vector<std::unique_ptr<rix::platform::MessagePipeConnection>> held;
    for (error = 0; error != rix::platform::kErrPipeBusy && held.size() < 1000;) {
      auto connection = rix::platform::MessagePipeConnection::Connect(pipe, 0, &error);
      ASSERT_TRUE(connection || error == rix::platform::kErrPipeBusy) << error;
      if (connection) held.push_back(std::move(connection));
    }
    ASSERT_LT(held.size(), 1000u);

    listener.Write(late + "\n");
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string log = LogText();
          return log.find("stays queued") != std::string::npos ||
                 log.find("dropped: " + late) != std::string::npos;
        },
        60000))
        << LogText();
    if (stopFirst) {
      listener.Signal(SIGTERM);
      EXPECT_TRUE(LogHas("stopping: the server command from standard input had not reached the "
                         "manager yet; whether it still does while the listener closes is not "
                         "known: " +
                         late))
          << LogText();
    }
    held.clear();
    ASSERT_TRUE(release->Set());
    if (!stopFirst) {
      EXPECT_TRUE(RecordHas("text=" + late)) << LogText();
      EXPECT_TRUE(LogHas("forwarded a server command from standard input to the manager: " + late))
          << LogText();
      listener.Signal(SIGTERM);
    }
    EXPECT_EQ(listener.Wait(), 0) << LogText();
    EXPECT_EQ(CountOf(LogText(), "dropped: " + late), 0u) << LogText();
    EXPECT_EQ(CountOf(LogText(), "not forwarded"), 0u) << LogText();
    EXPECT_EQ(CountOf(LogText(), "forwarded a server command from standard input"),
              stopFirst ? 0u : 1u)
        << LogText();
  }
}

TEST_F(KvListenTest, RestartsAManagerThatDied) {
  ListenerProcess listener(Args({"--command", "Cmd=StandInExit"}), log_);
  ASSERT_TRUE(RecordHas("crash")) << LogText();
  // A second "ready" means the replacement manager is receiving. Had the startup command been sent
  // again, that manager would have ended too and the start count below would exceed two.
  ASSERT_TRUE(RecordHas("ready", 2)) << Record() << LogText();
  EXPECT_NE(LogText().find("ended with exit code 3"), std::string::npos);
  EXPECT_NE(LogText().find("restarting the manager in 50 ms"), std::string::npos);
  // Commands reach the new manager.
  listener.Write("Cmd=DoRequestText&ID=after\n");
  ASSERT_TRUE(RecordHas("ID=after")) << LogText();
  listener.Signal(SIGINT);
  EXPECT_EQ(listener.Wait(), 0);
  EXPECT_EQ(CountOf(Record(), "start pid="), 2u);
  EXPECT_TRUE(RecordHas("exit"));
}

// A manager ended by a signal is reported as such, not as the exit code a
// shell would show for it.
TEST_F(KvListenTest, ReportsAManagerKilledByASignal) {
  ListenerProcess listener(Args({"--no-stdin"}), log_);
  ASSERT_TRUE(RecordHas("listener found=1")) << LogText();
  static const std::regex started(R"(start pid=(\d+))");
  std::smatch m;
  const std::string record = Record();
  ASSERT_TRUE(std::regex_search(record, m, started)) << record;
  const pid_t manager = std::stoi(m[1]);
  ASSERT_EQ(kill(manager, SIGKILL), 0);
  ASSERT_TRUE(RecordHas("start pid=", 2)) << LogText();
  const std::string log = LogText();
  EXPECT_NE(log.find("the manager (process " + std::to_string(manager) +
                     ") was killed by signal 9 (SIGKILL) after "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("exit code 137"), std::string::npos) << log;
  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.Wait(), 0);
}

TEST_F(KvListenTest, OnceStopsAfterTheInputEnds) {
  ListenerProcess listener(Args({"--once"}), log_);
  listener.Write("Cmd=DoRequestText&ID=1\nCmd=DoRequestText&ID=2\n");
  // Closing the pipe is what ends the input; left open, the listener would have no end of input to
  // stop at.
  listener.CloseInput();
  EXPECT_EQ(listener.Wait(), 0) << LogText();
  // Both were delivered, in order, before the stop; the manager may not have
  // handled the last one when the terminate event came.
  const std::string log = LogText();
  const size_t first = log.find("to the manager: Cmd=DoRequestText&ID=1\n");
  const size_t second = log.find("to the manager: Cmd=DoRequestText&ID=2\n");
  // Only the second position needs this check. A missing first line gives npos, the largest
  // size_t, and fails the comparison that follows.
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_LT(second, log.find("stopping the manager"));
  EXPECT_NE(Record().find("terminate\nexit\n"), std::string::npos) << Record();
}

TEST_F(KvListenTest, EveryTerminationSignalStopsTheManagerAndIsLogged) {
  size_t started = 0;
  for (const auto& [signo, name] :
       {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    const std::string log = root_.dir() + "/" + name + ".log";
    ListenerProcess listener(Args({"--no-stdin"}), log);
    ASSERT_TRUE(RecordHas("listener found=1", ++started)) << ReadFile(log);
    listener.Signal(signo);
    EXPECT_EQ(listener.Wait(), 0) << ReadFile(log);
    const std::string text = ReadFile(log);
    const size_t received = text.find(std::string("received ") + name);
    ASSERT_NE(received, std::string::npos) << text;
    EXPECT_LT(received, text.find("stopping the manager")) << text;
  }
  EXPECT_EQ(CountOf(Record(), "terminate\nexit\n"), 3u) << Record();
}

TEST_F(KvListenTest, KillsAManagerThatIgnoresTheStop) {
  // The setting is a four-byte REG_DWORD, hence the exact type. It is stored before the listener
  // starts, and the 300 returns in the log line checked at the end.
  const uint32_t patience = 300;
  ASSERT_EQ(rix::PutRegSetting(rix::platform::HKEY_LOCAL_MACHINE, rix::kRegRixKey,
                               rix::kValTimeOutOfRixagent, &patience, rix::platform::REG_DWORD),
            1);
  setenv("RIX_TEST_STANDIN_IGNORE_TERMINATE", "1", 1);
  ListenerProcess listener(Args({"--no-stdin"}), log_);
  ASSERT_TRUE(RecordHas("listener found=1")) << LogText();
  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.Wait(), 0);
  EXPECT_TRUE(RecordHas("terminate"));
  // The manager notes "terminate" and then waits on an event that nobody sets, so a missing "exit"
  // shows it was killed. The listener still ends with 0.
  EXPECT_EQ(CountOf(Record(), "exit\n"), 0u);
  EXPECT_NE(LogText().find("did not end within 300 ms; killing it"), std::string::npos)
      << LogText();
}

TEST_F(KvListenTest, RefusesToStartBesideAnotherListenerOrWithoutManager) {
  ListenerProcess first(Args({"--no-stdin"}), log_);
  ASSERT_TRUE(RecordHas("listener found=1")) << LogText();
  // The second listener needs a log of its own, because starting a child truncates its error file
  // and would wipe the first one's log.
  const std::string secondLog = root_.dir() + "/second.log";
  ListenerProcess second(Args({"--no-stdin"}), secondLog);
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(ReadFile(secondLog).find("exists already"), std::string::npos);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(CountOf(Record(), "start pid="), 1u);

  // This one starts after the first has ended; otherwise it would also exit with 1, but for the
  // "exists already" reason.
  ListenerProcess missing({"--manager", root_.dir() + "/no-such-manager", "--no-stdin"}, secondLog);
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_NE(ReadFile(secondLog).find("cannot start the manager"), std::string::npos);
}

// The listener with its HTTP port, and raw HTTP over TCP.
class KvListenHttpTest : public KvListenTest {
 protected:
  // Stopped in order, so that it stops its manager (a killed listener would
  // leave the stand-in running).
  void TearDown() override {
    if (listener_) {
      listener_->Signal(SIGTERM);
      EXPECT_EQ(listener_->Wait(), 0) << LogText();
    }
  }
  void StartHttp() {
    tokenFile_ = root_.dir() + "/token";
    listener_ = std::make_unique<ListenerProcess>(
        Args({"--no-stdin", "--http-port", "0", "--http-token-file", tokenFile_}), log_);
    ASSERT_TRUE(LogHas("HTTP commands on 127.0.0.1:")) << LogText();
    std::smatch m;
    const std::string log = LogText();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("127\\.0\\.0\\.1:([0-9]+)")));
    port_ = std::stoi(m[1]);
    token_ = ReadFile(tokenFile_);
    token_.pop_back();
  }
  // Sends `bytes` on a fresh connection and reads until the listener closes
  // it (bounded).
  std::string Raw(const std::string& bytes) {
    const int fd = rix::hostile::ConnectTcp("127.0.0.1", port_);
    if (fd < 0) return "<no connection>";
    rix::hostile::SendAll(fd, bytes);
    const std::string reply = rix::hostile::ReadUntilClosed(fd);
    close(fd);
    return reply;
  }
  std::string Head(const std::string& more) const {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ + "\r\n" + more;
  }
  uint64_t ListenerKb(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(listener_->pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
  }

  std::unique_ptr<ListenerProcess> listener_;
  std::string tokenFile_, token_;
  int port_ = 0;
};

// Every framing of a body, and what is refused from the head alone.
TEST_F(KvListenHttpTest, BodiesOnEveryFramingAreBoundedAndEncodingsRefused) {
  setenv("RIX_TEST_KVLISTEN_HTTP_DEADLINE_MS", "1500", 1);
  StartHttp();
  unsetenv("RIX_TEST_KVLISTEN_HTTP_DEADLINE_MS");
  const std::string big(2 << 20, 'B');
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"chunked",
       Head("Transfer-Encoding: chunked\r\n\r\n9\r\nCmd=Chunk\r\n4\r\ned&a\r\n0\r\n\r\n"), "202"},
      {"100-continue", Head("Expect: 100-continue\r\nContent-Length: 13\r\n\r\nCmd=Continued"),
       "202"},
      {"no framing", Head("\r\n"), "411"},
      {"gzip", Head("Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\nNope"), "415"},
      {"length and chunked",
       Head("Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nNope\r\n0\r\n\r\n"),
       "400"},
      {"other transfer coding", Head("Transfer-Encoding: gzip, chunked\r\n\r\n"), "501"},
      {"announced too long", Head("Content-Length: " + std::to_string(big.size()) + "\r\n\r\n"),
       "413"},
      {"chunks too long",
       Head("Transfer-Encoding: chunked\r\n\r\n200000\r\n" + big.substr(0, 0x200000) +
            "\r\n0\r\n\r\n"),
       "413"},
      {"head too long", Head("X-Pad: " + std::string(20000, 'p') + "\r\n\r\n"), "431"},
      {"wrong token with a body",
       "POST / HTTP/1.1\r\nAuthorization: Bearer nope\r\nContent-Length: 4\r\n\r\nNope", "401"},
      {"other method", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "405"},
      {"head never ended", Head("X-Slow: "), "408"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = Raw(c.request);
    const std::string start = std::string("HTTP/1.1 ") + c.status + " ";
    if (std::string(c.name) == "100-continue") {
      EXPECT_EQ(reply.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 ", 0), 0u) << reply;
    } else {
      EXPECT_EQ(reply.rfind(start, 0), 0u) << reply;
    }
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  }
  ASSERT_TRUE(RecordHas("text=Cmd=Chunked&a\n")) << Record();
  ASSERT_TRUE(RecordHas("text=Cmd=Continued\n")) << Record();
  EXPECT_EQ(CountOf(Record(), "Nope"), 0u);
  EXPECT_EQ(CountOf(Record(), "BBBB"), 0u);
}

// Another account (uid 65534, which cannot read the token) keeps a hundred
// slow connections going and sends endless bodies without a token, chunked, without
// Content-Length and gzip-encoded, while root posts a command with the token:
// the command is queued at once, the attacker's bodies are cut off after the
// head, and the listener's memory stays small.
TEST_F(KvListenHttpTest, AnotherAccountCanNeitherDelayNorBloatTheCommandPort) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "running clients as uid 65534 needs root and setpriv";
  }
  if (rix::kipc::testing::Child(rix::kipc::testing::Child::AsUser(
                                    65534, {"/usr/bin/test", "-x", rix::kipc::testing::SelfPath()}))
          .Wait() != 0) {
    GTEST_SKIP() << "uid 65534 cannot run this test program from where it is";
  }
  StartHttp();
  using rix::kipc::testing::Child;
  const std::string slowOut = root_.dir() + "/slow.out";
  Child slow(Child::AsUser(
                 65534, Child::Role("slow-tcp",
                                    {"127.0.0.1", std::to_string(port_), "100", "90000",
                                     "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9"})),
             slowOut);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(slowOut).starts_with("open "); }, 60000));
  auto curl = [&](std::vector<std::string> extra, bool asOther) {
    std::vector<std::string> argv{"curl",         "-s",        "-o", "/dev/null",  "-w",
                                  "%{http_code}", "--noproxy", "*",  "--max-time", "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + "/");
    if (asOther) argv = Child::AsUser(65534, argv);
    const std::string out = root_.dir() + "/curl.out";
    Child run(argv, out);
    run.Wait(60000);
    return ReadFile(out);
  };
  EXPECT_EQ(curl({"-H", "Authorization: Bearer " + token_, "--data-binary",
                  "Cmd=DoRequestText&ID=despite"},
                 false),
            "202");
  ASSERT_TRUE(RecordHas("text=Cmd=DoRequestText&ID=despite\n")) << LogText();

  // 300 MiB without a token, chunked and as plain bytes after a head
  // without Content-Length: the listener stops taking them soon after the
  // head.
  for (const char* framing : {"chunked", "raw"}) {
    const std::string out = root_.dir() + "/flood.out";
    Child flood(
        Child::AsUser(65534, Child::Role("post-flood", {std::to_string(port_),
                                                        std::to_string(300ull << 20), framing})),
        out);
    EXPECT_EQ(flood.Wait(120000), 0) << framing;
    EXPECT_LT(std::stoull("0" + ReadFile(out)), 300ull << 20) << framing;
  }
  // A small gzip body that inflates to 256 MiB: refused from the head, with
  // the token (415) and without (401).
  const std::string bomb = root_.dir() + "/bomb.gz";
  ASSERT_EQ(0, std::system(("head -c 268435456 /dev/zero | gzip -9 > '" + bomb + "'").c_str()));
  chmod(root_.dir().c_str(), 0755);
  chmod(bomb.c_str(), 0644);
  const std::vector<std::string> gzip{"-H", "Content-Encoding: gzip", "--data-binary", "@" + bomb};
  EXPECT_EQ(curl(gzip, true), "401");
  std::vector<std::string> withToken = gzip;
  withToken.insert(withToken.end(), {"-H", "Authorization: Bearer " + token_});
  EXPECT_EQ(curl(withToken, false), "415");

  EXPECT_LT(ListenerKb("VmHWM"), 128u * 1024);  // generous, also for ASan builds
  // Each other account holds a few connections at once; past them its
  // oldest made room for its newest.
  EXPECT_NE(LogText().find(" to make room for another one"), std::string::npos);
  EXPECT_TRUE(slow.Running());
  EXPECT_EQ(CountOf(Record(), "AAAA"), 0u);
}

}  // namespace

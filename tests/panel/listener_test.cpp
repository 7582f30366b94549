// The command listener over real TCP: curl (or a raw socket where curl cannot
// send the request) as the client, the argv-recording program as the UI
// program.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <mutex>
#include <regex>

#include "panel_test_support.h"
#include "rix/codec/cntrixutil_Authentication.h"
#include "rix/codec/utf_converter.h"
#include "rix/common/trace.h"
#include "rix/panel/cntrixuimgr_Listener.h"
#include "rix/platform/error.h"
#include "rix/platform/tcp.h"

namespace rix {
namespace {

using rix_test::CurlGet;
using rix_test::RawRequest;

// Sends requests to a running CRixUIMgrListener and judges them by the reply, by the argv file of
// the started program and by trace lines. A target carries a path, a command and a block computed
// over the two, and the program is expected to start only when they fit together. The fixture
// prepares registry, environment and program before Start; teardown stops the listener, waits for
// the accept thread and then removes the files. Trace lines may come from the listener's threads,
// so gTraceLock guards gTraces.
std::mutex gTraceLock;
std::vector<std::wstring> gTraces;

bool CaptureTrace(const TraceRecord& record, void* /*context*/) {
  std::lock_guard<std::mutex> hold(gTraceLock);
  gTraces.push_back(record.message);
  return true;
}

bool Traced(const std::wstring& text) {
  std::lock_guard<std::mutex> hold(gTraceLock);
  for (const auto& line : gTraces)
    if (line.find(text) != std::wstring::npos) return true;
  return false;
}

// Values are turned into UTF-8 and then URL-escaped, so an & or = inside a path or command is not
// taken for a separator between pairs.
std::string Enc(const std::wstring& value) { return UrlEncode(EncodeUtf8PerUnit(value)); }

std::wstring Block(const std::wstring& para) {
  std::wstring block;
  GenAuthenticationBlock(block, para);
  return block;
}

// The length header directly before the blank line pins the body: OK is 2 bytes, as Fail below is
// 4 in an HTTP/1.0 reply.
bool IsOk(const std::string& reply) {
  return reply.starts_with("HTTP/1.1 200 OK\r\n") &&
         reply.find("Content-Length: 2\r\n\r\nOK") != std::string::npos;
}
bool IsFail(const std::string& reply) {
  return reply.starts_with("HTTP/1.0 400 Bad Request\r\n") &&
         reply.find("Content-Length: 4\r\n\r\nFail") != std::string::npos;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = rix_test::MakeTestRoot("panel");
    ASSERT_FALSE(root_.empty());
    rix_test::SetRegString(kRegBaseKey, kValGUID, L"{0D5E3F4A-1111-4222-8333-944455556666}");
    // Set before Start, so that tests with silent clients finish quickly.
    setenv(kEnvListenerIdleMs, "700", 1);
    {
      // The braces release the lock before the sink goes in. Lines of an earlier test must go,
      // since some tests check that a line is absent.
      std::lock_guard<std::mutex> hold(gTraceLock);
      gTraces.clear();
    }
    SetTraceSinkForTesting(&CaptureTrace, nullptr);
    program_ = root_ + "/ui program";  // a blank in the path
    std::filesystem::copy_file(rix_test::RecorderPath(), program_);
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    out_ = root_ + "/argv.txt";
    listener_ = std::make_unique<CRixUIMgrListener>();
    int port = 0;
    std::wstring address;
    ASSERT_TRUE(listener_->Start(thread_, port, address));
    EXPECT_EQ(address, L"127.0.0.1");
    EXPECT_GE(port, 5000);
    EXPECT_LE(port, 49150);
    // The accept thread binds on its own time; BoundPort waits for it and returns 0 when no port
    // could be bound. Requests go to this port.
    port_ = listener_->BoundPort(30000);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    // This runs even when an ASSERT in SetUp failed, hence the null checks. The wait comes before
    // the reset so that the thread has ended when the listener is destroyed.
    if (listener_) listener_->Stop();
    if (thread_) {
      EXPECT_EQ(thread_->Wait(30000), platform::kWaitObject0);
    }
    listener_.reset();
    SetTraceSinkForTesting(nullptr, nullptr);
    unsetenv(kEnvListenerIdleMs);
    platform::RegCloseThreadConnection();
    std::filesystem::remove_all(root_);
  }

  // The target a click on (path, cmd) sends, with `auth` as its block.
  static std::string Target(const std::wstring& path, const std::wstring& cmd,
                            const std::wstring& auth) {
    return "/RIXCNT?SvcUIPath=" + Enc(path) + "&Cmd=" + Enc(cmd) + "&AUTH=" + Enc(auth);
  }

  std::string root_, program_, out_;
  std::unique_ptr<CRixUIMgrListener> listener_;
  std::shared_ptr<platform::Thread> thread_;
  int port_ = 0;
};

TEST_F(ListenerTest, ValidRequestStartsProgramWithItsArguments) {
  const std::wstring path = FromUtf8(program_);
  // The recorder takes its output file as the first argument. It stands unquoted, so the test root
  // must not contain a blank; "two words" is quoted and arrives as one argument.
  const std::wstring cmd = FromUtf8(out_) + L" --show \"two words\"";
  const std::string reply = CurlGet(port_, Target(path, cmd, Block(path + cmd)));
  EXPECT_TRUE(IsOk(reply)) << reply;
  EXPECT_EQ(rix_test::WaitForArgv(out_),
            (std::vector<std::string>{program_, out_, "--show", "two words"}));
  // The date is in UTC whatever the time zone of the machine.
  EXPECT_TRUE(std::regex_search(
      reply, std::regex("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|"
                        "Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n")))
      << reply;
}

// A long non-ASCII path makes a request line of several kilobytes.
TEST_F(ListenerTest, LongNonAsciiPathIsLaunched) {
  std::string folder = root_;
  std::string part;
  // This character is 3 bytes in UTF-8, so 60 of them make 180 bytes, which leaves a folder name
  // below the usual limit of 255. Five folders make 900 bytes, and at three characters per escaped
  // byte 2700, which is past the 2048 asserted below.
  for (int i = 0; i < 60; ++i) part += "服";
  for (int i = 0; i < 5; ++i) folder += "/" + part + " " + std::to_string(i);
  std::filesystem::create_directories(folder);
  const std::string program = folder + "/ui";
  std::filesystem::copy_file(rix_test::RecorderPath(), program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::wstring path = FromUtf8(program);
  const std::wstring cmd = FromUtf8(out_) + L" «ümlaut» 中文";
  const std::string target = Target(path, cmd, Block(path + cmd));
  ASSERT_GT(target.size(), 2048u);
  EXPECT_TRUE(IsOk(CurlGet(port_, target)));
  EXPECT_EQ(rix_test::WaitForArgv(out_),
            (std::vector<std::string>{program, out_, "«ümlaut»", "中文"}));
}

struct RejectCase {
  const char* name;
  // Builds the target from the program path, the command and their block.
  std::string (*target)(const std::wstring& path, const std::wstring& cmd,
                        const std::wstring& block);
};

// The cases start from the values of a request that would pass, so a refusal is due to what the
// case changes.
const RejectCase kRejected[] = {
    {"block of another path",
     [](const std::wstring& p, const std::wstring& c, const std::wstring&) {
       return "/RIXCNT?SvcUIPath=" + Enc(p) + "&Cmd=" + Enc(c) +
              "&AUTH=" + Enc(Block(L"/bin/other" + c));
     }},
    {"changed Cmd",
     [](const std::wstring& p, const std::wstring& c, const std::wstring& b) {
       return "/RIXCNT?SvcUIPath=" + Enc(p) + "&Cmd=" + Enc(c + L" --evil") + "&AUTH=" + Enc(b);
     }},
    {"no AUTH",
     [](const std::wstring& p, const std::wstring& c, const std::wstring&) {
       return "/RIXCNT?SvcUIPath=" + Enc(p) + "&Cmd=" + Enc(c);
     }},
    {"empty path and command",
     [](const std::wstring&, const std::wstring&, const std::wstring& b) {
       return "/RIXCNT?SvcUIPath=&Cmd=&AUTH=" + Enc(b);
     }},
    {"no RIXCNT",
     [](const std::wstring& p, const std::wstring& c, const std::wstring& b) {
       return "/RIXCMD?SvcUIPath=" + Enc(p) + "&Cmd=" + Enc(c) + "&AUTH=" + Enc(b);
     }},
    {"&& ends the list before AUTH",
     [](const std::wstring& p, const std::wstring& c, const std::wstring& b) {
       // The empty pair between the two & signs ends the list, so the valid block behind it is not
       // read.
       return "/RIXCNT?SvcUIPath=" + Enc(p) + "&Cmd=" + Enc(c) + "&&AUTH=" + Enc(b);
     }},
    {"upper-case block",
     [](const std::wstring& p, const std::wstring& c, const std::wstring& b) {
       std::string upper = ToUtf8(b);
       for (char& ch : upper) ch = static_cast<char>(toupper(ch));
       return "/RIXCNT?SvcUIPath=" + Enc(p) + "&Cmd=" + Enc(c) + "&AUTH=" + upper;
     }},
    {"malformed UTF-8",
     [](const std::wstring& p, const std::wstring&, const std::wstring& b) {
       // C3 must be followed by a byte from 80 to BF; 28 is an opening bracket.
       return "/RIXCNT?SvcUIPath=" + Enc(p) + "&Cmd=%C3%28&AUTH=" + Enc(b);
     }},
};

TEST_F(ListenerTest, RejectedRequestsGet400AndStartNothing) {
  const std::wstring path = FromUtf8(program_);
  const std::wstring cmd = FromUtf8(out_);
  for (const RejectCase& c : kRejected) {
    SCOPED_TRACE(c.name);
    const std::string reply = CurlGet(port_, c.target(path, cmd, Block(path + cmd)));
    EXPECT_TRUE(IsFail(reply)) << reply;
  }
  // The command is the recorder's output file, so a program started by mistake would leave both a
  // trace line and that file.
  EXPECT_FALSE(Traced(L"[RIX UI] Try to launch"));
  EXPECT_TRUE(Traced(L"[RIX UI] Unknown command type"));
  EXPECT_TRUE(Traced(L"[RIX UI] Authentication failed for input command URL."));
  EXPECT_FALSE(std::filesystem::exists(out_));
}

// A refused click traces only a fingerprint of the block that would have
// passed: whoever reads the trace learns nothing to forge a click with.
TEST_F(ListenerTest, TraceShowsNoBlockThatWouldPass) {
  const std::wstring path = L"/bin/sh";
  const std::wstring cmd = L"-c \"touch " + FromUtf8(out_) + L"\"";
  const std::wstring passing = Block(path + cmd);
  EXPECT_TRUE(IsFail(CurlGet(port_, Target(path, cmd, Block(L"/bin/other" + cmd)))));
  EXPECT_TRUE(Traced(L"[RIX UI] Temp authentication block: \"" +
                     FromUtf8(AuthBlockFingerprint(ToUtf8(passing))) + L"\""));
  EXPECT_FALSE(Traced(passing));
  EXPECT_EQ(AuthBlockFingerprint(ToUtf8(passing)).size(), std::string("fingerprint ").size() + 8);
  EXPECT_NE(AuthBlockFingerprint(ToUtf8(passing)), AuthBlockFingerprint(ToUtf8(Block(path))));
}

// A client whose socket belongs to another account (curl under uid 65534)
// is refused before anything of it is read, even with the right block.
TEST_F(ListenerTest, OtherAccountsAreRefusedUnread) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "running curl as uid 65534 needs root and setpriv";
  }
  const std::wstring path = FromUtf8(program_);
  const std::wstring cmd = FromUtf8(out_);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port_) + Target(path, cmd, Block(path + cmd));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  const auto run =
      rix_test::RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            "curl", "-s", "-i", "-g", "--noproxy", "*", "--max-time", "30", url},
                           env);
  EXPECT_EQ(run.output.find("HTTP/"), std::string::npos) << run.output;
  EXPECT_TRUE(Traced(L"its socket belongs to uid [65534], not to the panel's account"));
  EXPECT_FALSE(Traced(L"[RIX UI] Received "));
  EXPECT_FALSE(Traced(L"[RIX UI] Try to launch"));
  // The panel's own account is still served.
  EXPECT_TRUE(IsOk(CurlGet(port_, Target(path, cmd, Block(path + cmd)))));
  EXPECT_EQ(rix_test::WaitForArgv(out_).size(), 2u);
}

TEST_F(ListenerTest, OtherKeysIgnoredAndEmptyCmdSkipped) {
  const std::wstring path = FromUtf8(program_);
  // No command: the program gets no argument and writes nowhere, so the
  // program path alone is authenticated; the trace shows the start.
  const std::string reply = CurlGet(
      port_, "/RIXCNT?Extra=1&SvcUIPath=" + Enc(path) + "&Cmd=&Lang=de&AUTH=" + Enc(Block(path)));
  EXPECT_TRUE(IsOk(reply)) << reply;
  EXPECT_TRUE(Traced(L"[RIX UI] Unknown key value pair"));
  EXPECT_TRUE(Traced(L"[RIX UI] Launched \"" + path + L"\""));
  // A later pair replaces an earlier one.
  const std::wstring cmd = FromUtf8(out_);
  // The block covers the later path and command, so the request passes only if /x and y have been
  // replaced before it is checked.
  EXPECT_TRUE(IsOk(CurlGet(port_, "/RIXCNT?SvcUIPath=/x&Cmd=y&SvcUIPath=" + Enc(path) +
                                      "&Cmd=" + Enc(cmd) + "&AUTH=" + Enc(Block(path + cmd)))));
  EXPECT_EQ(rix_test::WaitForArgv(out_).size(), 2u);
}

TEST_F(ListenerTest, EmptyIdleAndOversizedRequestsGet400) {
  EXPECT_TRUE(IsFail(RawRequest(port_, "")));  // connects and closes its side
  // Connects and sends nothing, keeping its side open: dropped after the
  // idle time with the failure reply.
  EXPECT_TRUE(IsFail(RawRequest(port_, "", false)));
  // A first line that never ends within the cap.
  EXPECT_TRUE(IsFail(RawRequest(
      port_, "GET /RIXCNT?SvcUIPath=" + std::string(kListenerRequestCap + 10, 'a'), false)));
  EXPECT_FALSE(Traced(L"[RIX UI] Try to launch"));
}

size_t ThreadCount() {
  size_t threads = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++threads;
  }
  return threads;
}

// Clients that connect and then send nothing, or only part of their first
// line, while a real click comes: a listener whose clients may stay silent
// for a minute still serves the click at once, with no thread per client;
// past kMaxOpenConnections the one that waited longest makes room.
TEST_F(ListenerTest, IdleConnectionsNeverHoldWhatAClickNeeds) {
  setenv(kEnvListenerIdleMs, "60000", 1);
  CRixUIMgrListener patient;
  std::shared_ptr<platform::Thread> thread;
  int port = 0;
  std::wstring address;
  ASSERT_TRUE(patient.Start(thread, port, address));
  port = patient.BoundPort(30000);
  ASSERT_NE(port, 0);
  const size_t threadsBefore = ThreadCount();
  std::vector<int> idle;
  for (size_t i = 0; i < kMaxOpenConnections + 16; ++i) {
    const int fd = rix_test::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) send(fd, "GET /RIXCNT?SvcUI", 17, MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  const std::wstring path = FromUtf8(program_);
  const std::wstring cmd = FromUtf8(out_);
  // curl gives up after 60 s: the idle clients are not dropped before then.
  EXPECT_TRUE(IsOk(CurlGet(port, Target(path, cmd, Block(path + cmd)))));
  EXPECT_EQ(rix_test::WaitForArgv(out_).size(), 2u);
  EXPECT_LE(ThreadCount(), threadsBefore + 2);
  EXPECT_TRUE(Traced(L"[RIX UI] Too many connections wait for their request; dropped the one"));
  for (int fd : idle) close(fd);
  patient.Stop();
  EXPECT_EQ(thread->Wait(30000), platform::kWaitObject0);
}

TEST_F(ListenerTest, StopEndsAcceptThreadPromptly) {
  // TearDown calls Stop again, so a second call has to be harmless. Exit code 1 marks a requested
  // stop; a failed bind ends with 0.
  listener_->Stop();
  ASSERT_EQ(thread_->Wait(30000), platform::kWaitObject0);
  EXPECT_EQ(thread_->ExitCode(), 1u);
  EXPECT_EQ(rix_test::ConnectLoopback(port_), -1);
}

TEST(ListenerWorkaround, UsesRegistryAddressAndRedrawsATakenPort) {
  const std::string root = rix_test::MakeTestRoot("panelwa");
  rix_test::SetRegString(kRegBaseKey, kValIP, L"127.0.0.1");
  uint32_t error = 0;
  // Port 0 lets the system pick a free port; holding it to the end of the test keeps it taken
  // while the listener looks for another.
  auto taken = platform::TcpListener::Listen("127.0.0.1", 0, &error);
  ASSERT_TRUE(taken);
  CRixUIMgrListener listener;
  std::shared_ptr<platform::Thread> thread;
  int port = taken->Port();
  std::wstring address;
  ASSERT_TRUE(listener.StartWithWorkaround(thread, port, address));
  EXPECT_EQ(address, L"127.0.0.1");
  // The port handed back (the one written into the page) is the one bound.
  const int bound = listener.BoundPort(30000);
  EXPECT_NE(bound, 0);
  EXPECT_NE(bound, taken->Port());
  EXPECT_EQ(port, bound);
  listener.Stop();
  EXPECT_EQ(thread->Wait(30000), platform::kWaitObject0);
  platform::RegCloseThreadConnection();
  std::filesystem::remove_all(root);
}

TEST(ListenerWorkaround, MissingAddressFailsToBind) {
  const std::string root = rix_test::MakeTestRoot("panelwa");
  CRixUIMgrListener listener;
  std::shared_ptr<platform::Thread> thread;
  int port = 8080;
  std::wstring address;
  // The start succeeds although no address is in the registry, because binding happens on the
  // thread. The failure shows only as port 0 and exit code 0, and the thread ends without a Stop.
  ASSERT_TRUE(listener.StartWithWorkaround(thread, port, address));
  EXPECT_EQ(address, L"");
  EXPECT_EQ(listener.BoundPort(30000), 0);
  EXPECT_EQ(thread->Wait(30000), platform::kWaitObject0);
  EXPECT_EQ(thread->ExitCode(), 0u);
  platform::RegCloseThreadConnection();
  std::filesystem::remove_all(root);
}

TEST(ListenerReply, DateIsUtcInEnglish) {
  // Tokyo is nine hours ahead, so local time would give 09:00 for time 0.
  setenv("TZ", "Asia/Tokyo", 1);
  EXPECT_EQ(HttpDateText(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // 20619 days of 86400 seconds are 1781481600, and the remaining 50400 seconds are 14 hours.
  EXPECT_EQ(HttpDateText(1781532000), "Mon, 15 Jun 2026 14:00:00 GMT");
  unsetenv("TZ");
  EXPECT_EQ(MakeRixUIReply(true, 0),
            "HTTP/1.1 200 OK\r\nServer: Sentrel Client\r\nDate: Thu, 01 Jan 1970 00:00:00 "
            "GMT\r\nCache-Control: public, no-cache\r\nContent-Type: text/html\r\nAccept-Ranges: "
            "bytes\r\nContent-Length: 2\r\n\r\nOK");
}

}  // namespace
}  // namespace rix

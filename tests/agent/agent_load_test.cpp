// The manager under load: 8 SDK clients (threads of this process, each over
// the real librixsdk) send status queries and CGI relays to rixagent, which
// relays them to the management server stand-in, while the listener
// (kvlisten, fed through its standard input) forwards DoRequestBinary data
// commands to a counting test plug-in. At the end: every request answered
// correctly, every data command counted by the plug-in, and the manager's
// resident memory flat after warm-up. Prints throughput and latency
// percentiles per request kind and the memory samples. The plug-in starts
// slowly, so the commands begin only once the manager has taken the service
// in, as a server's would.
//
// Duration: --seconds N, else RIX_TEST_LOAD_SECONDS, else 60 (ctest runs a
// short run).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent_load_support.h"
#include "agent_test_support.h"
#include "rix/codec/base64_coder.h"
#include "rix/common/service_state.h"
#include "rixsdk/rixsdk.h"

namespace rix::agent_test {
namespace {

using Clock = std::chrono::steady_clock;

int g_seconds = 60;
constexpr int kClients = 8;
constexpr int kDataCommandsPerSecond = 100;
constexpr uint32_t kCallTimeoutMs = 60000;
constexpr const char* kCounterId = "load.counter";
constexpr const wchar_t* kCounterIdW = L"load.counter";

// What one kind of request gathered over the run.
struct Kind {
  std::mutex lock;
  std::vector<double> micros;
  long failures = 0;
  std::string firstFailure;

  void Add(double us, bool ok, const std::string& why) {
    std::lock_guard<std::mutex> hold(lock);
    micros.push_back(us);
    if (!ok) {
      if (failures++ == 0) firstFailure = why;
    }
  }
};

class AgentLoadTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    server_ = std::make_unique<MgmtServer>(root_.dir() + "/srv",
                                           std::vector<std::string>{"--default", "echo"});
    ASSERT_GT(server_->Port(), 0);
    SetText(kRegBaseKey, kValServer, "127.0.0.1");
    SetDword(kRegBaseKey, kValServerPort, static_cast<uint32_t>(server_->Port()));
    SetText(kRegBaseKey, kValVirtualPath, "/vp");
    SetText(kRegBaseKey, kValGUID, "G1");
    countFile_ = root_.dir() + "/counts";
    setenv("RIXTEST_COUNT_FILE", countFile_.c_str(), 1);
    // The counting plug-in starts slowly: its file is there well before its
    // RixPlugin_Init returns and the manager takes the service in.
    setenv("RIXTEST_INIT_SLEEP_MS", "300", 1);
  }
  void TearDown() override {
    unsetenv("RIXTEST_COUNT_FILE");
    unsetenv("RIXTEST_INIT_SLEEP_MS");
    listener_.reset();
    AgentTest::TearDown();
  }

  // "setData=N bytes=M" as the counting plug-in keeps it; false before its init.
  bool Counts(long* calls, long* bytes) const {
    std::ifstream in(countFile_);
    std::string line;
    if (!std::getline(in, line)) return false;
    return std::sscanf(line.c_str(), "setData=%ld bytes=%ld", calls, bytes) == 2;
  }

  std::unique_ptr<MgmtServer> server_;
  std::unique_ptr<loadtest::FedListener> listener_;
  std::string countFile_;
};

// The library's text for `rc`, with the KIPC code behind an IPC failure.
std::string ResultText(int rc) {
  std::string text = rixsdk_result_text(rc);
  if (rc == RIXSDK_E_IPC) {
    char code[32];
    std::snprintf(code, sizeof code, " (KIPC 0x%08X)", rixsdk_last_ipc_error());
    text += code;
  }
  return text;
}

// The lines of `log` that hold any of `marks`, at most `limit` of them: where
// a data command that did not reach the plug-in went astray.
std::string LinesWith(const std::string& log, std::initializer_list<const char*> marks,
                      size_t limit = 20) {
  std::istringstream in(log);
  std::string found;
  size_t count = 0;
  for (std::string line; std::getline(in, line) && count < limit;) {
    for (const char* mark : marks) {
      if (line.find(mark) != std::string::npos) {
        found += "  " + line + "\n";
        ++count;
        break;
      }
    }
  }
  return found;
}

void Client(int index, Clock::time_point end, Kind* status, Kind* cgi) {
  for (long n = 0; Clock::now() < end; ++n) {
    auto start = Clock::now();
    const int rc = rixsdk_query_status(kCallTimeoutMs);
    status->Add(loadtest::MicrosSince(start), rc == RIXSDK_STATUS_AVAILABLE,
                "status: " + ResultText(rc));

    const std::string body = "client " + std::to_string(index) + " request " + std::to_string(n);
    int32_t relay = 0;
    void* answer = nullptr;
    size_t answerSize = 0;
    start = Clock::now();
    const int cgiRc = rixsdk_cgi_call("load.client", body.data(), body.size(), kCallTimeoutMs,
                                      &relay, &answer, &answerSize);
    const double us = loadtest::MicrosSince(start);
    const std::string got =
        answer != nullptr ? std::string(static_cast<const char*>(answer), answerSize) : "";
    rixsdk_free(answer);
    const bool ok = cgiRc == RIXSDK_STATUS_OK && relay == 200 && got == body;
    cgi->Add(us, ok,
             "cgi: " + ResultText(cgiRc) + " relay " + std::to_string(relay) + " answer \"" +
                 got.substr(0, 80) + "\"");
  }
}

TEST_F(AgentLoadTest, EightClientsAndDataCommands) {
  listener_ = std::make_unique<loadtest::FedListener>(Bin("kvlisten"), Bin("rixagent"),
                                                      root_.dir() + "/kvlisten.log");
  ASSERT_TRUE(listener_->Started());
  ASSERT_TRUE(WaitAvailable()) << Log();
  const pid_t agent = loadtest::ChildNamed(listener_->pid(), "rixagent");
  ASSERT_GT(agent, 0);

  // The counting plug-in, registered and loaded through the SDK.
  const std::string plugins = BuildPath("tests/plugins/");
  rixsdk_registration reg{};
  reg.id = kCounterId;
  reg.service_version = "1.0";
  reg.addon_version = "1";
  const std::string dll = plugins + "librixtest_counting.so";
  const std::string resources = EchoDir() + "/librixecho_res.so";
  reg.plugin_path = dll.c_str();
  reg.ui_path = "/bin/true";
  reg.ui_command = "x";
  reg.uninstall_command = "/bin/true";
  reg.resource_path = resources.c_str();
  ASSERT_EQ(RIXSDK_STATUS_OK, rixsdk_register(&reg, kCallTimeoutMs));
  // A registration has no answer: the service takes data once the manager
  // marks it loaded (what `rixsdk list` reads), not when the plug-in has
  // merely begun its RixPlugin_Init.
  ASSERT_TRUE(WaitUntil([&] { return ReadServiceStates()[kCounterIdW].loaded; }, 60000)) << Log();
  long calls = -1, bytes = -1;
  ASSERT_TRUE(Counts(&calls, &bytes)) << Log();
  ASSERT_EQ(0, calls);

  loadtest::MemorySampler memory(
      agent, std::chrono::milliseconds(std::clamp(g_seconds * 1000 / 20, 500, 3000)));
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(g_seconds);

  // The listener's data commands at a steady pace.
  std::atomic<long> sent{0};
  long sentBytes = 0;
  std::thread feeder([&] {
    const auto step = std::chrono::microseconds(1000000 / kDataCommandsPerSecond);
    auto next = Clock::now();
    for (long n = 0; Clock::now() < end; ++n) {
      const std::string data = "data command " + std::to_string(n);
      Base64Coder coder;
      coder.Encode(data.data(), static_cast<unsigned>(data.size()));
      const std::string text = std::string("Cmd=DoRequestBinary&SvcID=") + kCounterId +
                               "&Data=" + std::string(coder.GetText()) +
                               "&DataSize=" + std::to_string(data.size());
      if (!listener_->Send(text)) break;
      sentBytes += static_cast<long>(data.size());
      sent.fetch_add(1);
      next += step;
      std::this_thread::sleep_until(next);
    }
  });

  Kind status, cgi;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back(Client, i, end, &status, &cgi);
  for (auto& t : clients) t.join();
  feeder.join();
  const double elapsed = loadtest::MicrosSince(start) / 1e6;

  // Every data command reaches the plug-in (the listener may still be sending).
  const bool allCounted =
      WaitUntil([&] { return Counts(&calls, &bytes) && calls >= sent.load(); }, 180000);
  const double dataElapsed = loadtest::MicrosSince(start) / 1e6;
  memory.Stop();

  std::printf("\nLoad run: %d clients, %.1f s, data commands paced at %d/s\n", kClients, elapsed,
              kDataCommandsPerSecond);
  std::printf("%-16s %8s %8s %9s %9s %9s %9s %9s\n", "kind", "count", "per s", "p50 us", "p90 us",
              "p99 us", "max us", "failed");
  for (auto& [name, kind] : {std::pair<const char*, Kind*>{"status query", &status},
                             std::pair<const char*, Kind*>{"cgi relay", &cgi}}) {
    const loadtest::Percentiles p = loadtest::Summarise(kind->micros);
    std::printf("%-16s %8zu %8.1f %9.0f %9.0f %9.0f %9.0f %9ld\n", name, kind->micros.size(),
                kind->micros.size() / elapsed, p.p50, p.p90, p.p99, p.max, kind->failures);
  }
  std::printf("%-16s %8ld %8.1f   (reached the plug-in: %ld, %ld of %ld bytes, %.1f s)\n",
              "data command", sent.load(), sent.load() / dataElapsed, calls, bytes, sentBytes,
              dataElapsed);
  std::printf("%s\n", memory.Report().c_str());
  std::fflush(stdout);

  EXPECT_GT(status.micros.size(), 0u);
  EXPECT_GT(cgi.micros.size(), 0u);
  EXPECT_EQ(0, status.failures) << status.firstFailure;
  EXPECT_EQ(0, cgi.failures) << cgi.firstFailure;
  EXPECT_TRUE(allCounted) << "sent " << sent.load() << ", reached the plug-in " << calls
                          << "\nmanager:\n"
                          << LinesWith(Log(), {"Error occurred when", "DLL path ()",
                                               "[RIX Client <= KvListen][ProcReceive] Dropped",
                                               "[RIX Client <= KvListen][ProcReceive] Refused"})
                          << "listener:\n"
                          << LinesWith(ReadFile(root_.dir() + "/kvlisten.log"),
                                       {"could not forward", "dropped", "waits for it"});
  EXPECT_EQ(sent.load(), calls);
  EXPECT_EQ(sentBytes, bytes);
  // Every relay reached the server once.
  EXPECT_TRUE(WaitUntil([&] { return server_->LogLines().size() >= cgi.micros.size(); }))
      << server_->LogLines().size() << " server lines for " << cgi.micros.size() << " relays";
  // Flat memory: the last sample within 20 % of the first after warm-up. A
  // sanitizer's manager keeps freed memory in quarantine and grows by design.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::printf("memory not judged: the manager runs under a sanitizer\n");
#else
  std::string why;
  EXPECT_TRUE(memory.Flat(0.20, &why)) << why;
#endif

  EXPECT_EQ(0, listener_->Stop(60000));
  EXPECT_TRUE(WaitLog("rixagent has been terminated.")) << "the manager did not stop";
}

}  // namespace
}  // namespace rix::agent_test

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf(
          "Usage: agent_load_test [--seconds N] [gtest options]\n"
          "8 SDK clients and the listener's data commands against rixagent for N\n"
          "seconds (default RIX_TEST_LOAD_SECONDS, else 60); prints the figures.\n");
      return 0;
    }
  }
  if (const char* env = std::getenv("RIX_TEST_LOAD_SECONDS");
      env != nullptr && std::atoi(env) > 0) {
    rix::agent_test::g_seconds = std::atoi(env);
  }
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      rix::agent_test::g_seconds = std::atoi(argv[i + 1]);
    }
  }
  return RUN_ALL_TESTS();
}

// The manager's start and end seen from outside, with the test as the
// listener (it holds the two events): the registry minimums settled at start,
// a start that fails while server commands keep arriving, a plug-in that calls
// the SDK from inside the manager and is unloaded, and "DoRetrieveBinary".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include "agent_test_support.h"
#include "rix/platform/text.h"
#include "rix/kipc/KIPCObj.h"
#include "rix/kipc/kipc.h"
#include "rix/platform/registry.h"
#include "rixsdk/rixsdk.h"

namespace rix::agent_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kServerCommand = 0x1A01;

class AgentLifecycleTest : public AgentTest {
 protected:
  std::unique_ptr<Child> StartAgent() {
    return std::make_unique<Child>(std::vector<std::string>{Bin("rixagent")});
  }
  // Ends a manager that waits for the listener's ready event: the terminate
  // event is set first, so its main wait ends as soon as it begins.
  static int StopAgent(ListenerEvents& events, Child& agent) {
    events.terminateEvent->Set();
    events.readyEvent->Set();
    return agent.Wait(60000);
  }
  rix_test::RunResult RegisterPlugin(const std::string& id, const std::string& dll) {
    return Sdk({"register", "--id", id, "--dll", dll, "--ui", "/bin/true", "--cmd", "x",
                "--uninstall", "/bin/true", "--resources", EchoDir() + "/librixecho_res.so"});
  }
  bool WaitRixNum(uint32_t expected) {
    uint32_t value = 0;
    return WaitUntil(
        [&] { return ReadDword(kRegRixKey, kValRixNum, &value) && value == expected; });
  }
  // The manager's lines of the log written after `from`.
  std::string ManagerLogSince(size_t from) const {
    const std::string log = Log();
    std::string lines;
    for (size_t at = from; at < log.size();) {
      size_t end = log.find('\n', at);
      end = end == std::string::npos ? log.size() : end + 1;
      const std::string_view line(log.data() + at, end - at);
      if (line.find("][rixagent]") != std::string_view::npos) lines += line;
      at = end;
    }
    return lines;
  }
  // The last lines of `text`, enough to show how something ended.
  static std::string Tail(const std::string& text, size_t bytes = 6000) {
    return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
  }
};

// The minimums the manager settles at every start. A value is written when it
// is missing, 0 or below its threshold, and then with its default, which for
// TimeOutOfIPC lies above the threshold.
struct MinimumCase {
  const wchar_t* name;
  std::optional<uint32_t> before;  // none: the value is missing
  uint32_t after;
};

std::string Describe(const MinimumCase& c) {
  return ToUtf8(c.name) + " " + (c.before ? std::to_string(*c.before) : std::string("missing")) +
         " -> " + std::to_string(c.after);
}

TEST_F(AgentLifecycleTest, StartRaisesSettingsToTheirMinimums) {
  const std::vector<MinimumCase> cases = {
      {kValTimeOutOfIPC, 200000, 200000},
      {kValTimeOutOfIPC, 100000, 240000},
      {kValTimeOutOfIPC, 180000, 180000},
      {kValTimeOutOfIPC, 179999, 240000},
      {kValTimeOutOfIPC, 0, 240000},
      {kValTimeOutOfIPC, std::nullopt, 240000},
      {kValTimeOutOfCGICall, 100000, 180000},
      {kValTimeOutOfCGICall, 250000, 250000},
      {kValTimeOutOfCGICall, 0, 180000},
      {kValTimeOutOfEachPLUninstaller, 300000, 600000},
      {kValTimeOutOfEachPLUninstaller, 900000, 900000},
      {kValTimeOutOfEachPLUninstaller, std::nullopt, 600000},
      {kValTimeOutOfRixagent, 20000, 30000},
      {kValTimeOutOfRixagent, 45000, 45000},
      {kValTimeOutOfRixagent, 0, 30000},
  };
  // Each start takes the next case of every setting.
  std::map<std::wstring, std::vector<MinimumCase>> bySetting;
  for (const MinimumCase& c : cases) bySetting[c.name].push_back(c);
  for (size_t round = 0;; ++round) {
    std::vector<MinimumCase> now;
    for (const auto& [name, list] : bySetting) {
      if (round < list.size()) now.push_back(list[round]);
    }
    if (now.empty()) break;
    platform::HKEY key = 0;
    ASSERT_EQ(0u, platform::RegCreateKey(platform::HKEY_LOCAL_MACHINE, kRegRixKey,
                                         platform::KEY_ALL_ACCESS, &key, nullptr));
    for (const MinimumCase& c : now) {
      if (c.before) {
        SetDword(kRegRixKey, c.name, *c.before);
      } else {
        platform::RegDeleteValue(key, c.name);
      }
    }
    platform::RegCloseKey(key);
    ListenerEvents events;
    auto agent = StartAgent();
    ASSERT_TRUE(WaitAvailable()) << Log();
    // Read once the manager has ended: every rule of its start has run.
    ASSERT_EQ(0, StopAgent(events, *agent));
    for (const MinimumCase& c : now) {
      uint32_t value = 0;
      EXPECT_TRUE(ReadDword(kRegRixKey, c.name, &value)) << Describe(c);
      EXPECT_EQ(c.after, value) << Describe(c);
    }
  }
}

// Sends one server command after another to endpoint 9, each waiting for its
// delivery, until destroyed; with no receiver it tries again after 1 ms.
class CommandStream {
 public:
  explicit CommandStream(const std::string& text)
      : payload_(ToUtf16Le(FromUtf8(text))), thread_([this] { Run(); }) {}
  ~CommandStream() {
    stop_ = true;
    thread_.join();
  }
  long Delivered() const { return delivered_.load(); }

 private:
  void Run() {
    KIPC_HANDLE handle = KIPC_Init(nullptr, 0, "command stream");
    if (handle == nullptr) return;
    auto* endpoint = static_cast<kipc::CKIPCObj*>(handle);
    const auto size = static_cast<uint32_t>(payload_.size());
    while (!stop_) {
      KIPC_COMMAND record{};
      uint32_t rc = KIPC_CreateCommand(&record, KIPC_REQUEST, kServerCommand, size, handle);
      if (rc == 0) rc = KIPC_CmdDataCopy(&record, payload_.data(), handle);
      KIPC_COMMAND sent = record;
      if (rc == 0) rc = KIPC_SendData(&record, KIPC_ID_RIXAGENT, handle);
      if (rc == 0 && endpoint->FlushRequests(10000) == 0) {
        ++delivered_;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      KIPC_FreeCommand(&sent, handle);
    }
    KIPC_DeInit(&handle);
  }
  const std::string payload_;
  std::atomic<bool> stop_{false};
  std::atomic<long> delivered_{0};
  std::thread thread_;
};

// Endpoint 10 cannot receive (another process serves id 10), so every start
// fails, while "DoRequestBinary" commands for a loaded plug-in keep arriving
// on endpoint 9. The plug-in aborts the process when a data call reaches it
// after its de-initialisation began; nothing may: endpoint 9 closes and no
// update thread runs when the plug-ins go, and every start ends with -1.
TEST_F(AgentLifecycleTest, FailedStartStopsEverythingBeforeThePluginsGo) {
  const std::string id = "test.strict";
  {
    ListenerEvents events;
    auto agent = StartAgent();
    ASSERT_TRUE(WaitAvailable()) << Log();
    ASSERT_EQ(
        0, RegisterPlugin(id, BuildPath("tests/plugins/librixtest_strictdeinit.so")).status);
    ASSERT_TRUE(WaitRixNum(1)) << Log();
    ASSERT_EQ(0, StopAgent(events, *agent));
  }
  Child other({Bin("kipc"), "listen", "--id", "10"});
  ASSERT_TRUE(WaitUntil([&] { return Kipc(10, "0x1B04", "", true).status == 0; }));
  CommandStream stream("Cmd=DoRequestBinary&SvcID=" + id + "&Data=SGVsbG8=&DataSize=5");
  ListenerEvents events;
  constexpr int kStarts = 8;
  for (int start = 0; start < kStarts; ++start) {
    const size_t from = Log().size();
    auto agent = StartAgent();
    const int code = agent->Wait(60000);
    ASSERT_EQ(255, code) << "start " << start << " ended with " << code << "\n"
                         << Tail(ManagerLogSince(from));
    ASSERT_TRUE(WaitUntil([&] {
      return ManagerLogSince(from).find("rixagent has been terminated.") != std::string::npos;
    })) << Tail(ManagerLogSince(from));
    const std::string log = ManagerLogSince(from);
    const size_t deinit = log.find("Attempt to deinit plug-in DLL");
    ASSERT_NE(deinit, std::string::npos) << log;
    EXPECT_LT(log.find("[RIX Client <= KvListen][ReceiveStop] <---"), deinit) << log;
    // No update thread runs on into the plug-ins' end, nor is one abandoned.
    if (log.find("==> CRixCNTUpdateManager::Run()") != std::string::npos) {
      EXPECT_LT(log.find("Returning the updating thread."), deinit) << log;
    }
    EXPECT_EQ(log.find("Will force the thread to terminate."), std::string::npos) << log;
    EXPECT_EQ(log.find("KvListen is ready"), std::string::npos) << log;
  }
  std::fprintf(stderr, "%ld commands reached a manager in %d failed starts\n", stream.Delivered(),
               kStarts);
}

// A plug-in that links librixsdk relays its SetData input to the server
// through the manager's own SDK endpoint, then is unloaded. The library's
// threads (the query's time-out watch woken at its deadline, the exchange
// workers) must find their code still there: the manager runs on past the
// time-out of the plug-in's query, and the plug-in, loaded again, relays again.
TEST_F(AgentLifecycleTest, PluginThatUsedTheSdkIsUnloadedSafely) {
  MgmtServer server(root_.dir() + "/srv", {"--default", "echo"});
  ASSERT_GT(server.Port(), 0);
  PointAtServer(server.Port());
  ListenerEvents events;
  auto agent = StartAgent();
  ASSERT_TRUE(WaitAvailable()) << Log();
  const std::string id = "test.sdkrelay";
  ASSERT_EQ(
      0,
      RegisterPlugin(id, BuildPath("tests/plugins/sdkrelay/librixtest_sdkrelay.so")).status);
  ASSERT_TRUE(WaitRixNum(1)) << Log();
  // Read for every query; the start has raised it already, so it stays short.
  constexpr int kIpcTimeOutMs = 4000;
  SetDword(kRegRixKey, kValTimeOutOfIPC, kIpcTimeOutMs);

  const std::string command = "Cmd=DoRequestBinary&SvcID=" + id + "&Data=SGVsbG8=&DataSize=5";
  ServerCommand(command);
  ASSERT_TRUE(WaitLog("PlugingSetData(" + id + "), 0")) << Log();
  // The plug-in's query ended before this point, so its watch ends before this deadline.
  const auto watchesEnded = Clock::now() + std::chrono::milliseconds(kIpcTimeOutMs + 2000);
  EXPECT_TRUE(server.LogHas("ID=sdkrelay")) << server.Log();
  auto unload = Sdk({"unload", "--id", id});
  ASSERT_EQ(0, unload.status) << unload.output;
  ASSERT_TRUE(WaitLog("librixtest_sdkrelay.so\" has been unloaded successfully")) << Log();

  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(watchesEnded - Clock::now());
  const int early = agent->Wait(static_cast<int>(std::max<int64_t>(left.count(), 0)));
  ASSERT_EQ(-1, early) << "the manager ended with " << early
                       << " after the plug-in that used the SDK was unloaded\n"
                       << Tail(ManagerLogSince(0));
  auto load = Sdk({"load", "--id", id});
  ASSERT_EQ(0, load.status) << load.output;
  const size_t from = Log().size();
  ServerCommand(command);
  EXPECT_TRUE(WaitUntil([&] {
    return ManagerLogSince(from).find("PlugingSetData(" + id + "), 0") != std::string::npos;
  })) << Tail(ManagerLogSince(from));
  EXPECT_EQ(0, StopAgent(events, *agent)) << Log();
}

// A plug-in that calls the SDK from its RixPlugin_Init runs on the thread that
// serves the registration: its call fails at once with its own result and a
// trace line, and the endpoint goes on serving every other client.
TEST_F(AgentLifecycleTest, SdkCallFromInitFailsAtOnce) {
  const std::string resultFile = root_.dir() + "/init-sdk";
  setenv("RIXTEST_SDK_INIT_FILE", resultFile.c_str(), 1);
  ListenerEvents events;
  auto agent = StartAgent();
  ASSERT_TRUE(WaitAvailable()) << Log();
  // Long enough that a call waiting for itself outlasts the waits below.
  SetDword(kRegRixKey, kValTimeOutOfIPC, 120000);
  const std::string id = "test.sdkininit";
  ASSERT_EQ(0, RegisterPlugin(id, BuildPath("tests/plugins/sdkininit/"
                                            "librixtest_sdkininit.so"))
                   .status);
  EXPECT_TRUE(WaitUntil([&] { return !ReadFile(resultFile).empty(); }, 20000))
      << "RixPlugin_Init's SDK call did not return\n"
      << Tail(ManagerLogSince(0));
  EXPECT_EQ("init-sdk=" + std::to_string(RIXSDK_E_SERVING_THREAD) + "\n", ReadFile(resultFile));
  EXPECT_TRUE(WaitLog("[RIX SDK] SDK command 0x1B04 refused: called on the thread that serves"))
      << Tail(ManagerLogSince(0));
  auto status = Sdk({"status", "--timeout", "10000"});
  EXPECT_EQ(0, status.status) << status.output;
  EXPECT_TRUE(WaitRixNum(1)) << Log();
  // rixsdk_log from inside the manager: the service's ID from the catalogue,
  // the level of a warning.
  EXPECT_TRUE(WaitLog("level=87 rixsdk_log:0 [-RIX-][rixagent][" + id + "] init-sdk=" +
                      std::to_string(RIXSDK_E_SERVING_THREAD)))
      << Tail(Log());
  EXPECT_EQ(0, StopAgent(events, *agent)) << Log();
  unsetenv("RIXTEST_SDK_INIT_FILE");
}

// "DoRetrieveBinary" hands the decoded data to the plug-in's GetData, and
// only there.
TEST_F(AgentLifecycleTest, RetrieveBinaryReachesGetData) {
  const std::string counts = root_.dir() + "/counts";
  setenv("RIXTEST_COUNT_FILE", counts.c_str(), 1);
  ListenerEvents events;
  auto agent = StartAgent();
  ASSERT_TRUE(WaitAvailable()) << Log();
  const std::string id = "test.counting";
  ASSERT_EQ(0, RegisterPlugin(id, BuildPath("tests/plugins/librixtest_counting.so")).status);
  ASSERT_TRUE(WaitRixNum(1)) << Log();
  // "Hello, world" (12 bytes), of which the command asks for 5.
  ServerCommand("Cmd=DoRetrieveBinary&SvcID=" + id + "&Data=SGVsbG8sIHdvcmxk&DataSize=5");
  EXPECT_TRUE(WaitLog("[RIX Client][RixProcessClientRetrieveBinaryCmd] Data size from server:5"))
      << Log();
  EXPECT_TRUE(WaitLog("PlugingGetData(" + id + "), 0")) << Log();
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFile(counts).find("setData=0 bytes=0 getData=1 getBytes=5") != std::string::npos;
  })) << ReadFile(counts);
  // An unknown service: no plug-in is called, the failure is traced.
  ServerCommand("Cmd=DoRetrieveBinary&SvcID=test.none&Data=SGVsbG8=&DataSize=5");
  EXPECT_TRUE(
      WaitLog("[RIX Client][RixProcessClientRetrieveBinaryCmd] Error occurred when get "
              "data to PLS. Error code: -1"))
      << Log();
  EXPECT_EQ(0, StopAgent(events, *agent));
  EXPECT_NE(ReadFile(counts).find("getData=1 getBytes=5"), std::string::npos) << ReadFile(counts);
  unsetenv("RIXTEST_COUNT_FILE");
}

}  // namespace
}  // namespace rix::agent_test

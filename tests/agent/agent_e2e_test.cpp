// rixagent end to end with real processes: the listener (kvlisten, or the test
// holding the two events), the log server writing every trace line to a file,
// the management server stand-in, the SDK tool and the raw KIPC tool.
#include <gtest/gtest.h>

#include "agent_test_support.h"

namespace rix::agent_test {
namespace {

constexpr const char* kEchoId = "com.example.echo";

// kvlisten starts the manager; commands go to endpoint 9 as it forwards them.
class AgentRunTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    server_ = std::make_unique<MgmtServer>(
        root_.dir() + "/srv",
        std::vector<std::string>{"--service", "fail=status:500:oops", "--default", "echo"});
    ASSERT_GT(server_->Port(), 0);
    SetText(kRegBaseKey, kValServer, "127.0.0.1");
    SetDword(kRegBaseKey, kValServerPort, static_cast<uint32_t>(server_->Port()));
    SetText(kRegBaseKey, kValVirtualPath, "/vp");
    SetText(kRegBaseKey, kValGUID, "G1");
  }
  void StartListener() {
    listener_ = std::make_unique<Child>(
        std::vector<std::string>{Bin("kvlisten"), "--no-stdin", "--manager", Bin("rixagent")});
    ASSERT_TRUE(WaitAvailable()) << Log();
    ASSERT_TRUE(WaitLog("KvListen is ready")) << Log();
  }
  // SIGTERM to the listener: it sets the terminate event and waits for the manager.
  void StopListener() {
    kill(listener_->pid(), SIGTERM);
    EXPECT_EQ(0, listener_->Wait(60000));
    EXPECT_TRUE(WaitLog("rixagent has been terminated.")) << Log();
  }
  std::unique_ptr<MgmtServer> server_;
  std::unique_ptr<Child> listener_;
};

TEST_F(AgentRunTest, ThreeRoadsAndTheStop) {
  StartListener();
  // Start-up settled the registry minimums.
  uint32_t value = 0;
  EXPECT_TRUE(ReadDword(kRegRixKey, kValRixNum, &value) && value == 0);
  EXPECT_TRUE(ReadDword(kRegRixKey, kValTimeOutOfRixagent, &value) && value == 30000);
  EXPECT_TRUE(ReadDword(kRegRixKey, kValTimeOutOfIPC, &value) && value == 240000);
  EXPECT_TRUE(ReadDword(kRegRixKey, kValTimeOutOfCGICall, &value) && value == 180000);

  // The plug-in request road: registration, catalogue, RixNum, page.
  ASSERT_EQ(0, RegisterEcho(kEchoId).status);
  ASSERT_TRUE(WaitUntil([&] { return ReadDword(kRegRixKey, kValRixNum, &value) && value == 1; }))
      << Log();
  EXPECT_NE(ReadFile(app_ + "/RixSvcInfo.xml").find(kEchoId), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFile(app_ + "/RIXHTML/RIX_HTML_HASSVCINFO_Template.html").find("Echo Sample") !=
           std::string::npos;
  })) << Log();
  EXPECT_TRUE(WaitLog("[RIX Client][IPCRixRcvCallback] ID = \"com.example.echo\""));
  auto status = Sdk({"status"});
  EXPECT_EQ(0, status.status) << status.output;
  EXPECT_TRUE(WaitLog("Replying the available status code: 100"));

  // The server command road: DoRequestBinary reaches the echo plug-in's SetData.
  ServerCommand(std::string("Cmd=DoRequestBinary&SvcID=") + kEchoId + "&Data=SGVsbG8=&DataSize=5");
  EXPECT_TRUE(WaitLog("Data size from server:5")) << Log();
  EXPECT_TRUE(WaitLog("PlugingSetData(com.example.echo), 0")) << Log();

  // Unload and load again, as `rixsdk list` shows it, then unregister.
  const std::string loaded = "\"loaded\":true,\"last_update\":null}";
  const std::string unloaded = "\"loaded\":false,\"last_update\":null}";
  auto list = Sdk({"list", "--json"});
  EXPECT_NE(list.output.find("\"manager_running\":true"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find(loaded), std::string::npos) << list.output;
  EXPECT_EQ(0, Sdk({"unload", "--id", kEchoId}).status);
  list = Sdk({"list", "--json"});
  EXPECT_NE(list.output.find(unloaded), std::string::npos) << list.output;
  EXPECT_EQ(0, Sdk({"load", "--id", kEchoId}).status);
  list = Sdk({"list"});
  EXPECT_NE(list.output.find("librixecho.so  yes"), std::string::npos) << list.output;
  auto gone = Sdk({"unregister", "--id", kEchoId});
  EXPECT_EQ(0, gone.status) << gone.output;
  EXPECT_TRUE(ReadDword(kRegRixKey, kValRixNum, &value) && value == 0);

  // The CGI relay road: echo, a server error with a body.
  auto echo = Sdk({"cgi", "--id", "svc", "--data", "hello relay"});
  EXPECT_EQ(0, echo.status) << echo.output;
  EXPECT_NE(echo.output.find("hello relay"), std::string::npos);
  EXPECT_NE(echo.output.find("relay result 200"), std::string::npos);
  auto fail = Sdk({"cgi", "--id", "fail", "--data", "x"});
  EXPECT_NE(fail.output.find("relay result 500"), std::string::npos) << fail.output;
  EXPECT_NE(fail.output.find("oops"), std::string::npos);
  EXPECT_TRUE(server_->LogHas("/vp/isapiRixDispatcher.dll?ID=svc&GUID=G1"));

  StopListener();
  EXPECT_TRUE(WaitLog("RIX client manager process is being terminated by KvListen."));
  EXPECT_TRUE(WaitLog("The KvListen monitor thread has successfully returned"));
  // Settings read on every use were written at start: serving reports none missing.
  const std::string serving = Log().substr(LogAt("KvListen is ready"));
  EXPECT_EQ(serving.find("Unable to query"), std::string::npos) << serving;
}

// Relay edge cases through raw payloads: an empty block reaches the server as
// an empty body; no block at all gives an empty reply; an id too long for the
// URL suffix is refused.
TEST_F(AgentRunTest, CgiRelayPayloads) {
  StartListener();
  auto empty = Kipc(10, "0x1B03", HexText("svc") + HexInt(0), true);
  ASSERT_EQ(0, empty.status) << empty.output;
  // result: 200, then a block of length 0 (the echo of an empty body).
  EXPECT_NE(empty.output.find("size=8"), std::string::npos) << empty.output;
  EXPECT_TRUE(server_->LogHas("body 0 bytes")) << server_->Log();
  auto none = Kipc(10, "0x1B03", HexText("svc"), true);
  EXPECT_NE(none.output.find("size=0"), std::string::npos) << none.output;
  EXPECT_TRUE(WaitLog("OS::CException occured("));

  auto tooLong = Sdk({"cgi", "--id", std::string(3000, 'a'), "--data", "x"});
  EXPECT_NE(tooLong.output.find("relay result -1"), std::string::npos) << tooLong.output;
  EXPECT_TRUE(WaitLog("too long for the request. Request refused."));
  EXPECT_FALSE(server_->LogHas("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
  StopListener();
}

// Server command parsing, keys, case, empty data and the listener endpoint's
// handling of what it does not serve.
TEST_F(AgentRunTest, ServerCommandEdgeCases) {
  StartListener();
  ServerCommand("Cmd=DoRetrieveText&SvcID=A");
  EXPECT_TRUE(WaitLog("This support is not implemented in Ovo V1.0"));
  ServerCommand("SvcID=B1&&Cmd=DoRequestBinary");
  EXPECT_TRUE(WaitLog("Name value pairs (SvcID)=(B1)"));
  ServerCommand("cmd=DoInstall&SvcID=C1");
  EXPECT_TRUE(WaitLog("Name value pairs (SvcID)=(C1)"));
  ServerCommand("Data=a=b&Cmd=Bogus");
  EXPECT_TRUE(WaitLog("Name value pairs (Data)=(a=b)"));
  EXPECT_TRUE(WaitLog("Unrecognised action command \"Bogus\" received from server"));
  ServerCommand("Cmd=DoRequestBinary&SvcID=D1");
  EXPECT_TRUE(WaitLog("Required key \"DataSize\" missing. Command ignored."));
  ServerCommand("Cmd=DoRequestBinary&SvcID=E1&Data=SGVsbG8=&DataSize=99");
  EXPECT_TRUE(WaitLog("DataSize 99 does not match the 5 decoded bytes. 5 bytes taken.")) << Log();
  EXPECT_TRUE(WaitLog("Error occurred when set data to PLS."));
  ASSERT_EQ(0, Kipc(9, "0x1A01", "", false).status);
  EXPECT_TRUE(WaitLog("RIX command for processing = \"\""));
  ASSERT_EQ(0, Kipc(9, "0x1A02", "", false).status);
  EXPECT_TRUE(WaitLog("Unrecognised command (6658) received from KvListen"));
  auto query = Kipc(9, "0x1A01", "", true);
  EXPECT_NE(query.output.find("size=0"), std::string::npos) << query.output;
  EXPECT_TRUE(WaitLog("[RIX Client][IPCRixRcvCallback] Command type = 3"));
  ServerCommand("Cmd=DoRequestText&SvcID=F1");
  EXPECT_TRUE(WaitLog("Name value pairs (Cmd)=(DoRequestText)"));
  StopListener();
  const std::string log = Log();
  // No action for the absent, mis-cased or empty-pair Cmd, nor DoRequestText.
  EXPECT_EQ(log.find("Data size from server"), log.rfind("Data size from server"));
  EXPECT_EQ(log.find("RixProcessUpdateCmd"), std::string::npos);
}

// Malformed SDK payloads and queries the manager does not answer.
TEST_F(AgentRunTest, SdkPayloadEdgeCases) {
  StartListener();
  auto bad = Kipc(10, "0x1B02", "ff000000", true);  // a text longer than the data
  EXPECT_NE(bad.output.find("size=4"), std::string::npos) << bad.output;
  EXPECT_NE(bad.output.find("af3cffff"), std::string::npos) << bad.output;  // -50001
  EXPECT_TRUE(WaitLog("Out of range"));
  auto withData = Kipc(10, "0x1B04", "01020304", true);
  EXPECT_NE(withData.output.find("size=4 text=\"d\""), std::string::npos) << withData.output;
  for (const char* cmd : {"0x1B01", "0x1B07"}) {
    auto q = Kipc(10, cmd, HexText("x"), true);
    EXPECT_NE(q.output.find("size=0"), std::string::npos) << q.output;
  }
  auto malformedRegister = Kipc(10, "0x1B01", HexText("only.id"), false);
  EXPECT_EQ(0, malformedRegister.status);
  EXPECT_TRUE(WaitLog("Registration data received from RIX Client SDK"));
  StopListener();
  EXPECT_EQ(ReadFile(app_ + "/RixSvcInfo.xml").find("only.id"), std::string::npos);
}

// Listener death stops the manager. The plug-ins loaded at start (two whose
// de-initialisation takes seconds) are de-initialised in parallel, only after
// both endpoints closed and the update thread stopped.
TEST_F(AgentRunTest, ListenerDeathAndShutdownOrder) {
  setenv("RIXTEST_HANG_MS", "3000", 1);
  StartListener();
  const std::string plugins = BuildPath("tests/plugins/");
  for (const char* variant : {"slowdeinit", "hangdeinit"}) {
    ASSERT_EQ(0, Sdk({"register", "--id", std::string("test.") + variant, "--dll",
                      plugins + "librixtest_" + variant + ".so", "--ui", "/bin/true", "--cmd", "x",
                      "--uninstall", "/bin/true", "--resources", EchoDir() + "/librixecho_res.so"})
                     .status);
  }
  uint32_t value = 0;
  ASSERT_TRUE(WaitUntil([&] { return ReadDword(kRegRixKey, kValRixNum, &value) && value == 2; }))
      << Log();
  StopListener();
  const size_t before = Log().size();
  listener_.reset();
  StartListener();
  // Killed only once the manager watches it: a listener gone before that is
  // the other path, where the manager finds no listener at all.
  ASSERT_TRUE(WaitUntil([&] {
    return Log().find("A thread that monitors KvListen process is being running", before) !=
           std::string::npos;
  })) << Log();
  listener_->Kill();
  ASSERT_TRUE(WaitUntil(
      [&] { return Log().find("rixagent has been terminated.", before) != std::string::npos; },
      60000))
      << Log();
  const std::string log = Log().substr(before);
  auto at = [&](const std::string& text, size_t from = 0) { return log.find(text, from); };
  const size_t ended =
      at("KvListen process has been terminated. Will shut down RIX client manager.");
  const size_t listenerClosed = at("[RIX Client <= KvListen][ReceiveStop] <---");
  const size_t sdkClosed = at("[RIX Client <= RIX SDK][ReceiveStop] <---");
  const size_t updateStopped = at("Returning the updating thread.");
  const size_t firstDeinit = at("Attempt to deinit plug-in DLL");
  const size_t secondDeinit = at("Attempt to deinit plug-in DLL", firstDeinit + 1);
  const size_t firstDone = at("<== CRixCNTPluginDeinitThread::RunDeinitPlugin(");
  const size_t last = at("rixagent has been terminated.");
  ASSERT_NE(ended, std::string::npos) << log;
  ASSERT_NE(secondDeinit, std::string::npos) << log;
  EXPECT_LT(ended, listenerClosed);
  EXPECT_LT(listenerClosed, sdkClosed);
  EXPECT_LT(sdkClosed, firstDeinit);
  EXPECT_LT(updateStopped, firstDeinit);
  // Both de-initialisations began before either ended: they ran side by side.
  EXPECT_LT(secondDeinit, firstDone);
  EXPECT_LT(firstDone, last);
  unsetenv("RIXTEST_HANG_MS");
}

// The uninstaller takes the services it removed out of the catalogue and leaves
// the page alone; the next manager start finds the page older than the
// catalogue and renders it again, once.
TEST_F(AgentRunTest, PageLeftByTheUninstallerIsRenderedAtTheNextStart) {
  const std::string page = app_ + "/RIXHTML/RIX_HTML_HASSVCINFO_Template.html";
  const std::string rendered = "The HTML is missing or older than the svc info XML";
  StartListener();
  ASSERT_EQ(0, RegisterEcho("com.example.gone", "/bin/true").status);
  ASSERT_EQ(0, RegisterEcho("com.example.kept", "/bin/false").status);
  uint32_t value = 0;
  ASSERT_TRUE(WaitUntil([&] { return ReadDword(kRegRixKey, kValRixNum, &value) && value == 2; }))
      << Log();
  ASSERT_TRUE(WaitUntil([&] {
    const std::string html = ReadFile(page);
    return html.find("com.example.gone") != std::string::npos &&
           html.find("com.example.kept") != std::string::npos;
  })) << Log();
  StopListener();
  listener_.reset();
  EXPECT_FALSE(LogHas(rendered)) << Log();

  auto removal = Run({Bin("rixremove-run")});
  ASSERT_EQ(0, removal.status) << removal.output;
  ASSERT_TRUE(WaitLog("\"com.example.gone\" has been uninstalled and removed from the svc info xml"))
      << Log();
  const std::string catalogue = ReadFile(app_ + "/RixSvcInfo.xml");
  EXPECT_EQ(catalogue.find("com.example.gone"), std::string::npos) << catalogue;
  EXPECT_NE(catalogue.find("com.example.kept"), std::string::npos) << catalogue;
  EXPECT_TRUE(ReadDword(kRegRixKey, kValRixNum, &value) && value == 1);
  EXPECT_NE(ReadFile(page).find("com.example.gone"), std::string::npos)
      << "the uninstaller rendered the page";

  StartListener();
  EXPECT_TRUE(WaitLog(rendered)) << Log();
  const std::string html = ReadFile(page);
  EXPECT_EQ(html.find("com.example.gone"), std::string::npos) << html;
  EXPECT_NE(html.find("com.example.kept"), std::string::npos) << html;
  StopListener();
  listener_.reset();

  // A page newer than the catalogue stays as it is.
  const size_t before = Log().size();
  StartListener();
  StopListener();
  ASSERT_TRUE(WaitUntil([&] {
    return Log().find("rixagent has been terminated.", before) != std::string::npos;
  })) << Log().substr(before);
  EXPECT_EQ(Log().find(rendered, before), std::string::npos) << Log().substr(before);
}

// The test holds the events: exit codes of the manager itself. A listener of
// another runtime root runs all along, started before the manager, as another
// checkout's tests or a demo would: the manager must not take it for its own.
class AgentExitTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    const std::string other = root_.dir() + "/other";
    fs::create_directories(other + "/run");
    fs::create_directories(other + "/etc");
    const std::string otherLog = other + "/kvlisten.log";
    otherListener_ = std::make_unique<Child>(
        std::vector<std::string>{
            "sh", "-c", "exec \"$@\" 2>&1", "sh", "env", "RIX_RUNTIME_DIR=" + other + "/run",
            "RIX_REGISTRY=" + other + "/registry.db", "RIX_CONFIG_DIR=" + other + "/etc",
            Bin("kvlisten"), "--no-stdin", "--manager", "/bin/true"},
        otherLog);
    ASSERT_TRUE(
        WaitUntil([&] { return ReadFile(otherLog).find("ready:") != std::string::npos; }, 30000))
        << ReadFile(otherLog);
  }
  std::unique_ptr<Child> StartAgent() {
    return std::make_unique<Child>(std::vector<std::string>{Bin("rixagent")});
  }
  std::unique_ptr<Child> otherListener_;
};

TEST_F(AgentExitTest, MissingEventsExitMinusOne) {
  {
    auto agent = StartAgent();
    EXPECT_EQ(255, agent->Wait(30000));
    EXPECT_TRUE(WaitLog("Failed to open the RixMgr KvListen ready event."));
  }
  ListenerEvents onlyReady(true, false);
  auto agent = StartAgent();
  EXPECT_EQ(255, agent->Wait(30000));
  EXPECT_TRUE(WaitLog("Failed to open the RixMgr terminate event."));
  uint32_t value = 0;
  EXPECT_FALSE(ReadDword(kRegRixKey, kValRixNum, &value));
}

TEST_F(AgentExitTest, SecondInstanceLeavesRegistryUntouched) {
  ListenerEvents events;
  uint32_t error = 0;
  auto instance = platform::Event::Create("RIXAGENT", true, false, &error);
  ASSERT_TRUE(instance);
  auto agent = StartAgent();
  EXPECT_EQ(255, agent->Wait(30000));
  EXPECT_TRUE(WaitLog("rixagent process already exist. Will self-terminate."));
  uint32_t value = 0;
  EXPECT_FALSE(ReadDword(kRegRixKey, kValRixNum, &value));
  EXPECT_FALSE(ReadDword(kRegRixKey, kValTimeOutOfRixagent, &value));
}

TEST_F(AgentExitTest, NoListenerProcessAtReadyEndsTheManager) {
  ListenerEvents events;
  auto agent = StartAgent();
  ASSERT_TRUE(WaitAvailable()) << Log();
  events.readyEvent->Set();
  EXPECT_EQ(0, agent->Wait(30000));
  EXPECT_TRUE(WaitLog("Could not find KvListen process.")) << Log();
  EXPECT_FALSE(LogHas("A thread that monitors KvListen process is being running"));
}

// The SDK endpoint cannot receive (id 10 is served by someone else): the
// plug-ins loaded at start are de-initialised and the manager exits -1.
TEST_F(AgentExitTest, SdkEndpointUnavailableExitsMinusOne) {
  {
    ListenerEvents events;
    auto agent = StartAgent();
    ASSERT_TRUE(WaitAvailable()) << Log();
    ASSERT_EQ(0, RegisterEcho(kEchoId).status);
    uint32_t value = 0;
    ASSERT_TRUE(WaitUntil([&] { return ReadDword(kRegRixKey, kValRixNum, &value) && value == 1; }));
    events.readyEvent->Set();  // no listener process to watch: the manager ends
    ASSERT_EQ(0, agent->Wait(60000));
  }
  Child other({Bin("kipc"), "listen", "--id", "10"});
  ASSERT_TRUE(WaitUntil([&] { return Kipc(10, "0x1B04", "", true).status == 0; }));
  const size_t before = Log().size();
  ListenerEvents events;
  auto agent = StartAgent();
  EXPECT_EQ(255, agent->Wait(60000));
  // The log server may still be writing the manager's last lines.
  EXPECT_TRUE(WaitUntil([&] {
    return Log().find("Attempt to deinit plug-in DLL", before) != std::string::npos;
  })) << Log().substr(before);
  const std::string log = Log().substr(before);
  EXPECT_EQ(log.find("KvListen is ready"), std::string::npos);
}

TEST(AgentSymbols, ExportsKipcAndUtfConverter) {
  auto r =
      rix_test::RunProgram({"nm", "-D", "--defined-only", Bin("rixagent")}, {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(0, r.status);
  for (const char* name : {"KIPC_Init", "KIPC_DeInit", "KIPC_ReceiveStart", "KIPC_ReceiveStop",
                           "KIPC_SendData", "KIPC_CreateCommand", "KIPC_ReplyCommand",
                           "KIPC_CmdDataCopy", "KIPC_FreeCommand", "UTFConverter"}) {
    EXPECT_NE(r.output.find(name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace rix::agent_test

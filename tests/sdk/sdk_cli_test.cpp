// The rixsdk tool as a separate process against a stand-in receiver on the
// SDK endpoint, and its list of the catalogue.
#include <gtest/gtest.h>

#include "rix/platform/text.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kipc_test_support.h"
#include "rix/common/service_state.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "sdk_receiver.h"
#include "rix_test_paths.h"

namespace {

using rix::kipc::testing::Child;
using rix::kipc::testing::TempRoot;
using rix::sdk::testing::Received;
using rix::sdk::testing::SdkReceiver;
using Bytes = std::vector<uint8_t>;

std::string ToolPath() { return rix_test::BuildDir() + "/bin/rixsdk"; }

// A file that cannot be opened gives an empty string. Bytes are not translated, so the outputs can
// be compared exactly.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SdkCliTest : public ::testing::Test {
 protected:
  // Runs the tool; returns its exit status and leaves its output in out_.
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), ToolPath());
    const std::string outFile = root_.dir() + "/out.txt";
    Child child(args, outFile);
    // The output is read only after the process has ended, when all of it has been written.
    const int status = child.Wait();
    out_ = ReadFile(outFile);
    return status;
  }
  // A value of the manager's per-service state: a text, or the DWORD 1 when empty.
  static void SetState(const wchar_t* key, const wchar_t* id, const std::wstring& text) {
    // The pointer passed depends on the type: the address of a DWORD or the text itself. The cast
    // to const void* gives both branches of the conditional a common type. PutRegSetting answers 1
    // on success.
    const uint32_t one = 1;
    ASSERT_EQ(rix::PutRegSetting(rix::platform::HKEY_LOCAL_MACHINE, key, id,
                                 text.empty() ? static_cast<const void*>(&one) : text.c_str(),
                                 text.empty() ? rix::platform::REG_DWORD : rix::platform::REG_SZ),
              1);
  }
  void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  TempRoot root_;
  std::string out_;
};

// Status 2 stands for a command line that is refused. --help is the one call here that succeeds,
// while a call without arguments is an error.
TEST_F(SdkCliTest, UsageAndHelp) {
  EXPECT_EQ(Run({"--help"}), 0);
  EXPECT_NE(out_.find("rixsdk register --id ID"), std::string::npos);
  EXPECT_EQ(Run({}), 2);
  EXPECT_EQ(Run({"fly"}), 2);
  EXPECT_EQ(Run({"register", "--id", "a"}), 2);              // the other fields are required
  EXPECT_EQ(Run({"unregister", "--id", ""}), 2);             // empty id
  EXPECT_EQ(Run({"status", "--timeout", "soon"}), 2);        // not a number
  EXPECT_EQ(Run({"unload", "--id", "a", "--dll", "x"}), 2);  // not an option of unload
}

// The receiver numbers the messages from its own start, so the first status run, made before it
// exists, does not count: the two later status runs are messages 1 and 2, register is 3 and the
// first cgi is 4.
TEST_F(SdkCliTest, StatusRegisterAndCgiReachTheEndpoint) {
  EXPECT_EQ(Run({"status", "--timeout", "20000"}), 1);  // nobody receives
  SdkReceiver receiver;
  ASSERT_TRUE(receiver.started());
  // The answer is the status 100 as a little-endian 32-bit integer.
  receiver.Answer(0x1B04, {100, 0, 0, 0});
  EXPECT_EQ(Run({"status"}), 0);
  EXPECT_EQ(out_, "status: available\n");
  EXPECT_EQ(Run({"status", "--json"}), 0);
  EXPECT_EQ(out_,
            "{\"command\":\"status\",\"result\":100,\"ok\":true,"
            "\"text\":\"the manager is available\"}\n");

  // Delivered; without the manager's application folder in the registry its
  // records cannot be read, and the tool says so.
  EXPECT_EQ(Run({"register", "--id", "s1", "--dll", "/p/s1.so", "--ui", "/p/ui", "--cmd", "-v",
                 "--uninstall", "/p/un", "--resources", "/p/res.so", "--version", "2.0"}),
            0);
  EXPECT_EQ(out_,
            "register: delivered (not confirmed: the manager's records are not readable here)\n");
  Received got;
  ASSERT_TRUE(receiver.WaitFor(3, &got));
  EXPECT_EQ(got.type, KIPC_REQUEST);
  EXPECT_EQ(got.command, 0x1B01u);
  // ID "s1" (length 6: two code units and the NUL), then the version "2.0".
  ASSERT_GE(got.data.size(), 18u);
  EXPECT_EQ(Bytes(got.data.begin(), got.data.begin() + 10),
            (Bytes{6, 0, 0, 0, 's', 0, '1', 0, 0, 0}));
  // The first text takes 4 + 6 = 10 bytes, so the length of the next starts at offset 10. "2.0" is
  // three code units and the NUL, 8 bytes.
  EXPECT_EQ(Bytes(got.data.begin() + 10, got.data.begin() + 14), (Bytes{8, 0, 0, 0}));

  // A command-line argument cannot hold a NUL, so the body comes from a file, named after "@".
  const std::string body = root_.dir() + "/body.bin";
  WriteFile(body, std::string("a\0b", 3));
  // The answer is the relay result 200, the block length 2 and the block itself. Without --json
  // the tool prints just the block, with no line end added.
  receiver.Answer(0x1B03, {200, 0, 0, 0, 2, 0, 0, 0, 'h', 'i'});
  EXPECT_EQ(Run({"cgi", "--id", "s1", "--data", "@" + body}), 0);
  EXPECT_EQ(out_, "hi");
  ASSERT_TRUE(receiver.WaitFor(4, &got));
  EXPECT_EQ(got.command, 0x1B03u);
  // The body closes the message: its length 3 in four bytes, then a, NUL, b, with no terminator.
  EXPECT_EQ(Bytes(got.data.end() - 7, got.data.end()), (Bytes{3, 0, 0, 0, 'a', 0, 'b'}));
  receiver.Answer(0x1B03, {0xF4, 1, 0, 0, 0, 0, 0, 0});  // 500, no answer
  // The call itself works, so "result" is 0, but a relay result of 500 still makes "ok" false and
  // the exit status 1.
  EXPECT_EQ(Run({"cgi", "--id", "s1", "--data", "x", "--json"}), 1);
  EXPECT_EQ(out_,
            "{\"command\":\"cgi\",\"result\":0,\"ok\":false,\"relay_result\":500,"
            "\"answer_size\":0,\"answer\":\"\"}\n");
  EXPECT_EQ(Run({"cgi", "--id", "s1", "--data", "@" + root_.dir() + "/missing"}), 1);

  // With the manager's records readable, a registration nobody records the
  // outcome of is not confirmed within the time-out: a failure.
  const std::wstring app = rix::FromUtf8(root_.dir());
  ASSERT_EQ(rix::PutRegSetting(rix::platform::HKEY_LOCAL_MACHINE, rix::kRegBaseKey,
                               rix::kValApplicationPath, app.c_str(), rix::platform::REG_SZ),
            1);
  // The receiver takes the message but records no outcome, so the tool waits out its 500 ms. The
  // first register call exited with 0 because the application path was not yet set.
  EXPECT_EQ(Run({"register", "--id", "s2", "--dll", "/p/s2.so", "--ui", "/p/ui", "--cmd", "-v",
                 "--uninstall", "/p/un", "--resources", "/p/res.so", "--timeout", "500"}),
            1);
  EXPECT_EQ(out_, "");
}

// Runs `list` in three states that build on each other: an application folder without a catalogue,
// a catalogue without a manager, and the same catalogue with one answering.
TEST_F(SdkCliTest, ListShowsTheCatalogue) {
  const std::string app = root_.dir() + "/app";
  std::filesystem::create_directories(app);
  // Widening byte by byte equals decoding as long as the path is plain ASCII.
  const std::wstring appPath(app.begin(), app.end());
  ASSERT_EQ(rix::PutRegSetting(rix::platform::HKEY_LOCAL_MACHINE, rix::kRegBaseKey,
                               rix::kValApplicationPath, appPath.c_str(), rix::platform::REG_SZ),
            1);
  // A folder without a catalogue file counts as no services and is a success, unlike a missing
  // folder setting, which makes `list` fail.
  EXPECT_EQ(Run({"list"}), 0);
  EXPECT_EQ(out_, "No plug-in service is registered.\n");

  // b-svc stands first in the file but second in both outputs, so the tool has to sort by ID.
  // Empty elements appear in both forms, <X/> and <X></X>.
  WriteFile(app + "/RixSvcInfo.xml",
            "<SvcInfo><GeneralSvcInfo><SvcInstalled>2</SvcInstalled></GeneralSvcInfo><SvcGroup>"
            "<Svc ID=\"b-svc\" PLSVersion=\"2.1\" AddOnVersion=\"7\"><SvcName>B \xC3\xA9</SvcName>"
            "<SvcPlugInDLLPath>/opt/b/b.so</SvcPlugInDLLPath><SvcUIBinaryPath>/opt/b/ui"
            "</SvcUIBinaryPath><SvcUIBinaryCmd>-w</SvcUIBinaryCmd><SvcUIFullRunPath>/opt/b/ui"
            "</SvcUIFullRunPath><SvcUninstallCmd>/opt/b/un \"q\"</SvcUninstallCmd>"
            "<SvcDescription/><SvcUILogo/><SvcAuthBlock/></Svc>"
            "<Svc ID=\"a-svc\" PLSVersion=\"1.0\" AddOnVersion=\"1\"><SvcName>A</SvcName>"
            "<SvcPlugInDLLPath></SvcPlugInDLLPath><SvcUIBinaryPath>/opt/a/ui</SvcUIBinaryPath>"
            "<SvcUIBinaryCmd/><SvcUIFullRunPath/><SvcUninstallCmd>/opt/a/un</SvcUninstallCmd>"
            "<SvcDescription/><SvcUILogo/><SvcAuthBlock/></Svc></SvcGroup></SvcInfo>");
  // Without a manager nothing counts as loaded, whatever marks were left.
  SetState(rix::kRegPluginLoadedKey, L"b-svc", L"");
  // The text holds a result code, a space and a time, which the tool splits into "installation
  // failed (40)" and the time stamp. The empty text for b-svc above stores the DWORD 1.
  SetState(rix::kRegLastUpdateKey, L"a-svc", L"40 2026-12-15T10:00:00Z");
  EXPECT_EQ(Run({"list", "--timeout", "20000"}), 0);
  // Each column is as wide as its widest cell or heading, plus two spaces. The é is two bytes but
  // must count as one character: "B é" is 3 wide, gets 1 space to reach the width of NAME, then
  // the gap of 2. Empty fields are shown as "-".
  EXPECT_EQ(out_,
            "The manager is not running: no plug-in library is loaded.\n"
            "ID     VERSION  ADD-ON  NAME  PLUG-IN LIBRARY  LOADED  UI PROGRAM  "
            "UNINSTALL COMMAND  LAST UPDATE\n"
            "a-svc  1.0      1       A     -                no      /opt/a/ui   /opt/a/un          "
            "2026-12-15T10:00:00Z installation failed (40)\n"
            "b-svc  2.1      7       B \xC3\xA9   /opt/b/b.so      no      /opt/b/ui   "
            "/opt/b/un \"q\"      -\n");
  // The registry marks are unchanged from the run before. With an endpoint that answers 100, the
  // mark left for b-svc now counts and it is reported as loaded.
  SdkReceiver receiver;
  ASSERT_TRUE(receiver.started());
  receiver.Answer(0x1B04, {100, 0, 0, 0});
  EXPECT_EQ(Run({"list", "--json"}), 0);
  // The JSON form keeps an empty path as "" and an absent last update as null where the table
  // shows "-", and it alone carries the UI command.
  EXPECT_EQ(out_,
            "{\"catalogue\":\"" + app +
                "/RixSvcInfo.xml\",\"manager_running\":true,\"services\":["
                "{\"id\":\"a-svc\",\"version\":\"1.0\",\"addon_version\":\"1\",\"name\":\"A\","
                "\"plugin_path\":\"\",\"ui_path\":\"/opt/a/ui\",\"ui_command\":\"\","
                "\"uninstall_command\":\"/opt/a/un\",\"loaded\":false,\"last_update\":"
                "{\"result\":40,\"text\":\"installation failed\","
                "\"time\":\"2026-12-15T10:00:00Z\"}},"
                "{\"id\":\"b-svc\",\"version\":\"2.1\",\"addon_version\":\"7\","
                "\"name\":\"B \xC3\xA9\",\"plugin_path\":\"/opt/b/b.so\","
                "\"ui_path\":\"/opt/b/ui\",\"ui_command\":\"-w\","
                "\"uninstall_command\":\"/opt/b/un \\\"q\\\"\",\"loaded\":true,"
                "\"last_update\":null}]}\n");
}

// The application path is not set in this test, so the tool has no folder to look for a catalogue
// in.
TEST_F(SdkCliTest, ListWithoutApplicationFolderFails) { EXPECT_EQ(Run({"list"}), 1); }

}  // namespace

// Hostile peers and input with real processes: a peer of another account on
// both manager endpoints, service ids that climb out of their folder, and the
// secrets of the flows that use them (proxy password, protected value, the
// listener's HTTP token) kept out of every trace line.
#include <gtest/gtest.h>

#include "file_locks.h"
#include "hardening_test_support.h"
#include "raw_http_server.h"
#include "rix/server/server_settings.h"
#include "rix/platform/clock.h"

namespace rix::hardening {
namespace {

constexpr uint32_t kOtherUid = 65534;

// Roles run under the other account.
const bool g_roles = [] {
  // hold-registry-locks DIR: a read lock on every file it can open below DIR,
  // kept until it is killed.
  kipc::testing::ChildRoles()["hold-registry-locks"] = [](const std::vector<std::string>& args) {
    const std::vector<int> held = rix_test::HoldReadLocksBelow(args.at(0));
    std::printf("holding %zu\n", held.size());
    std::fflush(stdout);
    for (;;) pause();
    return 0;
  };
  return true;
}();

// A peer under another account is refused by endpoint 9 (server commands) and
// endpoint 10 (SDK) before its record is read: no command acted on, no
// answer, no registration.
TEST_F(HardeningTest, OtherAccountRefusedOnBothEndpoints) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to uid 65534 needs root";
  if (Run(Child::AsUser(kOtherUid, {Bin("kipc"), "--help"})).status != 0) {
    GTEST_SKIP() << "uid 65534 cannot run the programs of this build from where they are";
  }
  StartAgent();
  auto command = Run(Child::AsUser(
      kOtherUid, {Bin("kipc"), "send", "--id", "9", "--cmd", "0x1A01", "--text",
                  "Cmd=DoRequestBinary&SvcID=x&Data=SGVsbG8=&DataSize=5", "--timeout", "5000"}));
  auto query = Run(Child::AsUser(kOtherUid, {Bin("kipc"), "send", "--id", "10", "--cmd", "0x1B04",
                                             "--query", "--timeout", "5000"}));
  EXPECT_NE(0, query.status) << query.output;
  auto reg = Run(Child::AsUser(kOtherUid, RegisterArgv("stranger", EchoDir() + "/librixecho.so")));
  EXPECT_TRUE(WaitUntil([&] {
    return LogHas("[RIX Client <= KvListen][ProcReceive] Refused a message from uid [65534]") &&
           CountOf(Log(),
                   "[RIX Client <= RIX SDK][ProcReceive] Refused a message from uid "
                   "[65534]") >= 2;
  })) << Log();
  // Nothing of the stranger was acted on; our own account is still served.
  EXPECT_EQ(0, Sdk({"status"}).status);
  EXPECT_EQ(0, StopAgent());
  EXPECT_FALSE(LogHas("Data size from server")) << command.output;
  EXPECT_FALSE(LogHas("Registration data received")) << reg.output;
  EXPECT_EQ(RixNum(), 0u);
}

// Whether the process `pid` has anything below `dir` mapped.
bool MapsAnythingIn(pid_t pid, const std::string& dir) {
  return ReadFile("/proc/" + std::to_string(pid) + "/maps").find(dir) != std::string::npos;
}

// An account listed in KIPCAllowedUids may use the SDK endpoint and nothing
// more: its server commands to endpoint 9 are refused, and the manager (root)
// never loads a library that account could replace, as a plug-in or as a
// resource library: such registrations are refused, such a load fails.
TEST_F(HardeningTest, AnAllowedAccountGetsTheSdkEndpointOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to uid 65534 needs root";
  if (Run(Child::AsUser(kOtherUid, {Bin("kipc"), "--help"})).status != 0) {
    GTEST_SKIP() << "uid 65534 cannot run the programs of this build from where they are";
  }
  SetText(kRegRixKey, L"KIPCAllowedUids", std::to_string(kOtherUid));
  // The other account's own copies of the sample plug-in and its resources.
  const std::string own = root_.dir() + "/stranger";
  fs::create_directories(own);
  for (const char* name : {"librixecho.so", "librixecho_res.so"}) {
    fs::copy_file(EchoDir() + "/" + name, own + "/" + name);
    ASSERT_EQ(0, chown((own + "/" + name).c_str(), kOtherUid, kOtherUid));
  }
  ASSERT_EQ(0, chown(own.c_str(), kOtherUid, kOtherUid));
  const auto as = [&](std::vector<std::string> argv) {
    return Run(Child::AsUser(kOtherUid, std::move(argv)));
  };
  StartAgent();
  EXPECT_EQ(0, as({Bin("rixsdk"), "status"}).status);
  // Delivered, refused, and said so.
  ASSERT_EQ(1 << 8, as(RegisterArgv("stranger.dll", own + "/librixecho.so")).status);
  std::vector<std::string> ownResources =
      RegisterArgv("stranger.res", EchoDir() + "/librixecho.so");
  ownResources.back() = own + "/librixecho_res.so";
  ASSERT_EQ(1 << 8, as(ownResources).status);
  auto load = as({Bin("rixsdk"), "load", "--id", "stranger.load", "--dll", own + "/librixecho.so"});
  EXPECT_NE(0, load.status) << load.output;
  as({Bin("kipc"), "send", "--id", "9", "--cmd", "0x1A01", "--text",
      "Cmd=DoRequestBinary&SvcID=x&Data=SGVsbG8=&DataSize=5", "--timeout", "5000"});
  EXPECT_TRUE(WaitUntil([&] {
    return LogHas("[RIX Client <= KvListen][ProcReceive] Refused a message from uid [65534]") &&
           LogHas("Refused the registration of service ID \"stranger.dll\"") &&
           LogHas("Refused the resource DLL \"" + own + "/librixecho_res.so\"");
  })) << Log();
  // Our own account is still served, and its registration goes through.
  ASSERT_EQ(0, RegisterEcho("mine").status);
  ASSERT_TRUE(WaitUntil([&] { return RixNum() == 1; })) << Log();
  EXPECT_EQ(CatalogueIds(), std::set<std::string>{"mine"});
  EXPECT_FALSE(MapsAnythingIn(agent_->pid(), own));
  EXPECT_EQ(0, StopAgent());
  EXPECT_FALSE(LogHas("Data size from server"));
}

// Service ids that name a path are refused by every request (registration,
// unregistration, load with a library, unload) and find nothing to hand data
// to: nothing is loaded for them, nothing outside the service's own folder is
// written or removed, the catalogue stays as it was. A load whose library
// does not load answers failure.
TEST_F(HardeningTest, ServiceIdsWithPathsAreRefused) {
  // A file where "../x" would lead from the logo folder.
  fs::create_directories(app_ + "/x");
  WriteText(app_ + "/x/logo.gif", "keep");
  StartAgent();
  const std::string dll = EchoDir() + "/librixecho.so";
  ASSERT_EQ(0, RegisterEcho("good.one").status);
  ASSERT_TRUE(WaitUntil([&] { return RixNum() == 1; })) << Log();
  const std::string catalogue = ReadFile(app_ + "/RixSvcInfo.xml");

  // A copy of the plug-in that only the refused ids name.
  const std::string copies = root_.dir() + "/copies";
  fs::create_directories(copies);
  fs::copy_file(dll, copies + "/librixecho.so");
  for (const char* id : {"../x", "/abs", "a/../../x", "..", ".", "a\\..\\..\\x", "good.one/../x"}) {
    SCOPED_TRACE(id);
    const size_t before = Log().size();
    ASSERT_EQ(1 << 8, Run(RegisterArgv(id, dll)).status);  // refused, and said so
    EXPECT_TRUE(WaitUntil([&] {
      return Log().find("Refused the registration of service ID", before) != std::string::npos;
    })) << Log().substr(before);
    EXPECT_NE(0, Sdk({"unregister", "--id", id}).status);
    EXPECT_NE(0, Sdk({"load", "--id", id}).status);
    EXPECT_NE(0, Sdk({"load", "--id", id, "--dll", copies + "/librixecho.so"}).status);
    EXPECT_NE(0, Sdk({"unload", "--id", id}).status);
    ServerCommand(std::string("Cmd=DoRequestBinary&SvcID=") + id + "&Data=SGVsbG8=&DataSize=5");
    EXPECT_TRUE(WaitUntil(
        [&] { return Log().find("Data size from server:5", before) != std::string::npos; }));
    EXPECT_EQ(ReadFile(app_ + "/RixSvcInfo.xml"), catalogue);
    EXPECT_EQ(RixNum(), 1u);
  }
  EXPECT_FALSE(MapsAnythingIn(agent_->pid(), copies));
  EXPECT_NE(
      0, Sdk({"load", "--id", "good.one", "--dll", root_.dir() + "/missing/librixecho.so"}).status);
  EXPECT_EQ(0, StopAgent());
  EXPECT_EQ(ReadFile(app_ + "/x/logo.gif"), "keep");
  EXPECT_FALSE(fs::exists(root_.dir() + "/abs"));
  EXPECT_FALSE(fs::exists(app_ + "/RIXLOGO/../../x"));
  EXPECT_FALSE(LogHas("PlugingSetData(../x), 0"));
}

// The proxy password, stored protected, is decoded and sent to the proxy; the
// listener's HTTP token opens its port. Neither, nor the protected text, nor
// the proxy's Basic credentials, appears in any trace line of any program.
TEST_F(HardeningTest, SecretsNeverReachTheTrace) {
  const std::string password = "Pr0xy.s3cret-word";
  const std::string user = "rixuser";
  auto protectedValue =
      Run({"sh", "-c", "printf '%s\\n' '" + password + "' | '" + Bin("rixprotect") + "'"});
  ASSERT_EQ(0, protectedValue.status) << protectedValue.output;
  std::string crypt = protectedValue.output;
  crypt.erase(crypt.find_last_not_of("\r\n ") + 1);
  ASSERT_EQ(crypt.rfind("!CRYPT!", 0), 0u) << crypt;

  // A proxy that answers every request itself.
  RawHttpServer proxy([](const std::string&) { return RawHttpServer::WholeReply(200, "proxied"); });
  ASSERT_GT(proxy.Port(), 0);
  const std::string manager = PrepareUpdate();
  PointAtServer(1);  // never reached: everything goes through the proxy
  SetDword(kRegBaseKey, kValUseProxy, 1);
  SetText(kRegBaseKey, kValProxyServer, "127.0.0.1");
  SetDword(kRegBaseKey, kValProxyPort, static_cast<uint32_t>(proxy.Port()));
  SetText(kRegBaseKey, kValProxyLogin, user);
  SetText(kRegBaseKey, kValProxyPwd, crypt);

  const std::string tokenFile = root_.dir() + "/http.token";
  const std::string out = root_.dir() + "/kvlisten.out";
  Child listener({Bin("kvlisten"), "--no-stdin", "--manager", manager, "--http-port", "0",
                  "--http-token-file", tokenFile},
                 out);
  ASSERT_TRUE(WaitAvailable()) << Log();
  ASSERT_TRUE(WaitLog("HTTP commands on 127.0.0.1:")) << Log();
  const std::string log = Log();
  const size_t portAt = log.find("HTTP commands on 127.0.0.1:") + 27;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(std::atoi(log.c_str() + portAt)) + "/";
  std::string token = ReadFile(tokenFile);
  token.erase(token.find_last_not_of("\r\n ") + 1);
  ASSERT_EQ(token.size(), 64u);

  // The relay and the update's download, both through the proxy.
  auto relay = Sdk({"cgi", "--id", "svc", "--data", "hello"});
  EXPECT_NE(relay.output.find("proxied"), std::string::npos) << relay.output;
  auto post = [&](const std::string& bearer, const std::string& body) {
    return Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*", "-H",
                "Authorization: Bearer " + bearer, "--data", body, url});
  };
  EXPECT_EQ(post(token, kInstallCommand).output, "202");
  std::string wrong = token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(post(wrong, "Cmd=DoRequestText&ID=wrong").output, "401");
  EXPECT_TRUE(WaitLog("could not be updated.", 90000)) << Log();

  const std::string credentials = user + ":" + password;
  const std::string basic =
      Run({"sh", "-c", "printf %s '" + credentials + "' | base64 -w0"}).output;
  ASSERT_FALSE(basic.empty());
  EXPECT_TRUE(proxy.Saw("Proxy-Authorization: Basic " + basic)) << proxy.Heads().size();
  EXPECT_TRUE(proxy.Saw("manifest.txt"));

  kill(listener.pid(), SIGTERM);
  EXPECT_EQ(0, listener.Wait(60000));
  EXPECT_TRUE(WaitLog("rixagent has been terminated."));
  const std::string all = Log() + ReadFile(out);
  for (const std::string& secret : {password, crypt, crypt.substr(7), basic, token, wrong}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << "traced: " << secret;
  }
}

// One GET over a raw TCP connection to the loopback address; the reply.
std::string RawGet(int port, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 30000) != 1) break;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) close(fd);
  return reply;
}

// The panel (`rixpanel --page-only`) over the page the manager made: links
// planted at the names its temporary page may take are never followed (the
// page takes a free name, the links and their target stay), and forged clicks
// sent over a raw connection (the genuine block with another program or
// command, a made-up block, none) get 400 and start nothing.
TEST_F(HardeningTest, PanelRefusesForgedClicksAndPlantedLinks) {
  StartAgent();
  ASSERT_EQ(0, RegisterEcho("com.example.echo").status);
  const std::string pagePath = app_ + "/RIXHTML/RIX_HTML_HASSVCINFO_Template.html";
  ASSERT_TRUE(WaitUntil([&] { return !Attribute(ReadFile(pagePath), "data-auth").empty(); }))
      << Log();
  EXPECT_EQ(0, StopAgent());
  const std::string page = ReadFile(pagePath);
  const std::string uiPath = Attribute(page, "data-path");
  const std::string uiCmd = Attribute(page, "data-cmd");
  const std::string block = Attribute(page, "data-auth");

  const std::string tmp = root_.dir() + "/tmp";
  const std::string victim = root_.dir() + "/victim";
  fs::create_directories(tmp);
  WriteText(victim, "precious");
  // Every other name of the next minute, on the panel's clock.
  const uint32_t now = platform::TickCount();
  size_t planted = 0;
  for (uint32_t tick = now; tick < now + 60000; tick += 2, ++planted) {
    fs::create_symlink(victim, tmp + "/HTMLTemp - " + std::to_string(tick) + ".HTML");
  }
  setenv("TMPDIR", tmp.c_str(), 1);
  Child panel({Bin("rixpanel"), "--page-only"});
  unsetenv("TMPDIR");
  int port = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& entry : fs::directory_iterator(tmp)) {
          if (fs::is_symlink(entry.symlink_status())) continue;
          const std::string text = ReadFile(entry.path().string());
          const size_t at = text.find("127.0.0.1:");
          if (at != std::string::npos) port = std::atoi(text.c_str() + at + 10);
        }
        return port > 0;
      },
      60000))
      << Log();
  EXPECT_EQ(ReadFile(victim), "precious");

  const std::string marker = root_.dir() + "/forged";
  struct Forgery {
    const char* name;
    std::string target;
  } forgeries[] = {
      {"another program", "/RIXCNT?SvcUIPath=" + Encode("/usr/bin/touch") +
                              "&Cmd=" + Encode(marker) + "&AUTH=" + Encode(block)},
      {"another command", "/RIXCNT?SvcUIPath=" + Encode(uiPath) +
                              "&Cmd=" + Encode(uiCmd + " " + marker) + "&AUTH=" + Encode(block)},
      {"made-up block", "/RIXCNT?SvcUIPath=" + Encode("/usr/bin/touch") + "&Cmd=" + Encode(marker) +
                            "&AUTH=" + std::string(block.size(), '0')},
      {"no block", "/RIXCNT?SvcUIPath=" + Encode("/usr/bin/touch") + "&Cmd=" + Encode(marker)},
  };
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.name);
    std::string reply;
    // The listener may still be binding when the page is written.
    ASSERT_TRUE(WaitUntil([&] { return !(reply = RawGet(port, f.target)).empty(); }));
    EXPECT_EQ(reply.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << reply;
  }
  EXPECT_TRUE(WaitLog("[RIX UI] Authentication failed for input command URL.")) << Log();
  EXPECT_FALSE(LogHas("[RIX UI] Try to launch"));

  kill(panel.pid(), SIGTERM);
  EXPECT_EQ(0, panel.Wait(60000));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(ReadFile(victim), "precious");
  size_t links = 0, others = 0;
  for (const auto& entry : fs::directory_iterator(tmp)) {
    ++(fs::is_symlink(entry.symlink_status()) ? links : others);
  }
  EXPECT_EQ(links, planted);
  EXPECT_EQ(others, 0u);  // the panel removed its own page, and only that
}

// The proxy password and the cipher settings (set to the deployment's own
// here) are the registry owner's: another account learns neither through
// rixprotect, rixreg or SQLite on the files it can open, while the manager
// still reads both and sends the password to the proxy.
TEST_F(HardeningTest, OtherAccountLearnsNoRegistrySecret) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to uid 65534 needs root";
  if (Run(Child::AsUser(kOtherUid, {Bin("rixreg"), "--help"})).status != 0) {
    GTEST_SKIP() << "uid 65534 cannot run the programs of this build from where they are";
  }
  const std::string keyA = "Dq8#Zu3!Mw6@Ks1xT";
  SetText(kRegRixKey, kValProtectKeyA, keyA);
  SetText(kRegRixKey, kValProtectKeyB, "Vn5$Hb2%Ep7^Ry4&");
  SetDword(kRegRixKey, kValProtectSeed, 0x1D2E);
  const std::string password = "Acc0unt.b0undary-pw";
  const std::string protect = "printf '%s\\n' '" + password + "' | '" + Bin("rixprotect") + "'";
  auto protectedValue = Run({"sh", "-c", protect});
  ASSERT_EQ(0, protectedValue.status) << protectedValue.output;
  std::string crypt = protectedValue.output;
  crypt.erase(crypt.find_last_not_of("\r\n ") + 1);
  ASSERT_EQ(crypt.rfind("!CRYPT!", 0), 0u) << crypt;
  SetText(kRegBaseKey, kValProxyPwd, crypt);
  const std::string proxyPwd =
      Run({Bin("rixreg"), "query", "HKLM\\" + ToUtf8(kRegBaseKey), "/v", "ProxyPwd"}).output;
  ASSERT_NE(proxyPwd.find(crypt), std::string::npos) << proxyPwd;  // root reads it

  struct Attempt {
    const char* what;
    std::vector<std::string> argv;
    bool mustFail;         // else it may end either way
    const char* mustShow;  // what shows that it did read the registry
  };
  const std::string decode =
      "printf '%s\\n' '" + crypt + "' | '" + Bin("rixprotect") + "' --decode";
  const std::string sqlite =
      "for f in $(find '" + root_.dir() +
      "' -name 'registry.db*' -type f 2>/dev/null); do "
      "sqlite3 -readonly \"$f\" 'SELECT name, hex(data) FROM vals' 2>&1; "
      "sqlite3 \"file:$f?immutable=1\" 'SELECT name, hex(data) FROM vals' 2>&1; done";
  const Attempt attempts[] = {
      {"rixprotect --decode", {"sh", "-c", decode}, true, "owner"},
      {"rixprotect", {"sh", "-c", protect}, true, "owner"},
      {"rixreg query ProxyPwd",
       {Bin("rixreg"), "query", "HKLM\\" + ToUtf8(kRegBaseKey), "/v", "ProxyPwd"},
       true,
       "access is denied"},
      {"rixreg query ProtectKeyA",
       {Bin("rixreg"), "query", "HKLM\\" + ToUtf8(kRegRixKey), "/v", "ProtectKeyA"},
       true,
       "access is denied"},
      {"rixreg query /s",
       {Bin("rixreg"), "query", "HKLM\\SOFTWARE", "/s"},
       false,
       "Application Path    REG_SZ"},
      {"sqlite3 on the files", {"sh", "-c", sqlite}, false, "Application Path|"},
  };
  std::string hexCrypt;
  for (char c : crypt) {
    char unit[8];
    std::snprintf(unit, sizeof unit, "%02X00", static_cast<unsigned char>(c));
    hexCrypt += unit;
  }
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.what);
    auto r = Run(Child::AsUser(kOtherUid, a.argv));
    if (a.mustFail) {
      EXPECT_NE(0, r.status) << r.output;
    }
    EXPECT_NE(r.output.find(a.mustShow), std::string::npos) << r.output;
    // The values, and their names as a listing or SQLite would show them.
    for (const std::string& secret :
         {password, crypt, crypt.substr(7), hexCrypt, keyA, std::string("ProxyPwd    REG_"),
          std::string("ProtectKeyA    REG_"), std::string("ProxyPwd|"),
          std::string("ProtectKeyA|")}) {
      EXPECT_EQ(r.output.find(secret), std::string::npos) << r.output;
    }
  }

  // The manager, as root, decodes with the hidden settings.
  RawHttpServer proxy([](const std::string&) { return RawHttpServer::WholeReply(200, "proxied"); });
  ASSERT_GT(proxy.Port(), 0);
  PointAtServer(1);
  SetDword(kRegBaseKey, kValUseProxy, 1);
  SetText(kRegBaseKey, kValProxyServer, "127.0.0.1");
  SetDword(kRegBaseKey, kValProxyPort, static_cast<uint32_t>(proxy.Port()));
  SetText(kRegBaseKey, kValProxyLogin, "rixuser");
  StartAgent();
  auto relay = Sdk({"cgi", "--id", "svc", "--data", "hello"});
  EXPECT_NE(relay.output.find("proxied"), std::string::npos) << relay.output;
  const std::string basic =
      Run({"sh", "-c", "printf %s 'rixuser:" + password + "' | base64 -w0"}).output;
  ASSERT_FALSE(basic.empty());
  EXPECT_TRUE(proxy.Saw("Proxy-Authorization: Basic " + basic)) << proxy.Heads().size();
  EXPECT_EQ(0, StopAgent());
}

// Another account holding read locks on every registry file it can open (the
// shared-memory index's lock bytes among them) holds up neither a
// registration nor a manager started afresh.
TEST_F(HardeningTest, OtherAccountsLocksHoldUpNoRegistryWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to uid 65534 needs root";
  if (Run(Child::AsUser(kOtherUid, {Bin("rixreg"), "--help"})).status != 0) {
    GTEST_SKIP() << "uid 65534 cannot run the programs of this build from where they are";
  }
  StartAgent();
  const std::string held = root_.dir() + "/held.out";
  Child holder(Child::AsUser(kOtherUid, Child::Role("hold-registry-locks", {root_.dir()})), held);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(held).rfind("holding ", 0) == 0; }))
      << ReadFile(held);
  ASSERT_EQ(0, RegisterEcho("com.example.held").status);
  EXPECT_TRUE(WaitUntil([&] { return RixNum() == 1; }, 60000)) << Log();
  EXPECT_EQ(0, Sdk({"status", "--timeout", "10000"}).status);
  EXPECT_EQ(0, StopAgent());
  // A restarted manager settles its registry values and serves.
  StartAgent();
  EXPECT_EQ(CatalogueIds(), std::set<std::string>{"com.example.held"});
  EXPECT_EQ(0, StopAgent());
  EXPECT_TRUE(holder.Running()) << "the locks were held throughout";
}

}  // namespace
}  // namespace rix::hardening

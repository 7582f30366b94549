// rixctl as the administrator runs it, against real programs in a private
// root: config set and show, check and status against good and broken
// machines, send, and the documentation's settings table.
#include <sys/stat.h>

#include <functional>

#include "rix/server/server_settings.h"
#include "rix/platform/text.h"
#include "rix/platform/registry.h"
#include "rixctl_test_support.h"
#include "rix_test_paths.h"

namespace rix::ctltest {
namespace {

const std::string kBase = "HKLM\\SOFTWARE\\Halvik\\PelvaneNTCorp\\CurrentVersion";

std::string StoredText(const wchar_t* key, const wchar_t* name) {
  uint32_t type = 0;
  std::string data;
  platform::HKEY handle = 0;
  if (platform::RegOpenKey(platform::HKEY_LOCAL_MACHINE, key, platform::KEY_READ, &handle) != 0) {
    return {};
  }
  const uint32_t rc = platform::RegGetValue(handle, name, &type, &data);
  platform::RegCloseKey(handle);
  if (rc != 0) return {};
  std::wstring text = FromUtf16Le(data.data(), data.size());
  return ToUtf8(text.substr(0, text.find(L'\0')));
}

bool Stored(const wchar_t* key, const wchar_t* name) {
  return platform::RegQueryValueAt(platform::HKEY_LOCAL_MACHINE, key, name, nullptr, nullptr,
                                   nullptr, nullptr) == 0;
}

// Every byte of every file below `dir`.
std::string AllBytesBelow(const std::string& dir) {
  std::string bytes;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) bytes += ReadFile(entry.path().string());
  }
  return bytes;
}

// --- config set / show -------------------------------------------------------------

TEST(RixctlConfig, SetThenShowRoundTripWithTheSecretKeptOutOfSight) {
  Machine m;
  m.StartLogServer();
  const std::string password = "Pa55-w0rd-never-shown";
  WriteText(m.dir() + "/password", password + "\n");
  chmod((m.dir() + "/password").c_str(), 0600);
  servertest::RefusingPort proxy;
  Result set =
      m.Ctl({"config", "set", "server=mgmt.example.org", "port=8080", "vpath=/rix", "guid=G-1",
             "app=" + m.app(), "proxy=127.0.0.1:" + std::to_string(proxy.Port()), "proxy-user=bob",
             "engine-key=" + kEngineKey, "TimeOutOfCGICall=200000", "DEBUGLEVEL_M=5",
             "--password-file", m.dir() + "/password"});
  ASSERT_EQ(0, set.status) << set.output;
  EXPECT_TRUE(set.Has("ProxyPwd = (protected, hidden)")) << set.output;

  // Stored as the readers read them: the registry's types, the files' lines.
  EXPECT_EQ("mgmt.example.org", StoredText(kRegBaseKey, kValServer));
  uint32_t port = 0, useProxy = 0;
  ASSERT_TRUE(servertest::ReadDword(kRegBaseKey, kValServerPort, &port));
  ASSERT_TRUE(servertest::ReadDword(kRegBaseKey, kValUseProxy, &useProxy));
  EXPECT_EQ(8080u, port);
  EXPECT_EQ(1u, useProxy);
  EXPECT_EQ("PublicKey=" + kEngineKey + "\n", ReadFile(m.Config() + "/VuVavezu.ini"));
  EXPECT_EQ("[SNT_PIPC]\nDEBUGLEVEL_M=5\n", ReadFile(m.Config() + "/SntDebug.ini"));
  // The password protected as rixprotect protects it; the manager's settings decode it.
  const std::string stored = StoredText(kRegBaseKey, kValProxyPwd);
  EXPECT_EQ(0u, stored.rfind("!CRYPT!", 0)) << stored;
  ServerSettings settings;
  GetServerSettings(settings);
  EXPECT_EQ(FromUtf8(password), std::wstring(settings.proxyPassword));

  Result show = m.Ctl({"config", "show"});
  ASSERT_EQ(0, show.status) << show.output;
  for (const std::string line : {"mgmt.example.org", "8080", "/rix", "G-1", "bob", "200000",
                                 kEngineKey.c_str(), "(set, hidden)"}) {
    EXPECT_TRUE(show.Has(line)) << line << "\n" << show.output;
  }
  Result json = m.Ctl({"config", "show", "--json"});
  ASSERT_EQ(0, json.status);
  EXPECT_TRUE(
      json.Has("{\"name\":\"ProxyPwd\",\"set_as\":\"\",\"where\":\"base key\",\"state\":"
               "\"set\",\"value\":null"))
      << json.output;
  // The proxy is used (and refuses) when the check asks the server.
  Result check = m.Ctl({"check", "--timeout", "3000"});
  Result status = m.Ctl({"status", "--json", "--timeout", "500"});

  // Nowhere in clear: not in any output, trace line or registry file (UTF-8
  // or UTF-16), not even in the protected value's place.
  const std::string utf16 = ToUtf16Le(FromUtf8(password));
  for (const Result* r : {&set, &show, &json, &check, &status}) {
    EXPECT_FALSE(r->Has(password)) << r->output;
  }
  EXPECT_EQ(std::string::npos, m.Log().find(password));
  EXPECT_EQ(std::string::npos, m.Log().find(stored));
  const std::string registry =
      AllBytesBelow(m.dir() + "/registry.db.private") + ReadFile(m.dir() + "/registry.db");
  EXPECT_EQ(std::string::npos, registry.find(password));
  EXPECT_EQ(std::string::npos, registry.find(utf16));

  // proxy=none takes the proxy and its password away.
  ASSERT_EQ(0, m.Ctl({"config", "set", "proxy=none"}).status);
  EXPECT_FALSE(Stored(kRegBaseKey, kValProxyPwd));
  EXPECT_FALSE(Stored(kRegBaseKey, kValProxyServer));
  ASSERT_TRUE(servertest::ReadDword(kRegBaseKey, kValUseProxy, &useProxy));
  EXPECT_EQ(0u, useProxy);
}

TEST(RixctlConfig, PasswordFromStandardInput) {
  Machine m;
  const Result r =
      m.Run({"/bin/sh", "-c",
             "printf 'from stdin\\n' | '" + Bin("rixctl") + "' config set --proxy-password"});
  ASSERT_EQ(0, r.status) << r.output;
  ServerSettings settings;
  ASSERT_EQ(0, m.Ctl({"config", "set", "proxy=p.example:3128"}).status);
  GetServerSettings(settings);
  EXPECT_EQ(L"from stdin", std::wstring(settings.proxyPassword));
}

// Another account reads the shared registry but may write nothing, learns
// nothing of the secrets, and is told so instead of a success.
TEST(RixctlConfig, AnotherAccountCanNeitherWriteNorReadTheSecrets) {
  if (geteuid() != 0 || system("command -v setpriv >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root and setpriv to run rixctl as uid 65534";
  }
  Machine m;
  WriteText(m.dir() + "/password", "only-for-root\n");
  ASSERT_EQ(0, m.Ctl({"config", "set", "server=mgmt.example.org", "proxy=p.example:3128",
                      "TimeOutOfCGICall=200000", "--password-file", m.dir() + "/password"})
                   .status);
  auto other = [&](const std::string& args) {
    return m.Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                  "echo other-password | '" + Bin("rixctl") + "' " + args});
  };
  const Result write = other("config set server=evil.example.org");
  EXPECT_EQ(1, write.status) << write.output;
  EXPECT_TRUE(write.Has("access denied (only its owner, root on an installed system, writes it)"))
      << write.output;
  EXPECT_EQ("mgmt.example.org", StoredText(kRegBaseKey, kValServer));
  const Result password = other("config set --proxy-password");
  EXPECT_EQ(2, password.status) << password.output;
  EXPECT_TRUE(password.Has("the cipher settings can be read only by the registry's owner"))
      << password.output;
  const Result show = other("config show");
  EXPECT_EQ(0, show.status) << show.output;
  EXPECT_TRUE(show.Has("mgmt.example.org")) << show.output;
  EXPECT_TRUE(show.Has("ProxyPwd                    (only root can read it)")) << show.output;
  EXPECT_FALSE(show.Has("only-for-root")) << show.output;
}

// Bad values are refused with a line that says what a good one is, and
// nothing of the command is written, not even its good values.
TEST(RixctlConfig, BadValuesAreRefusedAndNothingIsWritten) {
  Machine m;
  const struct {
    std::string assignment;
    std::string says;
  } cases[] = {
      {"port=0", "port: 0 is not a port (1 to 65535)"},
      {"port=70000", "port: 70000 is not a port"},
      {"port=80x", "port: '80x' is not a 32-bit decimal number"},
      {"vpath=rix", "vpath: 'rix' must begin with '/'"},
      {"vpath=/rix/", "must not end with '/'"},
      {"vpath=/a b", "a URL path cannot carry"},
      {"guid=", "is not a client identity"},
      {"guid=a&b", "is not a client identity"},
      {"guid=" + std::string(40, 'a'), "at most 39 characters"},
      {"server=bad_host", "is not a host name or address"},
      {"server=300.1.1.1", "is not a host name or address"},
      {"server=-x.org", "is not a host name or address"},
      {"app=relative/path", "is not an absolute path of an existing folder"},
      {"engine-key=abc", "64 hexadecimal digits"},
      {"proxy=proxy.example", "is not HOST:PORT"},
      {"proxy=proxy.example:0", "is not a port"},
      {"TimeOutOfCGICall=1000", "below the least value 180000"},
      {"KIPCAllowedUids=1000,bob", "'bob' is not a uid"},
      {"ProxyPwd=secret", "never taken from the command line"},
      {"proxy-password=secret", "never taken from the command line"},
      {"ProtectKeyA=abcdefghijklmnopq", "is secret"},
      {"RixNum=3", "kept by rix itself"},
      {"NoSuchSetting=1", "no setting is called 'NoSuchSetting'"},
      {"server", "is not NAME=VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assignment);
    const Result r = m.Ctl({"config", "set", "server=good.example.org", c.assignment});
    EXPECT_EQ(2, r.status) << r.output;
    EXPECT_TRUE(r.Has(c.says)) << r.output;
    EXPECT_TRUE(r.Has("nothing was written")) << r.output;
    EXPECT_FALSE(Stored(kRegBaseKey, kValServer));
  }
  EXPECT_FALSE(fs::exists(m.Config() + "/VuVavezu.ini"));
  const Result twice = m.Ctl({"config", "set", "proxy=p.example:3128", "ProxyServer=q.example"});
  EXPECT_EQ(2, twice.status);
  EXPECT_TRUE(twice.Has("ProxyServer is given twice")) << twice.output;
}

// A settings file keeps what it held besides the setting; a key the reader
// would take from a later line is not left behind.
TEST(RixctlConfig, FileSettingsKeepTheRestOfTheirFile) {
  Machine m;
  WriteText(m.Config() + "/VuVavezu.ini",
            "PatchAgentTimeoutMs=60000\nPublicKey=00\nPublicKey=11\n");
  WriteText(m.Config() + "/SntDebug.ini",
            "; levels\n[OTHER]\nDEBUGLEVEL_H=7\n[snt_pipc]\nDEBUGLEVEL_L=3\n");
  ASSERT_EQ(0, m.Ctl({"config", "set", "engine-key=" + kEngineKey, "DEBUGLEVEL_H=2",
                      "KVLISTEN_OPTS=--http-port 9100"})
                   .status);
  EXPECT_EQ("PatchAgentTimeoutMs=60000\nPublicKey=" + kEngineKey + "\n",
            ReadFile(m.Config() + "/VuVavezu.ini"));
  EXPECT_EQ("; levels\n[OTHER]\nDEBUGLEVEL_H=7\n[snt_pipc]\nDEBUGLEVEL_L=3\nDEBUGLEVEL_H=2\n",
            ReadFile(m.Config() + "/SntDebug.ini"));
  EXPECT_EQ("KVLISTEN_OPTS=\"--http-port 9100\"\n", ReadFile(m.Config() + "/kvlisten.env"));
  EXPECT_EQ(0644u, Mode(m.Config() + "/kvlisten.env"));
  const Result show = m.Ctl({"config", "show"});
  EXPECT_TRUE(show.Has("--http-port 9100")) << show.output;
}

// --- check ---------------------------------------------------------------------------

struct CheckCase {
  std::string name;
  std::function<void(Machine&)> breakIt;
  std::string says;      // a problem line holds this; empty: no problem
  bool systemd = false;  // systemd runs, and says yes to these questions
  std::vector<std::string> yes = {};
};

TEST(RixctlCheck, GoodAndBrokenMachines) {
  TempRoot servers;
  MgmtServer server(servers.dir() + "/echo", {"--default", "echo"});
  ASSERT_GT(server.Port(), 0);
  MgmtServer hanging(servers.dir() + "/hang", {"--default", "hang"});
  MgmtServer missing(servers.dir() + "/404", {"--default", "status:404"});
  servertest::RefusingPort refusing;
  auto reg = [](Machine& m, std::vector<std::string> args) {
    args.insert(args.begin(), Bin("rixreg"));
    EXPECT_EQ(0, m.Run(args).status);
  };
  const std::vector<CheckCase> cases = {
      {"good", [](Machine&) {}, ""},
      {"missing server",
       [&](Machine& m) {
         reg(m, {"delete", kBase, "/v", "Server", "/f"});
       },
       "Server is not set: rixctl config set server=HOST"},
      {"bad port",
       [&](Machine& m) {
         reg(m, {"add", kBase, "/v", "ServerPort", "/t", "REG_DWORD", "/d", "70000", "/f"});
       },
       "port: 70000 is not a port (1 to 65535): rixctl config set port=PORT"},
      {"port of the wrong type",
       [&](Machine& m) {
         reg(m, {"add", kBase, "/v", "ServerPort", "/d", "8080", "/f"});
       },
       "ServerPort is REG_SZ of 10 bytes, not a REG_DWORD"},
      {"unreachable server",
       [&](Machine& m) {
         m.Ctl({"config", "set", "port=" + std::to_string(refusing.Port())});
       },
       "nothing accepts the connection there"},
      {"server that never answers",
       [&](Machine& m) {
         m.Ctl({"config", "set", "port=" + std::to_string(hanging.Port())});
       },
       "within 1500 ms"},
      {"wrong virtual path",
       [&](Machine& m) {
         m.Ctl({"config", "set", "port=" + std::to_string(missing.Port())});
       },
       "answered 404"},
      {"proxy without its server",
       [&](Machine& m) {
         reg(m, {"add", kBase, "/v", "UseProxy", "/t", "REG_DWORD", "/d", "1", "/f"});
       },
       "ProxyServer is not set"},
      {"missing engine key", [](Machine& m) { fs::remove(m.Config() + "/VuVavezu.ini"); },
       "no update engine settings"},
      {"malformed engine key",
       [](Machine& m) { WriteText(m.Config() + "/VuVavezu.ini", "PublicKey=123\n"); },
       "the key must be 64 hexadecimal digits"},
      {"configuration folder open to all", [](Machine& m) { chmod(m.Config().c_str(), 0777); },
       "(configuration folder) has mode 0777, expected 0755: chmod 0755"},
      {"runtime root without its sticky bit", [](Machine& m) { chmod(m.Runtime().c_str(), 0777); },
       "(runtime root) has mode 0777, expected 1777"},
      {"no runtime folder for root", [](Machine& m) { fs::remove_all(m.Namespace()); },
       geteuid() == 0 ? "(this account's runtime folder) is missing: systemd-tmpfiles" : ""},
      {"token readable by others",
       [](Machine& m) {
         WriteText(m.Namespace() + "/kvlisten_http.token", "00\n");
         chmod((m.Namespace() + "/kvlisten_http.token").c_str(), 0644);
       },
       "(the listener's command token) has mode 0644, expected 0600"},
      {"page data missing", [](Machine& m) { fs::remove_all(m.app() + "/RIXHTML"); },
       "(page data) is missing"},
      {"units not enabled",
       [](Machine&) {},
       "kvlisten.service is not enabled: systemctl enable --now rixlogd kvlisten",
       true,
       {"is-enabled rixlogd.service"}},
      {"units enabled",
       [](Machine&) {},
       "",
       true,
       {"is-enabled rixlogd.service", "is-enabled kvlisten.service"}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.Configure(server.Port());
    c.breakIt(m);
    const std::vector<std::string> env = c.systemd ? m.Systemd(c.yes) : std::vector<std::string>{};
    const Result r = m.Ctl({"check", "--timeout", "1500"}, env);
    if (c.says.empty()) {
      EXPECT_EQ(0, r.status) << r.output;
      EXPECT_TRUE(r.Has("rixctl check: no problem found")) << r.output;
      EXPECT_TRUE(
          r.Has("ok: server: the dispatcher at http://127.0.0.1:" + std::to_string(server.Port()) +
                "/vp/isapiRixDispatcher.dll?ID=rixctl-check&GUID="))
          << r.output;
      EXPECT_TRUE(r.Has(env.empty()
                            ? "note: units: systemd is not running"
                            : "ok: units: rixlogd.service and kvlisten.service are enabled"))
          << r.output;
      continue;
    }
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_TRUE(r.Has("problem: ") && r.Has(c.says)) << r.output;
  }
  // The check's one request reached the server as the manager sends a relay.
  EXPECT_TRUE(server.LogHas("POST /vp/isapiRixDispatcher.dll?ID=rixctl-check&GUID={0D5E3F4A"));
  EXPECT_TRUE(server.LogHas("User-Agent: Halvik Sentrel ActiveX NET"));
}

TEST(RixctlCheck, AnEmptyMachineGetsOneLinePerMissingPiece) {
  Machine m;
  const Result r = m.Ctl({"check"});
  EXPECT_EQ(1, r.status) << r.output;
  for (const char* line :
       {"problem: configuration: Application Path is not set",
        "problem: configuration: Server is not set",
        "problem: configuration: ServerPort is not set",
        "problem: configuration: VirtualPath is not set", "problem: configuration: GUID is not set",
        "note: server: not asked", "problem: engine: no update engine settings",
        "ok: folders: ", "rixctl check: 6 problems found"}) {
    EXPECT_TRUE(r.Has(line)) << line << "\n" << r.output;
  }
}

// --- status and send ----------------------------------------------------------------

TEST(RixctlStatus, RunningMachineWithAPluginAndARelay) {
  Machine m;
  MgmtServer server(m.dir() + "/mgmt", {"--default", "echo"});
  m.Configure(server.Port());
  // Another root's log server runs on the machine meanwhile: it is not ours.
  const std::string other = m.dir() + "/other-run";
  fs::create_directories(other);
  chmod(other.c_str(), 01777);
  Child otherLogd({"/usr/bin/env", "RIX_RUNTIME_DIR=" + other, Bin("rixlogd"), "--file",
                   m.dir() + "/other.log"});
  ASSERT_TRUE(
      WaitUntil([&] { return fs::exists(other + "/" + std::to_string(geteuid()) + "/pipe"); }));

  const Result before = m.Ctl({"status", "--timeout", "1000"});
  EXPECT_EQ(1, before.status) << before.output;
  EXPECT_TRUE(before.Has("rixlogd   no process")) << before.output;
  EXPECT_TRUE(before.Has("kvlisten  no process")) << before.output;
  EXPECT_TRUE(before.Has("manager:    not answering")) << before.output;

  const pid_t logd = m.StartLogServer();
  const int port = m.StartListener();
  ASSERT_GT(port, 0);
  const std::string echo = rix_test::BuildDir() + "/examples/rixecho";
  ASSERT_EQ(0, m.Run({Bin("rixsdk"), "register", "--id", "com.example.echo", "--dll",
                      echo + "/librixecho.so", "--ui", "/bin/true", "--cmd", "show", "--uninstall",
                      "/bin/true", "--resources", echo + "/librixecho_res.so", "--version", "1.2"})
                   .status);
  ASSERT_TRUE(
      WaitUntil([&] { return m.Ctl({"status"}).Has("com.example.echo  1.2  loaded"); }, 30000));
  const Result cgi = m.Run({Bin("rixsdk"), "cgi", "--id", "com.example.echo", "--data", "ping"});
  ASSERT_EQ(0, cgi.status) << cgi.output;

  const Result status = m.Ctl({"status"});
  EXPECT_EQ(0, status.status) << status.output;
  EXPECT_TRUE(status.Has("services (systemd is not running):")) << status.output;
  EXPECT_TRUE(status.Has("rixlogd   process " + std::to_string(logd) + "\n")) << status.output;
  EXPECT_TRUE(status.Has("kvlisten  process " + std::to_string(m.ListenerPid()) + "\n"))
      << status.output;
  EXPECT_TRUE(status.Has("rixagent  process ")) << status.output;
  EXPECT_TRUE(status.Has("manager:    answering")) << status.output;
  EXPECT_TRUE(status.Has("last update: none recorded")) << status.output;
  EXPECT_TRUE(status.Has(", relay of com.example.echo: HTTP 200 (200)")) << status.output;
  // How to send a command: the listener's token in this account's runtime folder.
  EXPECT_TRUE(status.Has("commands:   rixctl send 'Cmd=DoRequestText&SvcID=com.example.echo'"))
      << status.output;
  EXPECT_TRUE(status.Has(m.Namespace() + "/kvlisten_http.token")) << status.output;

  const Result json = m.Ctl({"status", "--json"});
  EXPECT_EQ(0, json.status);
  EXPECT_TRUE(json.Has("\"rixlogd\":{\"unit\":\"rixlogd.service\",\"systemd\":null,\"pid\":" +
                       std::to_string(logd) + ",\"up\":true}"))
      << json.output;
  EXPECT_TRUE(json.Has("\"manager\":{\"answering\":true,\"result\":100")) << json.output;
  EXPECT_TRUE(json.Has("\"id\":\"com.example.echo\"")) << json.output;
  EXPECT_TRUE(json.Has("\"loaded\":true")) << json.output;
  EXPECT_TRUE(
      json.Has("\"last_exchange\":{\"kind\":\"relay\",\"service\":\"com.example.echo\","
               "\"result\":200"))
      << json.output;
  EXPECT_TRUE(json.Has("\"ok\":true}")) << json.output;

  // A command through the listener's HTTP port reaches the manager.
  const Result sent = m.Ctl({"send", "--port", std::to_string(port),
                             "Cmd=DoRequestBinary&SvcID=com.example.echo&Data=aGk=&DataSize=2"});
  EXPECT_EQ(0, sent.status) << sent.output;
  EXPECT_TRUE(sent.Has("queued")) << sent.output;
  EXPECT_TRUE(WaitUntil(
      [&] { return m.Log().find("PlugingSetData(com.example.echo), 0") != std::string::npos; },
      30000))
      << m.Log();
  const Result wrongToken = m.Ctl({"send", "--port", std::to_string(port), "--token-file",
                                   m.dir() + "/password-none", "Cmd=DoRequestText"});
  EXPECT_EQ(1, wrongToken.status);
  WriteText(m.dir() + "/wrong.token", "deadbeef\n");
  const Result refused = m.Ctl({"send", "--port", std::to_string(port), "--token-file",
                                m.dir() + "/wrong.token", "Cmd=DoRequestText"});
  EXPECT_EQ(1, refused.status);
  EXPECT_TRUE(refused.Has("refused the token")) << refused.output;

  // The manager down: the listener and its manager stopped.
  m.StopListener();
  const Result down = m.Ctl({"status", "--timeout", "1000"});
  EXPECT_EQ(1, down.status) << down.output;
  EXPECT_TRUE(down.Has("kvlisten  no process")) << down.output;
  EXPECT_TRUE(down.Has("rixagent  no process")) << down.output;
  EXPECT_TRUE(down.Has("manager:    not answering")) << down.output;
  EXPECT_TRUE(down.Has("not loaded")) << down.output;
  const Result nobody = m.Ctl({"send", "--port", std::to_string(port), "Cmd=DoRequestText"});
  EXPECT_EQ(1, nobody.status);
}

TEST(RixctlStatus, UnitsThroughSystemd) {
  Machine m;
  m.StartLogServer();
  const std::vector<std::string> env =
      m.Systemd({"is-active rixlogd.service", "is-failed kvlisten.service"});
  const Result r = m.Ctl({"status", "--timeout", "500"}, env);
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_TRUE(r.Has("services:\n")) << r.output;
  EXPECT_TRUE(r.Has("rixlogd   active, process ")) << r.output;
  EXPECT_TRUE(r.Has("kvlisten  failed (systemctl start kvlisten.service), no process")) << r.output;
}

TEST(RixctlSend, CommandPortOffOrUnknown) {
  Machine m;
  ASSERT_EQ(0, m.Ctl({"config", "set", "KVLISTEN_OPTS="}).status);
  Result r = m.Ctl({"send", "Cmd=DoRequestText"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.Has("HTTP command port is off")) << r.output;
  ASSERT_EQ(0, m.Ctl({"config", "set", "KVLISTEN_OPTS=--http-port 0"}).status);
  r = m.Ctl({"send", "Cmd=DoRequestText"});
  EXPECT_TRUE(r.Has("give it with --port")) << r.output;
  r = m.Ctl({"send", "SvcID=x"});
  EXPECT_EQ(2, r.status);
  EXPECT_TRUE(r.Has("is not a command")) << r.output;
}

// --- the one table -----------------------------------------------------------------

TEST(RixctlSettingsTable, DocumentationTableIsTheGeneratedOne) {
  Machine m;
  const Result r = m.Ctl({"config", "show", "--markdown"});
  ASSERT_EQ(0, r.status);
  const std::string doc = ReadFile(rix_test::SourceDir() + "/docs/install.md");
  const std::string begin = r.output.substr(0, r.output.find('\n'));
  const size_t from = doc.find(begin);
  ASSERT_NE(std::string::npos, from) << "docs/install.md has no settings table";
  const std::string end = "<!-- end of the settings table -->\n";
  const size_t to = doc.find(end, from);
  ASSERT_NE(std::string::npos, to);
  EXPECT_EQ(r.output, doc.substr(from, to + end.size() - from))
      << "docs/install.md's settings table differs from the table in the code: "
         "cmake --build --preset default --target rix_settings_doc";
}

TEST(RixctlSettingsTable, OwnerOnlyValuesAreTheRegistrysAndSecret) {
  for (const SettingDef& s : AllSettings()) {
    SCOPED_TRACE(std::string(s.name));
    if (s.place == SettingPlace::kBaseKey || s.place == SettingPlace::kRixKey) {
      EXPECT_EQ(s.ownerOnly, platform::RegIsOwnerOnlyValue(s.wideName));
    }
    EXPECT_TRUE(s.secret || !s.ownerOnly);
    EXPECT_FALSE(s.description.empty());
  }
}

}  // namespace
}  // namespace rix::ctltest

// The real engine end to end: packages published with rixpack on a local
// HTTP server, update tasks through the manager, patch agents that record
// that they ran.
#include <gtest/gtest.h>

#include <map>

#include <signal.h>

#include <memory>
#include <string>

#include "../support/proc_state.h"
#include "package.h"
#include "rix/agent/rixagent_UpdateManager.h"
#include "rix/platform/process.h"
#include "test_archive.h"
#include "update_test_support.h"

namespace rix::update_test {
namespace {

namespace pkg = updpkg;

// -1 means that the tool didn't start or didn't end within two minutes. This keeps it apart from
// the exit codes 0, 1 and 2 that the tests expect.
int RunTool(const std::vector<std::string>& argv) {
  uint32_t error = 0;
  auto process = platform::Process::Spawn(argv, {}, &error);
  if (!process) return -1;
  if (process->Wait(120000) != platform::kWaitObject0) {
    process->Terminate(1);
    return -1;
  }
  return static_cast<int>(process->ExitCode());
}

// The defaults make Publish({}) a valid package for component 77. Tests name only what differs,
// and designated initializers must follow the order of the fields here.
struct PackageSpec {
  int component = 77;
  std::string version = "2.0";
  std::string agent = "exit 0";  // the patch agent's last line
  size_t payload = 0;            // bytes of incompressible data in the package
  std::string key = "secret";    // key file name below the root
};

class EngineE2ETest : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    serve_ = root_ / "srv";
    fs::create_directories(serve_);
    ASSERT_EQ(0, RunTool({RIX_TEST_RIXPACK, "keygen", "--secret", (root_ / "secret").string(),
                          "--public", (root_ / "public").string()}));
    // The engine is never told about this second pair, so packages signed with it have to be
    // refused.
    ASSERT_EQ(0, RunTool({RIX_TEST_RIXPACK, "keygen", "--secret", (root_ / "other").string(),
                          "--public", (root_ / "other.pub").string()}));
    engine_ = EngineFolder(RIX_TEST_ENGINE);
    // Needs `engine_` and the public key file, so it comes after both. Ten minutes keep a slow
    // machine from running into the patch agent's limit.
    WriteSettings(600000);
    marker_ = root_ / "ran.txt";
    ::setenv("RIX_TEST_PATCH_MARKER", marker_.c_str(), 1);
    server_ = std::make_unique<TestHttpServer>(serve_);
    terminate_ = platform::Event::CreateLocal(true, false);
  }
  void TearDown() override {
    // The server goes before the base class cleans up, since it serves a folder below `root_`.
    server_.reset();
    UpdateFixture::TearDown();
  }

  void WriteSettings(uint32_t agentTimeoutMs) {
    std::string key = ReadBytes(root_ / "public");
    // The setting takes one line, so the key is cut at its newline. The key file must have one,
    // because erase throws when find returns npos.
    key.erase(key.find('\n'));
    WriteBytes(engine_ / "VuVavezu.ini", "PublicKey=" + key + "\nPatchAgentTimeoutMs=" +
                                             std::to_string(agentTimeoutMs) + "\n");
  }

  // Builds and publishes a package; returns the package file on the server.
  fs::path Publish(const PackageSpec& spec) {
    const fs::path src = root_ / ("src-" + std::to_string(spec.component) + "-" + spec.version);
    // Starts from an empty folder, so one version can be published twice with different content
    // and nothing is left over from before.
    fs::remove_all(src);
    fs::create_directories(src / "bin");
    WriteBytes(src / "version.txt", spec.version);
    // The script appends its second argument to the marker, giving "ran 2.0.0000" for version 2.0,
    // and only then runs the line from the spec. An agent made to fail therefore still leaves
    // proof that it ran.
    WriteBytes(src / "bin" / "patch_agent",
               "#!/bin/sh\necho \"ran $2\" >> \"$RIX_TEST_PATCH_MARKER\"\n" + spec.agent + "\n");
    fs::permissions(src / "bin" / "patch_agent", fs::perms(0755));
    if (spec.payload > 0) {
      std::string data(spec.payload, '\0');
      // A xorshift generator with a fixed start gives the same bytes on every run, and gzip can't
      // shrink them, so the download really has about the size asked for. The start must not be
      // zero, as zero would only yield zeros.
      uint64_t x = 88172645463325252ull;
      for (char& ch : data) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        ch = static_cast<char>(x);
      }
      WriteBytes(src / "payload.bin", data);
    }
    // ASSERT works only in functions returning void, so a failed build is recorded here and the
    // test goes on.
    EXPECT_EQ(0, RunTool({RIX_TEST_RIXPACK, "build", "--secret", (root_ / spec.key).string(),
                          "--folder", src.string(), "--out", serve_.string(), "--component",
                          std::to_string(spec.component), "--platform", "1", "--language", "9",
                          "--version", spec.version, "--patch-agent", "bin/patch_agent"}));
    // Version "2.0" is written in its full form, so the file for component 77 is
    // 77/1/9/77-2.0.0000.tar.gz.
    return serve_ / std::to_string(spec.component) / "1" / "9" /
           (std::to_string(spec.component) + "-" +
            pkg::FormatVersion(pkg::ParseVersion(spec.version)) + ".tar.gz");
  }
  fs::path ManifestOf(int component) const {
    return serve_ / pkg::ManifestRelativePath(component, 1, 9);
  }

  std::unique_ptr<CRixCNTUpdateManager> Start(const std::string& suffix = "") {
    const std::wstring base = FromUtf8(server_->BaseUrl() + suffix);
    auto manager = std::make_unique<CRixCNTUpdateManager>(
        terminate_, [base] { return UpdateServerAccess{base, false, {}, {}, {}, 0}; },
        engine_.string());
    manager->Start();
    return manager;
  }
  static void Queue(CRixCNTUpdateManager& manager, const wchar_t* id, const wchar_t* slid) {
    CRixCNTRixUpdateTask task(id, slid, L"1", L"9", L"2.0");
    task.Prepare();
    manager.AddTask(task);
    manager.SignalTaskAvailable();
  }
  // Runs one task for X (component 77) to its end.
  void RunTask(const std::string& suffix = "") {
    auto manager = Start(suffix);
    Queue(*manager, L"X", L"77");
    ASSERT_TRUE(WaitFor([&] { return trace_.Has(L"RIX: \"X\""); })) << trace_.Dump();
    terminate_->Set();
    manager.reset();
    terminate_->Reset();
  }
  // Starts a download of X from the slow server and stops it through the
  // terminate event once part of it has arrived; the bytes kept.
  uintmax_t InterruptDownload() {
    auto manager = Start("/slow");
    Queue(*manager, L"X", L"77");
    const fs::path part = DownloadFolder() / "77-2.0.0000.part";
    EXPECT_TRUE(WaitFor([&] {
      std::error_code ec;
      return fs::file_size(part, ec) > 0 && !ec;
    }));
    terminate_->Set();
    EXPECT_TRUE(WaitFor([&] { return trace_.Has(L"RIX: \"X\" could not be updated."); }))
        << trace_.Dump();
    manager.reset();
    terminate_->Reset();
    std::error_code ec;
    const uintmax_t kept = fs::file_size(part, ec);
    EXPECT_GT(kept, 0u);
    return kept;
  }
  // True when some request answered so far holds `text` ("path range status").
  bool Requested(const std::string& text) const {
    for (const std::string& request : server_->Requests())
      if (request.find(text) != std::string::npos) return true;
    return false;
  }
  std::string Marker() const { return fs::exists(marker_) ? ReadBytes(marker_) : ""; }
  fs::path Installed() const { return DownloadFolder() / "77"; }

  fs::path serve_, engine_, marker_;
  std::unique_ptr<TestHttpServer> server_;
  std::shared_ptr<platform::Event> terminate_;
};

TEST_F(EngineE2ETest, SignedPackageIsDownloadedVerifiedAndInstalled) {
  Publish({});
  RunTask();
  EXPECT_TRUE(
      trace_.Has(L"[RIX Client][RIX Update] RIX: \"X\", Version \"2.0.0000\" was "
                 L"downloaded and installed successfully"))
      << trace_.Dump();
  EXPECT_TRUE(trace_.Has(L"[RIX Client][SL Callback] Start to get file...(Total Bytes = "));
  EXPECT_EQ("ran 2.0.0000\n", Marker());
  EXPECT_EQ("2.0", ReadBytes(Installed() / "version.txt"));
  EXPECT_EQ("2.0.0000\n", ReadBytes(DownloadFolder() / "77.installed"));
  // Only the installed folder and its version record may remain; a partial download or a saved
  // previous version would fail here.
  for (const auto& entry : fs::directory_iterator(DownloadFolder()))
    EXPECT_TRUE(entry.path().filename() == "77" || entry.path().filename() == "77.installed")
        << entry.path();

  // The same version again: 4, one line, no download, nothing run.
  WriteBytes(app_ / "RixSvcInfo.xml",
             "<SvcInfo><GeneralSvcInfo><SvcInstalled>1</SvcInstalled></GeneralSvcInfo><SvcGroup>"
             "<Svc ID=\"X\" AddOnVersion=\"2.0.0000\"><SvcName>X</SvcName></Svc>"
             "</SvcGroup></SvcInfo>");
  SetRixDword(kValRixNum, 1);
  trace_.Clear();
  // The server keeps its requests across both runs, so the second run is measured by the
  // difference.
  const size_t requests = server_->Requests().size();
  RunTask();
  EXPECT_TRUE(trace_.Has(L"RIX: \"X\" was not updated."));
  EXPECT_FALSE(trace_.Has(L"could not be updated."));
  EXPECT_EQ(requests + 1, server_->Requests().size());  // the manifest only
  EXPECT_EQ("ran 2.0.0000\n", Marker());
}

TEST_F(EngineE2ETest, RefusedPackagesNeverRunTheirPatchAgent) {
  // The codes tell which check refused the package: 21 for package bytes that don't match the
  // manifest, 12 for the manifest's signature, 31 for unpacking.
  struct Case {
    const char* name;
    std::function<void()> publish;
    int code;
  } cases[] = {
      {"tampered package",
       [&] {
         const fs::path file = Publish({});
         std::string bytes = ReadBytes(file);
         // Flips one bit and keeps the size. The manifest and its signature stay valid, so only
         // the package's hash can give the change away.
         bytes[bytes.size() / 2] ^= 1;
         WriteBytes(file, bytes);
       },
       21},
      {"signed with another key", [&] { Publish({.key = "other"}); }, 12},
      {"manifest changed after signing",
       [&] {
         Publish({});
         std::string text = ReadBytes(ManifestOf(77));
         // Both texts are 16 characters long, so nothing but the version number changes in the
         // signed part.
         text.replace(text.find("version=2.0.0000"), 16, "version=9.0.0000");
         WriteBytes(ManifestOf(77), text);
       },
       12},
      {"archive entry leaving its folder",
       [&] {
         // Signed with the right key, but one entry climbs out of the package.
         Publish({});
         const fs::path file = serve_ / "77" / "1" / "9" / "77-2.0.0000.tar.gz";
         WriteArchive(file, {{"bin/patch_agent", AE_IFREG,
                              "#!/bin/sh\necho ran >> \"$RIX_TEST_PATCH_MARKER\"\n"},
                             {"../../escape", AE_IFREG, "evil"}});
         // Size and hash are taken from the replaced archive and the manifest is signed again with
         // the right key. Every earlier check passes, so the refusal can only come from the
         // entry's path.
         auto m = *pkg::ParseManifest(ReadBytes(ManifestOf(77)));
         m.size = fs::file_size(file);
         m.sha256 = pkg::Sha256File(file);
         std::string signature;
         // Only the first 64 characters of the file are the key; what follows, such as a newline,
         // is dropped.
         auto secret = pkg::ParseSecretKey(ReadBytes(root_ / "secret").substr(0, 64));
         ASSERT_TRUE(secret && pkg::Sign(*secret, pkg::ManifestBody(m), signature));
         WriteBytes(ManifestOf(77), pkg::ManifestBody(m) + "signature=" + signature + "\n");
       },
       31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace_.Clear();
    // Each case starts with nothing published and nothing installed, so no result can come from
    // the case before it.
    fs::remove_all(serve_);
    fs::remove_all(DownloadFolder());
    c.publish();
    RunTask();
    EXPECT_TRUE(trace_.Has(L"RIX: \"X\" could not be updated.")) << trace_.Dump();
    EXPECT_EQ("", Marker());
    EXPECT_FALSE(fs::exists(Installed()));
    EXPECT_TRUE(
        trace_.Has(FromUtf8("KvuUpdateEx failed. Error code: (" + std::to_string(c.code) + ")")));
    // The entry climbs two levels, so it is looked for in the download folder and in the folder
    // above it.
    EXPECT_FALSE(fs::exists(DownloadFolder().parent_path() / "escape"));
    EXPECT_FALSE(fs::exists(DownloadFolder() / "escape"));
  }
}

TEST_F(EngineE2ETest, FailingPatchAgentPutsThePreviousVersionBack) {
  Publish({.version = "1.5"});
  RunTask();
  ASSERT_TRUE(trace_.Has(L"Version \"1.5.0000\" was downloaded and installed successfully"));
  WriteSettings(1500);
  struct Case {
    const char* name;
    std::string agent;
  } cases[] = {{"exits 3", "exit 3"},
               {"runs past its limit", "exec sleep 600"},
               {"runs past its limit with a child of its own",
                "sleep 600 &\necho $! > \"$RIX_TEST_PATCH_MARKER.child\"\nexec sleep 600"}};
  const fs::path childFile = marker_.string() + ".child";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace_.Clear();
    Publish({.version = "2.0", .agent = c.agent});
    RunTask();
    if (fs::exists(childFile)) {
      // The time limit ends everything the patch agent started.
      const pid_t child = std::stoi(ReadBytes(childFile));
      EXPECT_TRUE(WaitFor([&] { return rix_test::ProcessEnded(child); }, std::chrono::seconds(20)));
      if (!rix_test::ProcessEnded(child)) ::kill(child, SIGKILL);
      fs::remove(childFile);
    }
    EXPECT_TRUE(
        trace_.Has(L"New package was downloaded but the patch agent of RIX failed. Error "
                   L"code: 60"))
        << trace_.Dump();
    EXPECT_TRUE(trace_.Has(L"RIX: \"X\" could not be updated."));
    EXPECT_EQ("1.5", ReadBytes(Installed() / "version.txt"));
    EXPECT_EQ("1.5.0000\n", ReadBytes(DownloadFolder() / "77.installed"));
    EXPECT_FALSE(fs::exists(DownloadFolder() / ".77.prev"));
  }
  EXPECT_EQ("ran 1.5.0000\nran 2.0.0000\nran 2.0.0000\nran 2.0.0000\n", Marker());
}

TEST_F(EngineE2ETest, TerminateStopsTheDownloadAndTheNextRunResumesIt) {
  Publish({.payload = 6 << 20});
  const uintmax_t kept = InterruptDownload();
  EXPECT_EQ(1u, trace_.Count(L"[RIX Client][RIX Update] Stop the current SL updating/upgrading "
                             L"task in SL callback."));
  EXPECT_TRUE(trace_.Has(L"KvuUpdateEx failed. Error code: (5)"));
  EXPECT_FALSE(trace_.Has(L"Will force the thread to terminate."));
  EXPECT_EQ("", Marker());

  trace_.Clear();
  RunTask();
  EXPECT_TRUE(trace_.Has(L"Version \"2.0.0000\" was downloaded and installed successfully"))
      << trace_.Dump();
  EXPECT_TRUE(Requested(".tar.gz bytes=" + std::to_string(kept) + "- 206"));
  EXPECT_EQ("ran 2.0.0000\n", Marker());
}

TEST_F(EngineE2ETest, AnInterruptedDownloadStartsOverWhenTheServerIgnoresTheRange) {
  Publish({.payload = 6 << 20});
  const uintmax_t kept = InterruptDownload();

  // The server answers the ranged request with the whole file (200).
  trace_.Clear();
  RunTask("/slow");
  EXPECT_TRUE(trace_.Has(L"Version \"2.0.0000\" was downloaded and installed successfully"))
      << trace_.Dump();
  EXPECT_TRUE(Requested(".tar.gz bytes=" + std::to_string(kept) + "- 200"));
  EXPECT_FALSE(fs::exists(DownloadFolder() / "77-2.0.0000.part"));
  EXPECT_EQ("2.0", ReadBytes(Installed() / "version.txt"));
  EXPECT_EQ("ran 2.0.0000\n", Marker());
}

TEST_F(EngineE2ETest, AKeptPartTheServerCannotContinueIsDropped) {
  // The server's file is shorter than the bytes kept: it answers 416.
  const fs::path file = Publish({.payload = 1 << 20});
  const std::string bytes = ReadBytes(file);
  fs::create_directories(DownloadFolder());
  const fs::path part = DownloadFolder() / "77-2.0.0000.part";
  WriteBytes(part, bytes.substr(0, 4096));
  WriteBytes(file, bytes.substr(0, 1024));
  RunTask();
  EXPECT_TRUE(trace_.Has(L"KvuUpdateEx failed. Error code: (20)")) << trace_.Dump();
  EXPECT_TRUE(Requested(".tar.gz bytes=4096- 416"));
  EXPECT_FALSE(fs::exists(part));

  // Once the server has the whole file again, the next task installs it.
  WriteBytes(file, bytes);
  trace_.Clear();
  RunTask();
  EXPECT_TRUE(trace_.Has(L"Version \"2.0.0000\" was downloaded and installed successfully"))
      << trace_.Dump();
}

TEST_F(EngineE2ETest, TwoTasksInQuickSuccessionRunInOrder) {
  Publish({.component = 77});
  Publish({.component = 78, .version = "3.0"});
  auto manager = Start();
  Queue(*manager, L"X", L"77");
  Queue(*manager, L"Y", L"78");
  // Waiting for Y alone is enough: had it overtaken X, the search for X's line or the comparison
  // of positions would fail.
  ASSERT_TRUE(WaitFor([&] { return trace_.Has(L"RIX: \"Y\""); })) << trace_.Dump();
  terminate_->Set();
  manager.reset();
  const std::string dump = trace_.Dump();
  const size_t x = dump.find("RIX: \"X\", Version \"2.0.0000\" was downloaded and installed");
  const size_t y = dump.find("RIX: \"Y\", Version \"3.0.0000\" was downloaded and installed");
  ASSERT_NE(std::string::npos, x);
  ASSERT_NE(std::string::npos, y);
  EXPECT_LT(x, y);
  // The marker shows the order in which the agents ran, apart from the order of the trace lines.
  EXPECT_EQ("ran 2.0.0000\nran 3.0.0000\n", Marker());
}

// What an interrupted install left, as the engine settles it at the
// manager's next start.
TEST_F(EngineE2ETest, RollbackSettlesWhatAnInterruptedInstallLeft) {
  const fs::path dest = root_ / "dest";
  struct Case {
    const char* name;
    const char* journal;  // nullptr: none
    bool previous;        // a ".77.prev" with version "old"
    int code;
    const char* files;      // what "77/version.txt" holds after, "" when 77 is gone
    const char* installed;  // "77.installed" after
  } cases[] = {
      {"agent still running", "version=2.0.0000\nprevious=1\nagent=running\n", true, 0, "old",
       "1.0.0000\n"},
      {"first install, agent still running", "version=2.0.0000\nprevious=0\nagent=running\n", false,
       0, "", "1.0.0000\n"},
      {"moved aside, not yet replaced", "version=2.0.0000\nprevious=1\nagent=running\n", false, 0,
       "new", "1.0.0000\n"},
      {"agent had succeeded", "version=2.0.0000\nprevious=1\nagent=succeeded\n", true, 6, "new",
       "2.0.0000\n"},
      {"no journal, previous files left", nullptr, true, 0, "old", "1.0.0000\n"},
      {"nothing left", nullptr, false, 4, "new", "1.0.0000\n"},
  };
  UpdateEngineReference engine(engine_.string());
  ASSERT_TRUE(engine.Loaded());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    fs::create_directories(dest / "77");
    fs::create_directories(dest / ".77.new");
    WriteBytes(dest / "77" / "version.txt", "new");
    WriteBytes(dest / "77.installed", "1.0.0000\n");
    if (c.previous) {
      fs::create_directories(dest / ".77.prev");
      WriteBytes(dest / ".77.prev" / "version.txt", "old");
    }
    if (c.journal != nullptr) WriteBytes(dest / ".77.installing", c.journal);
    EXPECT_EQ(c.code, KvuRollback(dest.c_str(), 77));
    EXPECT_EQ(c.files, fs::exists(dest / "77") ? ReadBytes(dest / "77" / "version.txt") : "");
    EXPECT_EQ(c.installed, ReadBytes(dest / "77.installed"));
    for (const char* gone : {".77.prev", ".77.installing", ".77.new"})
      EXPECT_FALSE(fs::exists(dest / gone)) << gone;
  }
}

// A free loopback port (taken by a throwaway listener and given back).
int FreePort() {
  httplib::Server probe;
  const int port = probe.bind_to_any_port("127.0.0.1");
  std::thread loop([&] { probe.listen_after_bind(); });
  WaitFor([&] { return probe.is_running(); });
  probe.stop();  // closes the listening socket (only a running server does)
  loop.join();
  return port;
}

TEST_F(EngineE2ETest, DownloadsGoThroughTheGivenProxyWithItsLogin) {
  Publish({});
  const int port = FreePort();
  const fs::path conf = root_ / "tinyproxy.conf";
  const fs::path log = root_ / "tinyproxy.log";
  fs::permissions(root_, fs::perms::all, fs::perm_options::add);  // the proxy may drop to nobody
  // The Connect log level makes the proxy write down the requests that the last check looks for.
  // The login has to match the one in the first case below.
  WriteBytes(conf, "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" +
                       log.string() + "\"\nLogLevel Connect\nMaxClients 10\n" +
                       "BasicAuth rixuser s3cret\n");
  uint32_t error = 0;
  auto proxy = platform::Process::Spawn(
      std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()}, {}, &error);
  ASSERT_TRUE(proxy) << error;
  ASSERT_TRUE(WaitFor([&] {
    if (proxy->Wait(0) == platform::kWaitObject0) return true;  // ended: fails below
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    client.set_read_timeout(5);
    // Any answer will do, even a refusal for the missing login, because it shows that the proxy is
    // listening.
    return client.Get("/") != nullptr;
  }));
  ASSERT_EQ(platform::kWaitTimeout, proxy->Wait(0)) << "tinyproxy ended early";

  struct Case {
    const wchar_t* password;
    const wchar_t* line;
  } cases[] = {{L"s3cret", L"Version \"2.0.0000\" was downloaded and installed successfully"},
               {L"wrong", L"KvuUpdateEx failed. Error code: (10)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.password));
    trace_.Clear();
    // Without this the second case would find the version installed and wouldn't need the package.
    fs::remove_all(DownloadFolder());
    const std::wstring base = FromUtf8(server_->BaseUrl());
    // The values go by position: address, proxy switch, proxy host, user, password and port.
    const UpdateServerAccess access{base,       true,       L"127.0.0.1",
                                    L"rixuser", c.password, static_cast<uint32_t>(port)};
    auto manager = std::make_unique<CRixCNTUpdateManager>(
        terminate_, [access] { return access; }, engine_.string());
    manager->Start();
    Queue(*manager, L"X", L"77");
    ASSERT_TRUE(WaitFor([&] { return trace_.Has(L"RIX: \"X\""); })) << trace_.Dump();
    terminate_->Set();
    manager.reset();
    terminate_->Reset();
    EXPECT_TRUE(trace_.Has(c.line)) << trace_.Dump();
  }
  proxy->Terminate(1);
  // The proxy has ended before its log is read, so its last lines are in the file.
  proxy->Wait(platform::kInfinite);
  // A request to a proxy carries the full address after GET, whereas a direct one has only the
  // path. Finding it in the proxy's log proves which way the manifest was fetched.
  EXPECT_NE(std::string::npos, ReadBytes(log).find("GET " + server_->BaseUrl() +
                                                   "/sentrel/download/77/1/9/manifest.txt"));
}

TEST_F(EngineE2ETest, RixpackVerifiesWhatItBuilt) {
  const fs::path file = Publish({});
  const std::string manifest = ManifestOf(77).string();
  const std::string pub = (root_ / "public").string();
  EXPECT_EQ(0, RunTool({RIX_TEST_RIXPACK, "verify", "--public", pub, "--manifest", manifest,
                        "--package", file.string()}));
  // No package is given, so the refusal can come only from the manifest's signature not fitting
  // this key.
  EXPECT_EQ(1, RunTool({RIX_TEST_RIXPACK, "verify", "--public", (root_ / "other.pub").string(),
                        "--manifest", manifest}));
  // One more byte changes both the size and the hash, while the manifest stays valid under the
  // right key.
  WriteBytes(file, ReadBytes(file) + "x");
  EXPECT_EQ(1, RunTool({RIX_TEST_RIXPACK, "verify", "--public", pub, "--manifest", manifest,
                        "--package", file.string()}));
  EXPECT_EQ(0, RunTool({RIX_TEST_RIXPACK, "--help"}));
  // A command without its required options ends with 2, which keeps wrong usage apart from a
  // failed verification, 1.
  EXPECT_EQ(2, RunTool({RIX_TEST_RIXPACK, "build"}));
}

// Numbers that are not numbers are refused, nothing is published: "abc" was
// read as component 0.
TEST_F(EngineE2ETest, RixpackRefusesNumbersThatAreNot) {
  const fs::path src = root_ / "bad-src";
  fs::create_directories(src / "bin");
  WriteBytes(src / "bin" / "patch_agent", "#!/bin/sh\n");
  const fs::path out = root_ / "bad-out";
  for (const char* field : {"--component", "--platform", "--language"}) {
    for (const char* value : {"abc", "12x", "-1", " 7", "99999999999"}) {
      SCOPED_TRACE(std::string(field) + " " + value);
      std::map<std::string, std::string> numbers = {
          {"--component", "77"}, {"--platform", "1"}, {"--language", "9"}};
      numbers[field] = value;
      EXPECT_EQ(2, RunTool({RIX_TEST_RIXPACK, "build", "--secret", (root_ / "secret").string(),
                            "--folder", src.string(), "--out", out.string(), "--component",
                            numbers["--component"], "--platform", numbers["--platform"],
                            "--language", numbers["--language"], "--version", "1.0",
                            "--patch-agent", "bin/patch_agent"}));
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

}  // namespace
}  // namespace rix::update_test

// The demo program crashes for real; its dump is opened by lldb, its report
// and syslog event are read back; the language rule picks the texts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <cstring>

#include "crash_test_support.h"
#include "minidump_format.h"
#include "rix/common/text.h"
#include "rix/platform/registry.h"

namespace crashwire_test {
namespace {

extern "C" char** environ;

// A program folder holding the demo and the resource libraries, a temporary
// folder for the dumps, and a stand-in syslog socket.
class CrashingDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_root.Path().empty());
    m_app = m_root.Path() / "app";
    m_tmp = m_root.Path() / "tmp";
    fs::create_directories(m_app);
    fs::create_directories(m_tmp);
    fs::copy_file(CRASHWIRE_DEMO, m_app / "crashwire_demo");
    fs::copy_file(CRASHWIRE_RES_EN, m_app / "ZERarEdi.so");
    m_syslogPath = (m_root.Path() / "log").string();
    m_syslog = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(m_syslog, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(m_syslogPath.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, m_syslogPath.c_str());
    ASSERT_EQ(bind(m_syslog, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void TearDown() override {
    if (m_syslog >= 0) close(m_syslog);
  }

  RunResult Crash(const std::string& lang = "C") {
    return RunProgram({(m_app / "crashwire_demo").string()},
                      {"TMPDIR=" + m_tmp.string(), "RIX_TEST_SYSLOG_SOCKET=" + m_syslogPath,
                       "LANG=" + lang, "RIX_REGISTRY=" + (m_root.Path() / "registry.db").string()});
  }

  // The one report in the spool folder.
  std::string Report() {
    const auto reports = FilesEndingWith(m_app / "Temp", ".report");
    EXPECT_EQ(reports.size(), 1u);
    return reports.empty() ? std::string() : ReadFile(reports[0]);
  }

  std::string SyslogLine() {
    pollfd p{m_syslog, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return {};
    char buffer[4096];
    const ssize_t n = recv(m_syslog, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

  TempDir m_root;
  fs::path m_app, m_tmp;
  std::string m_syslogPath;
  int m_syslog = -1;
};

void ExpectKilledBySegv(const RunResult& run) {
  ASSERT_NE(run.status, -1) << run.output;
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << run.output;
  EXPECT_NE(run.output.find("crashwire_demo: report filed"), std::string::npos) << run.output;
}

template <typename T>
T At(const std::string& bytes, size_t offset) {
  T value{};
  if (offset + sizeof value <= bytes.size())
    std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

TEST_F(CrashingDemo, DumpOpensInLldbWithTheFaultingFunction) {
  ExpectKilledBySegv(Crash());
  const auto dumps = FilesEndingWith(m_tmp, ".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  const std::string name = dumps[0].filename().string();
  EXPECT_EQ(name.rfind("crashwire_demo-", 0), 0u) << name;
  EXPECT_EQ(fs::status(dumps[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The streams a reader needs are all there.
  const std::string dump = ReadFile(dumps[0]);
  namespace md = crashwire::md;
  ASSERT_EQ(At<uint32_t>(dump, 0), md::kSignature);
  const auto header = At<md::Header>(dump, 0);
  bool seen[5] = {};
  for (uint32_t i = 0; i < header.numberOfStreams; ++i) {
    const auto entry =
        At<md::Directory>(dump, header.streamDirectoryRva + i * sizeof(md::Directory));
    ASSERT_LE(uint64_t{entry.location.rva} + entry.location.dataSize, dump.size());
    switch (entry.streamType) {
      case md::kThreadListStream:
        seen[0] = At<uint32_t>(dump, entry.location.rva) == 1;
        break;
      case md::kModuleListStream:
        seen[1] = At<uint32_t>(dump, entry.location.rva) > 2;
        break;
      case md::kExceptionStream:
        seen[2] = At<md::ExceptionStream>(dump, entry.location.rva).exceptionRecord.exceptionCode ==
                  SIGSEGV;
        break;
      case md::kSystemInfoStream:
        seen[3] = At<md::SystemInfo>(dump, entry.location.rva).platformId == md::kPlatformLinux;
        break;
      case md::kMemoryListStream:
        seen[4] = At<uint32_t>(dump, entry.location.rva) == 1;
        break;
      default:
        break;
    }
  }
  for (bool s : seen) EXPECT_TRUE(s);

  if (RunProgram({"sh", "-c", "command -v lldb"}, {"PATH=/usr/bin:/bin"}).output.empty()) {
    GTEST_SKIP() << "lldb is not installed (scripts/setup.sh installs it)";
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  const RunResult lldb = RunProgram({"lldb", "--batch", "-c", dumps[0].string(), "-o", "bt"}, env);
  EXPECT_NE(lldb.output.find("stop reason = signal SIGSEGV"), std::string::npos) << lldb.output;
  const size_t fault = lldb.output.find("crashwire_demo_fault");
  ASSERT_NE(fault, std::string::npos) << lldb.output;
  EXPECT_NE(lldb.output.find("frame #0", fault > 200 ? fault - 200 : 0), std::string::npos);
  EXPECT_NE(lldb.output.find("crashwire_demo_caller", fault), std::string::npos) << lldb.output;
}

TEST_F(CrashingDemo, ReportHoldsTheEnglishDescriptionAndSyslogTheEvent) {
  ExpectKilledBySegv(Crash());
  const std::string report = Report();
  const auto dumps = FilesEndingWith(m_tmp, ".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  const std::string expected =
      "Description:\n"
      "Halvik Sentrel handled the exception and report to Windows Error Reporting Center.\r\n"
      "The exception code is 0x0000000B\n\nThe minidump file is:\n" +
      dumps[0].string() + "\n";
  EXPECT_NE(report.find(expected), std::string::npos) << report;
  EXPECT_NE(report.find("EventType=Sentrel gets an exception.\n"), std::string::npos) << report;
  EXPECT_NE(report.find("AppName=crashwire_demo\n"), std::string::npos) << report;
  EXPECT_NE(report.find("ExceptionCode=0x0000000B\n"), std::string::npos) << report;
  EXPECT_NE(report.find("DumpType=0\n"), std::string::npos) << report;

  const std::string line = SyslogLine();
  EXPECT_EQ(line.rfind("<11>", 0), 0u) << line;
  EXPECT_NE(line.find(" Halvik Sentrel Client["), std::string::npos) << line;
  EXPECT_NE(line.find("event 0xC0020001 category 0: crashwire_demo: Halvik Sentrel handled"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST_F(CrashingDemo, DumpTypeComesFromSentrelIni) {
  // The demo's writable data holds a marker text: in the dump only with data
  // segments (1) or the full memory (2).
  const struct {
    const char* ini;
    uint64_t type;
    bool marker;
  } cases[] = {
      {nullptr, 0, false},
      {"[General]\ndumptype=5\n[Dump]\n  DumpType = 1\n", 1, true},
      {"[dump]\ndumptype=2\n", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow memory would make the full dump gigabytes long.
    if (c.type == 2) continue;
#endif
    fs::remove_all(m_app / "Temp");
    for (const auto& old : FilesEndingWith(m_tmp, ".dmp")) fs::remove(old);
    if (c.ini != nullptr) WriteFile(m_app / "sentrel.ini", c.ini);
    ExpectKilledBySegv(Crash());
    EXPECT_NE(Report().find("DumpType=" + std::to_string(c.type) + "\n"), std::string::npos);
    const auto dumps = FilesEndingWith(m_tmp, ".dmp");
    ASSERT_EQ(dumps.size(), 1u);
    const std::string dump = ReadFile(dumps[0]);
    EXPECT_EQ(At<crashwire::md::Header>(dump, 0).flags, c.type);
    EXPECT_EQ(dump.find("crashwire-demo-data-marker") != std::string::npos, c.marker);
  }
}

TEST_F(CrashingDemo, TextsFollowTheSystemLanguage) {
  // English library installed; a Japanese one beside it is taken for ja.
  const struct {
    const char* lang;
    bool japaneseFile;
    const char* eventType;
  } cases[] = {
      {"ja_JP.UTF-8", true, "EventType=JA event type\n"},
      {"ja_JP.UTF-8", false, "EventType=Sentrel gets an exception.\n"},
      {"en_US.UTF-8", true, "EventType=Sentrel gets an exception.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + (c.japaneseFile ? " with" : " without") + " ZERarEdi_ja");
    fs::remove_all(m_app / "Temp");
    fs::remove(m_app / "ZERarEdi_ja.so");
    if (c.japaneseFile) fs::copy_file(CRASHWIRE_RES_JA, m_app / "ZERarEdi_ja.so");
    ExpectKilledBySegv(Crash(c.lang));
    EXPECT_NE(Report().find(c.eventType), std::string::npos);
  }
}

TEST_F(CrashingDemo, EventSourceIsRegistered) {
  const std::string registry = (m_root.Path() / "registry.db").string();
  const RunResult run =
      RunProgram({(m_app / "crashwire_demo").string(), "--register"}, {"RIX_REGISTRY=" + registry});
  ASSERT_TRUE(run.status != -1 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << run.output;
  setenv("RIX_REGISTRY", registry.c_str(), 1);
  namespace rp = rix::platform;
  rp::HKEY key = 0;
  ASSERT_EQ(rp::RegOpenKey(rp::HKEY_LOCAL_MACHINE,
                           L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\"
                           L"Halvik Sentrel Client",
                           rp::KEY_READ, &key),
            0u);
  const std::wstring messageFile = rix::FromUtf8((m_app / "ZERarEdi.so").string());
  for (const wchar_t* name :
       {L"EventMessageFile", L"CategoryMessageFile", L"ParameterMessageFile"}) {
    uint32_t type = 0;
    std::string data;
    ASSERT_EQ(rp::RegGetValue(key, name, &type, &data), 0u);
    EXPECT_EQ(type, rp::REG_EXPAND_SZ);
    EXPECT_EQ(rix::FromUtf16Le(data.data(), data.size()), messageFile + L'\0');
  }
  for (const auto& [name, value] : {std::pair{L"TypesSupported", 7u}, {L"CategoryCount", 1u}}) {
    uint32_t type = 0;
    std::string data;
    ASSERT_EQ(rp::RegGetValue(key, name, &type, &data), 0u);
    EXPECT_EQ(type, rp::REG_DWORD);
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(At<uint32_t>(data, 0), value);
  }
  rp::RegCloseKey(key);
  rp::RegCloseThreadConnection();
  unsetenv("RIX_REGISTRY");
}

}  // namespace
}  // namespace crashwire_test

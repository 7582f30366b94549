// The demo program crashes for real; its dump is opened by lldb, its report
// and syslog event are read back; the language rule picks the texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <set>

#include "crash_test_support.h"
#include "minidump_format.h"
#include "rix/platform/text.h"
#include "rix/platform/registry.h"

namespace crashwire_test {
namespace {

// The test process's own environment, which Lldb passes on to the debugger; the demo runs name
// their variables one by one instead.
extern "C" char** environ;

// A program folder holding the demo and the resource libraries, a temporary
// folder for the dumps, and a stand-in syslog socket.
class CrashingDemo : public ::testing::Test {
 protected:
  // Each test gets its own root, so files left by one crash can't be counted by another test. The
  // socket has to be bound before the demo runs, because a Unix datagram can only be sent to a
  // path that already has a receiver.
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
    // The strict comparison leaves room for the terminating zero that strcpy writes after the
    // path.
    ASSERT_LT(m_syslogPath.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, m_syslogPath.c_str());
    // Once bound, the socket queues datagrams in the kernel, so nothing has to read while the demo
    // runs; SyslogLine fetches them afterwards.
    ASSERT_EQ(bind(m_syslog, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // m_syslog is still -1 when SetUp stopped before the socket was made.
  void TearDown() override {
    if (m_syslog >= 0) close(m_syslog);
  }

  // Runs the demo to its end with dumps, syslog, language and registry all pointed into the test's
  // root. The extra arguments follow the program path, as with "--threads".
  RunResult Crash(const std::string& lang = "C", const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{(m_app / "crashwire_demo").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(
        argv, {"TMPDIR=" + m_tmp.string(), "RIX_TEST_SYSLOG_SOCKET=" + m_syslogPath, "LANG=" + lang,
               "RIX_REGISTRY=" + (m_root.Path() / "registry.db").string()});
  }

  // The one report in the spool folder.
  std::string Report() {
    const auto reports = FilesEndingWith(m_app / "Temp", ".report");
    // A non-fatal check, as ASSERT cannot be used in a function that returns a value. With no
    // report the result is an empty string, so the caller's search for a text fails instead of
    // indexing an empty list.
    EXPECT_EQ(reports.size(), 1u);
    return reports.empty() ? std::string() : ReadFile(reports[0]);
  }

  // Takes one pending event, or gives an empty string when none is queued. One recv takes one
  // datagram, so a second event needs a second call.
  std::string SyslogLine() {
    pollfd p{m_syslog, POLLIN, 0};
    // The zero timeout means no waiting. That is enough because callers ask after the demo has
    // ended, when whatever it sent is already in the queue.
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

// Checks that the handler did its work and still let the process die of the original signal: the
// "report filed" line and the death by SIGSEGV must both be there. A fatal failure here leaves
// only this helper, and the calling test goes on.
void ExpectKilledBySegv(const RunResult& run) {
  ASSERT_NE(run.status, -1) << run.output;
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << run.output;
  EXPECT_NE(run.output.find("crashwire_demo: report filed"), std::string::npos) << run.output;
}

// Reads a value of the dump at a byte offset. The copy avoids unaligned access, since a structure
// in the file can start at any offset.
template <typename T>
T At(const std::string& bytes, size_t offset) {
  T value{};
  // A value that does not fit entirely inside the data stays zero: 4 bytes at offset 10 of a
  // 12-byte string would end at 14, so the answer is 0. A cut-off list therefore reads as a count
  // of 0.
  if (offset + sizeof value <= bytes.size())
    std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

bool HaveLldb() {
  // The shell prints the path of lldb when it finds it and nothing otherwise, so the output alone
  // decides.
  return !RunProgram({"sh", "-c", "command -v lldb"}, {"PATH=/usr/bin:/bin"}).output.empty();
}

// Opens the dump as a core file, runs the commands in order and quits. With {"bt"} the call
// becomes: lldb --batch -c <dump> -o bt.
RunResult Lldb(const fs::path& dump, const std::vector<std::string>& commands) {
  std::vector<std::string> argv{"lldb", "--batch", "-c", dump.string()};
  for (const auto& command : commands) {
    argv.push_back("-o");
    argv.push_back(command);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return RunProgram(argv, env);
}

// The thread list of a dump: each thread's id and whether its stack is also
// in the memory list; empty when the dump has no thread list.
struct DumpThread {
  uint32_t id;
  uint64_t stackStart;
  uint32_t stackSize;
  bool stackInMemoryList;
};

// Works in two passes: it first collects threads and memory ranges from the directory, then
// matches them, so the order of the two streams in the file does not matter.
std::vector<DumpThread> ThreadsOf(const std::string& dump) {
  namespace md = crashwire::md;
  const auto header = At<md::Header>(dump, 0);
  std::vector<DumpThread> threads;
  std::vector<md::MemoryDescriptor> ranges;
  for (uint32_t i = 0; i < header.numberOfStreams; ++i) {
    const auto entry =
        At<md::Directory>(dump, header.streamDirectoryRva + i * sizeof(md::Directory));
    // Both list streams begin with a 32-bit count, and their entries follow 4 bytes later. The
    // word is read for the other stream types too, but the loop below does nothing with them.
    const uint32_t count = At<uint32_t>(dump, entry.location.rva);
    // The limit of 4096 bounds the work when the count is not a sensible one.
    for (uint32_t n = 0; n < count && n < 4096; ++n) {
      if (entry.streamType == md::kThreadListStream) {
        const auto t = At<md::Thread>(dump, entry.location.rva + 4 + n * sizeof(md::Thread));
        // The flag stays false until the second pass finds the stack among the memory ranges.
        threads.push_back({t.threadId, t.stack.startOfMemoryRange, t.stack.memory.dataSize, false});
      } else if (entry.streamType == md::kMemoryListStream) {
        ranges.push_back(At<md::MemoryDescriptor>(
            dump, entry.location.rva + 4 + n * sizeof(md::MemoryDescriptor)));
      }
    }
  }
  for (auto& t : threads) {
    for (const auto& r : ranges) {
      // Start and size must both be equal; a larger range that merely contains the stack does not
      // count. The |= keeps a match found earlier.
      t.stackInMemoryList |=
          r.startOfMemoryRange == t.stackStart && r.memory.dataSize == t.stackSize;
    }
  }
  return threads;
}

// Whether this machine lets a process trace another of the same user (the
// dump's other threads need it): Yama's level and a real try on a child.
bool TracingAllowed() {
  const std::string yama = ReadFile("/proc/sys/kernel/yama/ptrace_scope");
  // Levels 2 and up refuse an ordinary process even its own child. Level 1 still allows tracing a
  // child, so for it the real attempt below decides, as it does when nothing could be read.
  if (!yama.empty() && yama[0] >= '2') return false;
  const pid_t child = fork();
  if (child == 0) {
    // 600 naps of 100 ms make about 60 seconds: long enough to be alive for the attempt, yet the
    // child ends by itself should the parent die first.
    for (int i = 0; i < 600; ++i) usleep(100000);
    _exit(0);
  }
  if (child < 0) return false;
  // PTRACE_SEIZE attaches without stopping the child, so no stop has to be waited for before the
  // kill. The waitpid below then reaps the child, leaving no zombie behind.
  const bool seized = ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0;
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  return seized;
}

// The dump's bytes are checked first and lldb is asked last, so a machine without lldb still tests
// the format before the case is skipped.
TEST_F(CrashingDemo, DumpOpensInLldbWithTheFaultingFunction) {
  ExpectKilledBySegv(Crash());
  const auto dumps = FilesEndingWith(m_tmp, ".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  const std::string name = dumps[0].filename().string();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(name.rfind("crashwire_demo-", 0), 0u) << name;
  // Exactly mode 0600: a dump holds the program's memory, so group and others get no access.
  EXPECT_EQ(fs::status(dumps[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The streams a reader needs are all there.
  const std::string dump = ReadFile(dumps[0]);
  namespace md = crashwire::md;
  ASSERT_EQ(At<uint32_t>(dump, 0), md::kSignature);
  const auto header = At<md::Header>(dump, 0);
  // One slot for each required stream: threads, modules, exception, system information, memory. A
  // missing stream leaves its slot false and fails the loop at the end; unknown streams are
  // ignored.
  bool seen[5] = {};
  for (uint32_t i = 0; i < header.numberOfStreams; ++i) {
    const auto entry =
        At<md::Directory>(dump, header.streamDirectoryRva + i * sizeof(md::Directory));
    // The sum is made in 64 bits because it could wrap in 32: 0xFFFFFFF0 + 0x20 would become 0x10
    // and pass as inside the file.
    ASSERT_LE(uint64_t{entry.location.rva} + entry.location.dataSize, dump.size());
    switch (entry.streamType) {
      case md::kThreadListStream:
        // The faulting thread, and a sanitizer's own thread where one runs.
        seen[0] = At<uint32_t>(dump, entry.location.rva) >= 1;
        break;
      case md::kModuleListStream:
        seen[1] = At<uint32_t>(dump, entry.location.rva) > 2;
        break;
      case md::kExceptionStream:
        // On Linux the exception code of the dump is the signal number, 11 for SIGSEGV.
        seen[2] = At<md::ExceptionStream>(dump, entry.location.rva).exceptionRecord.exceptionCode ==
                  SIGSEGV;
        break;
      case md::kSystemInfoStream:
        seen[3] = At<md::SystemInfo>(dump, entry.location.rva).platformId == md::kPlatformLinux;
        break;
      case md::kMemoryListStream:
        seen[4] = At<uint32_t>(dump, entry.location.rva) >= 1;
        break;
      default:
        break;
    }
  }
  for (bool s : seen) EXPECT_TRUE(s);

  if (!HaveLldb()) GTEST_SKIP() << "lldb is not installed (scripts/setup.sh installs it)";
  const RunResult lldb = Lldb(dumps[0], {"bt"});
  EXPECT_NE(lldb.output.find("stop reason = signal SIGSEGV"), std::string::npos) << lldb.output;
  const size_t fault = lldb.output.find("crashwire_demo_fault");
  ASSERT_NE(fault, std::string::npos) << lldb.output;
  // The frame label is printed before the function's name, so the search starts up to 200
  // characters earlier: from 750 for a name at 950, and from 0 for one at 120, where the
  // subtraction would wrap.
  EXPECT_NE(lldb.output.find("frame #0", fault > 200 ? fault - 200 : 0), std::string::npos);
  // Searched from the faulting function onwards, because a backtrace lists the caller after the
  // function it called.
  EXPECT_NE(lldb.output.find("crashwire_demo_caller", fault), std::string::npos) << lldb.output;
}

TEST_F(CrashingDemo, DumpListsTheOtherThreadsWithTheirStacks) {
  // Two more threads blocked in functions of their own when the demo crashes.
  const RunResult run = Crash("C", {"--threads"});
  ExpectKilledBySegv(run);
  const auto dumps = FilesEndingWith(m_tmp, ".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  const auto threads = ThreadsOf(ReadFile(dumps[0]));
  // Fatal, because the first element is used right below.
  ASSERT_FALSE(threads.empty());
  // The faulting thread comes first: it is the thread the report names.
  EXPECT_NE(Report().find("ThreadId=" + std::to_string(threads[0].id) + "\n"), std::string::npos);
  // The probe runs in the test process and tells which result to expect. Where tracing is refused
  // the thread count is still checked before the skip.
  if (!TracingAllowed()) {
    // Nothing is listed that could not be read.
    EXPECT_EQ(threads.size(), 1u);
    GTEST_SKIP() << "tracing other processes is refused here (Yama or seccomp): the dump holds "
                    "only the faulting thread";
  }
  // Three threads (a sanitizer may add its own), each with a stack in the
  // memory list, each listed once.
  ASSERT_GE(threads.size(), 3u);
  std::set<uint32_t> ids;
  for (const auto& t : threads) {
    SCOPED_TRACE(t.id);
    // insert answers false for an id that is already in the set, which reveals a thread listed
    // twice.
    EXPECT_TRUE(ids.insert(t.id).second);
    EXPECT_GT(t.stackSize, 0u);
    EXPECT_TRUE(t.stackInMemoryList);
  }

  if (!HaveLldb()) GTEST_SKIP() << "lldb is not installed (scripts/setup.sh installs it)";
  const RunResult lldb = Lldb(dumps[0], {"thread list", "thread backtrace all"});
  // lldb numbers threads from 1, so a thread #3 shows that it read at least three from the dump.
  EXPECT_NE(lldb.output.find("thread #3: tid = "), std::string::npos) << lldb.output;
  for (const char* function :
       {"crashwire_demo_fault", "crashwire_demo_waiter_read", "crashwire_demo_waiter_pause"}) {
    EXPECT_NE(lldb.output.find(function), std::string::npos) << function << "\n" << lldb.output;
  }
}

// Runs the demo with --threads where the system refuses ptrace to it and its
// children (a seccomp filter, as container runtimes set one); its output goes
// to `output`. Answers the wait status, -1 when it could not be run.
int CrashWithoutTracing(const fs::path& demo, const std::vector<std::string>& env,
                        const fs::path& output) {
  // The filter loads the system call number and compares it with ptrace. On a match it goes on to
  // the next statement, which fails the call with EPERM; otherwise it skips one statement and
  // reaches the one that allows the call. Filters survive fork and execve, so the demo and its
  // children are bound by it.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ptrace, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The path and the pointer arrays are built before the fork, so the child has no memory to
  // allocate: it goes straight to system calls. The pointers refer to strings in path and env,
  // which stay alive until the function returns.
  const std::string path = demo.string();
  const char* argv[] = {path.c_str(), "--threads", nullptr};
  std::vector<const char*> envp;
  for (const auto& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  // The descriptor itself closes on execve, while the copies made by dup2 do not carry that flag
  // and stay open as the demo's output and error streams.
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    // The order matters: the kernel accepts a filter from an unprivileged process only after
    // no-new-privileges is set. If a step fails, the child exits with 127, which the caller sees
    // as a normal exit and not as a SIGSEGV.
    if (dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0 ||
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(127);
    }
    execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp.data()));
    _exit(127);
  }
  // The parent has no use for the file, and closing it before the check below covers a failed fork
  // as well.
  close(out);
  int status = -1;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return status;
}

// Here the refusal is certain whatever the machine allows, so there is no probe and no skip. The
// demo has its two waiting threads, yet the dump must list just one.
TEST_F(CrashingDemo, WithoutTracingTheDumpHoldsTheFaultingThreadOnly) {
  const int status = CrashWithoutTracing(
      m_app / "crashwire_demo",
      {"TMPDIR=" + m_tmp.string(), "RIX_TEST_SYSLOG_SOCKET=" + m_syslogPath, "LANG=C"},
      m_root.Path() / "output");
  const std::string output = ReadFile(m_root.Path() / "output");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status << " " << output;
  EXPECT_NE(output.find("crashwire_demo: report filed"), std::string::npos) << output;
  const auto dumps = FilesEndingWith(m_tmp, ".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  const auto threads = ThreadsOf(ReadFile(dumps[0]));
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_TRUE(threads[0].stackInMemoryList);
  EXPECT_NE(Report().find("ThreadId=" + std::to_string(threads[0].id) + "\n"), std::string::npos);
}

TEST_F(CrashingDemo, ReportHoldsTheEnglishDescriptionAndSyslogTheEvent) {
  ExpectKilledBySegv(Crash());
  const std::string report = Report();
  const auto dumps = FilesEndingWith(m_tmp, ".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  // The description is compared as one block, including its mix of \r\n and \n line ends. The code
  // 0x0000000B is signal 11, SIGSEGV, in eight hexadecimal digits.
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
  // The syslog priority is facility times 8 plus severity: user (1) * 8 + error (3) = 11.
  EXPECT_EQ(line.rfind("<11>", 0), 0u) << line;
  EXPECT_NE(line.find(" Halvik Sentrel Client["), std::string::npos) << line;
  EXPECT_NE(line.find("event 0xC0020001 category 0: crashwire_demo: Halvik Sentrel handled"),
            std::string::npos)
      << line;
  // The description has several lines, but the event must arrive as a single one.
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
    // Report and the dump count below expect exactly one file each, so those of the previous case
    // must go first.
    fs::remove_all(m_app / "Temp");
    for (const auto& old : FilesEndingWith(m_tmp, ".dmp")) fs::remove(old);
    if (c.ini != nullptr) WriteFile(m_app / "sentrel.ini", c.ini);
    ExpectKilledBySegv(Crash());
    EXPECT_NE(Report().find("DumpType=" + std::to_string(c.type) + "\n"), std::string::npos);
    const auto dumps = FilesEndingWith(m_tmp, ".dmp");
    ASSERT_EQ(dumps.size(), 1u);
    const std::string dump = ReadFile(dumps[0]);
    // The chosen type must appear in the dump's header as well as in the report.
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
    // The first case has no such file yet, which remove accepts without an error. Later the
    // removal is needed, because copy_file refuses to replace an existing file.
    fs::remove(m_app / "ZERarEdi_ja.so");
    if (c.japaneseFile) fs::copy_file(CRASHWIRE_RES_JA, m_app / "ZERarEdi_ja.so");
    ExpectKilledBySegv(Crash(c.lang));
    EXPECT_NE(Report().find(c.eventType), std::string::npos);
  }
}

// Where the report goes when the program's folder does not hold what it
// needs: the resource library only beside libcrashwire (as installed: the
// program in bin, the libraries in the private library folder), no spool
// folder to be made beside the program, no dump to be written.
TEST_F(CrashingDemo, InstalledLayoutNoSpoolFolderAndNoDump) {
  const fs::path lib = m_root.Path() / "lib";
  fs::create_directories(lib);
  fs::copy_file(CRASHWIRE_LIBRARY, lib / "libcrashwire.so.1");
  // Moved and not copied, so a text found in a report can only come from the library folder.
  fs::rename(m_app / "ZERarEdi.so", lib / "ZERarEdi.so");
  const struct {
    const char* name;
    bool spoolBlocked;  // a file "Temp" stands where the spool folder would be
    bool dumpBlocked;   // the temporary folder is a file: no dump can be made
    bool filed;
  } cases[] = {
      {"resources beside the library only", false, false, true},
      {"no spool folder beside the program", true, false, true},
      {"no dump", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all takes away a folder as well as the plain file that the blocked case puts in its
    // place.
    fs::remove_all(m_app / "Temp");
    fs::remove_all(m_tmp);
    while (!SyslogLine().empty()) continue;  // lines of an earlier case
    if (c.spoolBlocked) WriteFile(m_app / "Temp", "not a folder");
    if (c.dumpBlocked) {
      // With a plain file at this path, nothing can be created below TMPDIR, so writing the dump
      // fails.
      WriteFile(m_tmp, "not a folder");
    } else {
      fs::create_directories(m_tmp);
    }
    // Called directly because Crash does not set LD_LIBRARY_PATH, which adds the library folder to
    // the loader's search.
    const RunResult run =
        RunProgram({(m_app / "crashwire_demo").string()},
                   {"TMPDIR=" + m_tmp.string(), "RIX_TEST_SYSLOG_SOCKET=" + m_syslogPath, "LANG=C",
                    "LD_LIBRARY_PATH=" + lib.string(),
                    "RIX_REGISTRY=" + (m_root.Path() / "registry.db").string()});
    ASSERT_NE(run.status, -1) << run.output;
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV) << run.output;
    const std::string outcome = c.filed ? "report filed" : "no report";
    EXPECT_NE(run.output.find("crashwire_demo: " + outcome), std::string::npos) << run.output;
    if (!c.filed) {
      // A report without its dump is no report: nothing is left, no event.
      EXPECT_TRUE(FilesEndingWith(m_app / "Temp", ".report").empty());
      EXPECT_EQ(SyslogLine(), "");
      fs::remove(m_tmp);
      continue;
    }
    // With the spool folder blocked, the report is expected in the temporary folder, next to the
    // dump.
    const fs::path spool = c.spoolBlocked ? m_tmp : m_app / "Temp";
    const auto reports = FilesEndingWith(spool, ".report");
    const auto dumps = FilesEndingWith(m_tmp, ".dmp");
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(dumps.size(), 1u);
    const std::string report = ReadFile(reports[0]);
    EXPECT_NE(report.find("EventType=Sentrel gets an exception.\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Dump=" + dumps[0].string() + "\n"), std::string::npos) << report;
    EXPECT_NE(SyslogLine().find("event 0xC0020001"), std::string::npos);
    if (c.spoolBlocked) {
      // Falling back to the other folder must leave the file that stands in the way untouched.
      EXPECT_EQ(ReadFile(m_app / "Temp"), "not a folder");
    }
    fs::remove_all(m_app / "Temp");
  }
}

// The demo registers the event source in one process and the test reads it back in another, so the
// values must really have reached the registry file.
TEST_F(CrashingDemo, EventSourceIsRegistered) {
  const std::string registry = (m_root.Path() / "registry.db").string();
  const RunResult run =
      RunProgram({(m_app / "crashwire_demo").string(), "--register"}, {"RIX_REGISTRY=" + registry});
  ASSERT_TRUE(run.status != -1 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << run.output;
  // Points the test's own registry calls at the file the demo has just written; it has to be set
  // before the key is opened.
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
    // The stored text is UTF-16 and includes its terminating zero, so the expected string needs
    // one too.
    EXPECT_EQ(rix::FromUtf16Le(data.data(), data.size()), messageFile + L'\0');
  }
  for (const auto& [name, value] : {std::pair{L"TypesSupported", 7u}, {L"CategoryCount", 1u}}) {
    uint32_t type = 0;
    std::string data;
    ASSERT_EQ(rp::RegGetValue(key, name, &type, &data), 0u);
    EXPECT_EQ(type, rp::REG_DWORD);
    // The size is checked first because At would turn data that is too short into 0 and hide the
    // real cause.
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(At<uint32_t>(data, 0), value);
  }
  rp::RegCloseKey(key);
  rp::RegCloseThreadConnection();
  // Unset after the key and the connection are closed, so that later tests in this process do not
  // inherit the path.
  unsetenv("RIX_REGISTRY");
}

}  // namespace
}  // namespace crashwire_test

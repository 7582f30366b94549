// Set-up of the uninstaller tests: a private root (runtime folder, registry,
// application folder with the catalogue), a running log server whose file
// holds the trace lines, and the programs started as real processes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/platform/registry.h"
#include "test_support.h"

// Gives each test its own folder tree, registry file and log server, then lets it start real
// programs and read back what they left. SetUp exports the runtime folder and the registry path
// before anything uses them; Child copies `environ` for each process it starts, so the test and
// its programs get the same settings. A test fills registry and catalogue, starts a program, and
// then judges it from two files that are polled up to a deadline: the uninstallers' record file
// and the server's log. TearDown ends what still runs before it deletes the folder.
extern char** environ;

namespace rix::remove_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One trace line of rixremove as the log server wrote it.
struct LogLine {
  int level = 0;
  std::string source;  // "file:line", ":1" without a source location
  std::string text;    // after "[-RIX-][rixremove]"
};

// A started process; killed and reaped at the end if still running.
class Child {
 public:
  // Holds no process: `pid_` stays -1, so the destructor does nothing. `logd_` begins like this,
  // and TearDown assigns such an object to end the server.
  Child() = default;
  // `stderrPath`: a file that receives its standard error (empty: inherited).
  Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
        const std::string& stderrPath = "") {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argp;
    for (const auto& a : args) argp.push_back(const_cast<char*>(a.c_str()));
    argp.push_back(nullptr);
    // The pointers are taken only after `env` is complete; a later insertion could move the
    // strings and leave them dangling. posix_spawn finds the end of both arrays by their null
    // entry.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stderrPath.empty()) {
      // Descriptor 2 of the child becomes this file. O_APPEND without O_TRUNC keeps what an
      // earlier run in the same test wrote, so TearDown finds the ids of all runs in one
      // "run.err".
      posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    // `argp[0]` must be a path, since posix_spawn does not search PATH. It reports failure by its
    // return value and may leave the pid unspecified, hence the reset to -1.
    if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // The source is left at -1, so one object alone kills and reaps the process.
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  // Swapping hands the old process to the source object, which ends it when it is destroyed. With
  // a temporary on the right that happens at the end of the statement.
  Child& operator=(Child&& other) noexcept {
    std::swap(pid_, other.pid_);
    return *this;
  }
  ~Child() {
    // The test must exclude -1: kill(-1, ...) addresses every process the caller may signal. After
    // SIGKILL the waitpid returns soon and leaves no zombie.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  // Call it while the object still holds a process, that is before Wait, which gives the pid up.
  void Signal(int sig) const { kill(pid_, sig); }

  // The exit status, or -1 when it did not end within `timeout` (it is then killed).
  int Wait(std::chrono::milliseconds timeout = 120s) {
    // `pid_` is cleared as the wait begins, so the destructor cannot later signal a number that
    // was reaped and given to another process.
    const int status = rix::testing::WaitChild(std::exchange(pid_, -1), timeout);
    if (status < 0) return -1;
    // Signal deaths are mapped as shells do: SIGKILL (9) gives 137. An exit code keeps its low
    // eight bits, so a program that returns -1 shows up as 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// True while the process `pid` started at `startTime` exists and is not a zombie.
inline bool ProcessAlive(const std::string& pid, const std::string& startTime) {
  // The start time is compared because the kernel reuses pids: the same number with another start
  // time is a different process. A missing process gives an empty text and so false.
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (stat.empty()) return false;
  // The second field is the program name in parentheses and may itself hold spaces or ')'.
  // Searching the last ')' and skipping two characters lands on field 3, the state.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  std::string field;
  rest >> state;
  // Reads fields 4 to 22 and keeps the last one; field 22 is the start time in clock ticks since
  // boot.
  for (int i = 4; i <= 22; ++i) rest >> field;
  return field == startTime && state != "Z" && state != "X";
}

// A file that does not exist gives an empty text, which lets callers poll for files that a program
// has yet to create.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Works byte by byte, so UTF-8 sequences pass unchanged. The apostrophe is left alone, which suits
// attributes written in double quotes: `"/x" a` becomes `&quot;/x&quot; a`.
inline std::string XmlEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

class RemoveTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string;
    // afterwards it holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "rix-remove-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Both variables must be set before the first registry call below and before the first Child,
    // which copies the environment at its start.
    setenv("RIX_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    setenv("RIX_REGISTRY", (root_ / "registry.db").c_str(), 1);
    fs::create_directories(AppDir());
    SetBaseString(kValApplicationPath, AppDir().string());
    const std::string logdErr = (root_ / "rixlogd.err").string();
    logd_ = Child({RIXLOGD_PATH, "--file", LogPath().string()}, {}, logdErr);
    ASSERT_GT(logd_.pid(), 0);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The server counts as ready once this text is in its error output; until then a program's
    // first trace lines could be missed. A failed assertion here skips the test body, but TearDown
    // still runs.
    while (ReadFile(logdErr).find("rixlogd: serving") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "rixlogd did not start";
      std::this_thread::sleep_for(10ms);
    }
  }
  void TearDown() override {
    // After a failure: rixremove and the uninstallers it left, by their recorded ids.
    const std::string runErr = ReadFile((root_ / "run.err").string());
    static const std::regex started(R"(started .* \(pid (\d+)\))");
    for (auto it = std::sregex_iterator(runErr.begin(), runErr.end(), started);
         it != std::sregex_iterator(); ++it) {
      const std::string pid = (*it)[1];
      const std::string cmdline = ReadFile("/proc/" + pid + "/cmdline");
      // Arguments in /proc are separated by NUL bytes, so the path plus '\0' must equal the whole
      // first argument. A reused pid, or a program whose longer name begins the same way, is not
      // killed.
      if (cmdline.rfind(std::string(RIXREMOVE_PATH) + '\0', 0) == 0) kill(std::stoi(pid), SIGKILL);
    }
    // Comes after rixremove is killed, so that it cannot start a further uninstaller behind this
    // sweep. Words 1 and 2 of the record are pid and start time.
    for (const auto& proc : RecordsOf("proc")) {
      if (ProcessAlive(proc[1], proc[2])) kill(std::stoi(proc[1]), SIGKILL);
    }
    // Ends the log server before its folder goes. The error_code form of remove_all below does not
    // throw if something cannot be deleted.
    logd_ = Child();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path AppDir() const { return root_ / "app"; }
  fs::path LogPath() const { return root_ / "log.txt"; }
  std::string RecordPath() const { return (root_ / "record.txt").string(); }

  // ---- registry
  static void SetValue(const wchar_t* key, const wchar_t* name, uint32_t type, const void* data,
                       uint32_t size) {
    // A failed assertion returns from this helper only; the test is marked as failed but its body
    // goes on.
    platform::HKEY handle = 0;
    ASSERT_EQ(platform::RegCreateKey(platform::HKEY_LOCAL_MACHINE, key, platform::KEY_ALL_ACCESS,
                                     &handle, nullptr),
              0u);
    ASSERT_EQ(platform::RegSetValue(handle, name, type, data, size), 0u);
    platform::RegCloseKey(handle);
  }
  static void SetBaseString(const wchar_t* name, const std::string& value) {
    // Stored as UTF-16LE with its terminator counted in the size: "/a" takes 4 + 2 = 6 bytes.
    const std::string bytes = ToUtf16Le(FromUtf8(value)) + std::string(2, '\0');
    SetValue(kRegBaseKey, name, platform::REG_SZ, bytes.data(),
             static_cast<uint32_t>(bytes.size()));
  }
  static void SetDword(const wchar_t* name, uint32_t value) {
    SetValue(kRegRixKey, name, platform::REG_DWORD, &value, 4);
  }
  static std::optional<uint32_t> Dword(const wchar_t* name) {
    uint32_t value = 0;
    uint32_t size = 4;
    uint32_t type = 0;
    // `size` goes in as the buffer size and comes back as the stored size. A missing value gives
    // nullopt, which compares unequal to 0, so tests can tell "absent" from "zero".
    if (platform::RegQueryValueAt(platform::HKEY_LOCAL_MACHINE, kRegRixKey, name, &type, &value,
                                  &size, nullptr) != 0 ||
        size != 4) {
      return std::nullopt;
    }
    return value;
  }

  // ---- catalogue: (ID, SvcUninstallCmd) in document order, UTF-8
  void WriteCatalogue(const std::vector<std::pair<std::string, std::string>>& services) {
    // Replaces an earlier catalogue; the stream closes on return, so a program started next reads
    // the whole file. RixNum is not touched and must be set by the test.
    std::ofstream out(AppDir() / "RixSvcInfo.xml", std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SvcInfo><GeneralSvcInfo><SvcInstalled>"
        << services.size() << "</SvcInstalled></GeneralSvcInfo><SvcGroup>\n";
    for (const auto& [id, command] : services) {
      out << "<Svc ID=\"" << XmlEscape(id) << "\" PLSVersion=\"1\" AddOnVersion=\"1\"><SvcName>"
          << XmlEscape(id) << "</SvcName><SvcPlugInDLLPath>/opt/" << XmlEscape(id)
          << "/plugin.so</SvcPlugInDLLPath><SvcUninstallCmd>" << XmlEscape(command)
          << "</SvcUninstallCmd></Svc>\n";
    }
    out << "</SvcGroup></SvcInfo>\n";
  }

  // The IDs of the services in the catalogue, in document order.
  std::vector<std::string> CatalogueIds() const {
    const std::string xml = ReadFile((AppDir() / "RixSvcInfo.xml").string());
    // The space after `<Svc` keeps SvcGroup, SvcInfo and SvcName out, and `[^>]*` stays inside one
    // tag. IDs come back as written in the file, with XML escapes left in.
    static const std::regex svc(R"re(<Svc [^>]*\bID="([^"]*)")re");
    std::vector<std::string> ids;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), svc); it != std::sregex_iterator();
         ++it) {
      ids.push_back((*it)[1]);
    }
    return ids;
  }

  // The command line of the test uninstaller in `mode` (with its arguments).
  std::string Uninstaller(const std::string& tag, const std::string& mode) const {
    // Only the program path is quoted. `mode` may hold several words: "tree 2" reaches the
    // uninstaller as two arguments.
    return "\"" + std::string(UNINSTALLER_PATH) + "\" " + RecordPath() + " " + tag + " " + mode;
  }

  // ---- programs
  Child StartRun(const std::vector<std::string>& extraEnv = {}) const {
    // The error output must go to "run.err", because TearDown takes the pids of started processes
    // from there.
    return Child({RIXREMOVE_RUN_PATH}, extraEnv, (root_ / "run.err").string());
  }
  // Starts rixremove without its starter rixremove-run, for the cases where it must refuse to
  // work.
  static Child StartRemove() { return Child({RIXREMOVE_PATH}, {}); }

  // ---- what happened
  std::vector<std::string> Records() const {
    std::vector<std::string> lines;
    std::ifstream in(RecordPath());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits (bounded) until a record line starts with `prefix`.
  bool AwaitRecord(const std::string& prefix, std::chrono::milliseconds timeout = 60s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The file is checked before the first deadline test, so even a zero timeout looks once.
    do {
      for (const auto& line : Records()) {
        if (line.rfind(prefix, 0) == 0) return true;
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  // Record lines of one kind ("start", "proc", ...), their words after the kind.
  std::vector<std::vector<std::string>> RecordsOf(const std::string& kind) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : Records()) {
      std::istringstream words(line);
      std::string first;
      words >> first;
      // The first word must match as a whole. For "proc" the line `proc x 12 345` gives {"x",
      // "12", "345"}.
      if (first != kind) continue;
      std::vector<std::string> rest;
      for (std::string w; words >> w;) rest.push_back(w);
      out.push_back(rest);
    }
    return out;
  }
  // Waits (bounded) until no recorded process of the uninstallers is alive.
  bool AwaitNoRecordedProcess() const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      bool any = false;
      // The records are read again in each round, so a process recorded late is still waited for.
      // With no "proc" records the answer is true at once.
      for (const auto& proc : RecordsOf("proc")) any = any || ProcessAlive(proc[1], proc[2]);
      if (!any) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // rixremove's trace lines, once the log server holds `runs` ends of a run.
  std::vector<LogLine> Log(size_t runs = 1) const {
    static const std::regex shape(
        R"(^\S+ sender=\d+/\d+ pid=\d+ tid=\d+ level=(\d+) (\S*) \[-RIX-\]\[rixremove\](.*)$)");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::vector<LogLine> lines;
    for (;;) {
      // Each round rebuilds the list from the start of the file, so lines are not doubled. Lines
      // that do not fit the whole pattern, such as those of other programs, are dropped.
      lines.clear();
      size_t ends = 0;
      std::ifstream in(LogPath());
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, shape)) continue;
        lines.push_back({std::stoi(m[1]), m[2], m[3]});
        if (lines.back().text == "[RIX Client Uninstaller] rixremove has been terminated.") ++ends;
      }
      // At the deadline the lines found so far are returned; the caller's checks then fail with a
      // useful dump instead of hanging.
      if (ends >= runs || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Index of the first line at or after `from` holding `text` (at `level` when
  // given); -1 when none.
  static int Find(const std::vector<LogLine>& lines, const std::string& text, int level = 0,
                  int from = 0) {
    for (int i = from; i < static_cast<int>(lines.size()); ++i) {
      // Matches a part of the text. Line `from` itself is included, so a test that needs a later
      // line compares the result with `>`.
      if (lines[i].text.find(text) != std::string::npos && (level == 0 || lines[i].level == level))
        return i;
    }
    return -1;
  }
  static size_t Count(const std::vector<LogLine>& lines, const std::string& text) {
    size_t n = 0;
    for (const auto& l : lines) n += l.text.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  static std::string Dump(const std::vector<LogLine>& lines) {
    std::string out;
    for (const auto& l : lines) out += std::to_string(l.level) + " " + l.text + "\n";
    return out;
  }

  fs::path root_;
  Child logd_;
};

}  // namespace rix::remove_test

// A plug-in uninstaller for the rixremove tests. It appends what it does to a
// record file, one line per write (O_APPEND), then runs, sleeps, hangs or
// starts children that hang.
//
//   remove_test_uninstaller FILE TAG run          "start TAG PID", exit 0
//   remove_test_uninstaller FILE TAG fail         "start TAG PID", exit 1
//   remove_test_uninstaller FILE TAG sleep MS     "proc ...", "start ...", sleep, "end TAG PID"
//   remove_test_uninstaller FILE TAG hang         "proc ...", "start ...", then waits forever
//   remove_test_uninstaller FILE TAG tree N       N children with one child each; every
//                                                 process writes "proc TAG PID STARTTIME",
//                                                 the leader then "ready TAG PID"; all hang
//   remove_test_uninstaller FILE TAG args ARG...  "argv TAG ARG|ARG|..." and
//                                                 "stdin TAG null" (or "other"), exit 0
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string g_file;
std::string g_tag;

void Record(const std::string& line) {
  const int fd = open(g_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) std::_Exit(3);
  const std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
  close(fd);
}

std::string Pid() { return std::to_string(getpid()); }

// Field 22 of /proc/self/stat: the start time, which tells a process from a
// later one that reuses its id.
std::string StartTime() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return field;
}

[[noreturn]] void HangForever() {
  for (;;) pause();
}

void RecordProc() { Record("proc " + g_tag + " " + Pid() + " " + StartTime()); }

[[noreturn]] void Tree(int children) {
  RecordProc();
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) std::_Exit(3);
  for (int i = 0; i < children; ++i) {
    const pid_t child = fork();
    if (child < 0) std::_Exit(3);
    if (child == 0) {
      const pid_t grandchild = fork();
      if (grandchild < 0) std::_Exit(3);
      RecordProc();
      if (write(ready[1], "x", 1) != 1) std::_Exit(3);
      HangForever();
    }
  }
  for (int got = 0; got < 2 * children;) {
    char buffer[16];
    const ssize_t n = read(ready[0], buffer, sizeof buffer);
    if (n <= 0) std::_Exit(3);
    got += static_cast<int>(n);
  }
  Record("ready " + g_tag + " " + Pid());
  HangForever();
}

bool StdinIsDevNull() {
  struct stat in {};
  struct stat null {};
  return fstat(0, &in) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
         in.st_rdev == null.st_rdev;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FILE TAG run|fail|sleep MS|hang|tree N|args ARG...\n", argv[0]);
    return 2;
  }
  g_file = argv[1];
  g_tag = argv[2];
  const std::string mode = argv[3];
  if (mode == "args") {
    std::string joined;
    for (int i = 4; i < argc; ++i) joined += (i > 4 ? "|" : "") + std::string(argv[i]);
    Record("argv " + g_tag + " " + joined);
    Record("stdin " + g_tag + (StdinIsDevNull() ? " null" : " other"));
    return 0;
  }
  if (mode == "tree" && argc > 4) Tree(std::atoi(argv[4]));
  if (mode == "sleep" || mode == "hang") RecordProc();
  Record("start " + g_tag + " " + Pid());
  if (mode == "run") return 0;
  if (mode == "fail") return 1;
  if (mode == "sleep" && argc > 4) {
    usleep(static_cast<useconds_t>(std::atoi(argv[4])) * 1000u);
    Record("end " + g_tag + " " + Pid());
    return 0;
  }
  if (mode == "hang") HangForever();
  return 2;
}

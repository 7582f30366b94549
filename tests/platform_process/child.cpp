#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "rix/platform/process.h"
#include "rix/platform/signals.h"
#include "rix/platform/sync.h"

extern char** environ;

namespace rix::testing {
namespace {

// report <file> <fd> args...: what the child received, one item a line.
int Report(int argc, char** argv) {
  if (argc < 4) return 90;
  std::ofstream out(argv[2]);
  char cwd[4096] = {};
  out << (getcwd(cwd, sizeof cwd) ? cwd : "?") << '\n';
  const char* probe = std::getenv("RIX_PROBE");
  out << (probe ? probe : "<unset>") << '\n';
  int entries = 0;
  for (char** e = environ; *e; ++e) entries += std::strncmp(*e, "RIX_PROBE=", 10) == 0;
  out << entries << '\n';
  out << (fcntl(std::atoi(argv[3]), F_GETFD) >= 0 ? "open" : "closed") << '\n';
  for (int i = 4; i < argc; ++i) out << argv[i] << '\n';
  return out.good() ? 0 : 91;
}

// orphan <file> [block]: starts a blocking child, writes its id and leaves it
// behind (with "block", blocks as well).
int Orphan(int argc, char** argv) {
  if (argc < 3) return 90;
  uint32_t error = 0;
  auto child = platform::Process::Spawn(ChildArgv("block", {}), {}, &error);
  if (!child) return 92;
  std::ofstream(argv[2]) << child->Pid() << '\n';
  if (argc >= 4 && std::strcmp(argv[3], "block") == 0) {
    for (;;) pause();
  }
  return 0;
}

// find-unprivileged <file> names...: looks the names up as the user "nobody",
// who may not read the executable links of root's processes.
int FindUnprivileged(int argc, char** argv) {
  if (argc < 3) return 90;
  std::ofstream out(argv[2]);  // opened while still allowed to
  if (setgid(65534) != 0 || setuid(65534) != 0) return 93;
  for (int i = 3; i < argc; ++i) out << platform::FindProcessByExeName(argv[i]) << '\n';
  return out.good() ? 0 : 91;
}

// parent-named <file> names...: the parent's id when it carries each name.
int ParentNamed(int argc, char** argv) {
  if (argc < 3) return 90;
  std::ofstream out(argv[2]);
  for (int i = 3; i < argc; ++i) out << platform::ParentProcessIdIfNamed(argv[i]) << '\n';
  return out.good() ? 0 : 91;
}

// hold-event <name> <file>: opens (or makes) the named event, writes "held"
// to <file> and blocks.
int HoldEvent(int argc, char** argv) {
  if (argc < 4) return 90;
  uint32_t error = 0;
  auto event = platform::Event::Create(argv[2], true, false, &error);
  if (!event) return 92;
  { std::ofstream(argv[3]) << "held\n"; }
  for (;;) pause();
}

// on-signal <file>: termination signals through TerminationSignals::OnSignal,
// one line each ("<signo> main" or "<signo> other": the thread that handled
// it); a SIGTERM sent to itself before the handler is set, a second OnSignal
// refused ("second <code>"), "ready" once set up; SIGINT ends it, with
// "joined" once the object is gone.
int OnSignal(int argc, char** argv) {
  if (argc < 3) return 90;
  std::ofstream out(argv[2]);
  std::mutex outLock;
  auto line = [&](const std::string& text) {
    std::lock_guard guard(outLock);
    out << text << std::endl;
  };
  uint32_t error = 0;
  auto signals = platform::TerminationSignals::Create(&error);
  if (!signals) return 92;
  kill(getpid(), SIGTERM);  // pending until the handler is set
  auto first = platform::Event::CreateLocal(true, false);
  auto stop = platform::Event::CreateLocal(true, false);
  const bool set = signals->OnSignal(
      [&](int signo) {
        const bool main = syscall(SYS_gettid) == getpid();
        line(std::to_string(signo) + (main ? " main" : " other"));
        first->Set();
        if (signo == SIGINT) stop->Set();
      },
      &error);
  if (!set) return 93;
  if (first->Wait(60000) != platform::kWaitObject0) return 94;
  error = 0;
  line("second " + std::to_string(signals->OnSignal([](int) {}, &error) ? 0 : error));
  line("ready");
  if (stop->Wait(60000) != platform::kWaitObject0) return 95;
  signals.reset();
  line("joined");
  return out.good() ? 0 : 91;
}

}  // namespace

int RunChild(int argc, char** argv) {
  const std::string role = argv[1] + std::strlen("--child=");
  if (role == "exit" && argc >= 3) return std::atoi(argv[2]);
  if (role == "block") {
    for (;;) pause();
  }
  if (role == "report") return Report(argc, argv);
  if (role == "orphan") return Orphan(argc, argv);
  if (role == "find-unprivileged") return FindUnprivileged(argc, argv);
  if (role == "parent-named") return ParentNamed(argc, argv);
  if (role == "hold-event") return HoldEvent(argc, argv);
  if (role == "on-signal") return OnSignal(argc, argv);
  return 99;
}

std::vector<std::string> ChildArgv(const std::string& role, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {platform::CurrentExecutablePath(), "--child=" + role};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace rix::testing

// Child processes started from one command line, processes found by their
// executable name, and process ends as waitable objects (pidfd).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rix/platform/sync.h"

namespace rix::platform {

inline constexpr uint32_t kStillActive = 259;

// Splits a command line by the Windows rules (CommandLineToArgvW): blanks
// separate arguments, quotes group, 2n backslashes + quote give n backslashes
// and toggle quoting, 2n+1 backslashes + quote give n backslashes and a quote,
// "" inside quotes gives a quote. The program name (first argument) ends at
// the first blank outside quotes and keeps backslashes literally.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

struct SpawnOptions {
  std::string workingDirectory;  // empty: inherit
  // The child leads a process group of its own (see TerminateGroup).
  bool newProcessGroup = false;
  // Standard input reads from /dev/null instead of the caller's.
  bool stdinFromNull = false;
  // Extra "NAME=value" entries added to (or replacing in) the inherited environment.
  std::vector<std::string> environment;
};

class Process final : public Waitable {
 public:
  // Starts the program named by the first argument of `commandLine` (searched in
  // PATH when it has no "/"; a relative path means the caller's directory), without
  // a shell. The child inherits stdin, stdout and stderr only, with an empty signal
  // mask and default signal dispositions. nullptr with *error set (2 when the
  // program does not exist, 5 when it may not be run, 193 when it is not a
  // program, 3 when the working directory does not exist, 87 for an empty
  // command line).
  //
  // A child is reaped when its end is first observed; one that is still running
  // when its last Process reference goes is reaped in the background, so no
  // zombie is left behind. Every member may be called from any thread.
  static std::shared_ptr<Process> Spawn(std::string_view commandLine, const SpawnOptions& options,
                                        uint32_t* error);
  static std::shared_ptr<Process> Spawn(const std::vector<std::string>& argv,
                                        const SpawnOptions& options, uint32_t* error);
  // Opens a running process by id (not necessarily a child); nullptr with
  // *error = 87 when there is no such process. Never reaps: the exit status of a
  // child opened this way stays with whoever spawned it.
  static std::shared_ptr<Process> OpenPid(uint32_t pid, uint32_t* error);

  uint32_t Pid() const;
  // kWaitObject0 once ended, kWaitTimeout, kWaitFailed.
  uint32_t Wait(uint32_t timeoutMs);
  // Kills the process (SIGKILL); for children the exit code reads as `exitCode`.
  bool Terminate(uint32_t exitCode);
  // Kills the process and every process of its group (SIGKILL): its children
  // and their children, unless they moved to a group or session of their own.
  // Only for a child spawned with newProcessGroup (87 otherwise), and only
  // until its end has been observed (Wait, ExitCode): as long as the leader is
  // not reaped its id, which is the group's, cannot name another group. False
  // with 5 when the leader had ended already; the rest of its group is killed
  // even then.
  bool TerminateGroup(uint32_t exitCode);
  // kStillActive while it runs. For a child: its exit status, or 128 + signal
  // after a signal (exitCode of Terminate when terminated through this object).
  // For a process that is not our child: 0 once ended (no code is available).
  uint32_t ExitCode() const;
  // The signal that ended a child (SIGKILL after Terminate), 0 while it runs,
  // after a normal exit, and for a process that is not our child.
  int EndSignal() const;

  ~Process() override;
  const WaitHooks& Hooks() const override;

  struct Impl;
  explicit Process(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Id of the running process whose executable file name equals `exeName`
// without regard to ASCII case, a missing ".exe" on either side ignored
// ("KvListen.exe" finds a process whose executable is KvListen). Of several,
// the one started first. 0 when none. When the executable link of a process
// cannot be read (another user's), its 15-character command name stands in.
uint32_t FindProcessByExeName(std::string_view exeName);

// Id of the running process named `exeName` (compared as FindProcessByExeName
// does) that holds a handle of the named event `event`, that is the one of
// this runtime root and account where programs of that name run under other
// roots or accounts too. Of several, the one started first. 0 when none, for
// a process-local event, and for processes whose descriptors this process may
// not read (another account's, unless it is root).
uint32_t FindProcessHoldingEvent(std::string_view exeName, const Event& event);

// Id of the running process named `exeName` (compared as FindProcessByExeName
// does) that has the file at `path` open: the holder of a named object's file
// (NamedObjectPath) or of a pipe's lock (MessagePipeLockPath), found without
// opening, locking or making the object, so that a program starting at the
// same moment never finds its name taken. Of several, the one started first.
// 0 when none, when the file does not exist, and for processes whose
// descriptors this process may not read (another account's, unless root).
uint32_t FindProcessHoldingFile(std::string_view exeName, const std::string& path);

// Id of this process's parent when its executable file name equals
// `exeName` as FindProcessByExeName compares it; 0 otherwise.
uint32_t ParentProcessIdIfNamed(std::string_view exeName);

// Full path of the running program.
std::string CurrentExecutablePath();

}  // namespace rix::platform

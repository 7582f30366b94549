// What /proc tells about a process, for tests that check what became of the
// processes a program under test started.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

namespace rix_test {

// The state letter and parent of `pid` from /proc/<pid>/stat; false when
// there is no such process.
inline bool ReadProcStat(pid_t pid, char& state, pid_t& parent) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  return static_cast<bool>(rest >> state >> parent);
}

// True once `pid` is gone or only a zombie waiting for its parent.
inline bool ProcessEnded(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  return !ReadProcStat(pid, state, parent) || state == 'Z';
}

// The parent of `pid`; 0 when unknown.
inline pid_t ParentProcess(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  return ReadProcStat(pid, state, parent) ? parent : 0;
}

}  // namespace rix_test

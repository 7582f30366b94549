// The log server's journal output (--journal): every trace line becomes one
// entry of the systemd journal, named after the program and the process that
// wrote it, with the syslog priority of its level.
//
// Under systemd (standard output or error is the journal's stream, as
// $JOURNAL_STREAM says) the entries go through the journal's native protocol
// (sd_journal_sendv): SYSLOG_IDENTIFIER is the program named in the line's
// "[tag][program]" prefix, SYSLOG_PID and OBJECT_PID the sending process as
// the kernel reports the connection's peer (SO_PEERCRED), so that
// `journalctl -t rixagent` and `journalctl OBJECT_PID=N` find its lines and
// the journal adds the sender's OBJECT_* fields (unit, command line, uid).
// Elsewhere each line is written to a stream with its priority in front
// ("<4>..."), the form in which the journal reads a service's output.
//
// Thread contract: one thread writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace rixlogd {

struct LogWrite;

// The program named by a traced line's prefix "[tag][program]" (UTF-8);
// empty when the line has no such prefix.
std::string ProgramOfTraceLine(const std::wstring& message);

// The fields ("NAME=value", MESSAGE first) of the entry for `command`,
// received from the process `senderPid` (0: unknown). `fallbackIdentifier`
// names the program when the line's prefix does not.
std::vector<std::string> TraceEntryFields(const LogWrite& command, uint32_t senderPid,
                                          const std::string& fallbackIdentifier);

// The fields of one of the log server's own lines, at trace level `level`,
// about the client `clientPid` (0: none).
std::vector<std::string> OwnEntryFields(const std::string& text, int32_t level, uint32_t clientPid);

// True when the descriptor `fd` is the stream that $JOURNAL_STREAM ("DEV:INODE")
// names.
bool IsJournalStream(int fd, const char* journalStream);

class JournalWriter {
 public:
  // Native entries when standard output or error is the journal's stream;
  // otherwise the stream form on `stream`.
  explicit JournalWriter(std::FILE* stream);

  bool Native() const { return native_; }

  // One trace line; `line` is the plain line (what the stream form carries).
  bool WriteTrace(const LogWrite& command, uint32_t senderPid, const std::string& line);
  // One of the server's own lines.
  bool WriteOwn(const std::string& text, int32_t level, uint32_t clientPid);

 private:
  // Native entry, or (also when the journal cannot be reached) the stream form.
  bool Write(const std::vector<std::string>& fields, int32_t level, const std::string& line);

  std::FILE* stream_;
  bool native_;
};

}  // namespace rixlogd

// One LOG_WRITE command as the log server reads it, and the line it writes.
#pragma once

#include <cstdint>
#include <string>

namespace rixlogd {

struct LogWrite {
  int32_t time = 0;
  uint32_t processId = 0;
  uint32_t threadId = 0;
  int32_t level = 0;
  std::wstring sourceFile;
  int32_t line = 0;
  std::wstring message;
};

// Parses the bytes of one connection: UTF-16LE, TAB-separated fields, one NUL
// at the end. The message is the rest after the seventh TAB (its own TABs
// travel unescaped on the wire). False with a short reason when the bytes are no
// LOG_WRITE command.
bool ParseLogWrite(const std::string& bytes, LogWrite* command, std::string* reason);

// Who really sent a command: the account and process of the client's end of
// the connection, as the kernel tells them (not the fields of the command,
// which the client writes as it likes).
struct Sender {
  uint32_t uid = static_cast<uint32_t>(-1);
  uint32_t pid = 0;
};

// "2026-01-02T03:04:05Z sender=0/77 pid=1 tid=2 level=5 file.cpp:42 message",
// UTF-8, with every control character escaped (\n, \r, else \xHH; TAB is
// \x09) so that a command stays one line. "sender=" is the uid and process id
// of `sender`; the other number fields are the command's, decimal digits, the
// signed ones with an optional leading minus.
std::string FormatLogLine(const LogWrite& command, const Sender& sender);

// `text` as UTF-8 with the escapes of FormatLogLine (control characters, DEL
// and backslashes), so that it stays one line.
std::string EscapedText(const std::wstring& text);

}  // namespace rixlogd

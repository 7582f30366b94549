#include "journal_writer.h"

#include <sys/stat.h>
#include <sys/uio.h>
// The entries carry the location of the traced line, not of this writer.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <fstream>

#include "log_command.h"
#include "rix/common/trace_priority.h"

namespace rixlogd {
namespace {

// Longest program name taken from a prefix.
constexpr size_t kMaxIdentifier = 64;

std::string Field(const char* name, const std::string& value) { return name + ("=" + value); }

// The process's command name (/proc/PID/comm), or "unknown".
std::string CommandNameOf(uint32_t pid) {
  std::string name;
  if (pid != 0) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::getline(in, name);
  }
  return name.empty() ? "unknown" : name;
}

bool PutStreamLine(std::FILE* to, int priority, const std::string& line) {
  return std::fprintf(to, "<%d>", priority) > 0 &&
         std::fwrite(line.data(), 1, line.size(), to) == line.size() &&
         std::fputc('\n', to) != EOF && std::fflush(to) == 0;
}

}  // namespace

std::string ProgramOfTraceLine(const std::wstring& message) {
  if (message.empty() || message[0] != L'[') return {};
  const size_t tagEnd = message.find(L"][", 1);
  if (tagEnd == std::wstring::npos) return {};
  const size_t start = tagEnd + 2;
  const size_t end = message.find(L']', start);
  if (end == std::wstring::npos || end == start || end - start > kMaxIdentifier) return {};
  const std::wstring program = message.substr(start, end - start);
  for (wchar_t c : program) {
    if (c < 0x20 || c == 0x7F || c == L'[') return {};
  }
  return EscapedText(program);
}

std::vector<std::string> TraceEntryFields(const LogWrite& command, uint32_t senderPid,
                                          const std::string& fallbackIdentifier) {
  std::string identifier = ProgramOfTraceLine(command.message);
  if (identifier.empty()) identifier = fallbackIdentifier;
  std::vector<std::string> fields{
      Field("MESSAGE", EscapedText(command.message)),
      Field("PRIORITY", std::to_string(rix::SyslogPriorityOfTraceLevel(command.level))),
      Field("SYSLOG_IDENTIFIER", identifier),
  };
  if (senderPid != 0) {
    fields.push_back(Field("SYSLOG_PID", std::to_string(senderPid)));
    fields.push_back(Field("OBJECT_PID", std::to_string(senderPid)));
  }
  fields.push_back(Field("TID", std::to_string(command.threadId)));
  if (!command.sourceFile.empty()) {
    fields.push_back(Field("CODE_FILE", EscapedText(command.sourceFile)));
    fields.push_back(Field("CODE_LINE", std::to_string(command.line)));
  }
  fields.push_back(Field("RIX_LEVEL", std::to_string(command.level)));
  // The process id the line names itself, beside the kernel's word for it.
  fields.push_back(Field("RIX_PID", std::to_string(command.processId)));
  return fields;
}

std::vector<std::string> OwnEntryFields(const std::string& text, int32_t level,
                                        uint32_t clientPid) {
  std::vector<std::string> fields{
      Field("MESSAGE", text),
      Field("PRIORITY", std::to_string(rix::SyslogPriorityOfTraceLevel(level))),
      Field("SYSLOG_IDENTIFIER", "rixlogd"),
  };
  if (clientPid != 0) fields.push_back(Field("OBJECT_PID", std::to_string(clientPid)));
  return fields;
}

bool IsJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  uintmax_t device = 0;
  uintmax_t inode = 0;
  char rest = 0;
  if (std::sscanf(journalStream, "%ju:%ju%c", &device, &inode, &rest) != 2) return false;
  struct stat st {};
  return fstat(fd, &st) == 0 && static_cast<uintmax_t>(st.st_dev) == device &&
         static_cast<uintmax_t>(st.st_ino) == inode;
}

JournalWriter::JournalWriter(std::FILE* stream) : stream_(stream) {
  const char* journalStream = std::getenv("JOURNAL_STREAM");
  native_ = IsJournalStream(STDOUT_FILENO, journalStream) ||
            IsJournalStream(STDERR_FILENO, journalStream);
}

bool JournalWriter::WriteTrace(const LogWrite& command, uint32_t senderPid,
                               const std::string& line) {
  if (!native_) return Write({}, command.level, line);
  // The sender's command name only where the line does not name its program.
  const bool named = !ProgramOfTraceLine(command.message).empty();
  return Write(TraceEntryFields(command, senderPid, named ? "" : CommandNameOf(senderPid)),
               command.level, line);
}

bool JournalWriter::WriteOwn(const std::string& text, int32_t level, uint32_t clientPid) {
  return Write(native_ ? OwnEntryFields(text, level, clientPid) : std::vector<std::string>{}, level,
               text);
}

bool JournalWriter::Write(const std::vector<std::string>& fields, int32_t level,
                          const std::string& line) {
  if (native_) {
    std::vector<iovec> iov;
    iov.reserve(fields.size());
    for (const std::string& f : fields) {
      iov.push_back({const_cast<char*>(f.data()), f.size()});
    }
    if (sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) >= 0) return true;
    // The journal is away (restarting, say): its stream may still take the line.
  }
  return PutStreamLine(stream_, rix::SyslogPriorityOfTraceLevel(level), line);
}

}  // namespace rixlogd

// The journal entry of a trace line: its priority, the program and process
// that wrote it, and the decision between the native protocol and the stream
// form.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "journal_writer.h"
#include "log_command.h"
#include "rix/common/trace_priority.h"

namespace rixlogd {
namespace {

// Levels come on two scales at once: small numbers, and letters passed as their character codes.
// The numbers 2 and 3 both mean an error, and 6 to 8 all mean info. Every other level in the table
// falls back to debug, so an unknown level never looks urgent.
TEST(TracePriority, EachLevelHasThePriorityOfItsMeaning) {
  struct Case {
    int level;
    int priority;
  } cases[] = {
      {2, rix::kPriorityErr},
      {3, rix::kPriorityErr},
      {4, rix::kPriorityWarning},
      {5, rix::kPriorityNotice},
      {6, rix::kPriorityInfo},
      {7, rix::kPriorityInfo},
      {8, rix::kPriorityInfo},
      {'E', rix::kPriorityErr},
      {'W', rix::kPriorityWarning},
      {'I', rix::kPriorityInfo},
      {'D', rix::kPriorityDebug},
      // KIPC's transport levels as shipped, and levels no call site uses.
      {1, rix::kPriorityDebug},
      {10, rix::kPriorityDebug},
      {0, rix::kPriorityDebug},
      {-1, rix::kPriorityDebug},
      {9, rix::kPriorityDebug},
      {'X', rix::kPriorityDebug},
  };
  for (const Case& c : cases) {
    // The level is an int, so a failing letter row prints its code: 'E' shows as 69.
    EXPECT_EQ(rix::SyslogPriorityOfTraceLevel(c.level), c.priority) << c.level;
  }
}

// Names must match whole and in lower case, which is why "warnings" and "Warning" are refused.
// Numbers are accepted at both ends of the range, 0 and 7, and refused just outside it.
TEST(TracePriority, PriorityNamesAsJournalctlTakesThem) {
  struct Case {
    const char* text;
    int priority;  // -1: refused
  } cases[] = {
      {"emerg", 0}, {"alert", 1},  {"crit", 2},     {"err", 3},       {"error", 3}, {"warning", 4},
      {"warn", 4},  {"notice", 5}, {"info", 6},     {"debug", 7},     {"0", 0},     {"7", 7},
      {"8", -1},    {"", -1},      {"Warning", -1}, {"warnings", -1}, {"-1", -1},
  };
  for (const Case& c : cases) {
    int priority = -1;
    EXPECT_EQ(rix::ParseSyslogPriority(c.text, &priority), c.priority >= 0) << c.text;
    // The output value is compared only after a successful parse; what a refusal leaves in it is
    // not part of the contract.
    if (c.priority >= 0) {
      EXPECT_EQ(priority, c.priority) << c.text;
    }
  }
}

// The program is the text in the second pair of brackets, and the first pair may be empty. The
// line must open with the bracket itself. An empty, unterminated, overlong or multi-line name
// gives an empty string, which lets the caller's fallback name take over.
TEST(JournalEntry, ProgramComesFromTheTraceLinePrefix) {
  struct Case {
    const wchar_t* message;
    const char* program;
  } cases[] = {
      {L"[-RIX-][rixagent][RIX Client][wmain] rixagent is being initialised.", "rixagent"},
      {L"[][rixtrace]hello", "rixtrace"},
      {L"[-IPC-][rix agent \u00e9]x", "rix agent \u00e9"},
      {L"no prefix at all", ""},
      {L"[-RIX-]only a tag", ""},
      {L"[-RIX-][]empty program", ""},
      {L"[-RIX-][unterminated", ""},
      {L"[-RIX-][two\nlines]x", ""},
      {L" [-RIX-][rixagent]leading blank", ""},
      {L"[-RIX-][0123456789012345678901234567890123456789012345678901234567890123456789]x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgramOfTraceLine(c.message), c.program);
}

TEST(JournalEntry, FieldsNameTheSenderAndKeepTheLine) {
  LogWrite command;
  command.time = 1;
  command.processId = 4321;  // what the line says; the kernel's word wins
  command.threadId = 4325;
  command.level = 'W';
  command.sourceFile = L"ac_Net.cpp";
  command.line = 77;
  command.message = L"[-IPC-][rixagent]AC_NET:: two\nlines\tand a \\";
  // The vectors are compared whole, so field order counts too. A newline becomes \n, a tab \x09
  // and a backslash is doubled, which keeps the message on one line and the escapes unambiguous.
  // 'W' appears twice: mapped as PRIORITY=4 and raw as RIX_LEVEL=87.
  EXPECT_EQ(TraceEntryFields(command, 1234, "unused"),
            (std::vector<std::string>{
                "MESSAGE=[-IPC-][rixagent]AC_NET:: two\\nlines\\x09and a \\\\",
                "PRIORITY=4",
                "SYSLOG_IDENTIFIER=rixagent",
                "SYSLOG_PID=1234",
                "OBJECT_PID=1234",
                "TID=4325",
                "CODE_FILE=ac_Net.cpp",
                "CODE_LINE=77",
                "RIX_LEVEL=87",
                "RIX_PID=4321",
            }));

  // No prefix: the fallback names the program; no source, no sender.
  command.message = L"plain";
  // An empty source file drops CODE_LINE as well as CODE_FILE, although the line is still 77.
  command.sourceFile.clear();
  command.level = 1;
  // Sender 0 means unknown: SYSLOG_PID and OBJECT_PID are left out, while the pid the line claims
  // stays in RIX_PID.
  EXPECT_EQ(TraceEntryFields(command, 0, "someprog"),
            (std::vector<std::string>{"MESSAGE=plain", "PRIORITY=7", "SYSLOG_IDENTIFIER=someprog",
                                      "TID=4325", "RIX_LEVEL=1", "RIX_PID=4321"}));
}

TEST(JournalEntry, OwnLinesAreTheServersAboutTheirClient) {
  EXPECT_EQ(OwnEntryFields("rixlogd: malformed command from pid 9: x", 5, 9),
            (std::vector<std::string>{"MESSAGE=rixlogd: malformed command from pid 9: x",
                                      "PRIORITY=5", "SYSLOG_IDENTIFIER=rixlogd", "OBJECT_PID=9"}));
  // Client pid 0 leaves out OBJECT_PID, so three of the four fields remain.
  EXPECT_EQ(OwnEntryFields("note", 8, 0).size(), 3u);
}

TEST(JournalEntry, NativeOnlyWhenTheStreamIsTheJournals) {
  char path[] = "/tmp/rix-journal-stream-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  // JOURNAL_STREAM has the form device:inode in decimal, so an ordinary temporary file can play
  // the journal's stream here.
  const std::string same = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  EXPECT_TRUE(IsJournalStream(fd, same.c_str()));
  EXPECT_FALSE(IsJournalStream(fd, other.c_str()));
  EXPECT_FALSE(IsJournalStream(fd, (same + "x").c_str()));
  EXPECT_FALSE(IsJournalStream(fd, "garbage"));
  EXPECT_FALSE(IsJournalStream(fd, nullptr));
  EXPECT_FALSE(IsJournalStream(-1, same.c_str()));

  // Not the journal's stream: the stream form, priority in front.
  FILE* stream = fdopen(fd, "w+");
  ASSERT_NE(stream, nullptr);
  // Cleared before the writer is built, so that a value inherited from a systemd service running
  // the tests cannot affect the result.
  unsetenv("JOURNAL_STREAM");
  JournalWriter writer(stream);
  EXPECT_FALSE(writer.Native());
  LogWrite command;
  command.level = 'E';
  command.message = L"[-RIX-][rixagent]x";
  // The stream form writes the ready-made line passed in, not the command's message; the command
  // supplies only the level, 'E', which becomes <3>.
  EXPECT_TRUE(writer.WriteTrace(command, 1, "the plain line"));
  EXPECT_TRUE(writer.WriteOwn("rixlogd: own", 5, 0));
  // Going from writing to reading on one stdio stream needs a flush or a reposition between them;
  // rewind does both.
  rewind(stream);
  char buffer[256] = {};
  const size_t n = fread(buffer, 1, sizeof buffer - 1, stream);
  EXPECT_EQ(std::string(buffer, n), "<3>the plain line\n<5>rixlogd: own\n");
  // Closes the descriptor from mkstemp too, since fdopen handed it to the stream.
  fclose(stream);
  unlink(path);
}

}  // namespace
}  // namespace rixlogd

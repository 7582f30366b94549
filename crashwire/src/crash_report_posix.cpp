#include "crash_report_posix.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "resource_dll.h"
#include "rix/platform/unique_fd.h"

namespace crashwire {

using rix::platform::UniqueFd;

namespace {

// Read by the handler without a lock, so PrepareCrashSetup has to finish before a crash can be
// reported.
CrashSetup g_setup;
// True while a report is being made; it also guards the static buffers used along the way.
std::atomic<bool> g_reporting{false};

int FileReport(int32_t* submitResult, uint32_t exceptionCode, const siginfo_t* info,
               const ucontext_t* context);

// Fixed-size text builder for the handler: never allocates, cuts at capacity.
class Text {
 public:
  // The size must be at least 1, as the terminator is written at once.
  Text(char* buffer, size_t size) : m_buffer(buffer), m_size(size) { m_buffer[0] = '\0'; }
  // One byte is kept for the terminator: a buffer of 4 given "abcdef" holds "abc".
  Text& Add(const char* text) {
    while (*text != '\0' && m_length + 1 < m_size) m_buffer[m_length++] = *text++;
    m_buffer[m_length] = '\0';
    return *this;
  }
  // Digits come out lowest first and are reversed at the end. The width pads with zeros, so 7 in
  // base 10 with width 2 gives "07".
  Text& AddNumber(uint64_t value, unsigned base, int width, bool upper = false) {
    char digits[24];
    int count = 0;
    // The body runs once even for zero, which therefore gives "0" and not an empty text.
    do {
      const unsigned digit = static_cast<unsigned>(value % base);
      digits[count++] =
          static_cast<char>(digit < 10 ? '0' + digit : (upper ? 'A' : 'a') + digit - 10);
      value /= base;
    } while (value != 0 && count < 23);
    while (count < width && count < 23) digits[count++] = '0';
    char reversed[24];
    for (int i = 0; i < count; ++i) reversed[i] = digits[count - 1 - i];
    reversed[count] = '\0';
    return Add(reversed);
  }
  size_t Length() const { return m_length; }
  const char* Get() const { return m_buffer; }

 private:
  char* m_buffer;
  size_t m_size;
  size_t m_length = 0;
};

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    // An interrupted write has stored nothing and is repeated; a short write goes on with the
    // rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int OpenExclusive(const char* path, int access) {
  for (;;) {
    // O_EXCL refuses any existing name, symbolic links included, so no other file is overwritten;
    // the new file is open to its owner only.
    const int fd = ::open(path, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Creates `stem` + `extension`, or the first free `stem`-N + `extension`;
// the chosen name is left in `path`. -1 when none could be created.
int CreateFreshFile(Text& path, char* pathBuffer, size_t pathSize, const char* stem,
                    const char* extension, int access) {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    // Starts the name over in the same buffer; the tries run from the bare stem to "-99".
    path = Text(pathBuffer, pathSize);
    path.Add(stem);
    if (attempt > 0) path.Add("-").AddNumber(attempt, 10, 0);
    path.Add(extension);
    const int fd = OpenExclusive(path.Get(), access);
    if (fd >= 0) return fd;
    // Only a name already taken is worth another try; a missing folder or a full disk would fail
    // the same way again.
    if (errno != EEXIST && errno != ELOOP) return -1;
  }
  return -1;
}

struct CivilTime {
  long year;
  unsigned month, day, hour, minute, second;
};

// Local date and time from the clock and the offset taken at set-up.
CivilTime LocalNow(time_t* utc) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  *utc = now.tv_sec;
  // localtime_r may take locks and is not async-signal-safe, hence the stored offset.
  const long long local = static_cast<long long>(now.tv_sec) + g_setup.utcOffsetSeconds;
  long long days = local / 86400;
  long long secs = local % 86400;
  // Division rounds toward zero, so times before 1970 need a correction: -1 becomes second 86399
  // of day -1.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Days since 1970-01-01 to year/month/day (proleptic Gregorian).
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March, which puts the leap day at the end of the year; January and
  // February therefore belong to the next calendar year. Day 0 gives yoe 369, doy 306 and mp 10:
  // day 1, month 1, year 369 + 1600 + 1 = 1970.
  const long long mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const long year = static_cast<long>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  return {year,
          month,
          day,
          static_cast<unsigned>(secs / 3600),
          static_cast<unsigned>(secs / 60 % 60),
          static_cast<unsigned>(secs % 60)};
}

// Counting the carriage return as space lets files with CRLF line ends parse.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares without regard to ASCII case. The first name is not terminated, so its length is
// passed, and both must end together: "dump" does not match "dumptype".
bool SameName(const char* a, size_t aLength, const char* b) {
  size_t i = 0;
  for (; i < aLength && b[i] != '\0'; ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return i == aLength && b[i] == '\0';
}

// One syslog datagram (priority user.err) under the event source's name.
void LogEvent(const CivilTime& now, const char* description) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static char line[2048];
  Text text(line, sizeof line);
  text.Add("<11>").Add(kMonths[(now.month + 11) % 12]).Add(now.day < 10 ? "  " : " ");
  text.AddNumber(now.day, 10, 0).Add(" ").AddNumber(now.hour, 10, 2).Add(":");
  text.AddNumber(now.minute, 10, 2).Add(":").AddNumber(now.second, 10, 2).Add(" ");
  text.Add(kEventSourceName).Add("[").AddNumber(static_cast<uint64_t>(::getpid()), 10, 0);
  text.Add("]: event 0x").AddNumber(kEventIdCrash, 16, 8, true).Add(" category 0: ");
  text.Add(g_setup.programName).Add(": ");
  const size_t start = text.Length();
  text.Add(description);
  // Line breaks would split the event into several syslog lines.
  for (size_t i = start; i < text.Length(); ++i) {
    if (line[i] == '\r' || line[i] == '\n') line[i] = ' ';
  }
  const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, g_setup.syslogSocket, sizeof addr.sun_path - 1);
  ::sendto(fd.get(), line, text.Length(), MSG_NOSIGNAL | MSG_DONTWAIT,
           reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

// Copies `text` into `out`, cut to `capacity` - 1 characters (UTF-8 code
// points) and to the bytes `out` holds, with a terminator; returns the bytes.
size_t CutToChars(char* out, size_t outBytes, size_t capacity, const char* text) {
  size_t bytes = 0;
  size_t chars = 0;
  // The capacity counts the terminator: 4 lets through three characters.
  while (text[bytes] != '\0' && chars + 1 < capacity) {
    // Continuation bytes are taken together with their lead byte, so a character is kept whole or
    // dropped. With 3 output bytes, "a" followed by a two-byte character gives just "a".
    size_t next = bytes + 1;
    while ((text[next] & 0xC0) == 0x80) ++next;
    if (next + 1 > outBytes) break;
    bytes = next;
    ++chars;
  }
  std::memcpy(out, text, bytes);
  out[bytes] = '\0';
  return bytes;
}

}  // namespace

bool PrepareCrashSetup(const std::string& programPath, const std::string& libraryDir) {
  CrashSetup setup;
  const size_t slash = programPath.rfind('/');
  const std::string dir = slash == std::string::npos ? "./" : programPath.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? programPath : programPath.substr(slash + 1);
  std::strncpy(setup.programDir, dir.c_str(), sizeof setup.programDir - 1);
  std::strncpy(setup.programName, name.c_str(), sizeof setup.programName - 1);
  std::string temp = "/tmp/";
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && tmpdir[0] == '/') {
    temp = tmpdir;
    if (temp.back() != '/') temp += '/';
  }
  std::strncpy(setup.tempDir, temp.c_str(), sizeof setup.tempDir - 1);
  const char* syslog = std::getenv("RIX_TEST_SYSLOG_SOCKET");
  std::strncpy(setup.syslogSocket, syslog != nullptr && syslog[0] != '\0' ? syslog : "/dev/log",
               sizeof setup.syslogSocket - 1);
  const time_t now = std::time(nullptr);
  tm local{};
  if (::localtime_r(&now, &local) != nullptr) setup.utcOffsetSeconds = local.tm_gmtoff;
  GatherSystemFacts(&setup.system);

  auto resources = ResourceLibrary::LoadResourceDll(
      kResourceLibraryName, ResourceFolder(dir, libraryDir, kResourceLibraryName));
  std::string eventType, format, heading;
  if (resources && resources->LoadString(kStringEventType, &eventType) &&
      resources->LoadString(kStringDescription, &format) &&
      resources->LoadString(kStringDumpHeading, &heading)) {
    // Each text is held in at most 259 characters.
    CutToChars(setup.eventType, sizeof setup.eventType, kResourceTextChars + 1, eventType.c_str());
    std::strncpy(setup.descriptionFormat, format.c_str(), sizeof setup.descriptionFormat - 1);
    CutToChars(setup.dumpHeading, sizeof setup.dumpHeading, kResourceTextChars + 1,
               heading.c_str());
    setup.ready = true;
  }
  g_setup = setup;
  return setup.ready;
}

const CrashSetup& CurrentCrashSetup() { return g_setup; }

// Expands the first supported conversion with the code, without printf, which is not
// async-signal-safe. For code 11, "%08X: %d" gives "0000000B: %d": later conversions are copied as
// they stand.
size_t FormatDescription(char* out, size_t outBytes, size_t capacity, const char* format,
                         uint32_t code) {
  static char expanded[4096];
  Text text(expanded, sizeof expanded);
  bool substituted = false;
  for (const char* p = format; *p != '\0';) {
    if (p[0] == '%' && p[1] == '%') {
      text.Add("%");
      p += 2;
      continue;
    }
    if (p[0] == '%' && !substituted) {
      const char* q = p + 1;
      int width = 0;
      while (*q >= '0' && *q <= '9') width = width * 10 + (*q++ - '0');
      // AddNumber holds at most 23 digits, so the width is kept below that.
      if (width > 20) width = 20;
      if (*q == 'd' || *q == 'i') {
        const auto value = static_cast<int32_t>(code);
        if (value < 0) text.Add("-");
        // Negated as unsigned, because the lowest int32 has no positive counterpart. 0xC0000005
        // with %d gives "-1073741819"; the sign is not counted in the width.
        text.AddNumber(value < 0 ? 0ull - static_cast<uint64_t>(static_cast<int64_t>(value))
                                 : static_cast<uint64_t>(value),
                       10, width);
      } else if (*q == 'u' || *q == 'x' || *q == 'X') {
        text.AddNumber(code, *q == 'u' ? 10 : 16, width, *q == 'X');
      } else {
        // An unsupported letter such as %s is copied literally and does not use up the one
        // substitution.
        q = nullptr;
      }
      if (q != nullptr) {
        substituted = true;
        p = q + 1;
        continue;
      }
    }
    const char one[2] = {*p++, '\0'};
    text.Add(one);
  }
  return CutToChars(out, outBytes, capacity, expanded);
}

long ReadProfileInt(const char* path, const char* section, const char* key, long fallback) {
  static char content[16384];
  UniqueFd fd;
  do {
    fd.reset(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  } while (!fd && errno == EINTR);
  if (!fd) return fallback;
  size_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), content + size, sizeof content - 1 - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  fd.reset();
  content[size] = '\0';
  bool inSection = false;
  for (char* line = content; line != nullptr && *line != '\0';) {
    char* end = std::strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    char* p = line;
    while (IsSpace(*p)) ++p;
    if (*p == '[') {
      char* close = std::strchr(p, ']');
      inSection = close != nullptr && SameName(p + 1, static_cast<size_t>(close - p - 1), section);
    } else if (inSection) {
      char* equals = std::strchr(p, '=');
      if (equals != nullptr) {
        char* nameEnd = equals;
        while (nameEnd > p && IsSpace(nameEnd[-1])) --nameEnd;
        if (SameName(p, static_cast<size_t>(nameEnd - p), key)) {
          char* v = equals + 1;
          while (IsSpace(*v)) ++v;
          const bool negative = *v == '-';
          if (*v == '-' || *v == '+') ++v;
          if (*v < '0' || *v > '9') return fallback;
          long value = 0;
          while (*v >= '0' && *v <= '9' && value < 100000000) value = value * 10 + (*v++ - '0');
          return negative ? -value : value;
        }
      }
    }
    line = end != nullptr ? end + 1 : nullptr;
  }
  return fallback;
}

int FileCrashReport(int32_t* submitResult, uint32_t exceptionCode, const siginfo_t* info,
                    const ucontext_t* context) {
  // On every refusal *submitResult is left as the caller set it.
  if (!g_setup.ready) return 0;
  // One report at a time: a second thread that faults meanwhile is refused.
  if (g_reporting.exchange(true, std::memory_order_acquire)) return 0;
  const int result = FileReport(submitResult, exceptionCode, info, context);
  g_reporting.store(false, std::memory_order_release);
  return result;
}

namespace {

int FileReport(int32_t* submitResult, uint32_t exceptionCode, const siginfo_t* info,
               const ucontext_t* context) {
  static char stem[2048], spool[1200], reportPath[2200], dumpPath[2200], iniPath[1100];
  static char description[kDescriptionChars * 4 + 1], body[8192];

  time_t utc = 0;
  const CivilTime now = LocalNow(&utc);
  const auto threadId = static_cast<uint32_t>(::syscall(SYS_gettid));
  Text name(stem, sizeof stem);
  name.Add(g_setup.programName).Add("-").AddNumber(static_cast<uint64_t>(now.year), 10, 4);
  name.AddNumber(now.month, 10, 2).AddNumber(now.day, 10, 2).Add("-");
  name.AddNumber(now.hour, 10, 2).AddNumber(now.minute, 10, 2).AddNumber(now.second, 10, 2);
  name.Add("-").AddNumber(static_cast<uint64_t>(::getpid()), 16, 0).Add("-");
  name.AddNumber(threadId, 16, 0);

  // The report itself: created first, removed again if it cannot be completed.
  // Its spool folder is beside the program; a program whose folder takes no
  // spool (an installed one, in a folder it may not write) spools in the
  // temporary folder, beside its dump.
  static char reportStem[3300];
  Text report(reportPath, sizeof reportPath);
  Text(spool, sizeof spool).Add(g_setup.programDir).Add("Temp");
  UniqueFd reportFd;
  if (::mkdir(spool, 0700) == 0 || errno == EEXIST) {
    Text(reportStem, sizeof reportStem).Add(spool).Add("/").Add(stem);
    reportFd.reset(
        CreateFreshFile(report, reportPath, sizeof reportPath, reportStem, ".report", O_WRONLY));
  }
  if (!reportFd) {
    Text(reportStem, sizeof reportStem).Add(g_setup.tempDir).Add(stem);
    reportFd.reset(
        CreateFreshFile(report, reportPath, sizeof reportPath, reportStem, ".report", O_WRONLY));
  }
  if (!reportFd) return 0;

  // The minidump in the temporary folder, of the type "sentrel.ini" asks for.
  static char dumpStem[3300];
  Text(dumpStem, sizeof dumpStem).Add(g_setup.tempDir).Add(stem);
  Text dump(dumpPath, sizeof dumpPath);
  Text(iniPath, sizeof iniPath).Add(g_setup.programDir).Add("sentrel.ini");
  const long dumpType = ReadProfileInt(iniPath, "dump", "dumptype", 0);
  bool dumped = false;
  UniqueFd dumpFd(CreateFreshFile(dump, dumpPath, sizeof dumpPath, dumpStem, ".dmp", O_RDWR));
  if (dumpFd) {
    MinidumpInput input;
    input.threadId = threadId;
    input.exceptionCode = exceptionCode;
    input.info = info;
    input.context = context;
    input.dumpType = static_cast<uint64_t>(dumpType);
    input.timeStamp = static_cast<uint32_t>(utc);
    input.system = &g_setup.system;
    dumped = WriteMinidump(dumpFd.get(), input);
    dumpFd.reset();
    if (!dumped) ::unlink(dumpPath);
  }
  if (!dumped) {
    // A report is filed with its dump or not at all.
    reportFd.reset();
    ::unlink(reportPath);
    return 0;
  }

  // Description: the formatted text, then the dump's heading and path.
  static char composed[sizeof description * 2 + sizeof dumpPath];
  static char formatted[kDescriptionChars * 4 + 1];
  FormatDescription(formatted, sizeof formatted, kDescriptionChars, g_setup.descriptionFormat,
                    exceptionCode);
  Text whole(composed, sizeof composed);
  whole.Add(formatted);
  whole.Add("\n\n").Add(g_setup.dumpHeading).Add("\n").Add(dumpPath);
  CutToChars(description, sizeof description, kDescriptionChars, composed);

  Text text(body, sizeof body);
  text.Add("EventType=").Add(g_setup.eventType).Add("\n");
  text.Add("ReportType=ApplicationCrash\n");
  text.Add("AppName=").Add(g_setup.programName).Add("\n");
  text.Add("AppPath=").Add(g_setup.programDir).Add("\n");
  text.Add("ProcessId=").AddNumber(static_cast<uint64_t>(::getpid()), 10, 0).Add("\n");
  text.Add("ThreadId=").AddNumber(threadId, 10, 0).Add("\n");
  text.Add("ExceptionCode=0x").AddNumber(exceptionCode, 16, 8, true).Add("\n");
  text.Add("Dump=").Add(dumpPath).Add("\n");
  text.Add("DumpType=").AddNumber(static_cast<uint64_t>(dumpType), 10, 0).Add("\n");
  text.Add("Description:\n").Add(description).Add("\n");
  const bool written = WriteAll(reportFd.get(), body, text.Length());
  reportFd.reset();
  if (!written) {
    ::unlink(reportPath);
    return 0;
  }

  LogEvent(now, description);
  *submitResult = 1;
  return 1;
}

}  // namespace

}  // namespace crashwire

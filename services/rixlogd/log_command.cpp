#include "log_command.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "rix/platform/text.h"

namespace rixlogd {
namespace {

constexpr size_t kFieldCount = 8;
constexpr size_t kExcerptChars = 48;

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Decimal digits with an optional leading minus; nothing else (wcstoll alone
// would also take leading white space and a plus sign).
bool ParseSigned(const std::wstring& text, int32_t* value) {
  if (text.empty() || text.size() > 11) return false;
  const size_t first = text[0] == L'-' ? 1 : 0;
  if (first >= text.size() || !IsDigit(text[first])) return false;
  wchar_t* end = nullptr;
  errno = 0;
  const long long parsed = std::wcstoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != L'\0') return false;
  if (parsed < INT32_MIN || parsed > INT32_MAX) return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

bool ParseUnsigned(const std::wstring& text, uint32_t* value) {
  if (text.empty() || text.size() > 10 || !IsDigit(text[0])) return false;
  wchar_t* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::wcstoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != L'\0' || parsed > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

// UTF-8 of `text` with every control character (TAB included: it separates
// the fields of a command) and DEL escaped.
void AppendEscaped(std::string& out, const std::wstring& text) {
  std::wstring clean;
  clean.reserve(text.size());
  for (wchar_t c : text) {
    if (c < 0x20 || c == 0x7F) {
      wchar_t escaped[8];
      if (c == L'\n') {
        clean += L"\\n";
      } else if (c == L'\r') {
        clean += L"\\r";
      } else {
        std::swprintf(escaped, 8, L"\\x%02X", static_cast<unsigned>(c));
        clean += escaped;
      }
    } else if (c == L'\\') {
      clean += L"\\\\";
    } else {
      clean.push_back(c);
    }
  }
  out += rix::ToUtf8(clean);
}

// A field in a report: quoted, cut, escaped.
std::string Quoted(const std::wstring& field) {
  std::string out = "\"";
  AppendEscaped(out, field.substr(0, kExcerptChars));
  return out + (field.size() > kExcerptChars ? "...\"" : "\"");
}

}  // namespace

bool ParseLogWrite(const std::string& bytes, LogWrite* command, std::string* reason) {
  if (bytes.size() % 2 != 0) {
    *reason = "odd number of bytes for UTF-16 text";
    return false;
  }
  if (bytes.size() < 2 || bytes[bytes.size() - 1] != '\0' || bytes[bytes.size() - 2] != '\0') {
    *reason = "no terminating NUL";
    return false;
  }
  const std::wstring text = rix::FromUtf16Le(bytes.data(), bytes.size() - 2);
  if (text.find(L'\0') != std::wstring::npos) {
    *reason = "NUL inside the command";
    return false;
  }
  // Seven TAB-ended fields, then the message: everything after the seventh
  // TAB (it may hold TABs of its own, or be empty).
  const std::wstring name = text.substr(0, text.find(L'\t'));
  if (name != L"LOG_WRITE") {
    *reason = "unknown command " + Quoted(name);
    return false;
  }
  std::wstring fields[kFieldCount - 1];
  size_t start = 0;
  for (size_t i = 0; i < kFieldCount - 1; ++i) {
    const size_t tab = text.find(L'\t', start);
    if (tab == std::wstring::npos) {
      *reason = std::to_string(kFieldCount) + " fields expected, got " + std::to_string(i + 1);
      return false;
    }
    fields[i] = text.substr(start, tab - start);
    start = tab + 1;
  }
  const size_t position = start;
  LogWrite parsed;
  parsed.message = text.substr(position);
  parsed.sourceFile = fields[5];
  if (!ParseSigned(fields[1], &parsed.time)) {
    *reason = "bad time " + Quoted(fields[1]);
  } else if (!ParseUnsigned(fields[2], &parsed.processId)) {
    *reason = "bad process id " + Quoted(fields[2]);
  } else if (!ParseUnsigned(fields[3], &parsed.threadId)) {
    *reason = "bad thread id " + Quoted(fields[3]);
  } else if (!ParseSigned(fields[4], &parsed.level)) {
    *reason = "bad level " + Quoted(fields[4]);
  } else if (!ParseSigned(fields[6], &parsed.line)) {
    *reason = "bad line " + Quoted(fields[6]);
  } else {
    *command = std::move(parsed);
    return true;
  }
  return false;
}

std::string EscapedText(const std::wstring& text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

std::string FormatLogLine(const LogWrite& command, const Sender& sender) {
  char stamp[32] = "?";
  const time_t seconds = command.time;
  tm utc{};
  if (gmtime_r(&seconds, &utc) != nullptr)
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  char numbers[128];
  std::snprintf(numbers, sizeof numbers, " sender=%u/%u pid=%u tid=%u level=%d ", sender.uid,
                sender.pid, command.processId, command.threadId, command.level);
  std::string line = stamp;
  line += numbers;
  AppendEscaped(line, command.sourceFile);
  line += ":" + std::to_string(command.line) + " ";
  AppendEscaped(line, command.message);
  return line;
}

}  // namespace rixlogd

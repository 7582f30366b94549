// Parsing and answering one command request of the panel's listener.
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "rix/codec/cntrixutil_Authentication.h"
#include "rix/codec/utf_converter.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/panel/cntrixuimgr_Listener.h"

namespace rix {
namespace {

// Turns the first line of an HTTP request into a panel command and builds the texts that answer
// it. ParseRixUIRequest cuts out the target, splits and decodes its parameters, and marks the
// command accepted only once the received block matches the decoded path and command text.
// MakeRixUIReply fills one of the two templates with the date from HttpDateText. The functions
// share no state; just the port generator keeps some, separately for each thread.
constexpr char kReplyOk[] =
    "HTTP/1.1 200 OK\r\nServer: Sentrel Client\r\nDate: %s\r\nCache-Control: public, "
    "no-cache\r\nContent-Type: text/html\r\nAccept-Ranges: bytes\r\nContent-Length: "
    "2\r\n\r\nOK";
// Content-Length counts the body alone, 4 for "Fail" and 2 for "OK" above, so a changed body needs
// a new length. The text is a format string with one %s for the date.
constexpr char kReplyFail[] =
    "HTTP/1.0 400 Bad Request\r\nServer: Sentrel Client\r\nDate: %s\r\nCache-Control: public, "
    "no-cache\r\nContent-Type: text/html\r\nAccept-Ranges: bytes\r\nContent-Length: "
    "4\r\n\r\nFail";

#define RIX_TRACE_A(level, ...) ::rix::TraceA((level), __FILE_NAME__, __LINE__, __VA_ARGS__)

// Splits `text` at `separator`; pieces keep their order, empty ones included.
std::vector<std::string> Split(const std::string& text, char separator) {
  // The result is never empty: n separators give n + 1 pieces. "a&&b" yields "a", "" and "b", and
  // an empty text yields one empty piece.
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    pieces.push_back(
        text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

// URL-decodes and then UTF-8-decodes; false on a decoding error.
bool DecodeText(const std::string& encoded, std::string& bytes, std::wstring& wide) {
  bytes = UrlDecode(encoded);
  // The text ends at the first decoded NUL. The cut comes before the conversion, so `bytes` and
  // `wide` hold the same text.
  bytes.resize(bytes.find('\0') == std::string::npos ? bytes.size() : bytes.find('\0'));
  std::u16string units;
  if (!Utf8ToUtf16Units(bytes, units)) return false;
  wide = FromUtf16Units(units);
  return true;
}

}  // namespace

RixUICommand ParseRixUIRequest(const std::string& request) {
  RixUICommand command;
  std::string line = request.substr(0, request.find('\n'));
  RIX_TRACE_A(kTraceInfo, "[RIX UI] The extracted header is: %s", line.c_str());
  if (!line.empty() && line.back() == '\r') line.pop_back();

  const size_t methodEnd = line.find(' ');
  std::string target;
  if (methodEnd != std::string::npos) {
    const size_t targetEnd = line.find(' ', methodEnd + 1);
    target = line.substr(methodEnd + 1, targetEnd == std::string::npos ? std::string::npos
                                                                       : targetEnd - methodEnd - 1);
  }
  if (target.empty() || target.find("RIXCNT") == std::string::npos) {
    RIX_TRACE(kTraceInfo, L"[RIX UI] Unknown command type");
    return command;
  }
  // "/RIXCNT?" comes before the parameters.
  const std::string params = target.size() > 8 ? target.substr(8) : std::string();
  RIX_TRACE_A(kTraceInfo, "[RIX UI] The extracted param are: %s", params.c_str());

  std::string receivedBlock;
  bool haveBlock = false;
  for (const std::string& piece : Split(params, '&')) {
    if (piece.empty()) break;  // "&&" ends the list
    const std::vector<std::string> fields = Split(piece, '=');
    if (fields.size() < 2 || fields[0].empty() || fields[1].empty()) continue;
    RIX_TRACE_A(kTraceInfo, "[RIX UI] The extracted param are: %s", params.c_str());
    std::string keyBytes, valueBytes;
    std::wstring key, value;
    if (!DecodeText(fields[0], keyBytes, key) || !DecodeText(fields[1], valueBytes, value)) {
      RIX_TRACE(kTraceError, L"[RIX UI] UTF conversion of the command URL failed.");
      return command;
    }
    RIX_TRACE(kTraceError, L"[RIX UI] After decode: Key=%ls Value=%ls", key.c_str(), value.c_str());
    if (key == L"AUTH") {
      receivedBlock = valueBytes;
      haveBlock = true;
    } else if (key == L"SvcUIPath") {
      command.programPath = value;
    } else if (key == L"Cmd") {
      command.commandText = value;
    } else {
      RIX_TRACE(kTraceInfo, L"[RIX UI] Unknown key value pair");
    }
  }

  const std::string para = ToUtf8(command.programPath + command.commandText);
  std::string computed;
  const bool computedOk = GenAuthenticationBlockA(para, computed) == 1;
  if (!computedOk || !haveBlock || !CheckAuthenticationBlockA(para, receivedBlock)) {
    RIX_TRACE(kTraceFatal, L"[RIX UI] Authentication failed for input command URL.");
    // Never the block itself: whoever reads the trace could forge clicks.
    RIX_TRACE_A(kTraceInfo, "[RIX UI] Temp authentication block: \"%s\"",
                AuthBlockFingerprint(computed).c_str());
  } else {
    RIX_TRACE(kTraceInfo, L"[RIX UI] Authentication was successful for input command URL");
    command.accepted = true;
  }
  RIX_TRACE(kTraceInfo, L"[RIX UI] Service UI: \"%ls\"", command.programPath.c_str());
  RIX_TRACE(kTraceInfo, L"[RIX UI] Service CMD: \"%ls\"", command.commandText.c_str());
  return command;
}

std::wstring MakeRixUICommandLine(const std::wstring& path, const std::wstring& command) {
  return L"\"" + path + L"\" " + command;
}

std::string HttpDateText(int64_t unixSeconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t when = static_cast<time_t>(unixSeconds);
  struct tm utc {};
  // gmtime_r fills the local struct, so threads share no buffer. Years count from 1900 and months
  // from 0; 0 seconds gives "Thu, 01 Jan 1970 00:00:00 GMT".
  gmtime_r(&when, &utc);
  char text[40];
  snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7],
           utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
           utc.tm_sec);
  return text;
}

std::string MakeRixUIReply(bool success, int64_t unixSeconds) {
  char reply[2048];
  snprintf(reply, sizeof reply, success ? kReplyOk : kReplyFail, HttpDateText(unixSeconds).c_str());
  return reply;
}

std::string AuthBlockFingerprint(const std::string& block) {
  if (block.empty()) return "none";
  return "fingerprint " +
         CMessageDigest5::HexDigest("rix auth block fingerprint\n" + block).substr(0, 8);
}

int RandomListenerPort() {
  // Seeded once per thread, so calls need no lock.
  static thread_local std::mt19937 generator{std::random_device{}()};
  // Both ends can be drawn. Nothing here tests whether the port is free.
  return std::uniform_int_distribution<int>(5000, 49150)(generator);
}

}  // namespace rix

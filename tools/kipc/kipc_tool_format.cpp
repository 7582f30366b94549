#include "kipc_tool_format.h"

#include <cstdio>

#include "rix/platform/text.h"
#include "rix/kipc/kipc.h"
#include "rix/platform/error.h"

namespace rix::kipc::tool {

std::optional<uint32_t> ParseNumber(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<std::vector<uint8_t>> ParseHex(std::string_view text) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if ((c == ' ' || c == ':') && high < 0) {
      continue;
    } else {
      return std::nullopt;
    }
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return bytes;
}

std::vector<uint8_t> TextToUtf16Le(std::string_view utf8) {
  const std::string bytes = ToUtf16Le(FromUtf8(utf8));
  return {bytes.begin(), bytes.end()};
}

std::optional<std::string> Utf16LeText(const std::vector<uint8_t>& data) {
  if (data.size() % 2 != 0) return std::nullopt;
  std::u16string units;
  for (size_t i = 0; i < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  while (!units.empty() && units.back() == 0) units.pop_back();
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        return std::nullopt;
      }
      ++i;
    } else if ((u >= 0xDC00 && u <= 0xDFFF) || (u < 0x20 && u != '\t' && u != '\r' && u != '\n') ||
               u == 0x7F || u == 0xFFFE || u == 0xFFFF) {
      return std::nullopt;
    }
  }
  return ToUtf8(FromUtf16(units));
}

std::string ToHex(const std::vector<uint8_t>& data) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string DescribeData(const std::vector<uint8_t>& data) {
  if (data.empty()) return "";
  if (auto text = Utf16LeText(data)) {
    std::string quoted = " text=\"";
    for (char c : *text) {
      if (c == '"' || c == '\\') {
        quoted += '\\';
        quoted += c;
      } else if (c == '\n') {
        quoted += "\\n";
      } else if (c == '\r') {
        quoted += "\\r";
      } else if (c == '\t') {
        quoted += "\\t";
      } else {
        quoted += c;
      }
    }
    return quoted + "\"";
  }
  return " hex=" + ToHex(data);
}

std::string DescribeStatus(uint32_t code) {
  static const char* kNames[] = {
      "KIPC_RC_MODULE_PATH", "KIPC_RC_NO_HANDLE",   "KIPC_RC_BAD_ID",      "KIPC_RC_NO_MEMORY",
      "KIPC_RC_BAD_TYPE",    "KIPC_RC_BAD_DATA",    "KIPC_RC_NO_QUERY",    "KIPC_RC_NO_CONNECTION",
      "KIPC_RC_QUERY_SEND",  "KIPC_RC_QUERY_REPLY", "KIPC_RC_NOT_STARTED", "KIPC_RC_STARTED",
      "KIPC_RC_TIMEOUT",
  };
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08X", code);
  if (code == 0) return std::string(buf) + " (success)";
  if (code >= KIPC_RC_MODULE_PATH && code <= KIPC_RC_TIMEOUT) {
    return std::string(buf) + " (" + kNames[code - KIPC_RC_MODULE_PATH] + ")";
  }
  std::string message = platform::ErrorMessage(code);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  std::string out = std::to_string(code);
  if (!message.empty()) out += " (" + message + ")";
  return out;
}

const char* TypeName(uint32_t type) {
  switch (type) {
    case KIPC_REQUEST:
      return "request";
    case KIPC_RESULT:
      return "result";
    case KIPC_QUERY:
      return "query";
    default:
      return "unknown";
  }
}

}  // namespace rix::kipc::tool

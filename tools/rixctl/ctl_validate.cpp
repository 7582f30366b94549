#include "ctl_validate.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "rix/platform/text.h"

namespace rix::ctl {
namespace {

bool AllOf(std::string_view text, std::string_view allowed) {
  for (unsigned char c : text) {
    if (!std::isalnum(c) && allowed.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsIpv4(std::string_view text) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::atoi(std::string(part).c_str()) > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool IsHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view label =
        text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !AllOf(label, "-")) {
      return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A name made of digits and dots alone is an address, and must be a good one.
  if (text.find_first_not_of("0123456789.") == std::string_view::npos) return IsIpv4(text);
  return true;
}

bool IsHost(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    const std::string_view inner = text.substr(1, text.size() - 2);
    return inner.find(':') != std::string_view::npos &&
           inner.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  }
  return IsHostName(text);
}

std::string Name(const SettingDef& s) {
  return s.setName.empty() ? std::string(s.name) : std::string(s.setName);
}

std::string CheckForm(const SettingDef& s, const std::string& text) {
  const std::string name = Name(s);
  switch (s.form) {
    case SettingForm::kAny:
    case SettingForm::kPort:
      return {};
    case SettingForm::kHost:
      if (IsHost(text)) return {};
      return name + ": '" + text +
             "' is not a host name or address (letters, digits, '-' and '.', for example "
             "mgmt.example.org or 192.0.2.10; an IPv6 address in brackets: [2001:db8::1])";
    case SettingForm::kVirtualPath:
      if (text.empty()) return {};
      if (text.front() != '/') {
        return name + ": '" + text +
               "' must begin with '/' (for example /rix); the server's root is " + name +
               "= (empty)";
      }
      if (text.back() == '/') {
        return name + ": '" + text +
               "' must not end with '/' (the client adds /isapiRixDispatcher.dll); the server's "
               "root is " +
               name + "= (empty)";
      }
      if (!AllOf(text, "/-._~!$&'()*+,;=:@%")) {
        return name + ": '" + text +
               "' holds a character a URL path cannot carry as it is (no blank, '?' or '#')";
      }
      return {};
    case SettingForm::kGuid:
      if (!text.empty() && AllOf(text, "-_.{}")) return {};
      return name + ": '" + text +
             "' is not a client identity: 1 to 39 letters, digits and - _ . { } (for example "
             "{0D5E3F4A-1111-4222-8333-944455556666}); it goes into the server's URL as it is";
    case SettingForm::kAbsoluteFolder: {
      std::error_code ec;
      if (!text.empty() && text.front() == '/' && std::filesystem::is_directory(text, ec))
        return {};
      return name + ": '" + text + "' is not an absolute path of an existing folder";
    }
    case SettingForm::kHexKey64:
      if (text.size() == 64 &&
          text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        return {};
      }
      return name +
             ": the key must be 64 hexadecimal digits (the public key file of rixpack "
             "keygen holds it)";
  }
  return {};
}

}  // namespace

bool ParseNumber(const std::string& text, bool isSigned, uint32_t* number) {
  std::string_view digits = text;
  bool negative = false;
  if (isSigned && !digits.empty() && digits.front() == '-') {
    negative = true;
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 10 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const uint64_t value = std::strtoull(std::string(digits).c_str(), nullptr, 10);
  if (isSigned) {
    if (negative ? value > 2147483648ull : value > 2147483647ull) return false;
    *number = static_cast<uint32_t>(negative ? -static_cast<int64_t>(value)
                                             : static_cast<int64_t>(value));
    return true;
  }
  if (value > 0xFFFFFFFFull) return false;
  *number = static_cast<uint32_t>(value);
  return true;
}

std::string ValidateStoredNumber(const SettingDef& s, uint32_t number) {
  const std::string name = Name(s);
  if (s.form == SettingForm::kPort && (number == 0 || number > 65535)) {
    return name + ": " + std::to_string(number) + " is not a port (1 to 65535)";
  }
  if (s.minimum != 0 && number < s.minimum) {
    return name + ": " + std::to_string(number) + " is below the least value " +
           std::to_string(s.minimum) + " (a smaller value is replaced by the default " +
           std::to_string(s.defaultNumber) + ")";
  }
  return {};
}

std::string ValidateSetting(const SettingDef& s, const std::string& text) {
  const std::string name = Name(s);
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return name + ": the value holds a control character";
  }
  switch (s.type) {
    case SettingType::kNumber:
    case SettingType::kSigned: {
      uint32_t number = 0;
      if (!ParseNumber(text, s.type == SettingType::kSigned, &number)) {
        return name + ": '" + text + "' is not a " +
               (s.type == SettingType::kSigned ? "signed " : "") + "32-bit decimal number";
      }
      return ValidateStoredNumber(s, number);
    }
    case SettingType::kUidList: {
      size_t start = 0;
      while (start < text.size()) {
        const size_t end = text.find_first_of(" ,;", start);
        const std::string item = text.substr(start, end == std::string::npos ? end : end - start);
        uint32_t uid = 0;
        if (!item.empty() && !ParseNumber(item, false, &uid)) {
          return name + ": '" + item +
                 "' is not a uid (decimal numbers separated by blanks or commas)";
        }
        if (end == std::string::npos) break;
        start = end + 1;
      }
      return {};
    }
    case SettingType::kText:
      if (s.maxChars != 0 && FromUtf8(text).size() > s.maxChars) {
        return name + ": at most " + std::to_string(s.maxChars) + " characters";
      }
      return CheckForm(s, text);
  }
  return {};
}

bool ParseHostPort(const std::string& text, std::string* host, uint32_t* port, std::string* error) {
  const size_t colon = text.rfind(':');
  const bool bracketed = !text.empty() && text.front() == '[';
  if (colon == std::string::npos || colon == 0 || (bracketed && text[colon - 1] != ']')) {
    *error = "proxy: '" + text +
             "' is not HOST:PORT (for example proxy=proxy.example.org:3128; "
             "proxy=none for no proxy)";
    return false;
  }
  *host = text.substr(0, colon);
  if (!IsHost(*host)) {
    *error = "proxy: '" + *host + "' is not a host name or address";
    return false;
  }
  if (!ParseNumber(text.substr(colon + 1), false, port) || *port == 0 || *port > 65535) {
    *error = "proxy: '" + text.substr(colon + 1) + "' is not a port (1 to 65535)";
    return false;
  }
  return true;
}

}  // namespace rix::ctl

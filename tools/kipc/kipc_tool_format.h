// Text forms of KIPC data and status codes for the kipc tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rix::kipc::tool {

// "0x1A01" (hexadecimal) or "6657" (decimal); nullopt when it is not a
// 32-bit number.
std::optional<uint32_t> ParseNumber(std::string_view text);
// Pairs of hexadecimal digits, blanks and ":" between bytes allowed.
std::optional<std::vector<uint8_t>> ParseHex(std::string_view text);
// The UTF-16LE bytes of a UTF-8 text, without a terminator.
std::vector<uint8_t> TextToUtf16Le(std::string_view utf8);
// The data as UTF-8 text when it is UTF-16LE text (even length, valid
// surrogate pairs, no control characters other than tab, CR and LF; NULs
// at the end are ignored); nullopt otherwise.
std::optional<std::string> Utf16LeText(const std::vector<uint8_t>& data);
std::string ToHex(const std::vector<uint8_t>& data);
// " text=\"...\"" or " hex=..." (with a leading blank), or "" for empty data.
std::string DescribeData(const std::vector<uint8_t>& data);
// A readable name for a status code: "KIPC_RC_TIMEOUT", "183 (already exists)", ...
std::string DescribeStatus(uint32_t code);
const char* TypeName(uint32_t type);

}  // namespace rix::kipc::tool

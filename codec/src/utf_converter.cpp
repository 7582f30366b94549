#include "rix/codec/utf_converter.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "rix/platform/text.h"

namespace rix {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// A character that is not a hexadecimal digit counts as 0.
unsigned HexNibble(char ch) {
  if (ch >= '0' && ch <= '9') return static_cast<unsigned>(ch - '0');
  if (ch >= 'A' && ch <= 'F') return static_cast<unsigned>(ch - 'A' + 10);
  if (ch >= 'a' && ch <= 'f') return static_cast<unsigned>(ch - 'a' + 10);
  return 0;
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

char* CopyToMalloc(std::string_view bytes) {
  char* out = static_cast<char*>(std::malloc(bytes.size() + 1));
  if (out == nullptr) return nullptr;
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = '\0';
  return out;
}

bool KeepsUnencoded(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '_' || ch == ' ';
}

}  // namespace

bool UTFConverter::dontNeedEncoding(char ch) { return KeepsUnencoded(ch); }

std::string UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    if (KeepsUnencoded(ch)) {
      out.push_back(ch == ' ' ? '+' : ch);
    } else {
      const auto b = static_cast<unsigned char>(ch);
      out.push_back('%');
      out.push_back(kUpperHex[b >> 4]);
      out.push_back(kUpperHex[b & 0x0F]);
    }
  }
  return out;
}

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '+') {
      out.push_back(' ');
    } else if (ch == '%') {
      if (text.size() - i < 3) break;  // a cut-off escape ends the text
      out.push_back(static_cast<char>((HexNibble(text[i + 1]) << 4) | HexNibble(text[i + 2])));
      i += 2;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string Utf16UnitsToUtf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size() * 3);
  for (char16_t unit : units) {
    const unsigned u = unit;
    if (u >= 1 && u <= 0x7F) {
      out.push_back(static_cast<char>(u));
    } else if (u <= 0x7FF) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

std::string EncodeUtf8PerUnit(std::wstring_view text) {
  return Utf16UnitsToUtf8(ToUtf16Units(text));
}

bool Utf8ToUtf16Units(std::string_view bytes, std::u16string& out) {
  out.clear();
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 <= 0x7F) {
      out.push_back(static_cast<char16_t>(b0));
      i += 1;
    } else if (b0 >= 0xC0 && b0 <= 0xDF) {
      if (n - i < 2) return false;
      const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
      if (!IsContinuation(b1)) return false;
      out.push_back(static_cast<char16_t>(((b0 & 0x1F) << 6) | (b1 & 0x3F)));
      i += 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (n - i < 3) return false;
      const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
      const auto b2 = static_cast<unsigned char>(bytes[i + 2]);
      if (!IsContinuation(b1) || !IsContinuation(b2)) return false;
      out.push_back(static_cast<char16_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F)));
      i += 3;
    } else {
      return false;  // a stray continuation byte, or a 4-byte or longer form
    }
  }
  return true;
}

char* UTFConverter::encodeURL(const char* text) {
  if (text == nullptr) return nullptr;
  return CopyToMalloc(UrlEncode(text));
}

char* UTFConverter::decodeURL(const char* text) {
  if (text == nullptr) return nullptr;
  return CopyToMalloc(UrlDecode(text));
}

char* UTFConverter::encodeUTF(const wchar_t* text) {
  if (text == nullptr) return nullptr;
  return CopyToMalloc(EncodeUtf8PerUnit(std::wstring_view(text, std::wcslen(text))));
}

wchar_t* UTFConverter::decodeUTF(const char* text) {
  if (text == nullptr) return nullptr;
  std::u16string units;
  if (!Utf8ToUtf16Units(text, units)) throw new UTFDataFormatException();
  const std::wstring wide = FromUtf16Units(units);
  auto* out = static_cast<wchar_t*>(std::malloc((wide.size() + 1) * sizeof(wchar_t)));
  if (out == nullptr) return nullptr;
  std::wmemcpy(out, wide.c_str(), wide.size() + 1);
  return out;
}

}  // namespace rix

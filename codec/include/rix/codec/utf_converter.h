// URL coding of byte strings and conversion between wide texts and UTF-8.
//
// UTF-8 here is produced per UTF-16 code unit: a character above U+FFFF
// (a surrogate pair in UTF-16) becomes two 3-byte sequences, never one 4-byte
// sequence, and decoding rejects every 4-byte form. Overlong forms are
// accepted as they decode. A surrogate code unit held on its own in a wide
// character is written on its own as three bytes and decodes back to itself,
// so any UTF-16 sequence, paired or not, makes the round trip exactly.
//
// Thread contract: stateless; any thread may call any function.
#pragma once

#include <string>
#include <string_view>

#define RIX_CODEC_EXPORT __attribute__((visibility("default")))

namespace rix {

// Thrown (as a pointer to a new instance, which the handler deletes) by
// UTFConverter::decodeUTF for malformed UTF-8.
class RIX_CODEC_EXPORT UTFDataFormatException {
 public:
  UTFDataFormatException() = default;
  UTFDataFormatException(const UTFDataFormatException&) = default;
  UTFDataFormatException& operator=(const UTFDataFormatException&) = default;
};

// Every text returned is a new malloc allocation owned by the caller, who
// releases it with free(). A null input gives a null result.
class RIX_CODEC_EXPORT UTFConverter {
 public:
  UTFConverter() = default;
  UTFConverter(const UTFConverter&) = default;
  UTFConverter& operator=(const UTFConverter&) = default;

  // "a"-"z", "A"-"Z", "0"-"9" and "_" are kept, a space becomes "+", every
  // other byte becomes "%" and two upper-case hexadecimal digits.
  static char* encodeURL(const char* text);
  // "+" becomes a space, "%XY" one byte; a "%" with fewer than two characters
  // after it ends the text. A decoded %00 ends the returned C string; use
  // UrlDecode for the full bytes.
  static char* decodeURL(const char* text);
  // UTF-8 of the UTF-16 code units of text.
  static char* encodeUTF(const wchar_t* text);
  // Wide text of UTF-8 bytes; throws new UTFDataFormatException on malformed
  // input (the output is released first). A decoded surrogate pair becomes one
  // character; a lone surrogate stays that code unit.
  static wchar_t* decodeUTF(const char* text);

 private:
  static bool dontNeedEncoding(char ch);
};

// The same coding on standard strings (no NUL handling, no allocation rules).
RIX_CODEC_EXPORT std::string UrlEncode(std::string_view bytes);
RIX_CODEC_EXPORT std::string UrlDecode(std::string_view text);
// Per-code-unit UTF-8 of text (see above).
RIX_CODEC_EXPORT std::string Utf16UnitsToUtf8(std::u16string_view units);
RIX_CODEC_EXPORT std::string EncodeUtf8PerUnit(std::wstring_view text);
// UTF-16 code units of UTF-8 bytes; false for malformed input (out is then
// unspecified). A sequence cut off by the end of bytes is malformed.
RIX_CODEC_EXPORT bool Utf8ToUtf16Units(std::string_view bytes, std::u16string& out);

}  // namespace rix

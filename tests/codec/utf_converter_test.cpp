#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "rix/codec/utf_converter.h"
#include "rix/platform/text.h"

namespace rix {
namespace {

// Releases with free, because the default deleter would use delete, which must not be applied to
// memory from malloc.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// A null result needs no special care: unique_ptr does not call its deleter for null.
template <typename T>
using Malloced = std::unique_ptr<T, FreeDeleter>;

std::string Hex(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(UTFConverterTest, UrlCoding) {
  struct Case {
    const char* in;
    // The decoding table below uses the same struct, and there this field holds the decoded text.
    const char* encoded;
  };
  // Letters, digits and '_' pass through and a space becomes '+'. Other bytes become '%' and two
  // upper-case digits, even '-', '.' and '~', which many URL encoders leave alone.
  const Case encodeCases[] = {
      {"a b-c.txt", "a+b%2Dc%2Etxt"},
      {"\xE9", "%E9"},
      {"AZaz09_", "AZaz09_"},
      {"-.*~/&=+%", "%2D%2E%2A%7E%2F%26%3D%2B%25"},
      {"\x01\x7F\x80\xFF", "%01%7F%80%FF"},
      {"", ""},
  };
  for (const Case& c : encodeCases) {
    SCOPED_TRACE(c.in);
    Malloced<char> out(UTFConverter::encodeURL(c.in));
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out.get(), c.encoded);
    // Whatever encodeURL writes, decodeURL restores.
    Malloced<char> back(UTFConverter::decodeURL(out.get()));
    EXPECT_STREQ(back.get(), c.in);
  }

  // Decoding is lenient: lower-case digits count, and an escape cut off by the end is dropped, so
  // "abc%4" gives "abc". In "%4G" the value is 4 * 16 + 0 = 0x40.
  const Case decodeCases[] = {
      {"a+b%2dc", "a b-c"},
      {"abc%4", "abc"},
      {"%41%", "A"},
      {"%", ""},
      {"%e9%C3%a9", "\xE9\xC3\xA9"},
      {"plain-text.~", "plain-text.~"},
      {"%4G", "\x40"},  // a non-hexadecimal character counts as 0
  };
  for (const Case& c : decodeCases) {
    SCOPED_TRACE(c.in);
    Malloced<char> out(UTFConverter::decodeURL(c.in));
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out.get(), c.encoded);
  }
  // The string form keeps a decoded NUL.
  EXPECT_EQ(UrlDecode("a%00b"), std::string("a\0b", 3));
}

TEST(UTFConverterTest, Utf8IsWrittenPerUtf16CodeUnit) {
  struct Case {
    const wchar_t* in;
    const char* hex;
    const wchar_t* back = nullptr;  // what decoding gives, when not `in`
  };
  // Surrogate code units held one per wide character (as a UTF-16 text read
  // unit by unit gives them) are written on their own, paired or not.
  const Case cases[] = {
      {L"A~", "41 7E"},
      {L"\u00e9", "C3 A9"},
      {L"\u07ff\u0800", "DF BF E0 A0 80"},
      {L"\u20ac", "E2 82 AC"},
      {L"\uffff", "EF BF BF"},
      {L"\U0001F600", "ED A0 BD ED B8 80"},  // two 3-byte sequences, never F0 9F 98 80
      {L"\xD83D\xDE00", "ED A0 BD ED B8 80", L"\U0001F600"},  // a pair as two units
      {L"\x0041\xD83D\x0042", "41 ED A0 BD 42"},              // a lone high surrogate
      {L"\xDE00\xD83D", "ED B8 80 ED A0 BD"},                 // low before high: not a pair
      {L"\xDFFF.\xD800", "ED BF BF 2E ED A0 80"},
  };
  // Worked example: unit D83D is 1101 100000 111101 in binary, and those groups go into 1110xxxx
  // 10xxxxxx 10xxxxxx as ED A0 BD.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Malloced<char> out(UTFConverter::encodeUTF(c.in));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Hex(out.get()), c.hex);
    Malloced<wchar_t> back(UTFConverter::decodeUTF(out.get()));
    ASSERT_NE(back, nullptr);
    // The decoder joins a high surrogate followed by a low one into one wide character, so a pair
    // given as two units comes back as one; lone or reversed surrogates come back as they were.
    EXPECT_EQ(std::wstring(back.get()), c.back != nullptr ? c.back : c.in);
  }
}

TEST(UTFConverterTest, DecodeUtf) {
  struct Case {
    const char* name;
    const char* in;
    const wchar_t* out;  // null: malformed
  };
  // Overlong forms are decoded by plain arithmetic: C1 81 is (1 << 6) | 1 = 0x41, and E0 81 81
  // gives the same. Four-byte forms are refused, as such characters are expected as two three-byte
  // surrogates.
  const Case cases[] = {
      {"two bytes", "\xC3\xA9", L"\u00e9"},
      {"three bytes", "x\xE2\x82\xAC", L"x\u20ac"},
      {"overlong accepted", "\xC1\x81\xE0\x81\x81", L"AA"},
      {"lone surrogate", "\xED\xA0\x80", L"\xD800"},
      {"lone low surrogate after text", "a\xED\xBF\xBF", L"a\xDFFF"},
      {"pair joined", "\xED\xA0\xBD\xED\xB8\x80", L"\U0001F600"},
      {"four-byte form", "\xF0\x9F\x98\x80", nullptr},
      {"F8 lead", "\xF8\x80\x80\x80\x80", nullptr},
      {"lone continuation", "\x80", nullptr},
      {"continuation after text", "ab\xBF", nullptr},
      {"cut off by the terminator", "\xC3", nullptr},
      {"three-byte form cut off", "\xE2\x82", nullptr},
      {"wrong continuation", "\xC3\x41", nullptr},
      {"wrong third byte", "\xE2\x82\xC0", nullptr},
      {"empty", "", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.out != nullptr) {
      Malloced<wchar_t> out(UTFConverter::decodeUTF(c.in));
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::wstring(out.get()), c.out);
      continue;
    }
    try {
      Malloced<wchar_t> out(UTFConverter::decodeUTF(c.in));
      // Unlike FAIL, this does not return, so the remaining rows still run.
      ADD_FAILURE() << "no exception";
    } catch (UTFDataFormatException* e) {
      // The exception was caught by pointer, so it is not destroyed when the handler ends.
      delete e;
    }
  }
}

TEST(UTFConverterTest, NullInGivesNullOut) {
  EXPECT_EQ(UTFConverter::encodeURL(nullptr), nullptr);
  EXPECT_EQ(UTFConverter::decodeURL(nullptr), nullptr);
  EXPECT_EQ(UTFConverter::encodeUTF(nullptr), nullptr);
  EXPECT_EQ(UTFConverter::decodeUTF(nullptr), nullptr);
}

}  // namespace
}  // namespace rix

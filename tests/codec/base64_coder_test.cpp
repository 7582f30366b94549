#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rix/codec/base64_coder.h"

namespace rix {
namespace {

// Reads n bytes without looking at the data length, so n must lie within the allocated buffer. A
// coder without a buffer gives an empty string.
std::string DataPrefix(Base64Coder& coder, size_t n) {
  return coder.GetData() ? std::string(coder.GetData(), n) : std::string();
}

// The shared decoding table is built on first use, possibly by several threads at
// once. Kept as the first Base64 test so that it makes the first use.
TEST(Base64CoderTest, CodersOnSeveralThreadsShareTheTable) {
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. The results are read after the joins.
  std::vector<std::string> results(4);
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&results, t] {
      Base64Coder coder;
      coder.Decode("Zm9vYmFy");
      results[t] = DataPrefix(coder, 6);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, "foobar");
}

// RFC 4648, section 10.
struct Vector {
  const char* data;
  const char* text;
};
constexpr Vector kRfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64CoderTest, EncodesTheRfc4648Vectors) {
  for (const Vector& v : kRfc4648) {
    SCOPED_TRACE(v.data);
    Base64Coder coder;
    coder.Encode(v.data);
    // The text pointer may be null when nothing was encoded, and a std::string must not be built
    // from null.
    EXPECT_EQ(std::string(coder.GetText() ? coder.GetText() : ""), v.text);
    EXPECT_EQ(coder.GetTextLength(), std::strlen(v.text));
  }
}

TEST(Base64CoderTest, DecodesTheRfc4648Vectors) {
  for (const Vector& v : kRfc4648) {
    SCOPED_TRACE(v.text);
    const size_t n = std::strlen(v.data);
    Base64Coder coder;
    coder.Decode(v.text);
    EXPECT_EQ(DataPrefix(coder, n), v.data);
    // The decoded bytes are followed by zeros up to the group's end.
    for (size_t i = n; i < coder.GetDataLength(); ++i) EXPECT_EQ(coder.GetData()[i], 0) << i;

    // As the dispatcher calls it: the count includes the terminator.
    Base64Coder withNul;
    // For "Zg==" the count is 5. The terminating zero must be skipped like white space and not
    // decoded as a character.
    withNul.Decode(v.text, static_cast<unsigned>(std::strlen(v.text) + 1));
    EXPECT_EQ(DataPrefix(withNul, n), v.data);
  }
}

TEST(Base64CoderTest, DecodeEdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    std::string bytes;
  };
  // Only the low seven bits choose the table entry: 0xD1 becomes 0x51, the letter Q, so those four
  // bytes read as QUJD. In "QUJDRA" the last two characters give D, and the group is filled up
  // with two zeros to six bytes. Expected strings with zeros in them carry an explicit length,
  // since they would otherwise end early.
  const Case cases[] = {
      {"group", "QUJD", "ABC"},
      {"padding gives zero bytes", "QQ==", std::string("A\0\0", 3)},
      {"white space and line breaks are skipped", " QU\r\nJ\tD\v\f\a", "ABC"},
      {"top bit ignored in lookup", "\xD1\xD5\xCA\xC4", "ABC"},
      {"short last group completed with zeros", "QUJDRA", std::string("ABCD\0\0", 6)},
      {"all byte values",
       "AAECAwQFBgcICQoLDA0ODw==", std::string("\0\1\2\3\4\5\6\7\10\11\12\13\14\15\16\17", 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Base64Coder coder;
    coder.Decode(c.text.data(), static_cast<unsigned>(c.text.size()));
    EXPECT_EQ(DataPrefix(coder, c.bytes.size()), c.bytes);
  }
}

TEST(Base64CoderTest, BuffersGrowInStepsOf4096AndAreCleared) {
  struct Case {
    uint32_t request;
    uint32_t capacity;
  };
  // A request that is an exact multiple moves on to the next step: 4095 gives 4096, but 4096 gives
  // 8192. A request of 0 allocates nothing, and the data pointer stays null.
  for (const Case& c : {Case{0, 0}, Case{1, 4096}, Case{4095, 4096}, Case{4096, 8192}}) {
    SCOPED_TRACE(c.request);
    Base64Coder fresh;
    ASSERT_TRUE(fresh.ReserveData(c.request));
    EXPECT_EQ(fresh.GetDataCapacity(), c.capacity);
    EXPECT_EQ(fresh.GetData() == nullptr, c.capacity == 0);
  }

  Base64Coder coder;
  ASSERT_TRUE(coder.ReserveData(5000));
  coder.Decode("QUJD");
  EXPECT_EQ(coder.GetDataCapacity(), 8192u);  // never shrinks
  EXPECT_EQ(DataPrefix(coder, 3), "ABC");
  // Reserving less keeps the larger buffer but sets the length to 0 and clears the old bytes.
  ASSERT_TRUE(coder.ReserveData(10));
  EXPECT_EQ(coder.GetDataLength(), 0u);
  EXPECT_EQ(DataPrefix(coder, 3), std::string(3, '\0'));
}

TEST(Base64CoderTest, LargeBinaryRoundTripReusesTheCoder) {
  std::string bytes(20000, '\0');
  // Mixing in the higher bits of the index keeps the pattern from repeating every 256 bytes, so a
  // misplaced block would be noticed.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 8));
  Base64Coder coder;
  coder.Encode(bytes.data(), static_cast<unsigned>(bytes.size()));
  const std::string text(coder.GetText(), coder.GetTextLength());
  // For 20000 bytes this is 4 * 6667 = 26668 characters, the last group being padded.
  EXPECT_EQ(text.size(), 4 * ((bytes.size() + 2) / 3));

  // Lines of 76 characters, as mail and some servers send them.
  std::string wrapped;
  for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  coder.Decode(wrapped.data(), static_cast<unsigned>(wrapped.size() + 1));
  // The capacity covers the length of the wrapped input, line breaks included, which is more than
  // the decoded bytes need.
  EXPECT_GE(coder.GetDataCapacity(), wrapped.size());
  EXPECT_EQ(DataPrefix(coder, bytes.size()), bytes);

  coder.Decode("Zm9v");  // a short text after a long one leaves no stale bytes
  EXPECT_EQ(DataPrefix(coder, 4), std::string("foo\0", 4));
}

}  // namespace
}  // namespace rix

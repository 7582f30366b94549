#include <gtest/gtest.h>

#include <string>

#include "rix/codec/cntrixutil_Authentication.h"

namespace rix {
namespace {

// Prints the high half of a byte first, so 0x90 becomes "90". It lets raw Final output be compared
// without the class's own hex conversion.
std::string HexOf(const unsigned char* digest) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// RFC 1321, appendix A.5, plus one input that spans many blocks.
struct Vector {
  std::string input;
  const char* digest;
};
// The piecewise test picks entries 5 (62 bytes) and 6 (80 bytes) by index, so new entries belong
// at the end.
const Vector kSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
};

TEST(CMessageDigest5Test, Rfc1321Suite) {
  for (const Vector& v : kSuite) {
    SCOPED_TRACE(v.input.substr(0, 80));
    EXPECT_EQ(CMessageDigest5::HexDigest(v.input), v.digest);
  }
}

TEST(CMessageDigest5Test, PiecewiseUpdatesGiveTheOneShotDigest) {
  // Splits around the 56- and 64-byte boundaries of the padding and the blocks.
  const std::string input = kSuite[6].input + kSuite[5].input;  // 142 bytes
  const std::string expected = CMessageDigest5::HexDigest(input);
  CMessageDigest5 md5;
  // One object serves 143 rounds, and the first and last of them include an update of zero bytes.
  for (size_t split = 0; split <= input.size(); ++split) {
    md5.Update(input.data(), split);
    md5.Update(input.data() + split, input.size() - split);
    unsigned char digest[16];
    ASSERT_TRUE(md5.Final(digest, sizeof digest));
    ASSERT_EQ(HexOf(digest), expected) << "split at " << split;  // also: Final resets
  }
  // Padding adds one byte and an 8-byte length: 55 + 9 fills a block of 64 exactly, while 56 bytes
  // spill into a second block.
  for (size_t len : {55u, 56u, 63u, 64u, 65u}) {
    md5.Update(input.data(), len);
    unsigned char digest[16];
    ASSERT_TRUE(md5.Final(digest, sizeof digest));
    EXPECT_EQ(HexOf(digest), CMessageDigest5::HexDigest(input.substr(0, len))) << len;
  }
}

TEST(CMessageDigest5Test, OutputBuffersThatAreTooSmallAreRefused) {
  CMessageDigest5 md5;
  md5.Update("abc", 3);
  unsigned char small[15];
  EXPECT_FALSE(md5.Final(small, sizeof small));
  unsigned char digest[16];
  ASSERT_TRUE(md5.Final(digest, sizeof digest));  // the refused call kept the state
  EXPECT_EQ(HexOf(digest), "900150983cd24fb0d6963f7d28e17f72");

  // 32 digits and the terminator need 33 bytes. The refused call must leave no input behind, or
  // the next one would hash "abcabc".
  char hex[33];
  EXPECT_FALSE(md5.DigestHex("abc", 3, hex, 32));
  ASSERT_TRUE(md5.DigestHex("abc", 3, hex, 33));
  EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace rix

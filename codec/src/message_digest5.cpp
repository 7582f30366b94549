// MD5 as RFC 1321 defines it, written from the algorithm's description.
#include <cstring>

#include "rix/codec/cntrixutil_Authentication.h"

namespace rix {
namespace {

// Per-round shift amounts and the sine-derived constants floor(|sin(i + 1)| * 2^32).
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr uint32_t RotateLeft(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

uint32_t LoadLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void StoreLe32(uint32_t v, unsigned char* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

CMessageDigest5::CMessageDigest5() { Reset(); }

CMessageDigest5::~CMessageDigest5() = default;

void CMessageDigest5::Reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  bitCount_ = 0;
  std::memset(buffer_, 0, sizeof buffer_);
}

void CMessageDigest5::Transform(const unsigned char* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = LoadLe32(block + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t f;
    uint32_t g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const uint32_t next = b + RotateLeft(a + f + kSine[i] + m[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void CMessageDigest5::Update(const void* bytes, size_t n) {
  if (n == 0) return;
  const auto* in = static_cast<const unsigned char*>(bytes);
  size_t used = static_cast<size_t>((bitCount_ >> 3) & 63);
  bitCount_ += static_cast<uint64_t>(n) << 3;
  if (used > 0) {
    const size_t take = n < 64 - used ? n : 64 - used;
    std::memcpy(buffer_ + used, in, take);
    used += take;
    in += take;
    n -= take;
    if (used < 64) return;
    Transform(buffer_);
  }
  for (; n >= 64; in += 64, n -= 64) Transform(in);
  if (n > 0) std::memcpy(buffer_, in, n);
}

bool CMessageDigest5::Final(unsigned char* out, size_t size) {
  if (out == nullptr || size < kDigestSize) return false;
  unsigned char lengthLe[8];
  for (int i = 0; i < 8; ++i) lengthLe[i] = static_cast<unsigned char>(bitCount_ >> (8 * i));
  // Pad with 0x80 and zeros to 56 bytes mod 64, then the bit count.
  static constexpr unsigned char kPadding[64] = {0x80};
  const size_t used = static_cast<size_t>((bitCount_ >> 3) & 63);
  Update(kPadding, used < 56 ? 56 - used : 120 - used);
  Update(lengthLe, sizeof lengthLe);
  for (int i = 0; i < 4; ++i) StoreLe32(state_[i], out + 4 * i);
  Reset();
  return true;
}

bool CMessageDigest5::DigestHex(const void* bytes, size_t n, char* out, size_t size) {
  if (out == nullptr || size <= 2 * kDigestSize) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  Reset();
  Update(bytes, n);
  unsigned char digest[kDigestSize];
  Final(digest, sizeof digest);
  for (size_t i = 0; i < kDigestSize; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  out[2 * kDigestSize] = '\0';
  return true;
}

std::string CMessageDigest5::HexDigest(std::string_view bytes) {
  CMessageDigest5 md5;
  char hex[2 * kDigestSize + 1];
  md5.DigestHex(bytes.data(), bytes.size(), hex, sizeof hex);
  return std::string(hex, 2 * kDigestSize);
}

}  // namespace rix

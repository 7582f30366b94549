#include "rix/codec/base64_coder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace rix {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kNotInAlphabet = 254;
constexpr unsigned char kPad = 255;

using DecodeTable = std::array<unsigned char, 256>;

const DecodeTable& Table() {
  static const DecodeTable table = [] {
    DecodeTable t;
    t.fill(kNotInAlphabet);
    for (unsigned v = 0; v < 64; ++v) t[static_cast<unsigned char>(kAlphabet[v])] = v;
    t['='] = kPad;
    return t;
  }();
  return table;
}

// Bytes 7 to 13 and the space.
bool IsSpace(char ch) {
  const auto b = static_cast<unsigned char>(ch);
  return (b >= 7 && b <= 13) || b == 32;
}

// A byte with its top bit set is looked up like the same byte without it.
unsigned char Lookup(char ch) { return Table()[static_cast<unsigned char>(ch) & 0x7F]; }

// Grows *buffer to hold n bytes (next multiple of the growth step above n)
// when it is smaller, then zero-fills it. On an allocation failure the buffer
// is released and false returned.
bool Reserve(char*& buffer, uint32_t& capacity, uint32_t& length, uint64_t n) {
  length = 0;
  if (capacity < n) {
    const uint64_t size = (n / Base64Coder::kGrowthStep + 1) * Base64Coder::kGrowthStep;
    void* fresh = size <= UINT32_MAX ? std::malloc(size) : nullptr;
    std::free(buffer);
    buffer = static_cast<char*>(fresh);
    capacity = fresh != nullptr ? static_cast<uint32_t>(size) : 0;
    if (fresh == nullptr) return false;
  }
  if (buffer != nullptr) std::memset(buffer, 0, capacity);
  return true;
}

}  // namespace

Base64Coder::~Base64Coder() {
  std::free(data_);
  std::free(text_);
}

const char* Base64Coder::GetData() { return data_; }
const char* Base64Coder::GetText() { return text_; }
uint32_t Base64Coder::GetDataCapacity() { return dataCapacity_; }
uint32_t Base64Coder::GetDataLength() { return dataLength_; }

bool Base64Coder::ReserveText(uint32_t n) { return Reserve(text_, textCapacity_, textLength_, n); }
bool Base64Coder::ReserveData(uint32_t n) { return Reserve(data_, dataCapacity_, dataLength_, n); }

bool Base64Coder::IsWhiteSpace(char ch) { return IsSpace(ch); }

void Base64Coder::SetText(const char* text, unsigned count) {
  if (!ReserveText(count) || text == nullptr) return;
  for (unsigned i = 0; i < count; ++i) {
    if (!IsSpace(text[i])) text_[textLength_++] = text[i];
  }
}

void Base64Coder::SetData(const char* bytes, unsigned count) {
  if (!ReserveData(count) || bytes == nullptr) return;
  if (count > 0) std::memcpy(data_, bytes, count);
  dataLength_ = count;
}

namespace {

// The group steps; the virtual members below forward to them, and the coding
// loops call them directly so that they inline.
inline void Split(const unsigned char* bytes, unsigned char* values) {
  values[0] = bytes[0] >> 2;
  values[1] = static_cast<unsigned char>(((bytes[0] & 0x03) << 4) | (bytes[1] >> 4));
  values[2] = static_cast<unsigned char>(((bytes[1] & 0x0F) << 2) | (bytes[2] >> 6));
  values[3] = bytes[2] & 0x3F;
}

inline void Join(const unsigned char* values, unsigned char* bytes) {
  const unsigned p = values[0], q = values[1], r = values[2], s = values[3];
  bytes[0] = static_cast<unsigned char>((p << 2) | ((q >> 4) & 3));
  bytes[1] = static_cast<unsigned char>((q << 4) | ((r >> 2) & 15));
  bytes[2] = static_cast<unsigned char>((r << 6) | (s & 63));
}

inline void EncodeOne(const unsigned char* group, unsigned n, char* out) {
  unsigned char bytes[3] = {0, 0, 0};
  for (unsigned i = 0; i < n && i < 3; ++i) bytes[i] = group[i];
  unsigned char values[4];
  Split(bytes, values);
  for (unsigned i = 0; i < 4; ++i) out[i] = i <= n ? kAlphabet[values[i]] : '=';
}

// "=" in the last two places counts as 0.
inline void DecodeOne(const unsigned char* values, unsigned char* out) {
  unsigned char v[4] = {values[0], values[1], values[2], values[3]};
  if (v[2] == kPad) v[2] = 0;
  if (v[3] == kPad) v[3] = 0;
  Join(v, out);
}

}  // namespace

void Base64Coder::SplitGroup(const unsigned char* bytes, unsigned char* values) {
  Split(bytes, values);
}
void Base64Coder::JoinGroup(const unsigned char* values, unsigned char* bytes) {
  Join(values, bytes);
}
void Base64Coder::EncodeGroup(const unsigned char* group, unsigned n, char* out) {
  EncodeOne(group, n, out);
}
void Base64Coder::DecodeGroup(const unsigned char* values, unsigned char* out) {
  DecodeOne(values, out);
}

void Base64Coder::Encode(const char* text) {
  Encode(text, text != nullptr ? static_cast<unsigned>(std::strlen(text)) : 0u);
}

void Base64Coder::Encode(const char* bytes, unsigned count) {
  SetData(bytes, count);
  if (!ReserveText(static_cast<uint32_t>(
          std::min<uint64_t>(2ull * dataLength_, UINT32_MAX - kGrowthStep)))) {
    return;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(data_);
  for (uint32_t i = 0; i < dataLength_; i += 3) {
    if (textCapacity_ - textLength_ < 4) return;  // cannot happen with the reserve above
    EncodeOne(in + i, std::min<uint32_t>(3, dataLength_ - i), text_ + textLength_);
    textLength_ += 4;
  }
}

void Base64Coder::Decode(const char* text) {
  Decode(text, text != nullptr ? static_cast<unsigned>(std::strlen(text)) : 0u);
}

void Base64Coder::Decode(const char* text, unsigned count) {
  SetText(text, count);
  if (!ReserveData(count)) return;
  auto* out = reinterpret_cast<unsigned char*>(data_);
  for (uint32_t i = 0; i < textLength_; i += 4) {
    // A short last group is completed with zero values.
    unsigned char values[4] = {0, 0, 0, 0};
    const uint32_t n = std::min<uint32_t>(4, textLength_ - i);
    for (uint32_t k = 0; k < n; ++k) values[k] = Lookup(text_[i + k]);
    if (n < 4) {
      for (auto& v : values) {
        if (v == kPad) v = 0;
      }
    }
    if (dataCapacity_ - dataLength_ < 3) return;  // cannot happen with the reserve above
    DecodeOne(values, out + dataLength_);
    dataLength_ += 3;
  }
}

}  // namespace rix

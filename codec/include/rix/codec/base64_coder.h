// Base64 with the standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/") and
// "=" filling an incomplete last group.
//
// The coder keeps two buffers: data (raw bytes: encoder input, decoder output)
// and text (the Base64 side). A buffer only grows: asking for n bytes when the
// capacity is smaller replaces it by ((n / 4096) + 1) * 4096 bytes; every
// request zero-fills the whole buffer and resets its length.
//
// Decoding never fails: white space (bytes 7-13 and 32) is skipped, "=" counts
// as 0 in the last two places of a group, a short last group is completed with
// zeros, and characters outside the alphabet are not rejected (they decode to
// meaningless bits). Callers take the exact decoded size from elsewhere; the
// decoded bytes stand at the start of the data buffer, followed by zeros.
//
// Thread contract: one thread at a time per coder; the shared decoding table
// is built once, thread-safely.
#pragma once

#include <cstdint>

namespace rix {

class Base64Coder {
 public:
  static constexpr uint32_t kGrowthStep = 4096;

  Base64Coder() = default;
  virtual ~Base64Coder();
  Base64Coder(const Base64Coder&) = delete;
  Base64Coder& operator=(const Base64Coder&) = delete;

  // A NUL-terminated text, without its terminator.
  virtual void Encode(const char* text);
  virtual void Encode(const char* bytes, unsigned count);
  // A NUL-terminated text, without its terminator.
  virtual void Decode(const char* text);
  // Exactly count characters; a NUL among them is decoded like any other
  // character outside the alphabet.
  virtual void Decode(const char* text, unsigned count);

  // Null until the buffer is first allocated.
  virtual const char* GetData();
  virtual const char* GetText();
  virtual uint32_t GetDataCapacity();
  virtual uint32_t GetDataLength();
  uint32_t GetTextCapacity() const { return textCapacity_; }
  uint32_t GetTextLength() const { return textLength_; }

  // Grow (as above) and clear; false when the size cannot be allocated, which
  // leaves the buffer empty.
  virtual bool ReserveText(uint32_t n);
  virtual bool ReserveData(uint32_t n);
  // Reserve count, then copy the characters that are not white space.
  virtual void SetText(const char* text, unsigned count);
  // Reserve count, copy, dataLength = count.
  virtual void SetData(const char* bytes, unsigned count);

 protected:
  // 1 to 3 bytes to 4 characters, "=" filling the missing places.
  virtual void EncodeGroup(const unsigned char* group, unsigned n, char* out);
  // 4 table values to 3 bytes ("=" in the last two places counts as 0).
  virtual void DecodeGroup(const unsigned char* values, unsigned char* out);
  // 3 bytes to 4 six-bit values.
  virtual void SplitGroup(const unsigned char* bytes, unsigned char* values);
  // 4 six-bit values to 3 bytes.
  virtual void JoinGroup(const unsigned char* values, unsigned char* bytes);
  virtual bool IsWhiteSpace(char ch);

 private:
  char* data_ = nullptr;
  char* text_ = nullptr;
  uint32_t dataCapacity_ = 0;
  uint32_t textCapacity_ = 0;
  uint32_t dataLength_ = 0;
  uint32_t textLength_ = 0;
};

}  // namespace rix

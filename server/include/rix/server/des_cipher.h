// DES (FIPS 46-3) on single 8-byte blocks, ECB, with this system's bit
// numbering: bit 1 of a key or block is the least significant bit of byte 0
// and bit 64 the most significant bit of byte 7 (the standard counts from the
// most significant bit of byte 0). The standard's tables are applied to these
// bit numbers, so the most significant bit of every key byte is the ignored
// parity bit. The same result: reverse the bits of every key and block byte,
// run standard DES, reverse the bits of every result byte.
//
// Thread contract: a DesKeySchedule is read-only once built; any thread may use it.
#pragma once

#include <array>
#include <cstdint>

namespace rix {

class DesKeySchedule {
 public:
  explicit DesKeySchedule(const uint8_t key[8]);

  void Encrypt(const uint8_t in[8], uint8_t out[8]) const;
  void Decrypt(const uint8_t in[8], uint8_t out[8]) const;

 private:
  void Crypt(const uint8_t in[8], uint8_t out[8], bool decrypt) const;

  // 16 subkeys of 48 bits, bit 1 of the subkey in bit 47 of the word.
  std::array<uint64_t, 16> subkeys_{};
};

// Reverses the bit order inside one byte (the bridge to standard DES vectors).
uint8_t ReverseBits(uint8_t byte);

}  // namespace rix

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rix::testing {

// Bytes whose order and piece boundaries show in the data: a piece lost,
// repeated or swapped changes the sequence.
inline std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 1024);
  return data;
}

}  // namespace rix::testing

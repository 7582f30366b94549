// Base64Coder::Decode on any text: with an explicit count (the server
// command's path, which passes the text with its terminator) and as a C text.
// The decoded length never passes the coder's capacity.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "rix/codec/base64_coder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = rix::fuzz::Bytes(data, size);
  {
    rix::Base64Coder coder;
    coder.Decode(text.c_str(), static_cast<unsigned>(text.size() + 1));
    if (coder.GetDataLength() > coder.GetDataCapacity()) __builtin_trap();
    volatile uint8_t sink = 0;
    const char* out = coder.GetData();
    for (uint32_t i = 0; out != nullptr && i < coder.GetDataLength(); ++i) sink = sink + out[i];
  }
  {
    rix::Base64Coder coder;
    coder.Decode(text.c_str());
    if (coder.GetDataLength() > coder.GetDataCapacity()) __builtin_trap();
  }
  return 0;
}

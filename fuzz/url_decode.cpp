// UTFConverter::decodeURL on any NUL-terminated text, and UrlDecode on the
// full bytes; the decoded text is never longer than its input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "rix/codec/utf_converter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = rix::fuzz::Bytes(data, size);
  char* decoded = rix::UTFConverter::decodeURL(text.c_str());
  if (decoded == nullptr || std::strlen(decoded) > std::strlen(text.c_str())) __builtin_trap();
  std::free(decoded);
  if (rix::UrlDecode(text).size() > text.size()) __builtin_trap();
  return 0;
}

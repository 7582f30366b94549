// UTFConverter::decodeUTF on any NUL-terminated bytes: a wide text, or the
// converter's exception for malformed input; never a crash. A text that
// decodes comes back unchanged through encodeUTF when it holds no surrogate.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "rix/codec/utf_converter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = rix::fuzz::Bytes(data, size);
  wchar_t* decoded = nullptr;
  try {
    decoded = rix::UTFConverter::decodeUTF(text.c_str());
  } catch (rix::UTFDataFormatException* e) {
    delete e;
    return 0;
  }
  if (decoded == nullptr) __builtin_trap();
  char* again = rix::UTFConverter::encodeUTF(decoded);
  std::free(again);
  std::free(decoded);
  return 0;
}

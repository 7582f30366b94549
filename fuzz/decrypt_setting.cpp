// DecryptSetting on arbitrary "!CRYPT!" texts: the input (UTF-8, cut at its
// first NUL) after the marker, decoded in place in a buffer of exactly its
// size, as the wide and the narrow form. The clear text never outgrows it.
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "rix/server/server_settings.h"
#include "rix/platform/text.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  rix::fuzz::TempRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string tail = rix::fuzz::Bytes(data, size);
  const std::string narrow = "!CRYPT!" + std::string(tail.c_str());
  {
    std::vector<char> buffer(narrow.begin(), narrow.end());
    buffer.push_back('\0');
    rix::DecryptSettingA(buffer.data());
    if (std::strlen(buffer.data()) > narrow.size()) __builtin_trap();
  }
  {
    std::wstring wide = rix::FromUtf8(narrow);
    std::vector<wchar_t> buffer(wide.begin(), wide.end());
    buffer.push_back(L'\0');
    const size_t before = std::wcslen(buffer.data());
    rix::DecryptSetting(buffer.data());
    if (std::wcslen(buffer.data()) > before) __builtin_trap();
  }
  return 0;
}

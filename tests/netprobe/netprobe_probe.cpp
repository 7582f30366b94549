// netprobe_probe: calls one libnetprobe export and prints its answer.
//
//   netprobe_probe names|gateways|alladdr|addr|info  auto|null|<chars>  [adapter]
//
// "auto" asks for the size first and then calls with a buffer of that size;
// "null" calls once without a buffer (size 100); a number calls once with a
// buffer of that many characters. Prints "rc=<result> size=<size>" on the
// first line, then the text as UTF-8 (for "info": the 8 bytes in hex).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rix/netprobe/netprobe.h"

namespace {

int32_t Call(const std::string& what, wchar_t* buffer, uint32_t* size, const char* adapter) {
  if (what == "names") return EnumAdapterName(buffer, size);
  if (what == "gateways") return GetAllGatewaysInfo(buffer, size);
  if (what == "alladdr") return GetAllAddressesInfo(buffer, size);
  return GetAddressesInfo(buffer, size, adapter);
}

void PrintUtf8(const wchar_t* text) {
  for (; *text != L'\0'; ++text) {
    const auto c = static_cast<uint32_t>(*text);
    if (c < 0x80) {
      std::putchar(static_cast<int>(c));
    } else if (c < 0x800) {
      std::putchar(static_cast<int>(0xC0 | (c >> 6)));
      std::putchar(static_cast<int>(0x80 | (c & 0x3F)));
    } else {
      std::putchar(static_cast<int>(0xE0 | ((c >> 12) & 0x0F)));
      std::putchar(static_cast<int>(0x80 | ((c >> 6) & 0x3F)));
      std::putchar(static_cast<int>(0x80 | (c & 0x3F)));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "--help") == 0) {
    std::puts("Usage: netprobe_probe names|gateways|alladdr|addr|info auto|null|<chars> [adapter]");
    return argc < 3 ? 2 : 0;
  }
  const std::string what = argv[1], mode = argv[2];
  const char* adapter = argc > 3 ? argv[3] : nullptr;
  if (what == "info") {
    unsigned char info[8];
    std::memset(info, 0xEE, sizeof info);
    const int32_t rc = GetAdapterInfo(info, adapter);
    std::printf("rc=%d size=8\n", rc);
    for (unsigned char b : info) std::printf("%02x", b);
    return 0;
  }
  uint32_t size = 0;
  std::vector<wchar_t> buffer;
  int32_t rc = 0;
  if (mode == "auto") {
    rc = Call(what, nullptr, &size, adapter);
    if (rc == NETPROBE_E_BUFFER) {
      buffer.assign(size, L'#');
      rc = Call(what, buffer.data(), &size, adapter);
    }
  } else if (mode == "null") {
    size = 100;
    rc = Call(what, nullptr, &size, adapter);
  } else {
    size = static_cast<uint32_t>(std::strtoul(mode.c_str(), nullptr, 10));
    buffer.assign(size + 1, L'#');
    rc = Call(what, buffer.data(), &size, adapter);
  }
  std::printf("rc=%d size=%u\n", rc, size);
  if (rc == NETPROBE_OK && !buffer.empty()) PrintUtf8(buffer.data());
  return 0;
}

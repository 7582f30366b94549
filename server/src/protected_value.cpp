// The "!CRYPT!" form of a protected setting: reader, writer and the cipher settings.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "rix/server/des_cipher.h"
#include "rix/server/server_settings.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/error.h"
#include "rix/platform/registry.h"

namespace rix {
namespace {

// The built-in defaults of the deployment's cipher settings are the settings
// table's (settings_table.h).

// Work buffers of the decoder: the text after the marker, and one token.
constexpr size_t kWorkBufferBytes = 40960;
constexpr size_t kTokenBufferBytes = 512;

void ReportUnusable(const wchar_t* name) {
  RIX_TRACE(kTraceError,
            L"[RIX Client Util][ReadRixSetting] The value '%ls' is not usable; the built-in "
            L"default applies.",
            name);
}

void ReportOwnerOnly(const wchar_t* name) {
  RIX_TRACE(kTraceError,
            L"[RIX Client Util][ReadRixSetting] The value '%ls' can be read only by the "
            L"registry's owner; the built-in default applies.",
            name);
}

// Reads a value of the Rix sub-key quietly: 0, 2 when it is missing, 5 when
// only the registry's owner may read it, or another code of the registry.
uint32_t ReadRaw(const wchar_t* name, uint32_t* type, std::string* data) {
  uint32_t size = 0;
  const uint32_t rc = platform::RegQueryValueAt(platform::HKEY_LOCAL_MACHINE, kRegRixKey, name,
                                                type, nullptr, &size, nullptr);
  if (rc != 0) return rc;
  data->assign(size, '\0');
  return platform::RegQueryValueAt(platform::HKEY_LOCAL_MACHINE, kRegRixKey, name, type,
                                   data->data(), &size, nullptr);
}

// Notes in *denied a setting that only the registry's owner may read.
void ReadText(const wchar_t* name, std::string& out, bool* denied) {
  uint32_t type = 0;
  std::string data;
  const uint32_t rc = ReadRaw(name, &type, &data);
  if (rc == platform::kErrAccessDenied) {
    *denied = true;
    return ReportOwnerOnly(name);
  }
  if (rc != 0) return;
  if (type != platform::REG_SZ) return ReportUnusable(name);
  std::wstring text = FromUtf16Le(data.data(), data.size());
  text = text.substr(0, text.find(L'\0'));
  out = ToUtf8(text);
}

template <typename T>
void ReadNumber(const wchar_t* name, T& out, bool* denied) {
  platform::RegValueRead read{kRegRixKey, name};
  read.error = ReadRaw(name, &read.type, &read.data);
  if (read.error == platform::kErrAccessDenied) *denied = true;
  out = static_cast<T>(ReadRixSetting(read, out));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A nibble of a cipher block: anything but a hexadecimal digit counts as 0.
uint8_t Nibble(char c) { return static_cast<uint8_t>(HexValue(c) < 0 ? 0 : HexValue(c)); }

// 16 hexadecimal digits as 8 bytes; false (block untouched) for any other text.
bool ParseBaseBlock(std::string_view text, std::array<uint8_t, 8>& block) {
  if (text.size() != 16) return false;
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < 8; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  block = bytes;
  return true;
}

uint32_t CheckValue(const uint8_t* bytes, size_t length, uint32_t seed) {
  uint32_t check = seed;
  for (size_t w = 0; w < length / 4; ++w) {
    uint32_t word = 0;
    for (int i = 3; i >= 0; --i) word = (word << 8) | bytes[4 * w + static_cast<size_t>(i)];
    check ^= word;
  }
  return check;
}

}  // namespace

uint32_t ReadRixSetting(const wchar_t* name, uint32_t defaultValue) {
  platform::RegValueRead read{kRegRixKey, name};
  read.error = ReadRaw(name, &read.type, &read.data);
  return ReadRixSetting(read, defaultValue);
}

uint32_t ReadRixSetting(const platform::RegValueRead& read, uint32_t defaultValue) {
  if (read.error == platform::kErrAccessDenied) {
    ReportOwnerOnly(std::wstring(read.name).c_str());
    return defaultValue;
  }
  if (read.error != 0) return defaultValue;
  if (read.type != platform::REG_DWORD || read.data.size() != 4) {
    ReportUnusable(std::wstring(read.name).c_str());
    return defaultValue;
  }
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<uint8_t>(read.data[static_cast<size_t>(i)]);
  return value;
}

ProtectSettings DefaultProtectSettings() {
  ProtectSettings settings{ToUtf8(SettingNamed("ProtectKeyA").defaultText),
                           ToUtf8(SettingNamed("ProtectKeyB").defaultText),
                           {},
                           static_cast<uint16_t>(SettingNamed("ProtectSeed").defaultNumber),
                           static_cast<uint16_t>(SettingNamed("ProtectMask").defaultNumber),
                           SettingNamed("ProtectCheckSeed").defaultNumber};
  ParseBaseBlock(ToUtf8(SettingNamed("ProtectBaseBlock").defaultText), settings.baseBlock);
  return settings;
}

ProtectSettings ReadProtectSettings(bool* ownerOnly) {
  bool denied = false;
  ProtectSettings settings = DefaultProtectSettings();
  ReadText(kValProtectKeyA, settings.keyA, &denied);
  ReadText(kValProtectKeyB, settings.keyB, &denied);
  std::string base;
  ReadText(kValProtectBaseBlock, base, &denied);
  if (!base.empty() && !ParseBaseBlock(base, settings.baseBlock)) {
    ReportUnusable(kValProtectBaseBlock);
  }
  ReadNumber(kValProtectSeed, settings.seed, &denied);
  ReadNumber(kValProtectMask, settings.mask, &denied);
  ReadNumber(kValProtectCheckSeed, settings.checkSeed, &denied);
  if (ownerOnly != nullptr) *ownerOnly = denied;
  return settings;
}

std::array<uint8_t, 8> DeriveProtectKey(const ProtectSettings& settings) {
  uint16_t words[4];
  for (int i = 0; i < 4; ++i) {
    words[i] =
        static_cast<uint16_t>(settings.baseBlock[2 * i] | (settings.baseBlock[2 * i + 1] << 8));
  }
  static constexpr int kOrder[4] = {0, 2, 1, 3};
  uint16_t running = settings.seed;
  const char* b = settings.keyB.c_str();
  const char* a = settings.keyA.c_str();
  for (int step = 0; step < 4 && (*a != '\0' || *b != '\0'); ++step) {
    const uint16_t word =
        static_cast<uint16_t>(static_cast<uint8_t>(*b) + 256 * static_cast<uint8_t>(*a));
    running = static_cast<uint16_t>(running ^ word ^ settings.mask);
    words[kOrder[step]] = static_cast<uint16_t>(words[kOrder[step]] ^ running);
    if (*a != '\0') ++a;
    if (*b != '\0') ++b;
  }
  std::array<uint8_t, 8> key{};
  for (int i = 0; i < 4; ++i) {
    key[2 * i] = static_cast<uint8_t>(words[i]);
    key[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
  }
  return key;
}

void DecryptToken(const char* token, const uint8_t key[8], uint32_t checkSeed, std::string& out) {
  // A token is looked at through a zeroed buffer of fixed size: characters
  // missing from a short token read as NUL.
  char buffer[kTokenBufferBytes] = {};
  std::strncpy(buffer, token, kTokenBufferBytes - 1);
  const int n = buffer[0] - '0';
  const int high = HexValue(buffer[1]);
  const int low = high < 0 ? -1 : HexValue(buffer[2]);
  const int length = low < 0 ? -1 : high * 16 + low;
  if (n < 0 || n > 8 || length < 0 || length > 64 || n != (length + 7) / 8) {
    out.assign(buffer);
    return;
  }
  const DesKeySchedule schedule(key);
  uint8_t plain[64] = {};
  for (int i = 0; i < n; ++i) {
    uint8_t block[8];
    const char* hex = buffer + 3 + 16 * i;
    for (int j = 0; j < 8; ++j) {
      block[j] = static_cast<uint8_t>(Nibble(hex[2 * j]) << 4 | Nibble(hex[2 * j + 1]));
    }
    schedule.Decrypt(block, plain + 8 * i);
  }
  char check[9];
  std::snprintf(check, sizeof check, "%08X",
                CheckValue(plain, static_cast<size_t>(length), checkSeed));
  const char* source = std::memcmp(check, buffer + 3 + 16 * n, 8) == 0
                           ? reinterpret_cast<const char*>(plain)
                           : buffer;
  // The output ends after L bytes, or at a NUL before.
  out.assign(source, strnlen(source, static_cast<size_t>(length)));
}

void DecryptToken(const char* token, const uint8_t key[8], std::string& out) {
  DecryptToken(token, key, ReadProtectSettings().checkSeed, out);
}

void DecryptTokens(const char* protectedText, const ProtectSettings& settings,
                   std::string& result) {
  const std::array<uint8_t, 8> key = DeriveProtectKey(settings);
  result.clear();
  std::string_view rest(protectedText);
  std::string token;
  std::string clear;
  while (!rest.empty()) {
    const size_t end = rest.find('!');
    token.assign(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (token.empty()) continue;
    DecryptToken(token.c_str(), key.data(), settings.checkSeed, clear);
    result += clear;
  }
}

void DecryptTokens(const char* protectedText, char* result) {
  std::string clear;
  DecryptTokens(protectedText, ReadProtectSettings(), clear);
  // Never longer than the protected text; cut to it all the same.
  const size_t n = strnlen(clear.c_str(), std::strlen(protectedText));
  std::memcpy(result, clear.c_str(), n);
  result[n] = '\0';
}

int DecryptSettingA(char* value) {
  if (value == nullptr || value[0] == '\0') return 1;
  if (std::strncmp(value, kProtectMarker, kProtectMarkerLength) != 0) {
    value[0] = '\0';
    return 1;
  }
  const std::string work(value + kProtectMarkerLength,
                         strnlen(value + kProtectMarkerLength, kWorkBufferBytes - 1));
  std::string clear;
  DecryptTokens(work.c_str(), ReadProtectSettings(), clear);
  const size_t n = strnlen(clear.c_str(), std::strlen(value));
  std::memcpy(value, clear.c_str(), n);
  value[n] = '\0';
  return 1;
}

int DecryptSetting(wchar_t* value) {
  if (value == nullptr) return 1;
  const size_t original = std::wcslen(value);
  if (std::wcsncmp(value, L"!CRYPT!", kProtectMarkerLength) != 0) {
    value[0] = L'\0';
    return 1;
  }
  std::string narrow = ToUtf8(std::wstring_view(value, original));
  DecryptSettingA(narrow.data());
  const std::wstring clear = FromUtf8(narrow.c_str());
  const size_t n = clear.size() < original ? clear.size() : original;
  std::wmemcpy(value, clear.data(), n);
  value[n] = L'\0';
  return 1;
}

std::string EncryptSetting(const std::string& clearText, const ProtectSettings& settings) {
  const std::array<uint8_t, 8> key = DeriveProtectKey(settings);
  const DesKeySchedule schedule(key.data());
  std::string text(clearText.c_str());  // a NUL ends the text, as it ends the decoded one
  std::string out(kProtectMarker);
  for (size_t offset = 0; offset < text.size() || offset == 0; offset += kProtectTokenMax) {
    const size_t length = std::min(kProtectTokenMax, text.size() - offset);
    const size_t blocks = (length + 7) / 8;
    uint8_t plain[64] = {};
    std::memcpy(plain, text.data() + offset, length);
    static constexpr char kHex[] = "0123456789ABCDEF";
    const char head[4] = {static_cast<char>('0' + blocks), kHex[(length >> 4) & 0xF],
                          kHex[length & 0xF], '\0'};
    if (offset != 0) out += '!';
    out += head;
    for (size_t i = 0; i < blocks; ++i) {
      uint8_t cipher[8];
      schedule.Encrypt(plain + 8 * i, cipher);
      char hex[17];
      for (int j = 0; j < 8; ++j) std::snprintf(hex + 2 * j, 3, "%02X", cipher[j]);
      out += hex;
    }
    char check[9];
    std::snprintf(check, sizeof check, "%08X", CheckValue(plain, length, settings.checkSeed));
    out += check;
    if (text.empty()) break;
  }
  return out;
}

}  // namespace rix

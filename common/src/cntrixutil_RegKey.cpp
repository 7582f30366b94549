#include "rix/common/cntrixutil_RegKey.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/error.h"

namespace rix {
namespace {

using namespace platform;

constexpr const wchar_t* kSource = L"cntrixutil_RegKey";
constexpr const char* kSourceA = "cntrixutil_RegKey";

// What a text read sees at most: a buffer of 2050 bytes (1025 UTF-16 units)
// for the wide form, 1025 bytes for the narrow one.
constexpr uint32_t kWideQueryBytes = 2050;
constexpr uint32_t kNarrowQueryBytes = 1025;

// Closes a key handle on scope exit.
class KeyHolder {
 public:
  // A handle of 0 means that nothing is held, so a failed open leaves nothing to close.
  KeyHolder() = default;
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  ~KeyHolder() {
    if (key_ != 0) RegCloseKey(key_);
  }
  // Gives the open and create calls a place to store the handle. A handle already held is not
  // closed first, so use this only on an empty holder.
  HKEY* Out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = 0;
};

// Null arguments become empty text, because string constructors and the %s and %ls formats need a
// real pointer.
const wchar_t* OrEmpty(const wchar_t* text) { return text != nullptr ? text : L""; }
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Copies at most capacity - 1 characters and terminates.
void CopyText(wchar_t* out, uint32_t capacity, std::wstring_view text) {
  // The capacity must be at least 1, since capacity - 1 would wrap around at 0; the readers return
  // before this for a zero capacity. With capacity 4, "abcdef" is stored as "abc" and the
  // terminator.
  const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::wmemcpy(out, text.data(), n);
  out[n] = L'\0';
}

// As above for UTF-8, never cutting a character in two.
void CopyText(char* out, uint32_t capacity, std::string_view text) {
  size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  // text[n] is the first byte left out. If it is a continuation byte, the cut falls inside a
  // character and moves back to that character's start: with capacity 3, the bytes 61 C3 A9 give n
  // = 2, then n = 1, and only 61 is kept.
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

std::wstring SystemMessage(uint32_t code) { return FromUtf8(platform::ErrorMessage(code)); }

}  // namespace

std::wstring GetRootKeyName(HKEY root) {
  switch (root) {
    case HKEY_LOCAL_MACHINE:
      return L"HKLM";
    case HKEY_CURRENT_USER:
      return L"HKCU";
    case HKEY_CLASSES_ROOT:
      return L"HKCR";
    case HKEY_USERS:
      return L"HKU";
    case HKEY_CURRENT_CONFIG:
      return L"HKCC";
    // An unlisted root gives an empty name, which the callers here use only in trace text.
    default:
      return L"";
  }
}

// `data` must point at four bytes for REG_DWORD or at NUL-terminated wide text for REG_SZ. The key
// is opened or created before type and data are checked, so a call that returns 0 may still have
// created the key.
int PutRegSetting(HKEY root, const wchar_t* subKey, const wchar_t* valueName, const void* data,
                  uint32_t type) {
  subKey = OrEmpty(subKey);
  const std::wstring rootName = GetRootKeyName(root);
  KeyHolder key;
  const uint32_t openError = RegOpenKey(root, subKey, KEY_SET_VALUE, key.Out());
  if (openError != kErrSuccess) {
    TraceW(kTraceWarning, kSource, __LINE__,
           L"[RIX Client Util][PutRegSetting] Registry key '%ls\\%ls' does not exist. Will attempt "
           L"to create the key. Error=%ld.",
           rootName.c_str(), subKey, static_cast<long>(openError));
    uint32_t disposition = 0;
    // The open can fail for reasons other than a missing key, so the create call may find an
    // existing one; the disposition tells the two cases apart in the trace.
    const uint32_t createError =
        RegCreateKey(root, subKey, KEY_ALL_ACCESS, key.Out(), &disposition);
    if (createError != kErrSuccess) {
      TraceW(kTraceError, kSource, __LINE__,
             L"[RIX Client Util][PutRegSetting] Can't create registry key '%ls\\%ls'. Error=%ld.\n",
             rootName.c_str(), subKey, static_cast<long>(createError));
      return 0;
    }
    if (disposition == REG_CREATED_NEW_KEY) {
      TraceW(kTraceInfo, kSource, __LINE__,
             L"[RIX Client Util][PutRegSetting] The key '%ls\\%ls' did not exist and was created.",
             rootName.c_str(), subKey);
    } else {
      TraceW(kTraceInfo, kSource, __LINE__,
             L"[RIX Client Util][PutRegSetting] The key '%ls\\%ls' existed and was simply opened "
             L"without being changed.",
             rootName.c_str(), subKey);
    }
  }

  std::string bytes;
  if (type == REG_DWORD) {
    if (data != nullptr) {
      uint32_t value = 0;
      // Copying the bytes puts no alignment demand on the caller's pointer.
      std::memcpy(&value, data, sizeof value);
      // Stores the low byte first on any host: 0x12345678 becomes 78 56 34 12.
      for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
    }
  } else if (type == REG_SZ) {
    if (data != nullptr) {
      bytes = ToUtf16Le(static_cast<const wchar_t*>(data));
      // The stored size includes the two-byte terminator, so "ab" takes six bytes and an empty
      // text two.
      bytes.append(2, '\0');
    }
  } else {
    TraceW(
        kTraceError, kSource, __LINE__,
        L"[RIX Client Util][PutRegSetting] Unsupported registry key type %ld. Will skip registry "
        L"key writing.",
        static_cast<long>(type));
    return 0;
  }

  // Null data skips the system call and takes an error code of its own, so both kinds of failure
  // share the report below.
  const uint32_t setError = data == nullptr
                                ? static_cast<uint32_t>(kErrInvalidParameter)
                                : RegSetValue(key.get(), OrEmpty(valueName), type, bytes.data(),
                                              static_cast<uint32_t>(bytes.size()));
  if (setError != kErrSuccess) {
    const std::wstring message = SystemMessage(setError);
    TraceW(kTraceError, kSource, __LINE__,
           L"[RIX Client Util][PutRegSetting] RegSetValueEx() failed with error %d: %ls ]",
           static_cast<int>(setError), message.c_str());
    return 0;
  }
  return 1;
}

int GetRegStrSetting(HKEY root, const wchar_t* subKey, const wchar_t* valueName, wchar_t* out,
                     uint32_t capacity, const wchar_t* defaultText) {
  if (out == nullptr || capacity == 0) return 0;
  RegValueRead read{OrEmpty(subKey), OrEmpty(valueName)};
  // Whatever the value's type, its bytes are read as UTF-16 text.
  char buffer[kWideQueryBytes] = {};
  // Goes in as the buffer's capacity and, after a successful query, is used as the number of bytes
  // read.
  uint32_t size = sizeof buffer;
  read.error =
      RegQueryValueAt(root, read.subKey, read.name, nullptr, buffer, &size, &read.keyFound);
  if (read.error == kErrSuccess) read.data.assign(buffer, size);
  return GetRegStrSetting(root, read, out, capacity, defaultText);
}

// Decodes a finished read without touching the registry. An output that is null or has no room is
// refused before anything is written.
int GetRegStrSetting(HKEY, const RegValueRead& read, wchar_t* out, uint32_t capacity,
                     const wchar_t* defaultText) {
  if (out == nullptr || capacity == 0) return 0;
  CopyText(out, capacity, OrEmpty(defaultText));
  if (!read.keyFound) {
    TraceW(kTraceError, kSource, __LINE__,
           L"[RIX Client Util][GetRegStrSetting] Unable to query registry key '%ls\\%ls\\%ls'. "
           L"Error=%ld.",
           L"HKLM", std::wstring(read.subKey).c_str(), std::wstring(read.name).c_str(),
           static_cast<long>(read.error));
    return 0;
  }
  // A value larger than the reader's buffer is not read.
  if (read.error != kErrSuccess || read.data.size() > kWideQueryBytes) return 0;
  const std::string& buffer = read.data;
  // Counts units up to the first NUL or the end of the data, as stored text need not be
  // terminated. Both bytes must be zero, because a character such as U+0100 has a zero low byte.
  // An odd last byte is ignored: five bytes give at most two units.
  size_t units = 0;
  while (units < buffer.size() / 2 && (buffer[2 * units] != 0 || buffer[2 * units + 1] != 0)) {
    ++units;
  }
  // An empty stored text counts as a success and replaces the default.
  CopyText(out, capacity, FromUtf16Le(buffer.data(), units * 2));
  return 1;
}

int GetRegStrSetting(HKEY root, const char* subKey, const char* valueName, char* out,
                     uint32_t capacity, const char* defaultText) {
  if (out == nullptr || capacity == 0) return 0;
  subKey = OrEmpty(subKey);
  valueName = OrEmpty(valueName);
  CopyText(out, capacity, OrEmpty(defaultText));
  // A text that fits 1025 bytes in UTF-8 fits this many bytes in UTF-16.
  char buffer[2 * kNarrowQueryBytes] = {};
  uint32_t size = sizeof buffer;
  uint32_t type = REG_NONE;
  bool keyFound = false;
  const uint32_t error =
      RegQueryValueAt(root, FromUtf8(subKey), FromUtf8(valueName), &type, buffer, &size, &keyFound);
  if (!keyFound) {
    const std::string rootName = ToUtf8(GetRootKeyName(root));
    TraceA(kTraceError, kSourceA, __LINE__,
           "[RIX Client Util][GetRegStrSetting] Unable to query registry key '%s\\%s\\%s'. "
           "Error=%ld.",
           rootName.c_str(), subKey, valueName, static_cast<long>(error));
    return 0;
  }
  // The key exists but its value could not be read: the default stays and nothing is traced.
  if (error != kErrSuccess) return 0;
  std::string data(buffer, size);
  // Text values are seen in this system's code page (UTF-8), as the narrow
  // interface presents them; other types as their bytes.
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    data = ToUtf8(FromUtf16Le(data.data(), data.size()));
  }
  // The limit applies after conversion and includes a stored terminator, so 1024 bytes of text
  // plus NUL just fit.
  if (data.size() > kNarrowQueryBytes) return 0;
  // The text ends at its first NUL, so a REG_MULTI_SZ value yields only its first string. Without
  // a NUL, find gives npos and substr keeps everything.
  CopyText(out, capacity, std::string_view(data).substr(0, data.find('\0')));
  return 1;
}

int GetRegDWSetting(HKEY root, const wchar_t* subKey, const wchar_t* valueName, uint32_t* out,
                    uint32_t defaultValue) {
  if (out == nullptr) return 0;
  RegValueRead read{OrEmpty(subKey), OrEmpty(valueName)};
  unsigned char bytes[4] = {};
  uint32_t size = sizeof bytes;
  // No key-found flag is requested, because the decoding overload treats a missing key and a
  // missing value alike.
  read.error = RegQueryValueAt(root, read.subKey, read.name, nullptr, bytes, &size, nullptr);
  if (read.error == kErrSuccess) read.data.assign(reinterpret_cast<const char*>(bytes), size);
  return GetRegDWSetting(root, read, out, defaultValue);
}

int GetRegDWSetting(HKEY root, const RegValueRead& read, uint32_t* out, uint32_t defaultValue) {
  if (out == nullptr) return 0;
  *out = defaultValue;
  // Whatever the value's type: exactly four bytes make the number. A missing
  // key and a failed query are reported alike, each with its own code.
  const std::string& bytes = read.data;
  // The bytes are combined low byte first, the reverse of PutRegSetting: 78 56 34 12 gives
  // 0x12345678. A two-byte value is refused and the default stays.
  if (read.error == kErrSuccess && bytes.size() == 4) {
    *out = static_cast<uint32_t>(static_cast<unsigned char>(bytes[0])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[1])) << 8) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[3])) << 24);
    return 1;
  }
  // A longer value does not fit the reader's four bytes.
  const uint32_t queryError =
      read.error == kErrSuccess && bytes.size() > 4 ? kErrMoreData : read.error;
  const std::wstring rootName = GetRootKeyName(root);
  TraceW(kTraceError, kSource, __LINE__,
         L"[RIX Client Util][GetRegDWSetting] Unable to query registry key '%ls\\%ls\\%ls'. "
         L"Error=%ld.",
         rootName.c_str(), std::wstring(read.subKey).c_str(), std::wstring(read.name).c_str(),
         static_cast<long>(queryError));
  return 0;
}

}  // namespace rix

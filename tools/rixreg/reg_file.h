// The registry text file: a header line, then [KEY] sections with one value
// per line, as Windows .reg files of version 5 (written here in UTF-8).
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Example]
//   @="default value"
//   "Text"="with \\ and \" escaped"
//   "Count"=dword:0000001e
//   "Big"=hex(b):01,00,00,00,00,00,00,00
//   "Blob"=hex:de,ad,be,ef
//   "Gone"=-
//   [-HKEY_LOCAL_MACHINE\SOFTWARE\Obsolete]
//
// Every value survives a write and a read byte for byte: text that a quoted
// string cannot carry exactly (no terminating NUL, an inner NUL, control
// characters, broken UTF-16) is written as hex(1), a DWORD of another size
// than 4 as hex(4). Names escape "\", "\"" and control characters (\n, \r,
// \t, \0, \xHH).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rix/platform/registry.h"

namespace rixreg {

using rix::platform::HKEY;

struct FileValue {
  std::wstring name;  // empty: the key's default value ("@")
  bool remove = false;
  uint32_t type = 0;
  std::string data;  // the stored bytes
};

struct FileSection {
  HKEY root = 0;
  std::wstring path;  // below the root, "\" separated; empty for the root
  bool remove = false;
  std::vector<FileValue> values;
};

inline constexpr std::string_view kRegFileHeader = "Windows Registry Editor Version 5.00";

// Splits "HKLM\\SOFTWARE\\X" (short or long root names, any ASCII case).
bool ParseKeyName(std::wstring_view text, HKEY* root, std::wstring* path);
std::wstring LongRootName(HKEY root);

// The whole file. Fails (with a message) for a key name that a section line
// cannot carry (control characters).
bool FormatRegFile(const std::vector<FileSection>& sections, std::string* out, std::string* error);
// Parses a whole file (UTF-8, with or without a BOM, or UTF-16LE with a BOM).
// On failure `error` names the line.
bool ParseRegFile(std::string_view text, std::vector<FileSection>* sections, std::string* error);

}  // namespace rixreg

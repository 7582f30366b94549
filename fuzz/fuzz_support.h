// Shared set-up of the harnesses: a private temporary root holding the
// registry database, the runtime folder, the settings folder and an
// application folder, so that nothing a harness does reaches the machine's
// own state. The root goes when the process ends normally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rix::fuzz {

// Creates the root (once) and points RIX_REGISTRY, RIX_RUNTIME_DIR and
// RIX_CONFIG_DIR into it; returns its path.
const std::string& TempRoot();

// The application folder below the root, named by the registry's
// "Application Path" (created on first use).
const std::string& AppFolder();

// Stores a REG_SZ / REG_DWORD under the base key of the temporary registry.
void SetBaseString(const wchar_t* name, const std::wstring& value);
void SetBaseDword(const wchar_t* name, uint32_t value);

// The bytes as a standard string.
inline std::string Bytes(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace rix::fuzz

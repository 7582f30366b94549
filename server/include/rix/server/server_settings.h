// Where the management server is, who this client is, and the proxy between
// them: read from the base key afresh for every request (nothing is cached).
// Also the protected-value form ("!CRYPT!" + tokens) a proxy password may be
// stored in, with both its reader and its writer.
//
// Thread contract: every function is stateless; any thread may call any of
// them at any time. Secrets (key strings, passwords, clear texts) are never
// traced.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rix/common/settings_table.h"
#include "rix/platform/registry.h"

namespace rix {

// Zero-filled, then filled from the registry; texts are NUL-terminated and cut
// to their capacity minus one.
struct ServerSettings {
  wchar_t guid[40];
  wchar_t virtualPath[260];
  wchar_t server[128];
  uint32_t serverPort;
  uint32_t useProxy;  // 1 exactly when the registry value UseProxy is 1
  wchar_t proxyServer[128];
  wchar_t proxyLogin[64];
  wchar_t proxyPassword[128];  // clear text once decoded
  uint32_t proxyPort;
};

// Fills `out`; never fails (unreadable values stay empty or 0).
void GetServerSettings(ServerSettings& out);
// A REG_DWORD of the Rix sub-key read quietly: a missing value gives the
// default without a trace line; a value of another type or size, or one that
// only the registry's owner may read (asked for by another account), gives
// the default with a level-4 line naming the value (never its content).
uint32_t ReadRixSetting(const wchar_t* name, uint32_t defaultValue);

// GetServerSettings in two halves, so that a caller can read the server
// settings and its own values in one database read (platform
// RegQueryValuesAt): AddServerSettingsReads appends the entries it needs
// (kServerSettingsReads of them, under HKEY_LOCAL_MACHINE), FillServerSettings
// fills the record from those entries with GetServerSettings' results and
// trace lines.
inline constexpr size_t kServerSettingsReads = 9;
void AddServerSettingsReads(std::vector<platform::RegValueRead>& reads);
void FillServerSettings(ServerSettings& out, std::span<const platform::RegValueRead> reads);
// RegQueryValuesAt under HKEY_LOCAL_MACHINE; when the database cannot be read
// at all, every entry holds that failure (as separate reads would have).
void ReadSettingsBatch(std::span<platform::RegValueRead> reads);
// ReadRixSetting on an entry already read (its name is the entry's).
uint32_t ReadRixSetting(const platform::RegValueRead& read, uint32_t defaultValue);

// "http://" (or "https://" when secure) + server + ":" + low 16 bits of the port.
void MakeServerBaseURL(std::wstring& out, const ServerSettings& settings, bool secure);

inline constexpr const char kProtectMarker[] = "!CRYPT!";
inline constexpr size_t kProtectMarkerLength = 7;
// Longest clear text one token carries.
inline constexpr size_t kProtectTokenMax = 64;

// The deployment's cipher settings: REG_SZ / REG_DWORD values under the Rix
// sub-key, each with a built-in default. They must match the writer of the
// protected values (rixprotect uses the same ones). A missing value gives the
// default silently; a value of the wrong type or form gives the default with a
// level-4 line naming the value (never its content). Like the protected value
// itself they are for the registry's owner only: read by another account,
// each gives the default with a level-4 line, and ReadProtectSettings sets
// *ownerOnly (when given), so that a caller can refuse to go on with defaults.
inline constexpr const wchar_t* kValProtectKeyA = SettingNamed("ProtectKeyA").wideName;
inline constexpr const wchar_t* kValProtectKeyB = SettingNamed("ProtectKeyB").wideName;
inline constexpr const wchar_t* kValProtectBaseBlock = SettingNamed("ProtectBaseBlock").wideName;
inline constexpr const wchar_t* kValProtectSeed = SettingNamed("ProtectSeed").wideName;
inline constexpr const wchar_t* kValProtectMask = SettingNamed("ProtectMask").wideName;
inline constexpr const wchar_t* kValProtectCheckSeed = SettingNamed("ProtectCheckSeed").wideName;

struct ProtectSettings {
  std::string keyA;
  std::string keyB;
  std::array<uint8_t, 8> baseBlock;
  uint16_t seed;
  uint16_t mask;
  uint32_t checkSeed;
};

ProtectSettings DefaultProtectSettings();
ProtectSettings ReadProtectSettings(bool* ownerOnly = nullptr);
// The 8-byte DES key of the settings (only four characters of each key string count).
std::array<uint8_t, 8> DeriveProtectKey(const ProtectSettings& settings);

// Decode a protected value in place; 1 in every case. A value without the
// marker becomes empty (an empty narrow value stays as it is).
int DecryptSetting(wchar_t* value);
int DecryptSettingA(char* value);
// Decodes the text after the marker into `result`, which must hold at least
// strlen(protectedText) + 1 bytes (the clear text is never longer).
void DecryptTokens(const char* protectedText, char* result);
void DecryptTokens(const char* protectedText, const ProtectSettings& settings, std::string& result);
// Decodes one token. A token that is not well formed comes out whole and
// unchanged; one whose check value differs yields its own first L characters.
void DecryptToken(const char* token, const uint8_t key[8], uint32_t checkSeed, std::string& out);
void DecryptToken(const char* token, const uint8_t key[8], std::string& out);

// The writer's side: "!CRYPT!" and one token per 64 bytes of clear text.
std::string EncryptSetting(const std::string& clearText, const ProtectSettings& settings);

}  // namespace rix

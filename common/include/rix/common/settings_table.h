// The one table of every setting of the system: registry values and the keys
// of the settings files, each with its type, default, where it lives, whether
// it is secret, and what it does. The readers take their names and defaults
// from here (the kVal/kDef/kMin constants of cntrixutil_RegKey.h are looked up
// in this table at compile time); `rixctl config show` prints it and the
// settings table of docs/install.md is generated from it.
//
// Header only, constant: any program or library may include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "rix/install_dirs.h"

namespace rix {

// Where a setting lives.
enum class SettingPlace : uint8_t {
  kBaseKey,     // registry, HKLM\SOFTWARE\Halvik\PelvaneNTCorp\CurrentVersion
  kRixKey,      // registry, its Rix sub-key
  kConfigFile,  // a file in the configuration folder ($RIX_CONFIG_DIR, /etc/rix)
  kAppFile,     // a file in the application folder (`Application Path`)
};

enum class SettingType : uint8_t {
  kText,     // REG_SZ, or a file's text
  kNumber,   // REG_DWORD (unsigned), or a file's decimal number
  kSigned,   // REG_DWORD read as a signed 32-bit number
  kUidList,  // REG_SZ or REG_MULTI_SZ: decimal uids
};

// The form a value must have beyond its type (checked by rixctl).
enum class SettingForm : uint8_t {
  kAny,
  kHost,            // a host name, an IPv4 address or a bracketed IPv6 address
  kPort,            // 1 to 65535
  kVirtualPath,     // empty, or "/" and more, without a final "/"
  kGuid,            // the client's identity, inserted into the server's URL unencoded
  kAbsoluteFolder,  // an absolute path of a folder
  kHexKey64,        // 64 hexadecimal digits (an Ed25519 public key)
};

struct SettingDef {
  // The value's or key's name (ASCII; the registry compares it ignoring ASCII case).
  std::string_view name;
  const wchar_t* wideName;  // the same, wide
  SettingPlace place;
  std::string_view file;     // the settings file (file places), else empty
  std::string_view section;  // its INI section; empty: KEY=VALUE lines without sections
  SettingType type;
  SettingForm form;
  uint32_t defaultNumber;      // numbers: the default (0 when there is none)
  uint32_t minimum;            // numbers: missing, 0 or below this gives the default
  const wchar_t* defaultText;  // texts: the default (empty when there is none)
  uint32_t maxChars;           // texts: the longest text a reader takes (0: no limit)
  bool secret;                 // never printed, traced or taken from a command line
  bool ownerOnly;              // only the registry's owner (root) reads it
  bool state;                  // written by rix itself, not by the administrator
  std::string_view setName;    // what `rixctl config set` takes besides `name` (may be empty)
  std::string_view description;
};

#define RIX_SETTING_NAME(text) std::string_view(text), L##text
#define RIX_SETTING_WIDE(text) L##text
#define RIX_SETTING_STR(text) RIX_SETTING_WIDE(text)

// The listener's default options (systemd unit): the loopback HTTP command port.
#define RIX_DEFAULT_KVLISTEN_OPTS "--http-port " RIX_DEFAULT_KVLISTEN_HTTP_PORT_TEXT

// Each entry: name, place, file, section; type, form, default number, minimum,
// default text, longest text; secret, root only, kept by rix; set as; what it does.
// clang-format off
inline constexpr SettingDef kSettings[] = {
    // --- the base key: where the server is and who this client is ------------------------
    {RIX_SETTING_NAME("Application Path"), SettingPlace::kBaseKey, {}, {},
     SettingType::kText, SettingForm::kAbsoluteFolder, 0, 0, L"", 259,
     false, false, false, "app",
     "the application folder: page data, catalogue, installed plug-ins (the package sets "
     "/var/lib/rix)"},
    {RIX_SETTING_NAME("Server"), SettingPlace::kBaseKey, {}, {},
     SettingType::kText, SettingForm::kHost, 0, 0, L"", 127,
     false, false, false, "server",
     "host name or address of the management server"},
    {RIX_SETTING_NAME("ServerPort"), SettingPlace::kBaseKey, {}, {},
     SettingType::kNumber, SettingForm::kPort, 0, 0, nullptr, 0,
     false, false, false, "port",
     "port of the management server"},
    {RIX_SETTING_NAME("VirtualPath"), SettingPlace::kBaseKey, {}, {},
     SettingType::kText, SettingForm::kVirtualPath, 0, 0, L"", 259,
     false, false, false, "vpath",
     "the server's folder of its dispatcher CGI, with its leading \"/\" (empty: the root)"},
    {RIX_SETTING_NAME("GUID"), SettingPlace::kBaseKey, {}, {},
     SettingType::kText, SettingForm::kGuid, 0, 0, L"", 39,
     false, false, false, "guid",
     "this client's identity at the server"},
    {RIX_SETTING_NAME("UseProxy"), SettingPlace::kBaseKey, {}, {},
     SettingType::kNumber, SettingForm::kAny, 0, 0, nullptr, 0,
     false, false, false, {},
     "1: requests go through the proxy below (set with proxy=HOST:PORT, proxy=none)"},
    {RIX_SETTING_NAME("ProxyServer"), SettingPlace::kBaseKey, {}, {},
     SettingType::kText, SettingForm::kHost, 0, 0, L"", 127,
     false, false, false, {},
     "the proxy's host"},
    {RIX_SETTING_NAME("ProxyPort"), SettingPlace::kBaseKey, {}, {},
     SettingType::kNumber, SettingForm::kPort, 0, 0, nullptr, 0,
     false, false, false, {},
     "the proxy's port"},
    {RIX_SETTING_NAME("ProxyLogin"), SettingPlace::kBaseKey, {}, {},
     SettingType::kText, SettingForm::kAny, 0, 0, L"", 63,
     false, false, false, "proxy-user",
     "user name at the proxy"},
    {RIX_SETTING_NAME("ProxyPwd"), SettingPlace::kBaseKey, {}, {},
     SettingType::kText, SettingForm::kAny, 0, 0, L"", 127,
     true, true, false, {},
     "password at the proxy, stored protected (\"!CRYPT!\" form; set with --proxy-password)"},
    {RIX_SETTING_NAME("IP"), SettingPlace::kBaseKey, {}, {},
     SettingType::kText, SettingForm::kAny, 0, 0, L"", 255,
     false, false, false, {},
     "address the panel's command listener binds to when Setting.ini gives its port"},
    // --- the Rix sub-key: time-outs, limits, accounts, deployment secrets ---------------
    {RIX_SETTING_NAME("TimeOutOfCGICall"), SettingPlace::kRixKey, {}, {},
     SettingType::kNumber, SettingForm::kAny, 180000, 180000, nullptr, 0,
     false, false, false, {},
     "ms a relay to the server may take"},
    {RIX_SETTING_NAME("TimeOutOfIPC"), SettingPlace::kRixKey, {}, {},
     SettingType::kNumber, SettingForm::kAny, 240000, 180000, nullptr, 0,
     false, false, false, {},
     "ms a local query waits for its answer"},
    {RIX_SETTING_NAME("TimeOutOfIPCReceive"), SettingPlace::kRixKey, {}, {},
     SettingType::kNumber, SettingForm::kAny, 10000, 0, nullptr, 0,
     false, false, false, {},
     "ms a local pipe waits for the whole message of a client (0: the default)"},
    {RIX_SETTING_NAME("TimeOutOfRixagent"), SettingPlace::kRixKey, {}, {},
     SettingType::kNumber, SettingForm::kAny, 30000, 30000, nullptr, 0,
     false, false, false, {},
     "ms the listener waits for the manager to stop before it kills it"},
    {RIX_SETTING_NAME("TimeOutOfEachPLUninstaller"), SettingPlace::kRixKey, {}, {},
     SettingType::kNumber, SettingForm::kAny, 600000, 600000, nullptr, 0,
     false, false, false, {},
     "ms each plug-in's uninstaller may take"},
    {RIX_SETTING_NAME("MaxCGIReplySize"), SettingPlace::kRixKey, {}, {},
     SettingType::kNumber, SettingForm::kAny, 64u * 1024 * 1024, 0, nullptr, 0,
     false, false, false, {},
     "largest server reply a relay takes, in bytes (0: the default)"},
    {RIX_SETTING_NAME("KIPCAllowedUids"), SettingPlace::kRixKey, {}, {},
     SettingType::kUidList, SettingForm::kAny, 0, 0, L"", 0,
     false, false, false, {},
     "further accounts (uids) whose plug-ins may call the manager's SDK endpoint"},
    {RIX_SETTING_NAME("MainUICommand"), SettingPlace::kRixKey, {}, {},
     SettingType::kText, SettingForm::kAny, 0, 0, L"darez", 0,
     false, false, false, {},
     "the command line the panel's console button runs"},
    {RIX_SETTING_NAME("AuthConstantE"), SettingPlace::kRixKey, {}, {},
     SettingType::kSigned, SettingForm::kAny, 20587, 0, nullptr, 0,
     true, false, false, {},
     "constant of the panel's authentication block"},
    {RIX_SETTING_NAME("AuthConstantR"), SettingPlace::kRixKey, {}, {},
     SettingType::kSigned, SettingForm::kAny, static_cast<uint32_t>(-4127), 0, nullptr, 0,
     true, false, false, {},
     "constant of the panel's authentication block"},
    {RIX_SETTING_NAME("ProtectKeyA"), SettingPlace::kRixKey, {}, {},
     SettingType::kText, SettingForm::kAny, 0, 0, L"Sentrel!Rix#2007a", 17,
     true, true, false, {},
     "cipher key A of protected values (must equal the writer's)"},
    {RIX_SETTING_NAME("ProtectKeyB"), SettingPlace::kRixKey, {}, {},
     SettingType::kText, SettingForm::kAny, 0, 0, L"Halvik$Pelvane16", 16,
     true, true, false, {},
     "cipher key B of protected values"},
    {RIX_SETTING_NAME("ProtectBaseBlock"), SettingPlace::kRixKey, {}, {},
     SettingType::kText, SettingForm::kAny, 0, 0, L"5249582D50524F54", 16,
     true, true, false, {},
     "cipher base block of protected values (16 hexadecimal digits)"},
    {RIX_SETTING_NAME("ProtectSeed"), SettingPlace::kRixKey, {}, {},
     SettingType::kNumber, SettingForm::kAny, 0x7A31, 0, nullptr, 0,
     true, true, false, {},
     "cipher seed of protected values (low 16 bits)"},
    {RIX_SETTING_NAME("ProtectMask"), SettingPlace::kRixKey, {}, {},
     SettingType::kNumber, SettingForm::kAny, 0xC35A, 0, nullptr, 0,
     true, true, false, {},
     "cipher mask of protected values (low 16 bits)"},
    {RIX_SETTING_NAME("ProtectCheckSeed"), SettingPlace::kRixKey, {}, {},
     SettingType::kNumber, SettingForm::kAny, 0x5EED1234, 0, nullptr, 0,
     true, true, false, {},
     "check seed of protected values"},
    // --- state the programs keep in the registry ----------------------------------------
    {RIX_SETTING_NAME("RixNum"), SettingPlace::kRixKey, {}, {},
     SettingType::kNumber, SettingForm::kAny, 0, 0, nullptr, 0,
     false, false, true, {},
     "number of registered plug-ins (the manager's)"},
    {RIX_SETTING_NAME("RixMSXMLVer"), SettingPlace::kRixKey, {}, {},
     SettingType::kNumber, SettingForm::kAny, 0, 0, nullptr, 0,
     false, false, true, {},
     "version of the XML engine found (the manager's)"},
    {RIX_SETTING_NAME("UninstallInProgress"), SettingPlace::kRixKey, {}, {},
     SettingType::kNumber, SettingForm::kAny, 0, 0, nullptr, 0,
     false, false, true, {},
     "1 while rixremove runs"},
    // --- files ----------------------------------------------------------------------------
    {RIX_SETTING_NAME("KVLISTEN_OPTS"), SettingPlace::kConfigFile, "kvlisten.env", {},
     SettingType::kText, SettingForm::kAny, 0, 0, RIX_SETTING_STR(RIX_DEFAULT_KVLISTEN_OPTS), 0,
     false, false, false, {},
     "the listener's options; the default opens the loopback HTTP command port (token in root's "
     "runtime folder)"},
    {RIX_SETTING_NAME("PublicKey"), SettingPlace::kConfigFile, "VuVavezu.ini", {},
     SettingType::kText, SettingForm::kHexKey64, 0, 0, L"", 64,
     false, false, false, "engine-key",
     "the key plug-in packages must be signed with (the file beside the update engine, when there "
     "is one, comes first)"},
    {RIX_SETTING_NAME("PatchAgentTimeoutMs"), SettingPlace::kConfigFile, "VuVavezu.ini", {},
     SettingType::kNumber, SettingForm::kAny, 600000, 0, nullptr, 0,
     false, false, false, {},
     "ms a plug-in package's patch agent may take"},
    {RIX_SETTING_NAME("DEBUGLEVEL_H"), SettingPlace::kConfigFile, "SntDebug.ini", "SNT_PIPC",
     SettingType::kNumber, SettingForm::kAny, 1, 0, nullptr, 0,
     false, false, false, {},
     "trace level of the local IPC library's failures"},
    {RIX_SETTING_NAME("DEBUGLEVEL_M"), SettingPlace::kConfigFile, "SntDebug.ini", "SNT_PIPC",
     SettingType::kNumber, SettingForm::kAny, 10, 0, nullptr, 0,
     false, false, false, {},
     "trace level of the local IPC library's progress"},
    {RIX_SETTING_NAME("DEBUGLEVEL_L"), SettingPlace::kConfigFile, "SntDebug.ini", "SNT_PIPC",
     SettingType::kNumber, SettingForm::kAny, 10, 0, nullptr, 0,
     false, false, false, {},
     "trace level of the local IPC library's details"},
    {RIX_SETTING_NAME("FWPortNum"), SettingPlace::kAppFile, "Setting.ini", "Global Setting",
     SettingType::kNumber, SettingForm::kAny, 0, 0, nullptr, 0,
     false, false, false, {},
     "port of the panel's command listener (0: a random port on 127.0.0.1)"},
};
// clang-format on

#undef RIX_SETTING_NAME
#undef RIX_SETTING_STR
#undef RIX_SETTING_WIDE

inline constexpr std::span<const SettingDef> AllSettings() { return kSettings; }

namespace settings_detail {

constexpr char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

constexpr bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

constexpr bool NamesUnique() {
  for (size_t i = 0; i < std::size(kSettings); ++i) {
    for (size_t j = i + 1; j < std::size(kSettings); ++j) {
      if (SameName(kSettings[i].name, kSettings[j].name)) return false;
      if (!kSettings[i].setName.empty() && SameName(kSettings[i].setName, kSettings[j].setName)) {
        return false;
      }
    }
  }
  return true;
}
static_assert(NamesUnique(), "two settings of the table share a name");

}  // namespace settings_detail

// The place of the setting named `name` (ASCII case ignored) in the table;
// kNoSetting when none. (An index, not a pointer: comparing addresses of the
// table's entries is not a constant expression under every sanitizer.)
inline constexpr size_t kNoSetting = static_cast<size_t>(-1);
constexpr size_t SettingIndex(std::string_view name) {
  for (size_t i = 0; i < std::size(kSettings); ++i) {
    if (settings_detail::SameName(kSettings[i].name, name)) return i;
  }
  return kNoSetting;
}

// The setting named `name` (ASCII case ignored); nullptr when none.
inline const SettingDef* FindSetting(std::string_view name) {
  const size_t i = SettingIndex(name);
  return i == kNoSetting ? nullptr : &kSettings[i];
}

// The setting named `name`, at compile time: a name the table lacks does not compile.
consteval const SettingDef& SettingNamed(std::string_view name) {
  const size_t i = SettingIndex(name);
  if (i == kNoSetting) throw "the settings table has no such setting";
  return kSettings[i];
}

}  // namespace rix

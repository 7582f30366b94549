// Registry helpers and the names and defaults of the registry values, from
// the one table of settings (settings_table.h).
//
// Stateless: any thread may call them; each call opens and closes its own key.
// Each returns 1 for success and 0 for failure and reports its own failures
// through the trace facility; none throws.
#pragma once

#include <cstdint>
#include <string>

#include "rix/common/settings_table.h"
#include "rix/platform/registry.h"

namespace rix {

using platform::HKEY;

inline constexpr const wchar_t* kRegBaseKey = L"SOFTWARE\\Halvik\\PelvaneNTCorp\\CurrentVersion";
inline constexpr const wchar_t* kRegRixKey =
    L"SOFTWARE\\Halvik\\PelvaneNTCorp\\CurrentVersion\\Rix";
inline constexpr const char* kRegBaseKeyA = "SOFTWARE\\Halvik\\PelvaneNTCorp\\CurrentVersion";
inline constexpr const char* kRegRixKeyA = "SOFTWARE\\Halvik\\PelvaneNTCorp\\CurrentVersion\\Rix";

// Names, defaults and minimums of the values, from the one table of settings
// (settings_table.h), where each is described.
// Values of the base key (written by the security client; read-only here).
inline constexpr const wchar_t* kValApplicationPath = SettingNamed("Application Path").wideName;
inline constexpr const wchar_t* kValServer = SettingNamed("Server").wideName;
inline constexpr const wchar_t* kValVirtualPath = SettingNamed("VirtualPath").wideName;
inline constexpr const wchar_t* kValGUID = SettingNamed("GUID").wideName;
inline constexpr const wchar_t* kValServerPort = SettingNamed("ServerPort").wideName;
inline constexpr const wchar_t* kValUseProxy = SettingNamed("UseProxy").wideName;
inline constexpr const wchar_t* kValProxyServer = SettingNamed("ProxyServer").wideName;
inline constexpr const wchar_t* kValProxyLogin = SettingNamed("ProxyLogin").wideName;
inline constexpr const wchar_t* kValProxyPort = SettingNamed("ProxyPort").wideName;
// Only the registry's owner (root) reads it, as the cipher settings of its
// protected form (platform::RegIsOwnerOnlyValue); another account gets 5.
inline constexpr const wchar_t* kValProxyPwd = SettingNamed("ProxyPwd").wideName;
inline constexpr const wchar_t* kValIP = SettingNamed("IP").wideName;
inline constexpr const char* kValGUIDA = SettingNamed("GUID").name.data();
inline constexpr const char* kValIPA = SettingNamed("IP").name.data();

// Values of the Rix sub-key (written by this system).
inline constexpr const wchar_t* kValRixNum = SettingNamed("RixNum").wideName;
inline constexpr const wchar_t* kValRixMSXMLVer = SettingNamed("RixMSXMLVer").wideName;
inline constexpr const wchar_t* kValTimeOutOfCGICall = SettingNamed("TimeOutOfCGICall").wideName;
inline constexpr const wchar_t* kValTimeOutOfIPC = SettingNamed("TimeOutOfIPC").wideName;
// How long a receiving KIPC pipe waits for the whole message of a client it
// accepted (0 or missing: the default).
inline constexpr const wchar_t* kValTimeOutOfIPCReceive =
    SettingNamed("TimeOutOfIPCReceive").wideName;
inline constexpr const wchar_t* kValTimeOutOfRixagent = SettingNamed("TimeOutOfRixagent").wideName;
inline constexpr const wchar_t* kValTimeOutOfEachPLUninstaller =
    SettingNamed("TimeOutOfEachPLUninstaller").wideName;
inline constexpr const wchar_t* kValUninstallInProgress =
    SettingNamed("UninstallInProgress").wideName;
// Largest server reply a CGI relay accepts, in bytes (0 or missing: the default).
inline constexpr const wchar_t* kValMaxCGIReplySize = SettingNamed("MaxCGIReplySize").wideName;

// Defaults and minimums (milliseconds).
inline constexpr uint32_t kDefTimeOutOfCGICall = SettingNamed("TimeOutOfCGICall").defaultNumber;
inline constexpr uint32_t kMinTimeOutOfCGICall = SettingNamed("TimeOutOfCGICall").minimum;
inline constexpr uint32_t kDefTimeOutOfIPC = SettingNamed("TimeOutOfIPC").defaultNumber;
inline constexpr uint32_t kMinTimeOutOfIPC = SettingNamed("TimeOutOfIPC").minimum;
inline constexpr uint32_t kDefTimeOutOfIPCReceive =
    SettingNamed("TimeOutOfIPCReceive").defaultNumber;
inline constexpr uint32_t kDefTimeOutOfRixagent = SettingNamed("TimeOutOfRixagent").defaultNumber;
inline constexpr uint32_t kMinTimeOutOfRixagent = SettingNamed("TimeOutOfRixagent").minimum;
inline constexpr uint32_t kDefTimeOutOfEachPLUninstaller =
    SettingNamed("TimeOutOfEachPLUninstaller").defaultNumber;
inline constexpr uint32_t kMinTimeOutOfEachPLUninstaller =
    SettingNamed("TimeOutOfEachPLUninstaller").minimum;
inline constexpr uint32_t kDefMaxCGIReplySize = SettingNamed("MaxCGIReplySize").defaultNumber;

int PutRegSetting(HKEY root, const wchar_t* subKey, const wchar_t* valueName, const void* data,
                  uint32_t type);
int GetRegStrSetting(HKEY root, const wchar_t* subKey, const wchar_t* valueName, wchar_t* out,
                     uint32_t capacity, const wchar_t* defaultText);
// Narrow form (UTF-8 is this system's code page).
int GetRegStrSetting(HKEY root, const char* subKey, const char* valueName, char* out,
                     uint32_t capacity, const char* defaultText);
int GetRegDWSetting(HKEY root, const wchar_t* subKey, const wchar_t* valueName, uint32_t* out,
                    uint32_t defaultValue);
// The two wide readers on a value already read with platform::RegQueryValuesAt
// (several settings in one database read): the same results and the same
// trace lines as the calls above with `root` and the entry's key and name.
int GetRegStrSetting(HKEY root, const platform::RegValueRead& read, wchar_t* out, uint32_t capacity,
                     const wchar_t* defaultText);
int GetRegDWSetting(HKEY root, const platform::RegValueRead& read, uint32_t* out,
                    uint32_t defaultValue);
std::wstring GetRootKeyName(HKEY root);
int SetCurrentDir(wchar_t* buffer, uint32_t capacity);
int GetRixDirs(wchar_t* buffer, uint32_t capacity, const wchar_t* subPath);

}  // namespace rix

// Registry helpers and the table of every registry value the system uses.
//
// Stateless: any thread may call them; each call opens and closes its own key.
// Each returns 1 for success and 0 for failure and reports its own failures
// through the trace facility; none throws.
#pragma once

#include <cstdint>
#include <string>

#include "rix/platform/registry.h"

namespace rix {

using platform::HKEY;

inline constexpr const wchar_t* kRegBaseKey = L"SOFTWARE\\Halvik\\PelvaneNTCorp\\CurrentVersion";
inline constexpr const wchar_t* kRegRixKey =
    L"SOFTWARE\\Halvik\\PelvaneNTCorp\\CurrentVersion\\Rix";
inline constexpr const char* kRegBaseKeyA = "SOFTWARE\\Halvik\\PelvaneNTCorp\\CurrentVersion";
inline constexpr const char* kRegRixKeyA = "SOFTWARE\\Halvik\\PelvaneNTCorp\\CurrentVersion\\Rix";

// Values of the base key (written by the security client; read-only here).
inline constexpr const wchar_t* kValApplicationPath = L"Application Path";
inline constexpr const wchar_t* kValServer = L"Server";
inline constexpr const wchar_t* kValVirtualPath = L"VirtualPath";
inline constexpr const wchar_t* kValGUID = L"GUID";
inline constexpr const wchar_t* kValServerPort = L"ServerPort";
inline constexpr const wchar_t* kValUseProxy = L"UseProxy";
inline constexpr const wchar_t* kValProxyServer = L"ProxyServer";
inline constexpr const wchar_t* kValProxyLogin = L"ProxyLogin";
inline constexpr const wchar_t* kValProxyPort = L"ProxyPort";
// Only the registry's owner (root) reads it, as the cipher settings of its
// protected form (platform::RegIsOwnerOnlyValue); another account gets 5.
inline constexpr const wchar_t* kValProxyPwd = L"ProxyPwd";
inline constexpr const wchar_t* kValIP = L"IP";

// Values of the Rix sub-key (written by this system).
inline constexpr const wchar_t* kValRixNum = L"RixNum";
inline constexpr const wchar_t* kValRixMSXMLVer = L"RixMSXMLVer";
inline constexpr const wchar_t* kValTimeOutOfCGICall = L"TimeOutOfCGICall";
inline constexpr const wchar_t* kValTimeOutOfIPC = L"TimeOutOfIPC";
// How long a receiving KIPC pipe waits for the whole message of a client it
// accepted (0 or missing: the default).
inline constexpr const wchar_t* kValTimeOutOfIPCReceive = L"TimeOutOfIPCReceive";
inline constexpr const wchar_t* kValTimeOutOfRixagent = L"TimeOutOfRixagent";
inline constexpr const wchar_t* kValTimeOutOfEachPLUninstaller = L"TimeOutOfEachPLUninstaller";
inline constexpr const wchar_t* kValUninstallInProgress = L"UninstallInProgress";
// Largest server reply a CGI relay accepts, in bytes (0 or missing: the default).
inline constexpr const wchar_t* kValMaxCGIReplySize = L"MaxCGIReplySize";

// Defaults and minimums (milliseconds).
inline constexpr uint32_t kDefTimeOutOfCGICall = 180000;
inline constexpr uint32_t kMinTimeOutOfCGICall = 180000;
inline constexpr uint32_t kDefTimeOutOfIPC = 240000;
inline constexpr uint32_t kMinTimeOutOfIPC = 180000;
inline constexpr uint32_t kDefTimeOutOfIPCReceive = 10000;
inline constexpr uint32_t kDefTimeOutOfRixagent = 30000;
inline constexpr uint32_t kMinTimeOutOfRixagent = 30000;
inline constexpr uint32_t kDefTimeOutOfEachPLUninstaller = 600000;
inline constexpr uint32_t kMinTimeOutOfEachPLUninstaller = 600000;
inline constexpr uint32_t kDefMaxCGIReplySize = 64u * 1024 * 1024;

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

#include "rix/agent/server_settings.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "rix/common/cntrixutil_RegKey.h"

namespace rix {
namespace {

void ReadText(const wchar_t* name, wchar_t* out, uint32_t capacity) {
  GetRegStrSetting(platform::HKEY_LOCAL_MACHINE, kRegBaseKey, name, out, capacity, L"");
}

void ReadNumber(const wchar_t* name, uint32_t* out) {
  GetRegDWSetting(platform::HKEY_LOCAL_MACHINE, kRegBaseKey, name, out, 0);
}

}  // namespace

void GetServerSettings(ServerSettings& out) {
  std::memset(&out, 0, sizeof out);
  ReadText(kValServer, out.server, 128);
  ReadText(kValVirtualPath, out.virtualPath, 260);
  ReadText(kValGUID, out.guid, 40);
  ReadNumber(kValServerPort, &out.serverPort);
  uint32_t useProxy = 0;
  ReadNumber(kValUseProxy, &useProxy);
  if (useProxy != 1) {
    out.useProxy = 0;
    return;
  }
  out.useProxy = 1;
  ReadText(kValProxyLogin, out.proxyLogin, 64);
  ReadText(kValProxyServer, out.proxyServer, 128);
  ReadNumber(kValProxyPort, &out.proxyPort);
  ReadText(kValProxyPwd, out.proxyPassword, 128);
  if (std::wcsncmp(out.proxyPassword, L"!CRYPT!", kProtectMarkerLength) != 0) return;
  wchar_t work[128];
  std::wmemcpy(work, out.proxyPassword, 128);
  DecryptSetting(work);
  if (std::wcscmp(work, L"null") == 0) work[0] = L'\0';
  std::wmemcpy(out.proxyPassword, work, 128);
  std::memset(work, 0, sizeof work);
}

void MakeServerBaseURL(std::wstring& out, const ServerSettings& settings, bool secure) {
  out = secure ? L"https://" : L"http://";
  out += settings.server;
  out += L":";
  // The port is written even when it is the scheme's default. The mask keeps the low 16 bits:
  // 65979 becomes 443.
  out += std::to_wstring(settings.serverPort & 0xFFFFu);
}

}  // namespace rix

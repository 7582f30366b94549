#include "rix/server/server_settings.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>

#include "rix/common/cntrixutil_RegKey.h"

namespace rix {
namespace {

// The entries, in the order GetServerSettings reads them.
enum Entry : size_t {
  kServer,
  kVirtualPath,
  kGuid,
  kServerPort,
  kUseProxy,
  kProxyLogin,
  kProxyServer,
  kProxyPort,
  kProxyPwd,
};
constexpr const wchar_t* kEntryNames[kServerSettingsReads] = {
    kValServer,     kValVirtualPath, kValGUID,      kValServerPort, kValUseProxy,
    kValProxyLogin, kValProxyServer, kValProxyPort, kValProxyPwd};

void ReadText(const platform::RegValueRead& read, wchar_t* out, uint32_t capacity) {
  GetRegStrSetting(platform::HKEY_LOCAL_MACHINE, read, out, capacity, L"");
}

void ReadNumber(const platform::RegValueRead& read, uint32_t* out) {
  GetRegDWSetting(platform::HKEY_LOCAL_MACHINE, read, out, 0);
}

}  // namespace

void AddServerSettingsReads(std::vector<platform::RegValueRead>& reads) {
  // The proxy values are read along (one database read either way) but only
  // looked at when UseProxy is 1.
  for (const wchar_t* name : kEntryNames) reads.push_back({kRegBaseKey, name});
}

void FillServerSettings(ServerSettings& out, std::span<const platform::RegValueRead> reads) {
  std::memset(&out, 0, sizeof out);
  if (reads.size() < kServerSettingsReads) return;
  ReadText(reads[kServer], out.server, 128);
  ReadText(reads[kVirtualPath], out.virtualPath, 260);
  ReadText(reads[kGuid], out.guid, 40);
  ReadNumber(reads[kServerPort], &out.serverPort);
  uint32_t useProxy = 0;
  ReadNumber(reads[kUseProxy], &useProxy);
  if (useProxy != 1) {
    out.useProxy = 0;
    return;
  }
  out.useProxy = 1;
  ReadText(reads[kProxyLogin], out.proxyLogin, 64);
  ReadText(reads[kProxyServer], out.proxyServer, 128);
  ReadNumber(reads[kProxyPort], &out.proxyPort);
  ReadText(reads[kProxyPwd], out.proxyPassword, 128);
  if (std::wcsncmp(out.proxyPassword, L"!CRYPT!", kProtectMarkerLength) != 0) return;
  wchar_t work[128];
  std::wmemcpy(work, out.proxyPassword, 128);
  DecryptSetting(work);
  if (std::wcscmp(work, L"null") == 0) work[0] = L'\0';
  std::wmemcpy(out.proxyPassword, work, 128);
  std::memset(work, 0, sizeof work);
}

void GetServerSettings(ServerSettings& out) {
  std::vector<platform::RegValueRead> reads;
  reads.reserve(kServerSettingsReads);
  AddServerSettingsReads(reads);
  ReadSettingsBatch(reads);
  FillServerSettings(out, reads);
  // The stored password bytes go too.
  for (auto& read : reads) std::fill(read.data.begin(), read.data.end(), '\0');
}

void ReadSettingsBatch(std::span<platform::RegValueRead> reads) {
  const uint32_t error = platform::RegQueryValuesAt(platform::HKEY_LOCAL_MACHINE, reads);
  if (error == 0) return;
  // The database could not be read: every value reads as failed with that code.
  for (auto& read : reads) {
    read.error = error;
    read.keyFound = false;
    read.data.clear();
  }
}

void MakeServerBaseURL(std::wstring& out, const ServerSettings& settings, bool secure) {
  out = secure ? L"https://" : L"http://";
  out += settings.server;
  out += L":";
  out += std::to_wstring(settings.serverPort & 0xFFFFu);
}

}  // namespace rix

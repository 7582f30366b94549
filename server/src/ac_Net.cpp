#include "rix/server/ac_Net.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>

#include "rix/platform/text.h"
#include "rix/common/trace.h"

namespace rix {
namespace {

std::wstring W(std::string_view text) { return FromUtf8(text); }
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Characters a request line cannot carry as they are, and those that would
// end the path or the query early: a "#" (nothing of a URL here is a fragment:
// the text after it would be dropped) and a "?" after the first one.
std::string WireSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool inQuery = false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool endsEarly = c == '#' || (c == '?' && inQuery);
    if (c == '?') inQuery = true;
    if (byte <= 0x20 || byte == 0x7F || endsEarly) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Part(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

int ServiceOf(std::string scheme) {
  scheme = AsciiLower(scheme);
  if (scheme == "http") return AFX_INET_SERVICE_HTTP;
  if (scheme == "https") return AFX_INET_SERVICE_HTTPS;
  if (scheme == "ftp") return AFX_INET_SERVICE_FTP;
  if (scheme == "gopher") return AFX_INET_SERVICE_GOPHER;
  if (scheme == "file") return AFX_INET_SERVICE_FILE;
  if (scheme == "news") return AFX_INET_SERVICE_NNTP;
  if (scheme == "mailto") return AFX_INET_SERVICE_MAILTO;
  return AFX_INET_SERVICE_UNK;
}

}  // namespace

bool AfxParseURL(const char* url, int& serviceType, std::string& host, std::string& object,
                 uint16_t& port) {
  serviceType = AFX_INET_SERVICE_UNK;
  host.clear();
  object.clear();
  port = 0;
  if (url == nullptr) return false;
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  // Spaces and the like are kept here and escaped below, never rejected.
  const std::string text = WireSafe(url);
  const bool ok =
      curl_url_set(parsed, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  if (ok) {
    serviceType = ServiceOf(Part(parsed, CURLUPART_SCHEME, 0));
    host = Part(parsed, CURLUPART_HOST, 0);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    const std::string portText = Part(parsed, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    port = static_cast<uint16_t>(std::strtoul(portText.c_str(), nullptr, 10));
    object = Part(parsed, CURLUPART_PATH, 0);
    char* query = nullptr;
    if (curl_url_get(parsed, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query != nullptr) {
      object += "?";
      object += query;
      curl_free(query);
    }
  }
  curl_url_cleanup(parsed);
  return ok;
}

AC_NET::AC_NET() : winInet(std::make_unique<CACWinINet>()) {}

AC_NET::~AC_NET() { winInet->Reset(); }

void AC_NET::AddExtraHeader(const char* text) { extraHeaders += OrEmpty(text); }

bool AC_NET::PrepareInvoke(const char* url, const char* proxyHost, uint32_t proxyPort,
                           bool keepConnection, bool noCookies) {
  RIX_TRACE(kTraceI, L"AC_NET::PrepareInvoke  >> \"%ls\"", W(OrEmpty(url)).c_str());
  if (!AfxParseURL(url, serviceType, host, object, port)) {
    winInet->RecordLastError(ERROR_INTERNET_INVALID_URL);
    RIX_TRACE(kTraceE, L"AC_NET::PrepareInvoke:: AfxParseURL fail,\"%d\"",
              static_cast<int>(winInet->GetLastErrorCode()));
    return false;
  }
  if (!winInet->IsOpen()) {
    uint32_t flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE;
    if (noCookies) flags |= INTERNET_FLAG_NO_COOKIES;
    if (keepConnection) flags |= INTERNET_FLAG_KEEP_CONNECTION;
    if (noRedirect) flags |= INTERNET_FLAG_NO_AUTO_REDIRECT;
    if (serviceType == AFX_INET_SERVICE_HTTPS) flags |= INTERNET_FLAG_SECURE;
    const std::string userAgent = agent.empty() ? kDefaultAgent : agent;
    bool opened = false;
    if (*OrEmpty(proxyHost) != '\0' && proxyPort >= 1 && proxyPort <= 65535) {
      const std::string proxy = std::string(proxyHost) + ":" + std::to_string(proxyPort);
      opened = winInet->Open(userAgent.c_str(), flags, INTERNET_OPEN_TYPE_PROXY, proxy.c_str());
    } else {
      opened = winInet->Open(userAgent.c_str(), flags, INTERNET_OPEN_TYPE_PRECONFIG, nullptr);
    }
    if (!opened) {
      RIX_TRACE(5, L"AC_NET::PrepareInvoke:: Open fail,\"%d\"",
                static_cast<int>(winInet->GetLastErrorCode()));
      return false;
    }
    if (!winInet->Connect(host.c_str(), port)) {
      RIX_TRACE(5, L"AC_NET::PrepareInvoke:: Connect fail,\"%d\"",
                static_cast<int>(winInet->GetLastErrorCode()));
      return false;
    }
  }
  RIX_TRACE(5, L"AC_NET::CallCGIGet::PrepareInvoke <<");
  return true;
}

bool AC_NET::CallCGIPost(const char* url, const char* body, int bodyLength, const char* proxyHost,
                         uint32_t proxyPort, const char* proxyUser, const char* proxyPassword,
                         const char* user, const char* password, bool keepConnection,
                         bool noCookies) {
  auto copy = body != nullptr && bodyLength > 0
                  ? std::make_shared<const std::string>(body, static_cast<size_t>(bodyLength))
                  : std::make_shared<const std::string>();
  const std::string_view bytes(*copy);
  return CallCGIPost(url, bytes, std::move(copy), proxyHost, proxyPort, proxyUser, proxyPassword,
                     user, password, keepConnection, noCookies);
}

bool AC_NET::CallCGIPost(const char* url, std::string_view body, std::shared_ptr<const void> owner,
                         const char* proxyHost, uint32_t proxyPort, const char* proxyUser,
                         const char* proxyPassword, const char* user, const char* password,
                         bool keepConnection, bool noCookies) {
  if (body.data() == nullptr) body = std::string_view("", 0);
  RIX_TRACE(8, L"AC_NET::CallCGIPost::>> \"%ls\",\"%d\", ", W(OrEmpty(url)).c_str(),
            static_cast<int>(body.size()));
  if (url == nullptr || *url == '\0') return false;
  winInet->Reset();
  const std::string header =
      "Content-Type: " + (contentType.empty() ? std::string(kDefaultContentType) : contentType) +
      "\r\n";
  if (!PrepareInvoke(url, proxyHost, proxyPort, keepConnection, noCookies)) {
    RIX_TRACE(5, L"AC_NET::CallCGIPost::PrepareInvoke fail ,\"%d\"",
              static_cast<int>(winInet->GetLastErrorCode()));
  }
  if (!winInet->OpenRequest("POST", object.c_str())) {
    RIX_TRACE(5, L"AC_NET::CallCGIPost::OpenRequest fail ,\"%d\"",
              static_cast<int>(winInet->GetLastErrorCode()));
  }
  if (serviceType == AFX_INET_SERVICE_HTTP) RIX_TRACE(5, L"AC_NET::PrepareInvoke::set HTTP");
  const struct {
    const char* text;
    uint32_t option;
  } credentials[] = {{proxyUser, INTERNET_OPTION_PROXY_USERNAME},
                     {proxyPassword, INTERNET_OPTION_PROXY_PASSWORD},
                     {user, INTERNET_OPTION_USERNAME},
                     {password, INTERNET_OPTION_PASSWORD}};
  for (const auto& credential : credentials) {
    if (*OrEmpty(credential.text) != '\0') winInet->SetOption(credential.option, credential.text);
  }
  winInet->SetOption(INTERNET_OPTION_RECEIVE_TIMEOUT, kDefaultReceiveTimeoutMs);
  const uint32_t modifiers = HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE;
  const std::string* headerSets[] = {&header, &extraHeaders};
  for (const std::string* lines : headerSets) {
    if (lines->empty()) continue;
    if (!winInet->AddHeaders(lines->c_str(), -1, modifiers)) {
      RIX_TRACE(5, L"AC_NET::CallCGIPost::AddHeaders \"%ls\"fail ,\"%d\"", W(*lines).c_str(),
                static_cast<int>(winInet->GetLastErrorCode()));
    }
  }
  if (winInet->SendRequest(body, std::move(owner))) {
    RIX_TRACE(5, L"AC_NET::CallCGIPost::<<");
    return true;
  }
  RIX_TRACE(5, L"AC_NET::CallCGIPost::SendRequest failed.");
  winInet->CloseAll();
  return false;
}

int AC_NET::GetStatusCode() { return winInet->GetStatusCode(); }

int64_t AC_NET::GetContentLength() { return winInet->GetContentLength(); }

int AC_NET::ReadData(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  return winInet->ReadResponse(buffer, size);
}

void AC_NET::CloseAll() { winInet->Shutdown(); }

void AC_NET::SetWatch(const CACWinINet::Watch* watch) { winInet->SetWatch(watch); }

}  // namespace rix

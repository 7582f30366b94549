// One form POST to a URL, through CACWinINet: compose, send, then read the
// status and the body.
//
// The request on the wire: "POST", the URL's path and query, "HTTP/1.1";
// "Content-Type: application/x-www-form-urlencoded", the extra headers in the
// order added, Host, "User-Agent: Halvik Sentrel ActiveX NET", Content-Length,
// "Pragma: no-cache" and "Cache-Control: no-cache"; then the body bytes as
// given. Nothing is pooled or reused between calls.
//
// Thread contract: one thread makes the calls; CloseAll may also be called
// from any other thread, at any time, to cancel a call in progress promptly
// (see CACWinINet).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rix/server/ac_WinINet.h"

namespace rix {

// AfxParseURL service types.
inline constexpr int AFX_INET_SERVICE_FTP = 1;
inline constexpr int AFX_INET_SERVICE_GOPHER = 2;
inline constexpr int AFX_INET_SERVICE_HTTP = 3;
inline constexpr int AFX_INET_SERVICE_UNK = 4096;
inline constexpr int AFX_INET_SERVICE_FILE = 4097;
inline constexpr int AFX_INET_SERVICE_MAILTO = 4098;
inline constexpr int AFX_INET_SERVICE_NNTP = 4102;
inline constexpr int AFX_INET_SERVICE_HTTPS = 4107;

inline constexpr const char kDefaultAgent[] = "Halvik Sentrel ActiveX NET";
inline constexpr const char kDefaultContentType[] = "application/x-www-form-urlencoded";

// Splits a URL: the service type, the host, the object (path and query, as
// they are; only characters that cannot stand in a request line, space and
// control characters, are written as %XX) and the port (the scheme's default
// when none is given). False for a null or unparsable URL (type 4096).
bool AfxParseURL(const char* url, int& serviceType, std::string& host, std::string& object,
                 uint16_t& port);

class AC_NET {
 public:
  AC_NET();
  virtual ~AC_NET();
  AC_NET(const AC_NET&) = delete;
  AC_NET& operator=(const AC_NET&) = delete;

  // Appends raw header lines; the caller supplies the trailing "\r\n".
  void AddExtraHeader(const char* text);
  // True when the request was sent and its response's head is in. A proxy
  // host with a port in 1..65535 is used with the proxy credentials; otherwise
  // the machine's proxy configuration applies.
  bool CallCGIPost(const char* url, const char* body, int bodyLength, const char* proxyHost,
                   uint32_t proxyPort, const char* proxyUser, const char* proxyPassword,
                   const char* user, const char* password, bool keepConnection, bool noCookies);
  // The same without copying the body: `owner` keeps its bytes alive as long
  // as the request (null: the caller keeps them alive until the client is
  // closed or destroyed).
  bool CallCGIPost(const char* url, std::string_view body, std::shared_ptr<const void> owner,
                   const char* proxyHost, uint32_t proxyPort, const char* proxyUser,
                   const char* proxyPassword, const char* user, const char* password,
                   bool keepConnection, bool noCookies);
  bool PrepareInvoke(const char* url, const char* proxyHost, uint32_t proxyPort,
                     bool keepConnection, bool noCookies);
  int GetStatusCode();
  // The reply's announced length; -1 when unknown.
  int64_t GetContentLength();
  // Bytes read; 0 at once for a null buffer or a size of 0, at the end of the
  // body, or on failure.
  int ReadData(char* buffer, int size);
  // Closes every handle and opens none afterwards; safe from another thread.
  void CloseAll();
  // What the transfer steps watch besides the network (CACWinINet::Watch).
  void SetWatch(const CACWinINet::Watch* watch);

 private:
  std::unique_ptr<CACWinINet> winInet;
  int serviceType = AFX_INET_SERVICE_UNK;
  uint16_t port = 0;
  std::string host;
  std::string object;
  std::string extraHeaders;
  std::string agent;
  std::string contentType;
  bool noRedirect = false;
};

}  // namespace rix

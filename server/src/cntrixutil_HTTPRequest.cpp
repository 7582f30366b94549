#include "rix/server/cntrixutil_HTTPRequest.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rix/server/ac_Net.h"
#include "rix/server/server_settings.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/error.h"

namespace rix {
namespace {

// Longest narrow text handed to the HTTP client (a 2048-byte buffer).
constexpr size_t kNarrowMax = 2047;

std::string Narrow(const std::wstring& text) {
  std::string out = ToUtf8(text);
  if (out.size() > kNarrowMax) {
    size_t n = kNarrowMax;
    while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
    out.resize(n);
  }
  return out;
}

uint32_t CGITimeoutFrom(const platform::RegValueRead& read) {
  uint32_t timeout = 0;
  if (GetRegDWSetting(platform::HKEY_LOCAL_MACHINE, read, &timeout, 0) == 0 || timeout == 0) {
    timeout = kDefTimeOutOfCGICall;
    PutRegSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, kValTimeOutOfCGICall, &timeout,
                  platform::REG_DWORD);
  }
  return timeout;
}

uint32_t ReplyCapFrom(const platform::RegValueRead& read) {
  const uint32_t cap = ReadRixSetting(read, kDefMaxCGIReplySize);
  return cap == 0 ? kDefMaxCGIReplySize : cap;
}

// What a relay reads before it starts, afresh every time and in one database
// read: TimeOutOfCGICall, MaxCGIReplySize and the server settings, with the
// results and trace lines of reading them one by one. Returns the time-out.
uint32_t ReadRelaySettings(ServerSettings& settings, uint32_t* cap) {
  std::vector<platform::RegValueRead> reads;
  reads.reserve(2 + kServerSettingsReads);
  reads.push_back({kRegRixKey, kValTimeOutOfCGICall});
  reads.push_back({kRegRixKey, kValMaxCGIReplySize});
  AddServerSettingsReads(reads);
  ReadSettingsBatch(reads);
  const uint32_t timeout = CGITimeoutFrom(reads[0]);
  FillServerSettings(settings, std::span(reads).subspan(2));
  *cap = ReplyCapFrom(reads[1]);
  for (auto& read : reads) std::fill(read.data.begin(), read.data.end(), '\0');
  return timeout;
}

void CloseClient(CGIRequest& request) {
  if (request.client) request.client->CloseAll();
}

}  // namespace

std::wstring MakeCGIURL(const std::wstring& urlSuffix) {
  ServerSettings settings;
  GetServerSettings(settings);
  std::wstring url;
  MakeServerBaseURL(url, settings, false);
  url += settings.virtualPath;
  url += L"/";
  url += kDispatcherName;
  url += urlSuffix;
  url += L"&GUID=";
  url += settings.guid;
  return url;
}

namespace {

// The post with the settings and the body given, on the calling thread; its
// network waits also watch `watch` (may be null).
int PostWith(CGIRequest* request, ServerSettings& settings, uint32_t cap,
             const CACWinINet::Watch* watch) {
  std::wstring wideUrl;
  MakeServerBaseURL(wideUrl, settings, false);
  wideUrl += settings.virtualPath;
  wideUrl += L"/";
  wideUrl += kDispatcherName;
  wideUrl += request->urlSuffix;
  wideUrl += L"&GUID=";
  wideUrl += settings.guid;
  RIX_TRACE(8, L"[RIX Client Util][RunRixCGIPost] url: %ls", wideUrl.c_str());

  const std::string url = Narrow(wideUrl);
  const std::string proxyServer = Narrow(settings.proxyServer);
  const std::string proxyLogin = Narrow(settings.proxyLogin);
  std::string proxyPassword = Narrow(settings.proxyPassword);
  std::memset(settings.proxyPassword, 0, sizeof settings.proxyPassword);

  auto client = std::make_shared<AC_NET>();
  client->SetWatch(watch);
  request->client = client;
  client->AddExtraHeader("Connection: close\r\n");
  // The request's body is sent from where it is: the post ends before this returns.
  std::string_view body;
  if (request->body != nullptr && request->bodyLength > 0) {
    body = std::string_view(request->body, static_cast<size_t>(request->bodyLength));
  }
  const bool posted = client->CallCGIPost(url.c_str(), body, nullptr, proxyServer.c_str(),
                                          settings.proxyPort, proxyLogin.c_str(),
                                          proxyPassword.c_str(), nullptr, nullptr, false, false);
  std::fill(proxyPassword.begin(), proxyPassword.end(), '\0');
  if (!posted) {
    request->clientError = static_cast<uint32_t>(client->GetStatusCode());
    request->blob.clear();
    request->blobSize = 0;
    RIX_TRACE(4, L"[RIX Client Util][RunRixCGIPost] CGI Post Failed OR Time Out");
    return -1;
  }
  const int code = client->GetStatusCode();
  RIX_TRACE(8, L"[RIX Client Util][RunRixCGIPost] HTTP return code: [%d]", code);
  request->httpCode = code;
  if (code != 200) {
    RIX_TRACE(2, L"[RIX Client Util][RunRixCGIPost] Quenta Server return error code: %d", code);
  }
  // The body is read whatever the status, up to the cap.
  std::string reply;
  const int64_t announced = client->GetContentLength();
  if (announced > 0 && announced <= static_cast<int64_t>(cap)) {
    reply.reserve(static_cast<size_t>(announced));  // one buffer, no regrowth
  }
  std::array<char, kCGIReadPiece> piece;
  for (;;) {
    platform::SetLastError(0);
    const int n = client->ReadData(piece.data(), kCGIReadPiece);
    if (n <= 0) {
      // The end of the body, or a connection lost before it: a cut reply is
      // never handed on as a successful answer. A refusal (a proxy's 407 whose
      // connection is reset) stays the failure it is.
      const uint32_t error = platform::GetLastError();
      if (error == 0) break;
      RIX_TRACE(2,
                L"[RIX Client Util][RunRixCGIPost] Reading the server's reply failed (%u) after "
                L"%u bytes.",
                error, static_cast<uint32_t>(reply.size()));
      if (code < 200 || code > 299) break;
      request->httpCode = 0;
      request->blob.clear();
      request->blobSize = 0;
      return -1;
    }
    if (reply.size() + static_cast<size_t>(n) > cap) {
      RIX_TRACE(2,
                L"[RIX Client Util][RunRixCGIPost] The server's reply is larger than %u bytes "
                L"(MaxCGIReplySize); it is dropped.",
                cap);
      request->httpCode = 0;
      request->blob.clear();
      request->blobSize = 0;
      return -1;
    }
    reply.append(piece.data(), static_cast<size_t>(n));
  }
  request->blobSize = static_cast<int32_t>(reply.size());
  request->blob = std::move(reply);
  RIX_TRACE(8, L"[RIX Client Util][RunRixCGIPost] Return blob size: %d", request->blobSize);
  return 0;
}

uint32_t ReadReplyCap() {
  platform::RegValueRead read{kRegRixKey, kValMaxCGIReplySize};
  ReadSettingsBatch(std::span(&read, 1));
  return ReplyCapFrom(read);
}

}  // namespace

int RunRixCGIPost(CGIRequest* request) {
  ServerSettings settings;
  GetServerSettings(settings);
  return PostWith(request, settings, ReadReplyCap(), nullptr);
}

namespace {

// How often a relay looks at a terminate event that cannot be polled for.
constexpr int kUnlinkedLookMs = 50;

// The terminate event as a descriptor the relay's poll watches. A relaying
// thread (the SDK endpoint's) relays again and again with the same event, so
// the link is made once per thread and event and kept.
platform::FdEventWait& TerminateWaitOf(const std::shared_ptr<platform::Event>& event) {
  struct Linked {
    std::shared_ptr<platform::Event> event;
    std::unique_ptr<platform::FdEventWait> wait;
  };
  thread_local Linked linked;
  if (linked.event != event || linked.wait == nullptr) {
    linked.wait.reset();
    linked.wait = std::make_unique<platform::FdEventWait>(event);
    linked.event = event;
  }
  return *linked.wait;
}

}  // namespace

int RunRixHTTPRequstThread(CGIRequest* request) {
  ServerSettings settings;
  uint32_t cap = 0;
  const uint32_t timeout = ReadRelaySettings(settings, &cap);
  request->client.reset();
  RIX_TRACE(8,
            L"[RIX Client Util][RunRixHTTPRequstThread] The CGI connection timeout period is : %d "
            L"seconds",
            static_cast<int>(timeout / 1000));

  platform::FdEventWait* terminate =
      request->terminateEvent ? &TerminateWaitOf(request->terminateEvent) : nullptr;
  const int terminateFd = terminate != nullptr ? terminate->PollFd() : -1;
  if (terminate != nullptr && terminate->EventSignalled()) {
    // A manager that is stopping already gets no post.
    RIX_TRACE(5,
              L"[RIX Client Util][RunRixHTTPRequstThread] rixagent process is being "
              L"terminated. HTTP connection is already closed.");
    return -1;
  }

  // The post runs on this thread; every wait of it for the network also
  // watches the terminate event and the time-out, and gives up on the first
  // by closing the connection under the post, which then fails at once.
  bool gaveUp = false;
  CACWinINet::Watch watch;
  watch.fd = terminateFd;
  if (terminate != nullptr && terminateFd < 0) watch.lookEveryMs = kUnlinkedLookMs;
  if (timeout != platform::kInfinite) {
    watch.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  }
  watch.look = [&](bool fdReady) {
    if (gaveUp) return;
    if (fdReady) terminate->Drain();
    if (terminate != nullptr && terminate->EventSignalled()) {
      gaveUp = true;
      RIX_TRACE(5,
                L"[RIX Client Util][RunRixHTTPRequstThread] rixagent process is being "
                L"terminated. Forced connection to close");
      CloseClient(*request);
    } else if (watch.deadline && std::chrono::steady_clock::now() >= *watch.deadline) {
      gaveUp = true;
      RIX_TRACE(5,
                L"[RIX Client Util][RunRixHTTPRequstThread] CGI connection time out. Forced HTTP "
                L"connection to close");
      CloseClient(*request);
    }
  };
  const int exitCode = PostWith(request, settings, cap, &watch);

  int result = -1;
  if (!gaveUp) {
    if (exitCode != -1) {
      RIX_TRACE(8,
                L"[RIX Client Util][RunRixHTTPRequstThread] The CGI connection thread has "
                L"returned. Thread return code:%d",
                exitCode);
      CloseClient(*request);
    }
    result = request->httpCode;
    RIX_TRACE(8,
              L"[RIX Client Util][RunRixHTTPRequstThread] The CGI connection thread is "
              L"successfully returned. Thread return code: %d Return code:%d",
              exitCode, result);
  }
  // Given up on, the post ended with the close: what it read so far stays in
  // the request, as the blob of a call that returns -1.
  request->client.reset();  // the client, and with it the watch's last user
  return result;
}

}  // namespace rix

#include "ac_WinINet_handles.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/clock.h"

namespace rix {
namespace {

std::wstring W(const std::string& text) { return FromUtf8(text); }

bool StartsWithNoCase(const char* line, size_t n, const char* prefix) {
  const size_t p = std::strlen(prefix);
  if (n < p) return false;
  for (size_t i = 0; i < p; ++i) {
    const char a = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] + 32) : line[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

bool Redirecting(const CACWinINet::Request& r) {
  return (r.flags & INTERNET_FLAG_NO_AUTO_REDIRECT) == 0 && r.status >= 300 && r.status < 400 &&
         r.location;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& r = *static_cast<CACWinINet::Request*>(user);
  const size_t n = size * count;
  r.lastActivityMs = NowMs();
  r.headerBytes += n;
  if (!r.requestSent) {
    r.requestSent = true;
    StatusCallback(INTERNET_STATUS_REQUEST_SENT, nullptr, 0);
  }
  if (StartsWithNoCase(data, n, "http/")) {
    StatusCallback(INTERNET_STATUS_RECEIVING_RESPONSE, nullptr, 0);
    const char* space = static_cast<const char*>(std::memchr(data, ' ', n));
    r.status = space != nullptr ? std::strtol(space + 1, nullptr, 10) : 0;
    r.location = false;
    r.headerBytes = n;
  } else if (StartsWithNoCase(data, n, "location:")) {
    r.location = true;
  } else if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    const uint32_t bytes = static_cast<uint32_t>(r.headerBytes);
    StatusCallback(INTERNET_STATUS_RESPONSE_RECEIVED, &bytes, 4);
    if (r.status >= 100 && r.status < 200) {
      StatusCallback(INTERNET_STATUS_INTERMEDIATE_RESPONSE, nullptr, 0);
    } else if (Redirecting(r)) {
      StatusCallback(INTERNET_STATUS_REDIRECT, nullptr, 0);
    } else {
      r.headersDone = true;
      StatusCallback(INTERNET_STATUS_REQUEST_COMPLETE, nullptr, 0);
    }
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& r = *static_cast<CACWinINet::Request*>(user);
  const size_t n = size * count;
  r.lastActivityMs = NowMs();
  if (r.pendingOffset == r.pending.size()) {
    r.pending.clear();
    r.pendingOffset = 0;
  }
  r.pending.append(data, n);
  StatusCallback(INTERNET_STATUS_RECEIVING_RESPONSE, nullptr, 0);
  const uint32_t bytes = static_cast<uint32_t>(n);
  StatusCallback(INTERNET_STATUS_RESPONSE_RECEIVED, &bytes, 4);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto& r = *static_cast<CACWinINet::Request*>(user);
  static_assert(sizeof(curl_off_t) == 8);
  if (ulnow != r.uploaded) {  // bytes going out count as activity
    r.uploaded = ulnow;
    r.lastActivityMs = NowMs();
  }
  if (!r.requestSent && r.connected && ulnow == ultotal && ultotal > 0) {
    r.requestSent = true;
    const uint32_t bytes = static_cast<uint32_t>(ulnow);
    StatusCallback(INTERNET_STATUS_REQUEST_SENT, &bytes, 4);
  }
  return 0;
}

int OnConnected(void* user, char* primaryIp, char*, int, int) {
  auto& r = *static_cast<CACWinINet::Request*>(user);
  r.connected = true;
  r.lastActivityMs = NowMs();
  StatusText(INTERNET_STATUS_NAME_RESOLVED, primaryIp);
  StatusText(INTERNET_STATUS_CONNECTING_TO_SERVER, primaryIp);
  StatusText(INTERNET_STATUS_CONNECTED_TO_SERVER, primaryIp);
  StatusCallback(INTERNET_STATUS_SENDING_REQUEST, nullptr, 0);
  return CURL_PREREQFUNC_OK;
}

template <typename T>
bool Set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

}  // namespace

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// Multi handles kept between sessions. Making one costs a socket pair and its
// set-up, seven system calls, which is more than the rest of the client's own
// work on a loopback request. A kept handle has no transfer left in it, and
// nothing of a request outlives it: every request forbids connection reuse and
// the name cache. A forked child makes its own (the kept ones share their
// socket pairs with the parent).
class MultiPool {
 public:
  static MultiPool& Get() {
    static MultiPool* pool = new MultiPool();  // never destroyed: handles may be given back late
    return *pool;
  }

  CURLM* Take() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (pid_ != platform::CurrentProcessId()) {
        kept_.clear();  // the parent's: left alone
        pid_ = platform::CurrentProcessId();
      }
      if (!kept_.empty()) {
        CURLM* multi = kept_.back();
        kept_.pop_back();
        return multi;
      }
    }
    return curl_multi_init();
  }

  void Give(CURLM* multi) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (pid_ == platform::CurrentProcessId() && kept_.size() < kKept) {
        kept_.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }

 private:
  static constexpr size_t kKept = 4;
  std::mutex lock_;
  uint32_t pid_ = platform::CurrentProcessId();
  std::vector<CURLM*> kept_;
};

}  // namespace

CURLM* TakeMultiHandle() { return MultiPool::Get().Take(); }

CACWinINet::Session::~Session() {
  if (multi != nullptr) MultiPool::Get().Give(multi);
}

CACWinINet::Request::~Request() {
  if (easy != nullptr) {
    if (multi != nullptr) curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
  }
  if (headerList != nullptr) curl_slist_free_all(headerList);
}

bool CACWinINet::Request::Configure() {
  if (headerList != nullptr) curl_slist_free_all(headerList);
  headerList = nullptr;
  // WinINet's own headers: a reload asks every cache on the way not to answer.
  // libcurl's additions that WinINet does not send are removed.
  std::vector<std::string> lines = headers;
  lines.emplace_back("Pragma: no-cache");
  lines.emplace_back("Cache-Control: no-cache");
  lines.emplace_back("Accept:");
  lines.emplace_back("Expect:");
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(headerList, line.c_str());
    if (next == nullptr) return false;
    headerList = next;
  }
  const bool post = verb == "POST";
  const char* postData = bodyData != nullptr ? bodyData : "";
  const curl_off_t postSize = bodyData != nullptr ? static_cast<curl_off_t>(bodySize) : 0;
  bool ok =
      Set(easy, CURLOPT_URL, url.c_str()) && Set(easy, CURLOPT_NOSIGNAL, 1L) &&
      Set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
      Set(easy, CURLOPT_PROTOCOLS_STR, "http,https") &&
      Set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
      Set(easy, CURLOPT_FOLLOWLOCATION, (flags & INTERNET_FLAG_NO_AUTO_REDIRECT) != 0 ? 0L : 1L) &&
      Set(easy, CURLOPT_MAXREDIRS, 10L) && Set(easy, CURLOPT_FORBID_REUSE, 1L) &&
      Set(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L) && Set(easy, CURLOPT_FRESH_CONNECT, 1L) &&
      Set(easy, CURLOPT_USERAGENT, agent.c_str()) && Set(easy, CURLOPT_HTTPHEADER, headerList) &&
      Set(easy, CURLOPT_HEADERFUNCTION, &OnHeader) && Set(easy, CURLOPT_HEADERDATA, this) &&
      Set(easy, CURLOPT_WRITEFUNCTION, &OnBody) && Set(easy, CURLOPT_WRITEDATA, this) &&
      Set(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress) && Set(easy, CURLOPT_XFERINFODATA, this) &&
      Set(easy, CURLOPT_NOPROGRESS, 0L) && Set(easy, CURLOPT_PREREQFUNCTION, &OnConnected) &&
      Set(easy, CURLOPT_PREREQDATA, this) && Set(easy, CURLOPT_ERRORBUFFER, errorText) &&
      Set(easy, CURLOPT_SSL_VERIFYPEER, 1L) && Set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // A step cancelled while a name is still being resolved must not wait for
  // the resolver thread on its way out (it is left to finish on its own).
  Set(easy, CURLOPT_QUICK_EXIT, 1L);
  if (post) {
    ok = ok && Set(easy, CURLOPT_POST, 1L) && Set(easy, CURLOPT_POSTFIELDSIZE_LARGE, postSize) &&
         Set(easy, CURLOPT_POSTFIELDS, postData);
  } else {
    ok = ok && Set(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  if (accessType == INTERNET_OPEN_TYPE_PROXY) {
    ok = ok && Set(easy, CURLOPT_PROXY, proxy.c_str());
  } else if (accessType == INTERNET_OPEN_TYPE_DIRECT) {
    ok = ok && Set(easy, CURLOPT_PROXY, "");
  }
  if (!proxyUser.empty()) ok = ok && Set(easy, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
  if (!proxyPassword.empty()) ok = ok && Set(easy, CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
  if (!proxyUser.empty()) ok = ok && Set(easy, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
  if (!user.empty()) ok = ok && Set(easy, CURLOPT_USERNAME, user.c_str());
  if (!password.empty()) ok = ok && Set(easy, CURLOPT_PASSWORD, password.c_str());
  if (connectTimeoutMs != 0) {
    ok = ok && Set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs));
  }
  // Certificates are always checked; a test may add the authority of its own
  // test certificate.
  if (const char* ca = std::getenv("RIX_TEST_CA_FILE"); ca != nullptr && *ca != '\0') {
    ok = ok && Set(easy, CURLOPT_CAINFO, ca);
  }
  return ok;
}

void StatusCallback(uint32_t status, const void* info, uint32_t infoLength) {
  const std::wstring text =
      infoLength != 0 && infoLength != 4
          ? W(std::string(static_cast<const char*>(info),
                          strnlen(static_cast<const char*>(info), infoLength)))
          : L"";
  switch (status) {
    case 10:
      RIX_TRACE(8, L"    callback INTERNET_STATUS_RESOLVING_NAME, %ls", text.c_str());
      break;
    case 11:
      RIX_TRACE(8, L"    callback INTERNET_STATUS_NAME_RESOLVED, %ls", text.c_str());
      break;
    case 20:
      RIX_TRACE(5, L"    callback INTERNET_STATUS_CONNECTING_TO_SERVER,%ls", text.c_str());
      break;
    case 21:
      RIX_TRACE(5, L"    callback INTERNET_STATUS_CONNECTED_TO_SERVER,%ls", text.c_str());
      break;
    case 30:
      RIX_TRACE(8, L"    callback INTERNET_STATUS_SENDING_REQUEST");
      break;
    case 31:
      RIX_TRACE(8, L"    callback INTERNET_STATUS_REQUEST_SENT");
      break;
    case 40:
      RIX_TRACE(8, L"    callback INTERNET_STATUS_RECEIVING_RESPONSE");
      break;
    case 41:
      RIX_TRACE(8, L"    callback INTERNET_STATUS_RESPONSE_RECEIVED");
      break;
    case 42:
      RIX_TRACE(5, L"    callback INTERNET_STATUS_CTL_RESPONSE_RECEIVED");
      break;
    case 43:
      RIX_TRACE(8, L"    callback INTERNET_STATUS_PREFETCH");
      break;
    case 50:
      RIX_TRACE(5, L"    callback INTERNET_STATUS_CLOSING_CONNECTION");
      break;
    case 51:
      RIX_TRACE(5, L"    callback INTERNET_STATUS_CONNECTION_CLOSED");
      break;
    case 60:
      RIX_TRACE(5, L"    callback INTERNET_STATUS_HANDLE_CREATED");
      break;
    case 70:
      RIX_TRACE(5, L"    callback INTERNET_STATUS_HANDLE_CLOSING");
      break;
    case 80:
      RIX_TRACE(8, L"    callback INTERNET_STATUS_DETECTING_PROXY");
      break;
    case 100:
      RIX_TRACE(8, L"    callback INTERNET_STATUS_REQUEST_COMPLETE");
      break;
    case 110:
      RIX_TRACE(8, L"    callback INTERNET_STATUS_REDIRECT");
      break;
    case 120:
      RIX_TRACE(5, L"    callback INTERNET_STATUS_INTERMEDIATE_RESPONSE");
      break;
    case 200:
      RIX_TRACE(8, L"    callback INTERNET_STATUS_STATE_CHANGE");
      break;
    default:
      RIX_TRACE(8, L"    callback ### UNKNOW ###, %d", static_cast<int>(status));
      break;
  }
  if (infoLength == 4 && info != nullptr) {
    RIX_TRACE(8, L"    +--INFO:%d", static_cast<int>(*static_cast<const uint32_t*>(info)));
  } else if (infoLength != 0) {
    RIX_TRACE(8, L"    +--INFO:\"%ls\"", text.c_str());
  }
}

void StatusText(uint32_t status, const std::string& text) {
  StatusCallback(status, text.c_str(), static_cast<uint32_t>(text.size()));
}

uint32_t ErrorFromCurl(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_INTERNET_TIMEOUT;
    case CURLE_PEER_FAILED_VERIFICATION:
      return ERROR_INTERNET_INVALID_CA;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    case CURLE_URL_MALFORMAT:
      return ERROR_INTERNET_INVALID_URL;
    case CURLE_WEIRD_SERVER_REPLY:
      return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_TOO_MANY_REDIRECTS:
      return 12156;  // ERROR_HTTP_REDIRECT_FAILED
    case CURLE_OUT_OF_MEMORY:
      return 8;
    default:
      return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

}  // namespace rix

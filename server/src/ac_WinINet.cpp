#include "rix/server/ac_WinINet.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ac_WinINet_handles.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/error.h"

namespace rix {
namespace {

constexpr uint32_t kInvalidHandle = 6;
constexpr size_t kStatusTextBytes = 64;
constexpr int64_t kPollSliceMs = 1000;

std::wstring W(std::string_view text) { return FromUtf8(text); }

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string NameOf(const std::string& line) {
  std::string name = line.substr(0, line.find(':'));
  return AsciiLower(name);
}

enum class StepEnd { kReady, kDone, kCancelled, kTimedOut, kFailed };

// Runs the transfer until `ready` holds, it ends, it is cancelled, or nothing
// moved for the receive time-out. A watch is looked at before each wait and
// after each poll, and bounds each poll.
template <typename Ready>
StepEnd Drive(CACWinINet::Request& r, const std::atomic<bool>& cancel,
              const CACWinINet::Watch* watch, Ready ready) {
  for (;;) {
    if (watch != nullptr) watch->look(false);
    if (cancel.load()) return StepEnd::kCancelled;
    if (ready()) return StepEnd::kReady;  // what was received already
    int running = 0;
    if (curl_multi_perform(r.multi, &running) != CURLM_OK) return StepEnd::kFailed;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(r.multi, &left)) {
      if (message->msg == CURLMSG_DONE) {
        r.done = true;
        r.result = message->data.result;
      }
    }
    if (ready()) return StepEnd::kReady;
    if (r.done) return StepEnd::kDone;
    if (cancel.load()) return StepEnd::kCancelled;
    int64_t wait = kPollSliceMs;
    if (r.receiveTimeoutMs != 0) {
      const int64_t idle = NowMs() - r.lastActivityMs;
      if (idle >= r.receiveTimeoutMs) return StepEnd::kTimedOut;
      wait = std::min<int64_t>(wait, r.receiveTimeoutMs - idle);
    }
    curl_waitfd extra{-1, CURL_WAIT_POLLIN, 0};
    if (watch != nullptr) {
      extra.fd = watch->fd;
      wait = std::min<int64_t>(wait, watch->lookEveryMs);
      if (watch->deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *watch->deadline - std::chrono::steady_clock::now());
        wait = std::clamp<int64_t>(left.count(), 0, wait);
      }
    }
    const unsigned extraCount = extra.fd >= 0 ? 1 : 0;
    curl_multi_poll(r.multi, extraCount != 0 ? &extra : nullptr, extraCount, static_cast<int>(wait),
                    nullptr);
    if (watch != nullptr) watch->look(extraCount != 0 && (extra.revents & CURL_WAIT_POLLIN) != 0);
  }
}

}  // namespace

CACWinINet::CACWinINet() {
  GlobalInit();
  Reset();
}

CACWinINet::~CACWinINet() { Reset(); }

bool CACWinINet::IsOpen() const {
  std::lock_guard<std::mutex> guard(lock_);
  return internet_ != nullptr;
}

uint32_t CACWinINet::GetLastErrorCode() const { return lastError_.load(); }

void CACWinINet::SetWatch(const Watch* watch) { watch_ = watch; }

void CACWinINet::RecordLastError(uint32_t code) {
  lastError_.store(code);
  platform::SetLastError(code);
  RIX_TRACE(kTraceE, L"    GetLastError=%d", static_cast<int>(code));
}

bool CACWinINet::Open(const char* agent, uint32_t flags, uint32_t accessType, const char* proxy) {
  RIX_TRACE(kTraceD, L"CACWinINet::Open >>");
  CloseAll();
  auto session = std::make_unique<Session>();
  session->multi = TakeMultiHandle();
  if (session->multi == nullptr) {
    RecordLastError(ERROR_INTERNET_INTERNAL_ERROR);
    return false;
  }
  session->agent = agent != nullptr ? agent : "Halvik Sentrel management console";
  session->accessType = accessType;
  session->proxy = proxy != nullptr ? proxy : "";
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!shutdown_) {
      flags_ = flags;
      internet_ = std::move(session);
    }
  }
  if (session != nullptr) {
    RecordLastError(ERROR_INTERNET_OPERATION_CANCELLED);
    return false;
  }
  RIX_TRACE(kTraceD, L"CACWinINet::Open <<");
  return true;
}

bool CACWinINet::Connect(const char* host, uint16_t port) {
  RIX_TRACE(kTraceD, L"CACWinINet::Connect >>");
  RIX_TRACE(kTraceI, L"CACWinINet::Connect:: \"%ls\",%d", W(host != nullptr ? host : "").c_str(),
            static_cast<int>(port));
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (internet_ != nullptr && host != nullptr) {
      connection_ = std::make_unique<Connection>();
      connection_->host = host;
      connection_->port = port;
    } else {
      host = nullptr;
    }
  }
  if (host == nullptr) {
    RecordLastError(kInvalidHandle);
    return false;
  }
  StatusCallback(INTERNET_STATUS_HANDLE_CREATED, nullptr, 0);
  RIX_TRACE(kTraceD, L"CACWinINet::Connect <<");
  return true;
}

bool CACWinINet::OpenRequest(const char* verb, const char* object) {
  const std::string v = verb != nullptr ? verb : "GET";
  const std::string o = object != nullptr && *object != '\0' ? object : "/";
  RIX_TRACE(5, L"CACWinINet::OpenRequest >> %ls,%ls", W(v).c_str(), W(o).c_str());
  auto request = std::make_unique<Request>();
  request->easy = curl_easy_init();
  bool ok = request->easy != nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ok = ok && connection_ != nullptr && internet_ != nullptr;
    if (ok) {
      const bool secure = (flags_ & INTERNET_FLAG_SECURE) != 0;
      const std::string& host = connection_->host;
      const bool v6 = host.find(':') != std::string::npos;
      request->url = std::string(secure ? "https://" : "http://") + (v6 ? "[" : "") + host +
                     (v6 ? "]" : "") + ":" + std::to_string(connection_->port) + o;
      request->verb = v;
      request->object = o;
      request->agent = internet_->agent;
      request->accessType = internet_->accessType;
      request->proxy = internet_->proxy;
      request->flags = flags_;
      request_ = std::move(request);
    }
  }
  if (!ok) {
    RecordLastError(kInvalidHandle);
    return false;
  }
  StatusCallback(INTERNET_STATUS_HANDLE_CREATED, nullptr, 0);
  RIX_TRACE(5, L"CACWinINet::OpenRequest <<");
  return true;
}

bool CACWinINet::SetOption(uint32_t option, uint32_t value) {
  RIX_TRACE(8, L"CACWinINet::SetOption. dwOption = %d, dwValue = 0x%x", static_cast<int>(option),
            value);
  bool known = true;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (request_ == nullptr) return false;
    if (option == INTERNET_OPTION_RECEIVE_TIMEOUT) {
      request_->receiveTimeoutMs = value;
    } else if (option == INTERNET_OPTION_CONNECT_TIMEOUT) {
      request_->connectTimeoutMs = value;
    } else if (option != INTERNET_OPTION_SEND_TIMEOUT) {
      known = false;
    }
  }
  if (!known) RecordLastError(ERROR_INTERNET_INVALID_OPTION);
  return true;
}

bool CACWinINet::SetOption(uint32_t option, const char* text) {
  RIX_TRACE(8, L"CACWinINet::SetOption");  // never the text: it may be a password
  std::string* field = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (request_ == nullptr) return false;
    switch (option) {
      case INTERNET_OPTION_PROXY_USERNAME:
        field = &request_->proxyUser;
        break;
      case INTERNET_OPTION_PROXY_PASSWORD:
        field = &request_->proxyPassword;
        break;
      case INTERNET_OPTION_USERNAME:
        field = &request_->user;
        break;
      case INTERNET_OPTION_PASSWORD:
        field = &request_->password;
        break;
      default:
        break;
    }
    if (field != nullptr) field->assign(text != nullptr ? text : "");
  }
  if (field == nullptr) {
    RecordLastError(ERROR_INTERNET_INVALID_OPTION);
    return false;
  }
  return true;
}

bool CACWinINet::AddHeaders(const char* headers, int length, uint32_t modifiers) {
  if (headers == nullptr || *headers == '\0' || length == 0) return false;
  const std::string text(headers, length < 0 ? std::strlen(headers) : static_cast<size_t>(length));
  RIX_TRACE(5, L"CACWinINet::AddHeaders >>\"%ls\", %d", W(text).c_str(), length);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = text.find_first_not_of("\r\n", end);
    if (start == std::string::npos) start = text.size();
    if (line.empty()) continue;
    // A header line is "Name: value"; anything else would break the request.
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) {
      RecordLastError(87);
      return false;
    }
    lines.push_back(std::move(line));
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (request_ == nullptr) {
      lines.clear();
    } else {
      for (auto& line : lines) {
        bool replaced = false;
        if ((modifiers & HTTP_ADDREQ_FLAG_REPLACE) != 0) {
          for (auto& existing : request_->headers) {
            if (NameOf(existing) == NameOf(line)) {
              existing = line;
              replaced = true;
              break;
            }
          }
        }
        if (!replaced) request_->headers.push_back(line);
      }
      lines.emplace_back();  // marks success
    }
  }
  if (lines.empty()) {
    RecordLastError(kInvalidHandle);
    return false;
  }
  RIX_TRACE(5, L"CACWinINet::AddHeaders <<");
  return true;
}

bool CACWinINet::SendRequest(const char* body, int length) {
  if (body == nullptr) return SendRequest(std::string_view(), nullptr);
  const size_t n = length < 0 ? std::strlen(body) : static_cast<size_t>(length);
  auto copy = std::make_shared<const std::string>(body, n);
  const std::string_view bytes(*copy);
  return SendRequest(bytes, std::move(copy));
}

CACWinINet::Request* CACWinINet::BeginStep() {
  std::lock_guard<std::mutex> guard(lock_);
  if (request_ == nullptr || internet_ == nullptr || cancel_.load()) return nullptr;
  ++busy_;
  return request_.get();
}

void CACWinINet::EndStep() {
  std::lock_guard<std::mutex> guard(lock_);
  --busy_;
  if (busy_ == 0 && cancel_.load()) {
    CloseHandlesLocked();
    cancel_.store(false);
  }
}

bool CACWinINet::SendRequest(std::string_view body, std::shared_ptr<const void> owner) {
  RIX_TRACE(5, L"CACWinINet::SendRequest >>");
  if (body.data() != nullptr) {
    // As a text: up to its first NUL, and no more than a trace line holds.
    const std::string_view text(body.data(),
                                strnlen(body.data(), std::min<size_t>(body.size(), 4095)));
    RIX_TRACE(5, L"CACWinINet::SendRequest:: param=\"%ls\"", W(text).c_str());
  }
  Request* r = BeginStep();
  if (r == nullptr) {
    RecordLastError(kInvalidHandle);
    return false;
  }
  uint32_t error = 0;
  {
    std::unique_lock<std::mutex> guard(lock_);
    r->multi = internet_->multi;
    guard.unlock();
    r->bodyOwner = std::move(owner);
    r->bodyData = body.data();
    r->bodySize = body.size();
    if (r->started || !r->Configure() || curl_multi_add_handle(r->multi, r->easy) != CURLM_OK) {
      error = r->started ? ERROR_INTERNET_INCORRECT_HANDLE_STATE : ERROR_INTERNET_INTERNAL_ERROR;
      if (!r->started) r->multi = nullptr;
    }
  }
  if (error == 0) {
    r->started = true;
    r->lastActivityMs = NowMs();
    const std::string host = r->url.substr(r->url.find("//") + 2);
    StatusText(INTERNET_STATUS_RESOLVING_NAME, host.substr(0, host.find_first_of("/?")));
    switch (Drive(*r, cancel_, watch_, [r] { return r->headersDone; })) {
      case StepEnd::kReady:
        break;
      case StepEnd::kDone:
        error = ErrorFromCurl(r->result);
        break;
      case StepEnd::kCancelled:
        error = ERROR_INTERNET_OPERATION_CANCELLED;
        break;
      case StepEnd::kTimedOut:
        error = ERROR_INTERNET_TIMEOUT;
        break;
      case StepEnd::kFailed:
        error = ERROR_INTERNET_INTERNAL_ERROR;
        break;
    }
  }
  const std::string detail = r->errorText;
  EndStep();
  if (error != 0) {
    RecordLastError(error);
    if (!detail.empty()) RIX_TRACE(kTraceE, L"    libcurl: %ls", W(detail).c_str());
    return false;
  }
  RIX_TRACE(5, L"CACWinINet::SendRequest <<");
  return true;
}

int CACWinINet::ReadResponse(char* buffer, int size) {
  RIX_TRACE(5, L"CACWinINet::ReadResponse >> %d", size);
  Request* r = BeginStep();
  if (r == nullptr) {
    RecordLastError(kInvalidHandle);
    return 0;
  }
  uint32_t error = 0;
  size_t count = 0;
  if (!r->started) {
    error = ERROR_INTERNET_INCORRECT_HANDLE_STATE;
  } else {
    const StepEnd end =
        Drive(*r, cancel_, watch_, [r] { return r->pending.size() > r->pendingOffset; });
    const size_t available = r->pending.size() - r->pendingOffset;
    RIX_TRACE(5,
              L"After InternetQueryDataAvailable() number of available bytes: %d. Before "
              L"InternetReadFile().",
              static_cast<int>(available));
    if (end == StepEnd::kCancelled) {
      error = ERROR_INTERNET_OPERATION_CANCELLED;
    } else if (end == StepEnd::kTimedOut) {
      error = ERROR_INTERNET_TIMEOUT;
    } else if (end == StepEnd::kFailed) {
      error = ERROR_INTERNET_INTERNAL_ERROR;
    } else if (available == 0 && r->result != CURLE_OK) {
      error = ErrorFromCurl(r->result);
    }
    if (error == 0 && available > 0 && size > 0) {
      count = std::min(available, static_cast<size_t>(size));
      std::memcpy(buffer, r->pending.data() + r->pendingOffset, count);
      r->pendingOffset += count;
    }
  }
  EndStep();
  if (error != 0) {
    RecordLastError(error);
    return 0;
  }
  RIX_TRACE(5, L"CACWinINet::ReadResponse <<");
  return static_cast<int>(count);
}

int CACWinINet::GetStatusCode() {
  if (lastError_.load() != 0) return static_cast<int>(lastError_.load());
  std::lock_guard<std::mutex> guard(lock_);
  if (request_ == nullptr || busy_ != 0 || !request_->headersDone) return 0;
  // The status as a short text and back, as the query hands it out.
  char text[kStatusTextBytes];
  std::snprintf(text, sizeof text, "%ld", request_->status);
  return std::atoi(text);
}

int64_t CACWinINet::GetContentLength() {
  std::lock_guard<std::mutex> guard(lock_);
  if (request_ == nullptr || busy_ != 0 || !request_->headersDone) return -1;
  curl_off_t length = -1;
  if (curl_easy_getinfo(request_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
    return -1;
  }
  return length;
}

void CACWinINet::CloseHandlesLocked() {
  if (request_ != nullptr) {
    std::unique_ptr<Request> request = std::move(request_);
    const bool connected = request->connected;
    StatusCallback(INTERNET_STATUS_HANDLE_CLOSING, nullptr, 0);
    if (connected) StatusCallback(INTERNET_STATUS_CLOSING_CONNECTION, nullptr, 0);
    request.reset();
    if (connected) StatusCallback(INTERNET_STATUS_CONNECTION_CLOSED, nullptr, 0);
  }
  if (connection_ != nullptr) {
    connection_.reset();
    StatusCallback(INTERNET_STATUS_HANDLE_CLOSING, nullptr, 0);
  }
  internet_.reset();
}

void CACWinINet::CloseAll() {
  std::lock_guard<std::mutex> guard(lock_);
  if (busy_ > 0) {
    // A step runs on another thread: wake it; it closes the handles as it leaves.
    cancel_.store(true);
    if (internet_ != nullptr) curl_multi_wakeup(internet_->multi);
    return;
  }
  CloseHandlesLocked();
}

void CACWinINet::Shutdown() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    shutdown_ = true;
  }
  CloseAll();
}

void CACWinINet::Reset() {
  CloseAll();
  std::lock_guard<std::mutex> guard(lock_);
  flags_ = 0;
  lastError_.store(0);
}

}  // namespace rix

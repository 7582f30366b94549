// The HTTP handle layer on libcurl: a session ("internet handle": agent,
// flags, proxy), a connection (host and port) and one request (verb, object,
// headers, options), with the last error recorded and a trace line before and
// after every step.
//
// The request is driven through a libcurl multi handle: SendRequest returns
// once the response's status and headers are in, ReadResponse hands out the
// body as it arrives.
//
// Thread contract: one thread makes the calls. CloseAll may in addition be
// called from any other thread at any time: when a step is running on the
// other thread, that step is woken at once, fails with
// ERROR_INTERNET_OPERATION_CANCELLED and closes the handles itself on its way
// out; otherwise CloseAll closes them. Every handle is taken and cleared under
// one lock, so none is ever closed twice.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace rix {

// Flags, option numbers and error codes with their WinINet values.
inline constexpr uint32_t INTERNET_FLAG_RELOAD = 0x80000000u;
inline constexpr uint32_t INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000u;
inline constexpr uint32_t INTERNET_FLAG_SECURE = 0x00800000u;
inline constexpr uint32_t INTERNET_FLAG_KEEP_CONNECTION = 0x00400000u;
inline constexpr uint32_t INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000u;
inline constexpr uint32_t INTERNET_FLAG_NO_COOKIES = 0x00080000u;
inline constexpr uint32_t INTERNET_OPEN_TYPE_PRECONFIG = 0;
inline constexpr uint32_t INTERNET_OPEN_TYPE_DIRECT = 1;
inline constexpr uint32_t INTERNET_OPEN_TYPE_PROXY = 3;
inline constexpr uint32_t INTERNET_OPTION_CONNECT_TIMEOUT = 2;
inline constexpr uint32_t INTERNET_OPTION_SEND_TIMEOUT = 5;
inline constexpr uint32_t INTERNET_OPTION_RECEIVE_TIMEOUT = 6;
inline constexpr uint32_t INTERNET_OPTION_USERNAME = 28;
inline constexpr uint32_t INTERNET_OPTION_PASSWORD = 29;
inline constexpr uint32_t INTERNET_OPTION_PROXY_USERNAME = 43;
inline constexpr uint32_t INTERNET_OPTION_PROXY_PASSWORD = 44;
inline constexpr uint32_t HTTP_ADDREQ_FLAG_ADD = 0x20000000u;
inline constexpr uint32_t HTTP_ADDREQ_FLAG_REPLACE = 0x80000000u;

inline constexpr uint32_t ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr uint32_t ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr uint32_t ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr uint32_t ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
inline constexpr uint32_t ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr uint32_t ERROR_INTERNET_INVALID_OPTION = 12009;
inline constexpr uint32_t ERROR_INTERNET_OPERATION_CANCELLED = 12017;
inline constexpr uint32_t ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
inline constexpr uint32_t ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr uint32_t ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr uint32_t ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
inline constexpr uint32_t ERROR_INTERNET_INVALID_CA = 12045;
inline constexpr uint32_t ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr uint32_t ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;

// Receive time-out of a request until SetOption changes it (milliseconds).
inline constexpr uint32_t kDefaultReceiveTimeoutMs = 300000;

class CACWinINet {
 public:
  CACWinINet();
  virtual ~CACWinINet();
  CACWinINet(const CACWinINet&) = delete;
  CACWinINet& operator=(const CACWinINet&) = delete;

  // A null agent means "Halvik Sentrel management console". accessType
  // INTERNET_OPEN_TYPE_PROXY uses `proxy` ("host:port"); PRECONFIG uses the
  // machine's configuration (the http_proxy / https_proxy / no_proxy
  // environment); DIRECT uses none.
  bool Open(const char* agent, uint32_t flags, uint32_t accessType, const char* proxy);
  bool Connect(const char* host, uint16_t port);
  bool OpenRequest(const char* verb, const char* object);
  bool SetOption(uint32_t option, uint32_t value);
  bool SetOption(uint32_t option, const char* text);
  // One or more "Name: value" lines; length -1 means the text's length.
  bool AddHeaders(const char* headers, int length, uint32_t modifiers);
  // Sends the request and waits for the response's status and headers. A
  // length of -1 means the body's string length; a null body sends nothing.
  bool SendRequest(const char* body, int length);
  // The same without a copy: `owner` keeps the bytes alive as long as the
  // request; with a null owner the caller keeps them alive until the request
  // is closed. A null data pointer sends no body.
  bool SendRequest(std::string_view body, std::shared_ptr<const void> owner);
  // Bytes of the body read into buffer; 0 at its end or on failure.
  int ReadResponse(char* buffer, int size);
  // lastError when set, else the response's status code (0 when none).
  int GetStatusCode();
  // The response's Content-Length, -1 when it has none (or there is no response).
  int64_t GetContentLength();
  void RecordLastError(uint32_t code);
  void CloseAll();
  // CloseAll for good: the object opens no new handles afterwards (Open fails
  // with ERROR_INTERNET_OPERATION_CANCELLED), so a call that is cancelled
  // before it opened its handles cannot start a request later.
  void Shutdown();
  void Reset();

  bool IsOpen() const;
  uint32_t GetLastErrorCode() const;

  // What a step watches besides the network, for a caller that bounds the
  // whole call itself on the stepping thread. `look` runs on that thread,
  // without the lock held, before each wait for the network and after each
  // poll (`fdReady`: `fd` turned readable); it may call CloseAll, which ends
  // the step as cancelled (12017). `fd` (-1 for none) is polled for reading
  // with the transfer's sockets; a poll lasts at most until `deadline` and at
  // most `lookEveryMs`.
  struct Watch {
    int fd = -1;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    int lookEveryMs = 1000;
    std::function<void(bool fdReady)> look;
  };
  // For the steps that follow; nullptr for none. The caller keeps it alive
  // while steps run.
  void SetWatch(const Watch* watch);

  struct Session;
  struct Connection;
  struct Request;

 private:
  // Runs a transfer step (Send or Read) with the handles pinned against a
  // concurrent CloseAll; false when the handles are gone or were cancelled.
  Request* BeginStep();
  void EndStep();
  void CloseHandlesLocked();

  mutable std::mutex lock_;  // guards the three handles, busy_ and cancel_
  std::unique_ptr<Session> internet_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<Request> request_;
  int busy_ = 0;
  bool shutdown_ = false;
  std::atomic<bool> cancel_{false};
  const Watch* watch_ = nullptr;  // the stepping thread's own
  uint32_t flags_ = 0;
  std::atomic<uint32_t> lastError_{0};
};

}  // namespace rix

// The three handles of CACWinINet and the libcurl plumbing behind them.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rix/server/ac_WinINet.h"

namespace rix {

// A multi handle with no transfer in it, kept from an ended session or new;
// null when none can be made. A session gives it back as it ends.
CURLM* TakeMultiHandle();

struct CACWinINet::Session {
  CURLM* multi = nullptr;
  std::string agent;
  uint32_t accessType = INTERNET_OPEN_TYPE_PRECONFIG;
  std::string proxy;
  ~Session();
};

struct CACWinINet::Connection {
  std::string host;
  uint16_t port = 0;
};

struct CACWinINet::Request {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;  // the session's, while the easy handle is added to it
  curl_slist* headerList = nullptr;
  std::string verb;
  std::string object;
  std::string url;
  std::string agent;
  std::string proxy;  // empty: no explicit proxy
  uint32_t accessType = INTERNET_OPEN_TYPE_PRECONFIG;
  uint32_t flags = 0;
  std::vector<std::string> headers;  // "Name: value", in the order added
  std::string proxyUser, proxyPassword, user, password;
  uint32_t receiveTimeoutMs = kDefaultReceiveTimeoutMs;
  uint32_t connectTimeoutMs = 0;
  // The body's bytes, and what keeps them alive (null: the caller does, until
  // the request is closed). A null bodyData sends no body.
  std::shared_ptr<const void> bodyOwner;
  const char* bodyData = nullptr;
  size_t bodySize = 0;

  // Transfer state, touched by the stepping thread only.
  bool started = false;
  bool connected = false;
  bool requestSent = false;
  bool headersDone = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  long status = 0;        // status of the response being received
  bool location = false;  // the response carries a Location header
  uint64_t headerBytes = 0;
  curl_off_t uploaded = 0;
  std::string pending;  // body bytes received and not read yet
  size_t pendingOffset = 0;
  int64_t lastActivityMs = 0;
  char errorText[CURL_ERROR_SIZE] = {};

  ~Request();
  // Sets every libcurl option from the fields above.
  bool Configure();
};

// WinINet status numbers used by the trace of transfer events.
enum : uint32_t {
  INTERNET_STATUS_RESOLVING_NAME = 10,
  INTERNET_STATUS_NAME_RESOLVED = 11,
  INTERNET_STATUS_CONNECTING_TO_SERVER = 20,
  INTERNET_STATUS_CONNECTED_TO_SERVER = 21,
  INTERNET_STATUS_SENDING_REQUEST = 30,
  INTERNET_STATUS_REQUEST_SENT = 31,
  INTERNET_STATUS_RECEIVING_RESPONSE = 40,
  INTERNET_STATUS_RESPONSE_RECEIVED = 41,
  INTERNET_STATUS_CLOSING_CONNECTION = 50,
  INTERNET_STATUS_CONNECTION_CLOSED = 51,
  INTERNET_STATUS_HANDLE_CREATED = 60,
  INTERNET_STATUS_HANDLE_CLOSING = 70,
  INTERNET_STATUS_REQUEST_COMPLETE = 100,
  INTERNET_STATUS_REDIRECT = 110,
  INTERNET_STATUS_INTERMEDIATE_RESPONSE = 120,
};

// Traces one status event as the WinINet status callback did; info is a text
// (infoLength = its length) or, with infoLength 4, a pointer to a number.
void StatusCallback(uint32_t status, const void* info, uint32_t infoLength);
void StatusText(uint32_t status, const std::string& text);

// The WinINet error number closest to a libcurl result.
uint32_t ErrorFromCurl(CURLcode code);
int64_t NowMs();

}  // namespace rix

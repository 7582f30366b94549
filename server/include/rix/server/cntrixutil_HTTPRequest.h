// The relay of a plug-in's request to the management server's dispatcher CGI:
// one POST to
//   "http://" Server ":" ServerPort VirtualPath "/isapiRixDispatcher.dll" urlSuffix "&GUID=" GUID
// bounded by TimeOutOfCGICall (Rix sub-key, milliseconds; missing or 0 means
// 180000, which is then written back) and by the manager's terminate event.
//
// The post runs on the calling thread. Each of its waits for the network
// polls the terminate event's descriptor along with the connection and lasts
// no longer than the time-out; on either it forces the connection closed, the
// post fails at once and the call returns -1. No thread is left behind and
// nothing outlives the call: the caller may free its request when it returns.
//
// Thread contract: RunRixHTTPRequstThread may run on any number of threads at
// once (relays share nothing but the registry). RunRixCGIPost runs the post
// on the calling thread, bounded by nothing but the client's own time-outs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rix/platform/sync.h"

namespace rix {

class AC_NET;

inline constexpr const wchar_t kDispatcherName[] = L"isapiRixDispatcher.dll";
// Size of one read of the reply.
inline constexpr int kCGIReadPiece = 2047;

struct CGIRequest {
  // The manager's terminate event, looked at, never taken; may be null (then
  // only the time-out and the post's end count).
  std::shared_ptr<platform::Event> terminateEvent;
  std::shared_ptr<AC_NET> client;  // the post's, while it runs
  std::wstring urlSuffix;          // "?ID=" + the requester's id, inserted unencoded
  const char* body = nullptr;      // sent unchanged; the caller's
  int32_t bodyLength = 0;
  std::string blob;  // the response body, exactly blobSize bytes; empty when none
  int32_t blobSize = 0;
  int32_t httpCode = 0;  // 0 while no status was obtained
  // The HTTP client's error (a WinINet number: 12029 cannot connect, 12007
  // name not resolved, ...) when the post failed; 0 otherwise.
  uint32_t clientError = 0;
};

// The status code once the post has ended (0 when it failed before any
// status, the reply was over MaxCGIReplySize or a 2xx reply was cut off); -1
// after the time-out or the terminate event (the body read until then, if
// any, stays in blob).
int RunRixHTTPRequstThread(CGIRequest* request);

// The post itself: 0 after a post that got an answer (whatever its status),
// -1 when it failed. Fills blob, blobSize and httpCode; the client it makes is
// left in request->client (the caller closes and drops it). The body is sent
// from request->body without a copy: it stays alive until the client is dropped.
int RunRixCGIPost(CGIRequest* request);

// The request URL for the current settings (wide, as traced).
std::wstring MakeCGIURL(const std::wstring& urlSuffix);

}  // namespace rix

// The relay of a plug-in's request to the management server's dispatcher CGI:
// one POST to
//   "http://" Server ":" ServerPort VirtualPath "/isapiRixDispatcher.dll" urlSuffix "&GUID=" GUID
// run on a worker thread (parked workers are reused) and bounded by TimeOutOfCGICall (Rix sub-key,
// milliseconds; missing or 0 means 180000, which is then written back) and by
// the manager's terminate event. A waiting side that gives up forces the
// connection closed and waits 2000 ms more for the work to complete.
//
// Ownership: the worker runs on its own copy of the inputs, kept alive by
// shared ownership; it never touches the caller's CGIRequest. When the work
// has completed (in time or within the grace), its results are moved into the
// caller's request; when it has not, the worker runs on alone, releases its
// client and its copy when the post ends, and only then parks for reuse. So the caller may free its
// request as soon as RunRixHTTPRequstThread returns, in every outcome.
//
// Thread contract: RunRixHTTPRequstThread may run on any number of threads at
// once (relays share nothing but the registry). RunRixCGIPost runs the post
// on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rix/platform/sync.h"

namespace rix {

class AC_NET;

inline constexpr const wchar_t kDispatcherName[] = L"isapiRixDispatcher.dll";
// Time the waiting side gives a worker whose connection it closed.
inline constexpr uint32_t kCGIGraceMs = 2000;
// Size of one read of the reply.
inline constexpr int kCGIReadPiece = 2047;

// The HTTP client of a running post, as the waiting side sees it.
// Once closed, a client set later is closed at once, so a worker that is
// given up on before it made its client never starts a post.
class CGIClientSlot {
 public:
  void Set(std::shared_ptr<AC_NET> client);
  std::shared_ptr<AC_NET> Get() const;
  // Closes the current client's connection (AC_NET::CloseAll), and any later
  // one; true when there was a current client.
  bool Close();
  void Clear();

 private:
  mutable std::mutex lock_;
  std::shared_ptr<AC_NET> client_;
  bool closed_ = false;
};

struct CGIRequest {
  // The manager's terminate event, manual-reset (a wait takes the signal of an
  // auto-reset one); may be null (then only the time-out and the worker's end count).
  std::shared_ptr<platform::Event> terminateEvent;
  CGIClientSlot client;        // set by the worker
  std::wstring urlSuffix;      // "?ID=" + the requester's id, inserted unencoded
  const char* body = nullptr;  // sent unchanged; the caller's
  int32_t bodyLength = 0;
  std::string blob;  // the response body, exactly blobSize bytes; empty when none
  int32_t blobSize = 0;
  int32_t httpCode = 0;  // 0 while no status was obtained
};

// The status code once the worker has ended (0 when the post failed before any
// status, or the reply was over MaxCGIReplySize); -1 after the time-out, the
// terminate event, or a failed wait.
int RunRixHTTPRequstThread(CGIRequest* request);

// The post itself: 0 after a post that got an answer (whatever its status),
// -1 when it failed. Fills blob, blobSize and httpCode; the client it makes is
// left in request->client (the caller closes and drops it).
int RunRixCGIPost(CGIRequest* request);

// The request URL for the current settings (wide, as traced).
std::wstring MakeCGIURL(const std::wstring& urlSuffix);

}  // namespace rix

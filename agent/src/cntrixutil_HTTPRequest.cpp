#include "rix/agent/cntrixutil_HTTPRequest.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "rix/agent/ac_Net.h"
#include "rix/agent/server_settings.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/common/text.h"
#include "rix/common/trace.h"
#include "rix/platform/clock.h"
#include "rix/platform/error.h"
#include "rix/platform/thread.h"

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

// What the worker owns: its inputs, the record it fills, and the event it
// sets once it is done with that record (manual reset, so a late look at it
// still sees the end). exitCode is written before `done` is set.
struct CGIWork {
  ServerSettings settings;
  uint32_t cap = 0;
  std::shared_ptr<const std::string> body;
  CGIRequest request;
  std::shared_ptr<platform::Event> done;
  std::shared_ptr<platform::Event> terminate;  // the manager's, or null
  int exitCode = 259;
};

bool CloseClient(CGIRequest& request) { return request.client.Close(); }

}  // namespace

void CGIClientSlot::Set(std::shared_ptr<AC_NET> client) {
  bool closed = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    client_ = client;
    closed = closed_;
  }
  if (closed && client) client->CloseAll();
}

bool CGIClientSlot::Close() {
  std::shared_ptr<AC_NET> client;
  {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    client = client_;
  }
  if (client) client->CloseAll();
  return client != nullptr;
}

std::shared_ptr<AC_NET> CGIClientSlot::Get() const {
  std::lock_guard<std::mutex> guard(lock_);
  return client_;
}

void CGIClientSlot::Clear() {
  std::shared_ptr<AC_NET> last;
  {
    std::lock_guard<std::mutex> guard(lock_);
    last = std::move(client_);
  }
}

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

// The post with the settings and the body given: the worker runs it without
// touching the registry (a thread's first registry read opens its own
// database connection, which costs more than the whole post on loopback).
int PostWith(CGIRequest* request, ServerSettings& settings, uint32_t cap,
             std::shared_ptr<const std::string> body) {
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
  request->client.Set(client);
  client->AddExtraHeader("Connection: close\r\n");
  const bool posted = client->CallCGIPost(url.c_str(), std::move(body), proxyServer.c_str(),
                                          settings.proxyPort, proxyLogin.c_str(),
                                          proxyPassword.c_str(), nullptr, nullptr, false, false);
  std::fill(proxyPassword.begin(), proxyPassword.end(), '\0');
  if (!posted) {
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

std::shared_ptr<const std::string> CopyBody(const CGIRequest& request) {
  if (request.body == nullptr || request.bodyLength <= 0) {
    return std::make_shared<const std::string>();
  }
  return std::make_shared<const std::string>(request.body, static_cast<size_t>(request.bodyLength));
}

}  // namespace

int RunRixCGIPost(CGIRequest* request) {
  ServerSettings settings;
  GetServerSettings(settings);
  return PostWith(request, settings, ReadReplyCap(), CopyBody(*request));
}

namespace {

// Worker threads parked between relays. A worker runs the work it is handed,
// sets the work's `done`, lets go of the work and only then parks again, so a
// worker whose relay was given up on stays out of the idle set until its post
// has ended: later relays take another parked worker or start a new one.
// Parked workers are detached threads blocked on their slot's condition; at
// process exit they simply stop with the process.
class RelayWorkers {
 public:
  // The pool of this process. It is never destroyed (leaked on purpose): parked
  // and abandoned workers may outlive every static destructor, and they hold
  // only the pool's slots. A forked child starts an empty pool of its own (the
  // parent's parked threads do not exist there).
  static RelayWorkers& Get() {
    static std::atomic<RelayWorkers*> current{nullptr};
    const uint32_t pid = platform::CurrentProcessId();
    RelayWorkers* pool = current.load(std::memory_order_acquire);
    if (pool != nullptr && pool->pid_ == pid) return *pool;
    auto* fresh = new RelayWorkers(pid);  // leaked on purpose, see above
    if (current.compare_exchange_strong(pool, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // another thread installed one first
    return *pool;
  }

  // Hands `work` to a parked worker, or starts a worker for it. False with the
  // last error set when no thread could be started.
  bool Run(const std::shared_ptr<CGIWork>& work) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!idle_.empty()) {
        slot = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (slot) {
      {
        std::lock_guard<std::mutex> guard(slot->lock);
        slot->work = work;
      }
      slot->wake.notify_one();
      return true;
    }
    slot = std::make_shared<Slot>();
    slot->work = work;
    auto thread = platform::Thread::Start([this, slot] {
      Loop(slot);
      return 0u;
    });
    if (!thread) return false;
    thread->Detach();
    return true;
  }

 private:
  // At most this many workers wait parked; one more ends instead.
  static constexpr size_t kMaxIdle = 4;

  struct Slot {
    std::mutex lock;
    std::condition_variable wake;
    std::shared_ptr<CGIWork> work;  // set by Run, taken by the worker
  };

  explicit RelayWorkers(uint32_t pid) : pid_(pid) {}

  void Loop(const std::shared_ptr<Slot>& slot) {
    for (;;) {
      std::shared_ptr<CGIWork> work;
      {
        std::unique_lock<std::mutex> guard(slot->lock);
        slot->wake.wait(guard, [&] { return slot->work != nullptr; });
        work = std::move(slot->work);
      }
      // A manager that is stopping already gets no post: the client is made
      // closed, so the post fails at once.
      if (work->terminate && work->terminate->IsSignaled()) work->request.client.Close();
      work->exitCode = PostWith(&work->request, work->settings, work->cap, std::move(work->body));
      const std::shared_ptr<platform::Event> done = work->done;
      work.reset();  // an abandoned relay's record and client go here
      done->Set();
      if (!Park(slot)) return;
    }
  }

  bool Park(const std::shared_ptr<Slot>& slot) {
    std::lock_guard<std::mutex> guard(lock_);
    if (idle_.size() >= kMaxIdle) return false;
    idle_.push_back(slot);
    return true;
  }

  const uint32_t pid_;
  std::mutex lock_;
  std::vector<std::shared_ptr<Slot>> idle_;
};

}  // namespace

int RunRixHTTPRequstThread(CGIRequest* request) {
  // The settings are read here, when the request starts, and handed to the worker.
  auto work = std::make_shared<CGIWork>();
  const uint32_t timeout = ReadRelaySettings(work->settings, &work->cap);
  work->body = CopyBody(*request);
  work->request.urlSuffix = request->urlSuffix;
  work->terminate = request->terminateEvent;
  request->client.Clear();

  // The worker holds `work` until its post ends, whoever else has let go of it.
  work->done = platform::Event::CreateLocal(true, false);
  if (!work->done || !RelayWorkers::Get().Run(work)) {
    RIX_TRACE(2, L"[RIX Client Util][RunRixHTTPRequstThread] CGI call event wait error: %d.",
              static_cast<int>(platform::GetLastError()));
    return -1;
  }
  RIX_TRACE(8,
            L"[RIX Client Util][RunRixHTTPRequstThread] The CGI connection timeout period is : %d "
            L"seconds",
            static_cast<int>(timeout / 1000));

  std::array<platform::Waitable*, 2> objects{};
  size_t count = 0;
  if (request->terminateEvent) objects[count++] = request->terminateEvent.get();
  const size_t workerIndex = count;
  objects[count++] = work->done.get();
  const uint32_t waited = platform::WaitAny(std::span(objects.data(), count), timeout);

  int result = -1;
  bool ended = false;
  if (waited == platform::kWaitObject0 + workerIndex) {
    ended = true;
    const int exitCode = work->exitCode;
    if (exitCode != -1) {
      RIX_TRACE(8,
                L"[RIX Client Util][RunRixHTTPRequstThread] The CGI connection thread has "
                L"returned. Thread return code:%d",
                exitCode);
      CloseClient(work->request);
    }
    result = work->request.httpCode;
    RIX_TRACE(8,
              L"[RIX Client Util][RunRixHTTPRequstThread] The CGI connection thread is "
              L"successfully returned. Thread return code: %d Return code:%d",
              exitCode, result);
  } else if (waited == platform::kWaitObject0 && workerIndex == 1) {
    // Closed for good in one step: a worker that makes its client after this
    // look finds it closed and never posts.
    if (CloseClient(work->request)) {
      RIX_TRACE(5,
                L"[RIX Client Util][RunRixHTTPRequstThread] rixagent process is being "
                L"terminated. Forced connection to close");
      ended = work->done->Wait(kCGIGraceMs) == platform::kWaitObject0;
    } else {
      RIX_TRACE(5,
                L"[RIX Client Util][RunRixHTTPRequstThread] rixagent process is being "
                L"terminated. HTTP connection is already closed.");
    }
  } else if (waited == platform::kWaitTimeout) {
    // Closed for good in one step: a worker that makes its client after this
    // look finds it closed and never posts.
    if (CloseClient(work->request)) {
      RIX_TRACE(5,
                L"[RIX Client Util][RunRixHTTPRequstThread] CGI connection time out. Forced HTTP "
                L"connection to close");
      ended = work->done->Wait(kCGIGraceMs) == platform::kWaitObject0;
    } else {
      RIX_TRACE(5,
                L"[RIX Client Util][RunRixHTTPRequstThread] CGI connection time out. HTTP "
                L"connection is already closed.");
    }
  } else {
    RIX_TRACE(2, L"[RIX Client Util][RunRixHTTPRequstThread] CGI call event wait error: %d.",
              static_cast<int>(platform::GetLastError()));
  }

  if (ended || work->done->Wait(0) == platform::kWaitObject0) {
    // The worker is done with its record: hand the results over, drop the client.
    request->blob = std::move(work->request.blob);
    request->blobSize = work->request.blobSize;
    request->httpCode = work->request.httpCode;
    work->request.client.Clear();
  } else {
    // Left running: the worker keeps its record and client alive and frees them when its
    // post ends; it parks again only then.
    CloseClient(work->request);
  }
  return result;
}

}  // namespace rix

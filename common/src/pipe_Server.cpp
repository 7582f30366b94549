#include "rix/common/pipe_Server.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/clock.h"
#include "rix/platform/error.h"
#include "rix/platform/message_pipe.h"
#include "rix/platform/sync.h"

namespace rix {
namespace {

constexpr const wchar_t* kTraceFile = L"pipe_Server";
constexpr int kTraceLevel = kTraceWarning;
// Windows limits the whole pipe path ("\\.\pipe\" + name) to 255 characters
// for a server and 259 for a client; names are cut the same way.
constexpr size_t kPipePrefixChars = 9;
constexpr size_t kServerPathChars = 255;
constexpr size_t kClientPathChars = 259;
// Five retries follow the first try, so a name that stays busy costs six tries and 5 * 100 ms =
// 500 ms of sleep before Initial gives up.
constexpr int kBusyRetries = 5;
constexpr uint32_t kBusyRetryMs = 100;
// Clients that may wait to be accepted, per instance.
constexpr int kBacklogPerInstance = 16;
// A write refused for lack of kernel buffers is repeated this often at most.
constexpr int kNoResourceRetries = 1000;

#define PIPE_TRACE(...) TraceW(kTraceLevel, kTraceFile, __LINE__, __VA_ARGS__)

// The cut comes before the conversion, so the limit counts wide characters, not UTF-8 bytes: a
// server name keeps at most 255 - 9 = 246 characters, a client name 259 - 9 = 250. pathChars must
// not be smaller than kPipePrefixChars, since the subtraction is unsigned and would wrap.
std::string PipeName(std::wstring_view name, size_t pathChars) {
  const size_t room = pathChars - kPipePrefixChars;
  if (name.size() > room) name = name.substr(0, room);
  return ToUtf8(name);
}

// Read buffers of servers that ended, kept for the next servers of the
// process (a querying thread makes one per query).
class BufferPool {
 public:
  static BufferPool& Get() {
    static BufferPool* pool = new BufferPool();  // never destroyed: servers may outlive statics
    return *pool;
  }
  // The buffer still holds whatever its last user left there, or is uninitialised when new; m_held
  // tells the server how much of it counts. The allocation happens outside the lock, so other
  // threads do not wait for the heap.
  uint8_t* Take() {
    {
      std::lock_guard guard(lock_);
      if (!free_.empty()) {
        uint8_t* buffer = free_.back();
        free_.pop_back();
        return buffer;
      }
    }
    return new uint8_t[CPipeServer::kBufferSize];
  }
  // The pointer must come from Take, since it is either handed out again as kBufferSize bytes or
  // freed with delete[]. Ten buffers given to an empty pool leave four kept and six freed.
  void Give(uint8_t* buffer) {
    {
      std::lock_guard guard(lock_);
      if (free_.size() < kKept) {
        free_.push_back(buffer);
        return;
      }
    }
    delete[] buffer;
  }

 private:
  static constexpr size_t kKept = 4;
  std::mutex lock_;
  std::vector<uint8_t*> free_;
};

}  // namespace

// ---------------------------------------------------------------- server

void CPipeServer::BufferReturn::operator()(uint8_t* buffer) const {
  if (buffer != nullptr) BufferPool::Get().Give(buffer);
}

CPipeServer::CPipeServer() : m_buf(BufferPool::Get().Take()) {}

CPipeServer::~CPipeServer() {
  // The wait was built from the stop object, so it is released before it.
  m_wait.reset();
  m_client.reset();
  m_listener.reset();
  if (m_ownsStopObject) m_stopObject.reset();
}

// Without a caller's stop object, this makes one named after the thread id, so servers started on
// different threads do not share an event. A failure to create it is only traced: the server still
// starts, and StopSignalled then reports false.
bool CPipeServer::Initial(std::wstring_view pipeName, std::shared_ptr<platform::Event> stopObject) {
  if (stopObject == nullptr) {
    char name[64];
    std::snprintf(name, sizeof name, "PIPE_OBJ_LOCAL_EVENT_%u", platform::CurrentThreadId());
    uint32_t error = 0;
    stopObject = platform::Event::Create(name, true, false, &error);
    if (stopObject == nullptr) {
      PIPE_TRACE(L"[CPipeServer::Initial] CreateEvent PIPE_OBJ_LOCAL_EVENT Failed! err=%d",
                 static_cast<int>(error));
    } else {
      m_ownsStopObject = true;
    }
  }
  return Initial(1, pipeName, std::move(stopObject));
}

bool CPipeServer::Initial(uint32_t instanceCount, std::wstring_view pipeName,
                          std::shared_ptr<platform::Event> stopObject) {
  if (m_listener != nullptr) return false;  // a server is not restarted
  instanceCount = std::clamp<uint32_t>(instanceCount, 1, kMaxInstances);
  const std::string name = PipeName(pipeName, kServerPathChars);
  m_stopObject = std::move(stopObject);

  const int backlog = static_cast<int>(instanceCount) * kBacklogPerInstance;
  uint32_t error = 0;
  for (int attempt = 0;; ++attempt) {
    m_listener = m_shortLived
                     ? platform::MessagePipeListener::ListenShortLived(name, backlog, &error)
                     : platform::MessagePipeListener::Listen(name, backlog, &error);
    if (m_listener != nullptr) break;
    if (error != platform::kErrPipeBusy) {
      PIPE_TRACE(L"[CPipeServer::Initial] CreateNamedPipe failed! err=%d", static_cast<int>(error));
      return false;
    }
    if (m_shortLived) {
      // Its owner names it afresh rather than wait for the name.
      platform::SetLastError(error);
      return false;
    }
    if (attempt == kBusyRetries) {
      PIPE_TRACE(L"[CPipeServer::Initial] Retry %d times. Still Failed!", kBusyRetries);
      return false;
    }
    platform::SleepMs(kBusyRetryMs);
  }
  m_wait = std::make_unique<platform::FdEventWait>(m_stopObject);
  return true;
}

bool CPipeServer::StopSignalled() const {
  return m_stopObject != nullptr && m_stopObject->IsSignaled();
}

// Waits until `fd` is readable or the stop object is signalled; false when
// the wait itself failed. Callers try their non-blocking accept or receive
// first: a client has usually written and closed before the server looks.
bool CPipeServer::WaitFor(int fd) {
  // A stop signal counts as success too, so callers must loop back to their StopSignalled test
  // instead of assuming that fd has data.
  return m_wait->Wait(fd, POLLIN, platform::kInfinite) != platform::kWaitFailed;
}

bool CPipeServer::AcceptClient() {
  for (;;) {
    if (StopSignalled()) return false;
    uint32_t error = 0;
    m_client = m_listener->Accept(&error);
    if (m_client != nullptr) {
      if (!m_admission || m_admission(m_client->PeerUid(), m_client->PeerPid())) {
        m_clientDeadline = m_deadlineMs != 0 ? platform::TickCount64() + m_deadlineMs : 0;
        break;
      }
      m_client.reset();  // refused unread
      continue;
    }
    if (error != platform::kErrNoData) {
      PIPE_TRACE(L"[CPipeServer::FetchCmd] Accept failed! err=%d", static_cast<int>(error));
      // The client stays queued (out of descriptors, ...): pause before the
      // caller tries again, or it would spin.
      if (m_stopObject != nullptr) {
        m_stopObject->Wait(kBusyRetryMs);
      } else {
        platform::SleepMs(kBusyRetryMs);
      }
      return false;
    }
    if (!WaitFor(m_listener->Fd())) return false;
  }
  return true;
}

// m_held is cleared with the connection, or the leftover bytes of an abandoned message would lead
// the next client's message.
void CPipeServer::DropClient() {
  m_client.reset();
  m_held = 0;
}

// Reads the next piece of the connected client into m_buf, moving a full
// m_buf into `out`.
CPipeServer::Step CPipeServer::ReadPiece(std::vector<uint8_t>& out) {
  uint8_t piece[platform::kPipePieceMax + 1];
  for (;;) {
    if (StopSignalled()) return Step::kStopped;
    size_t size = 0;
    uint32_t error = 0;
    switch (m_client->ReceivePiece(piece, &size, &error)) {
      case platform::MessagePipeConnection::ReceiveStatus::kPiece: {
        size_t done = 0;
        while (done < size) {
          const size_t n = std::min(size - done, kBufferSize - m_held);
          std::memcpy(m_buf.get() + m_held, piece + done, n);
          m_held += n;
          done += n;
          if (m_held == kBufferSize) {
            out.insert(out.end(), m_buf.get(), m_buf.get() + kBufferSize);
            m_held = 0;
          }
        }
        return Step::kMore;
      }
      case platform::MessagePipeConnection::ReceiveStatus::kWouldBlock: {
        if (m_clientDeadline == 0) {
          if (!WaitFor(m_client->Fd())) return Step::kFailed;
          continue;
        }
        // A client that holds the server without finishing its message is
        // given up once its time is over.
        const uint64_t now = platform::TickCount64();
        if (now >= m_clientDeadline) return Step::kLate;
        const uint32_t wait =
            m_wait->Wait(m_client->Fd(), POLLIN, static_cast<uint32_t>(m_clientDeadline - now));
        if (wait == platform::kWaitFailed) return Step::kFailed;
        continue;
      }
      case platform::MessagePipeConnection::ReceiveStatus::kEnd:
        return Step::kEnd;
      case platform::MessagePipeConnection::ReceiveStatus::kTooLarge:
        PIPE_TRACE(L"[CPipeServer::FetchCmd] Piece larger than %d bytes from pid %u. Dropped.",
                   static_cast<int>(platform::kPipePieceMax), m_client->PeerPid());
        return Step::kDropped;
      case platform::MessagePipeConnection::ReceiveStatus::kError:
        // A broken connection ends the message with what arrived.
        return Step::kEnd;
    }
  }
}

bool CPipeServer::FetchCmd(std::vector<uint8_t>& out) {
  out.clear();
  if (m_buf == nullptr) {
    PIPE_TRACE(L"[CPipeServer::FetchCmd] m_buf == NULL");
    return false;
  }
  if (m_listener == nullptr) return false;
  for (;;) {
    if (m_client == nullptr) {
      m_held = 0;
      if (!AcceptClient()) {
        if (StopSignalled())
          PIPE_TRACE(L"[CPipeServer::FetchCmd] User define object is not signaled!");
        return false;
      }
    }
    Step step = Step::kMore;
    while (step == Step::kMore) step = ReadPiece(out);
    switch (step) {
      case Step::kEnd:
        out.insert(out.end(), m_buf.get(), m_buf.get() + m_held);
        m_peerUid = m_client->PeerUid();
        m_peerPid = m_client->PeerPid();
        DropClient();
        return true;
      case Step::kDropped:
        out.clear();
        DropClient();
        continue;
      case Step::kLate:
        if (m_late) m_late(m_client->PeerUid(), m_client->PeerPid(), out.size() + m_held);
        out.clear();
        DropClient();
        continue;
      case Step::kStopped:
        PIPE_TRACE(L"[CPipeServer::FetchCmd] User define object is not signaled!");
        out.clear();
        DropClient();
        return false;
      case Step::kFailed:
      case Step::kMore:
        out.clear();
        DropClient();
        return false;
    }
  }
}

// ---------------------------------------------------------------- client

CPipeClient::CPipeClient() = default;
CPipeClient::~CPipeClient() = default;

// The earlier connection is closed first, so a failed Open does not leave the old pipe in use. On
// failure the error goes to both m_lastError and the thread's last error; on success only
// m_lastError is reset.
bool CPipeClient::Open(std::wstring_view pipeName) {
  Close();
  uint32_t error = 0;
  m_pipe = platform::MessagePipeConnection::Connect(PipeName(pipeName, kClientPathChars),
                                                    kBusyWaitMs, &error);
  m_lastError = m_pipe != nullptr ? 0 : error;
  if (m_pipe == nullptr) platform::SetLastError(error);
  return m_pipe != nullptr;
}

bool CPipeClient::OpenIn(uint32_t owner, std::wstring_view pipeName) {
  Close();
  uint32_t error = 0;
  m_pipe = platform::MessagePipeConnection::ConnectTo(owner, PipeName(pipeName, kClientPathChars),
                                                      kBusyWaitMs, &error);
  m_lastError = m_pipe != nullptr ? 0 : error;
  if (m_pipe == nullptr) platform::SetLastError(error);
  return m_pipe != nullptr;
}

// *length goes in as the byte count and comes out as the count actually sent, also on failure, so
// the caller can tell how far a broken write got. Zero bytes on an open pipe succeed without
// sending a piece.
bool CPipeClient::Write(const void* data, uint32_t* length) {
  const uint32_t total = *length;
  *length = 0;
  if (m_pipe == nullptr) {
    m_lastError = platform::kErrInvalidHandle;
    platform::SetLastError(m_lastError);
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t written = 0;
  int noResource = 0;
  while (written < total) {
    const size_t piece = std::min<size_t>(kPieceSize, total - written);
    uint32_t error = 0;
    if (m_pipe->SendPiece(bytes + written, piece, &error)) {
      written += static_cast<uint32_t>(piece);
      *length = written;
      // Restarting the count after each piece that goes through makes kNoResourceRetries a limit
      // on refusals in a row, not over the whole message.
      noResource = 0;
      continue;
    }
    // The same piece is offered again because `written` has not moved. With the limit at 1000, 999
    // refusals in a row are retried and the next one is returned as the error.
    if (error == platform::kErrNoSystemResources && ++noResource < kNoResourceRetries) continue;
    m_lastError = error;
    platform::SetLastError(error);
    return false;
  }
  *length = written;
  m_lastError = 0;
  return true;
}

void CPipeClient::Close() { m_pipe.reset(); }

}  // namespace rix

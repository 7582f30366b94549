// The pipe transport: one connection carries one message.
//
// CPipeServer serves one inbound pipe name. FetchCmd waits for the next
// client (or the stop object) and returns every byte that client wrote
// between connecting and closing, however many pieces it took.
// CPipeClient connects to a pipe, writes a buffer in pieces of at most 1024
// bytes and closes.
//
// Thread contract: a CPipeServer is driven by one thread at a time; the stop
// object is the only thing other threads touch (by signalling it). A
// CPipeClient belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rix::platform {
class Event;
class FdEventWait;
class MessagePipeConnection;
class MessagePipeListener;
}  // namespace rix::platform

namespace rix {

class CPipeServer {
 public:
  // Size of the read buffer; longer messages are assembled from several fillings.
  static constexpr size_t kBufferSize = 512000;
  // Instance counts are clamped to 1..kMaxInstances.
  static constexpr uint32_t kMaxInstances = 255;

  CPipeServer();
  ~CPipeServer();
  CPipeServer(const CPipeServer&) = delete;
  CPipeServer& operator=(const CPipeServer&) = delete;

  // Claims the pipe name and starts accepting clients. A name served
  // already is tried again 5 times, 100 ms apart (not by a short-lived
  // server). `stopObject` ends a waiting FetchCmd when signalled; when it is
  // null the server creates its own event "PIPE_OBJ_LOCAL_EVENT_<thread id>"
  // (manual reset) and closes it at destruction. Called once per server.
  bool Initial(uint32_t instanceCount, std::wstring_view pipeName,
               std::shared_ptr<platform::Event> stopObject);
  bool Initial(std::wstring_view pipeName, std::shared_ptr<platform::Event> stopObject);

  // Waits for the next client and stores all bytes it wrote in `out` (an
  // empty message when it wrote nothing). False when the stop object is
  // signalled or on a fatal error. A client that breaks off mid-message
  // yields what arrived; a client that sends a piece over 1024 bytes is
  // dropped and the wait goes on. The stop object ends the wait also while a
  // client is connected but silent.
  bool FetchCmd(std::vector<uint8_t>& out);

  // Decides at accept time, before anything is read, whether a client may
  // send (by its uid and pid); a refused client is disconnected at once, so
  // that clients a server would not listen to cannot hold it up. Set before
  // the first FetchCmd; none: every client is read.
  using Admission = std::function<bool(uint32_t uid, uint32_t pid)>;
  void SetAdmission(Admission admission) { m_admission = std::move(admission); }

  // Bounds the wait for one client's message: a client that has not written
  // its whole message and closed within `deadlineMs` of being accepted is
  // dropped (what it sent is thrown away), `late` is told who it was, and the
  // wait goes on with the next client. 0 (the default): no bound. Set before
  // the first FetchCmd.
  using LateClient = std::function<void(uint32_t uid, uint32_t pid, size_t received)>;
  void SetMessageDeadline(uint32_t deadlineMs, LateClient late) {
    m_deadlineMs = deadlineMs;
    m_late = std::move(late);
  }

  // Makes the server short-lived (the answer pipe of one query): its name is
  // claimed without a lock file (see MessagePipeListener::ListenShortLived),
  // which makes it much cheaper to set up, and a name served already fails
  // Initial at once with 231 (no retries). Set before Initial.
  void SetShortLived() { m_shortLived = true; }

  // Credentials of the client whose message FetchCmd returned last
  // (uid -1 and pid 0 before the first message).
  uint32_t PeerUid() const { return m_peerUid; }
  uint32_t PeerPid() const { return m_peerPid; }

  // The stop object in use (given or created), or null.
  const std::shared_ptr<platform::Event>& StopObject() const { return m_stopObject; }

 private:
  enum class Step { kMore, kEnd, kDropped, kLate, kStopped, kFailed };
  // Hands m_buf back to the process's pool of read buffers.
  struct BufferReturn {
    void operator()(uint8_t* buffer) const;
  };

  bool WaitFor(int fd);
  bool StopSignalled() const;
  bool AcceptClient();
  Step ReadPiece(std::vector<uint8_t>& out);
  void DropClient();

  std::shared_ptr<platform::Event> m_stopObject;
  bool m_ownsStopObject = false;
  bool m_shortLived = false;
  Admission m_admission;
  uint32_t m_deadlineMs = 0;
  LateClient m_late;
  uint64_t m_clientDeadline = 0;  // TickCount64 by which the client's message must be in
  std::unique_ptr<platform::MessagePipeListener> m_listener;
  std::unique_ptr<platform::MessagePipeConnection> m_client;
  // Waits on a socket and the stop object together.
  std::unique_ptr<platform::FdEventWait> m_wait;
  // kBufferSize bytes, taken from a small per-process pool of buffers so
  // that a short-lived server (a query's reply pipe) does not map and fault
  // in a fresh half megabyte.
  std::unique_ptr<uint8_t[], BufferReturn> m_buf;
  size_t m_held = 0;
  uint32_t m_peerUid = static_cast<uint32_t>(-1);
  uint32_t m_peerPid = 0;
};

class CPipeClient {
 public:
  // Longest piece a write sends.
  static constexpr size_t kPieceSize = 1024;
  // Longest wait for a free slot of a busy server, per attempt.
  static constexpr uint32_t kBusyWaitMs = 20000;

  CPipeClient();
  ~CPipeClient();
  CPipeClient(const CPipeClient&) = delete;
  CPipeClient& operator=(const CPipeClient&) = delete;

  // Connects for writing to the name as this account's or root's server
  // serves it (in that order). False with LastError() set: 2 when no server
  // serves the name, 231 when it stayed busy, another code otherwise.
  bool Open(std::wstring_view pipeName);
  // Connects to the name as the account `owner` serves it; a server that
  // runs under neither `owner` nor root is refused with 5 before anything is
  // written.
  bool OpenIn(uint32_t owner, std::wstring_view pipeName);
  // Writes `*length` bytes in pieces of at most kPieceSize; *length becomes
  // the number of bytes written. A piece refused for lack of kernel buffers
  // is sent again.
  bool Write(const void* data, uint32_t* length);
  void Close();

  uint32_t LastError() const { return m_lastError; }

 private:
  std::unique_ptr<platform::MessagePipeConnection> m_pipe;
  uint32_t m_lastError = 0;
};

}  // namespace rix

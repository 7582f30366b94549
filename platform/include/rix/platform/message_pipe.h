// Message pipes: the stand-in for inbound Windows named pipes in message mode.
//
// A pipe is a Unix-domain SOCK_SEQPACKET socket at
// <RuntimeDir()>/pipe/<name>.sock. One connection carries one message: the
// client connects, sends pieces of at most kPipePieceMax bytes (each piece
// arrives as one unit) and closes; the server reads pieces until the end.
//
// Names:
//  - compared without regard to ASCII case, as Windows pipe names are;
//  - escaped so that any name stays one path component ("/", "%", control
//    characters, a leading "." become %XX); very long names are shortened
//    with a hash of the whole name;
//  - owned by the server through flock(LOCK_EX|LOCK_NB) on <name>.lock, held
//    for the listener's life: a second server of the same name gets 231 (pipe
//    busy); a socket file left by a crashed server is replaced under the lock.
//    A short-lived server (ListenShortLived) takes no lock file: its socket is
//    renamed onto the name once it listens, and never over a live one.
//
// Access: each account serves its names in the pipe folder of its own
// namespace (<RuntimeRoot()>/<uid>/pipe, mode 0755, lock files 0600), so no
// other account can take, hold or replace them. Socket files are open to
// every local account; receivers decide by the peer's uid (PeerUid), and
// clients connect only in the namespaces of accounts they name and check the
// server's uid (the namespace's account or root) before they send anything.
//
// Errors (Windows-compatible codes, also stored as the thread's last error):
//  2   no server serves the name (Connect)
//  231 the name is served already (Listen), or every slot stayed busy for
//      the whole wait (Connect)
//  109 the other side has gone (SendPiece)
//  1450 the kernel is short of buffers (SendPiece; the caller may repeat)
//  234 a received piece was larger than kPipePieceMax (its excess is lost)
//
// Thread contract: a listener or connection is used by one thread at a time;
// ShutdownRead may be called from any thread to wake a blocked reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "rix/platform/unique_fd.h"

namespace rix::platform {

// Largest piece a client sends; a receiver reads into kPipePieceMax + 1 bytes
// to notice a larger one.
inline constexpr size_t kPipePieceMax = 1024;

// The socket file that serves `name` for this account.
std::string MessagePipePath(std::string_view name);

// The lock file a server of this account holds for `name` while it serves it.
std::string MessagePipeLockPath(std::string_view name);

// Whether a server of this account holds `name` now (its lock is taken).
bool MessagePipeServed(std::string_view name);

class MessagePipeConnection final {
 public:
  // Connects to the pipe `name` served by the account `owner` (in its
  // namespace). While every slot of the server is taken, waits up to
  // `busyWaitMs` for a free one (0: does not wait). nullptr with *error on
  // failure: 2 no server, 231 busy, 5 the server runs under neither `owner`
  // nor root (nothing was sent).
  static std::unique_ptr<MessagePipeConnection> ConnectTo(uint32_t owner, std::string_view name,
                                                          uint32_t busyWaitMs, uint32_t* error);
  // The first of `owners`, in order, that serves `name`. When none does:
  // 231 if one was busy, else 5 if one was refused, else 2.
  static std::unique_ptr<MessagePipeConnection> ConnectFirst(std::span<const uint32_t> owners,
                                                             std::string_view name,
                                                             uint32_t busyWaitMs, uint32_t* error);
  // ConnectFirst over this account, then root.
  static std::unique_ptr<MessagePipeConnection> Connect(std::string_view name, uint32_t busyWaitMs,
                                                        uint32_t* error);

  ~MessagePipeConnection();
  MessagePipeConnection(const MessagePipeConnection&) = delete;
  MessagePipeConnection& operator=(const MessagePipeConnection&) = delete;

  // The socket (non-blocking), for readiness waits. Stays owned by this object.
  int Fd() const { return fd_.get(); }
  // Credentials of the other side as they were when the connection was made
  // (read from the kernel on first use; uid -1 and pid 0 when unreadable).
  // On a client's connection: the server's.
  uint32_t PeerUid() const {
    LoadCredentials();
    return peerUid_;
  }
  uint32_t PeerPid() const {
    LoadCredentials();
    return peerPid_;
  }

  // Sends one piece of 1 to kPipePieceMax bytes as one unit (never raises
  // SIGPIPE). Waits while the receiver's buffer is full.
  bool SendPiece(const void* data, size_t size, uint32_t* error);

  enum class ReceiveStatus {
    kPiece,       // *size bytes were stored
    kEnd,         // the client closed: the message is complete
    kWouldBlock,  // nothing pending yet (server-side connections never block)
    kTooLarge,    // the piece exceeded kPipePieceMax; the message is damaged
    kError,       // the connection broke; *error tells why
  };
  // Receives the next piece into `buffer` (kPipePieceMax + 1 bytes).
  ReceiveStatus ReceivePiece(uint8_t* buffer, size_t* size, uint32_t* error);

  // Ends reading: a blocked or later receive sees kEnd.
  void ShutdownRead();

  // Takes a connected socket.
  explicit MessagePipeConnection(int fd) : fd_(fd) {}

 private:
  void LoadCredentials() const;

  UniqueFd fd_;
  mutable bool credentialsKnown_ = false;
  mutable uint32_t peerUid_ = static_cast<uint32_t>(-1);
  mutable uint32_t peerPid_ = 0;
};

class MessagePipeListener final {
 public:
  // Claims `name` and listens on it. `backlog` bounds the clients that wait
  // to be accepted. nullptr with *error on failure (231 when the name is
  // served already).
  static std::unique_ptr<MessagePipeListener> Listen(std::string_view name, int backlog,
                                                     uint32_t* error);

  // The same for a server that lives only briefly (the answer pipe of one
  // query): the name takes no lock file, so MessagePipeServed does not see
  // it; it is published only once the server listens, and never replaces a
  // name that a server listens on (231).
  static std::unique_ptr<MessagePipeListener> ListenShortLived(std::string_view name, int backlog,
                                                               uint32_t* error);

  // Removes the socket file and gives the name up.
  ~MessagePipeListener();
  MessagePipeListener(const MessagePipeListener&) = delete;
  MessagePipeListener& operator=(const MessagePipeListener&) = delete;

  // The listening socket, for readiness waits (readable = a client waits).
  int Fd() const { return fd_.get(); }
  const std::string& Path() const { return path_; }

  // Accepts one waiting client without blocking. Returns nullptr with
  // *error = 232 (no data) when none is waiting, or another code on failure.
  // The connection never blocks on receive.
  std::unique_ptr<MessagePipeConnection> Accept(uint32_t* error);

  // Wakes a thread blocked on the listening socket; later accepts fail.
  void Shutdown();

  MessagePipeListener(int fd, int lockFd, std::string path, std::string lockPath)
      : fd_(fd), lockFd_(lockFd), path_(std::move(path)), lockPath_(std::move(lockPath)) {}

 private:
  UniqueFd fd_;
  UniqueFd lockFd_;  // none for a short-lived server
  std::string path_;
  std::string lockPath_;
  uint64_t dev_ = 0;  // the socket file of a short-lived server
  uint64_t ino_ = 0;
};

}  // namespace rix::platform

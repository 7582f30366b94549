// The frames between the manager and an isolated plug-in host (rixplughost),
// over one SOCK_SEQPACKET socket pair: one frame per message, a fixed header
// followed by the payload. A payload above kInlineLimit travels in a memfd
// passed with the frame (SCM_RIGHTS), so large buffers are mapped rather than
// copied through the socket.
//
// Requests (manager -> host) and replies (host -> manager) carry the same
// sequence number; a host answers requests in any order (calls may overlap).
//
// Thread contract: SendFrame may be called from several threads on one socket
// (one sendmsg per frame); ReceiveFrame from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <sys/types.h>

#include "rix/platform/unique_fd.h"

namespace rix::plughost {

inline constexpr uint32_t kFrameMagic = 0x52504831;  // "RPH1"
// Payloads up to this size go inline, larger ones through a memfd.
inline constexpr uint32_t kInlineLimit = 32 * 1024;

enum class Op : uint32_t {
  kLoad = 1,   // payload: the library path (UTF-8); reply rc 0, or the error code with its text
  kInit = 2,   // reply rc: RixPlugin_Init's result
  kDeinit = 3, // reply rc: RixPlugin_Deinit's result
  kSetData = 4,
  kGetData = 5,  // payload: the input; reply rc, freeRc, output
  kReply = 6,
};

// Reply flags.
inline constexpr uint32_t kFlagFreed = 1;  // the plug-in returned an output block (freeRc is set)

struct FrameHeader {
  uint32_t magic = kFrameMagic;
  uint32_t op = 0;
  uint64_t seq = 0;
  int32_t rc = 0;
  int32_t freeRc = 0;
  uint32_t flags = 0;
  uint32_t length = 0;  // payload bytes
  uint32_t inMemfd = 0;  // 1: the payload is in the descriptor passed with the frame
  // Reuse of the host's output arena. In an answer: the arena's use number
  // that carries its payload (0: a memfd of its own, or inline). In a request:
  // the last use number whose payload the manager is done with.
  uint32_t arenaUse = 0;
};
static_assert(sizeof(FrameHeader) == 40);

// A received payload: inline bytes, or a read-only mapping of the memfd.
class Payload {
 public:
  Payload() = default;
  ~Payload();
  Payload(Payload&& other) noexcept;
  Payload& operator=(Payload&& other) noexcept;
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;

  const uint8_t* data() const {
    return view_ != nullptr ? view_ : mapped_ != nullptr ? mapped_ : inline_.get();
  }
  size_t size() const { return size_; }
  std::string Text() const { return std::string(reinterpret_cast<const char*>(data()), size_); }

  // Called once when the payload goes (the sender may then reuse its arena).
  void OnRelease(std::function<void()> release) { release_ = std::move(release); }

  // Internal: set by ReceiveFrame.
  std::unique_ptr<uint8_t[]> inline_;  // not zero-filled: only size_ bytes are set
  uint8_t* mapped_ = nullptr;
  size_t mappedSize_ = 0;
  size_t size_ = 0;
  std::shared_ptr<const void> shared_;  // a cached mapping `view_` points into
  const uint8_t* view_ = nullptr;

 private:
  void Release();
  std::function<void()> release_;
};

// A memfd kept for payloads one after another: its pages and its mapping stay,
// so a large payload costs one copy rather than fresh pages and a mapping. It
// is sealed against shrinking (a receiver's mapping never loses its pages) and
// grows as needed. One payload at a time: the owner knows when the receiver is
// done with the last one.
class Arena {
 public:
  Arena() = default;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  // Copies `data` in, growing the arena as needed. False on failure (errno set).
  bool Fill(const uint8_t* data, size_t length);
  int fd() const { return fd_.get(); }

 private:
  platform::UniqueFd fd_;
  uint8_t* map_ = nullptr;
  size_t capacity_ = 0;
};

// The receiver's mapping of the peer's arena, kept from one payload to the
// next (same file, large enough): a payload in it is a view, no mapping of its
// own. One per socket; used by the thread that receives.
struct MappingCache {
  dev_t device = 0;
  ino_t inode = 0;
  size_t size = 0;
  std::shared_ptr<const uint8_t> map;  // unmapped when the last payload in it goes
};

// Sends a frame whose payload (`length` bytes) is in `memfd` (an arena's).
bool SendFrameIn(int socket, FrameHeader header, int memfd, size_t length);

// Sends one frame. The payload goes into a memfd when larger than
// kInlineLimit. False on any failure (errno set); a peer that is gone gives
// EPIPE, never SIGPIPE.
bool SendFrame(int socket, FrameHeader header, const uint8_t* data, size_t length);

// A frame whose payload is copied when it is set (inline, or into a sealed
// memfd), so the source may be released before the frame is sent.
class OutFrame {
 public:
  // False when no memfd could be made (errno set).
  bool Set(const uint8_t* data, size_t length);
  bool Send(int socket, FrameHeader header) const;

 private:
  std::unique_ptr<uint8_t[]> inline_;
  platform::UniqueFd memfd_;
  size_t length_ = 0;
};

// Receives one frame: 1 a frame, 0 the peer closed, -1 an error or a frame
// that is malformed (bad magic, truncated, a descriptor missing or of the
// too small, or not sealed against shrinking; errno EPROTO). Blocks unless `wait` is false (then -1 with
// EAGAIN when no frame is there).
int ReceiveFrame(int socket, FrameHeader& header, Payload& payload, bool wait = true,
                 MappingCache* cache = nullptr);

}  // namespace rix::plughost

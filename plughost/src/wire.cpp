/*
 * Carries frames over a socket, each with one sendmsg and one recvmsg: a header, then the data
 * either inline behind it or in a memfd whose descriptor travels along. SendFrame and OutFrame
 * choose the form by kInlineLimit, and ReceiveFrame refuses a frame whose shape contradicts its
 * header. A received Payload holds its bytes in an inline buffer, in a mapping of its own or in a
 * share of the MappingCache's mapping. Arena and SendFrameIn reuse one memfd for many frames; the
 * cache is their counterpart on the receiving side.
 */
#include "rix/plughost/wire.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rix::plughost {

Payload::~Payload() { Release(); }

// Leaves inline_ and size_ alone: the destructor and the move assignment, which call it here,
// destroy or overwrite them next.
void Payload::Release() {
  if (mapped_ != nullptr) ::munmap(mapped_, mappedSize_);
  mapped_ = nullptr;
  mappedSize_ = 0;
  view_ = nullptr;
  shared_.reset();
  // Moved out and cleared before the call, so a callback that leads back into Release finds
  // nothing left to run.
  if (release_) {
    std::function<void()> release = std::move(release_);
    release_ = nullptr;
    release();
  }
}

Payload::Payload(Payload&& other) noexcept
    : inline_(std::move(other.inline_)),
      mapped_(other.mapped_),
      mappedSize_(other.mappedSize_),
      size_(other.size_),
      shared_(std::move(other.shared_)),
      view_(other.view_),
      release_(std::move(other.release_)) {
  // The raw pointers were only copied, so without this both objects would unmap the same pages. A
  // moved-from std::function may still hold its target, hence the explicit null: the callback must
  // run once.
  other.view_ = nullptr;
  other.release_ = nullptr;
  other.mapped_ = nullptr;
  other.mappedSize_ = 0;
  other.size_ = 0;
}

Payload& Payload::operator=(Payload&& other) noexcept {
  if (this != &other) {
    // What this object held goes first; overwriting mapped_ would leak its mapping and drop the
    // callback without running it.
    Release();
    release_ = std::move(other.release_);
    other.release_ = nullptr;
    shared_ = std::move(other.shared_);
    view_ = other.view_;
    other.view_ = nullptr;
    inline_ = std::move(other.inline_);
    mapped_ = other.mapped_;
    mappedSize_ = other.mappedSize_;
    size_ = other.size_;
    other.mapped_ = nullptr;
    other.mappedSize_ = 0;
    other.size_ = 0;
  }
  return *this;
}

namespace {

// A memfd holding `data`, sealed against growing and shrinking, so the
// receiver's mapping can never lose its pages under it.
platform::UniqueFd MakeMemfd(const uint8_t* data, size_t length) {
  // Without MFD_ALLOW_SEALING the F_ADD_SEALS below would be refused.
  platform::UniqueFd fd(::memfd_create("rixplughost", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return {};
  // Written, not mapped: the kernel fills its pages without a fault per page.
  size_t done = 0;
  // A short write continues at `done`. A result of 0 counts as a failure, so the loop cannot spin
  // without progress.
  while (done < length) {
    const ssize_t wrote = ::pwrite(fd.get(), data + done, length - done, static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return {};
    done += static_cast<size_t>(wrote);
  }
  // Sealed only after the data is in, because F_SEAL_GROW would refuse the writes that extend the
  // file. F_SEAL_SEAL then fixes the set of seals.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return {};
  return fd;
}

// One sendmsg: `data` inline, or `memfd` (holding `length` bytes) passed along.
bool SendParts(int socket, FrameHeader header, const uint8_t* data, size_t length, int memfd) {
  // The header carries the length in 32 bits; 4 GiB would wrap to 0 there.
  if (length > UINT32_MAX) {
    errno = EMSGSIZE;
    return false;
  }
  header.magic = kFrameMagic;
  header.length = static_cast<uint32_t>(length);
  header.inMemfd = 0;
  // The data part starts out empty and uncounted; only the inline branch below gives it a length
  // and raises msg_iovlen to 2.
  iovec parts[2] = {{&header, sizeof header}, {const_cast<uint8_t*>(data), 0}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (memfd >= 0) {
    // Still reaches the peer although `parts` is built already, since parts[0] points at this
    // header.
    header.inMemfd = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* item = CMSG_FIRSTHDR(&message);
    item->cmsg_level = SOL_SOCKET;
    item->cmsg_type = SCM_RIGHTS;
    item->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(item), &memfd, sizeof memfd);
  } else if (length > 0) {
    parts[1].iov_len = length;
    message.msg_iovlen = 2;
  }
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE that could end
    // the process.
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool SendFrame(int socket, FrameHeader header, const uint8_t* data, size_t length) {
  // Exactly kInlineLimit bytes still go inline. ReceiveFrame refuses a memfd frame of that length
  // or less, so the two comparisons must change together.
  if (length <= kInlineLimit) return SendParts(socket, header, data, length, -1);
  // Closed on return; the message in flight carries its own reference to the memfd.
  const platform::UniqueFd memfd = MakeMemfd(data, length);
  return memfd && SendParts(socket, header, nullptr, length, memfd.get());
}

Arena::~Arena() {
  if (map_ != nullptr) ::munmap(map_, capacity_);
}

// Overwrites the arena from its start through a shared mapping, so a receiver still reading the
// previous frame there would see the new bytes.
bool Arena::Fill(const uint8_t* data, size_t length) {
  if (!fd_) {
    fd_.reset(::memfd_create("rixplughost-arena", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd_) return false;
    // Only shrinking is sealed: ReceiveFrame insists on that seal, while the ftruncate below must
    // still be able to grow the file.
    if (::fcntl(fd_.get(), F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
      fd_.reset();
      return false;
    }
  }
  if (length > capacity_) {
    // Whole MiBs, so that payloads of a similar size do not grow it each time.
    const size_t capacity = (length + (1u << 20) - 1) & ~static_cast<size_t>((1u << 20) - 1);
    if (::ftruncate(fd_.get(), static_cast<off_t>(capacity)) != 0) return false;
    void* map = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
    if (map == MAP_FAILED) return false;
    // The old mapping goes only once the new one exists, so a failed mmap leaves map_ and
    // capacity_ matching each other.
    if (map_ != nullptr) ::munmap(map_, capacity_);
    map_ = static_cast<uint8_t*>(map);
    capacity_ = capacity;
  }
  std::memcpy(map_, data, length);
  return true;
}

// `length` is the part in use, not the memfd's size, and must exceed kInlineLimit or the receiver
// refuses the frame.
bool SendFrameIn(int socket, FrameHeader header, int memfd, size_t length) {
  return SendParts(socket, header, nullptr, length, memfd);
}

bool OutFrame::Set(const uint8_t* data, size_t length) {
  length_ = length;
  // Both forms are dropped first: Send prefers a memfd, so one left from an earlier Set would
  // displace new inline data.
  inline_.reset();
  memfd_.reset();
  if (length == 0) return true;
  if (length <= kInlineLimit) {
    inline_.reset(new uint8_t[length]);
    std::memcpy(inline_.get(), data, length);
    return true;
  }
  memfd_ = MakeMemfd(data, length);
  return static_cast<bool>(memfd_);
}

bool OutFrame::Send(int socket, FrameHeader header) const {
  return SendParts(socket, header, inline_.get(), length_, memfd_ ? memfd_.get() : -1);
}

// Returns 1 for a frame, 0 when recvmsg yields no bytes (the peer has closed) and -1 with errno
// set otherwise: EPROTO for a malformed frame, EAGAIN when `wait` is false and nothing is there.
int ReceiveFrame(int socket, FrameHeader& header, Payload& payload, bool wait,
                 MappingCache* cache) {
  payload = Payload();
  payload.inline_.reset(new uint8_t[kInlineLimit]);
  iovec parts[2] = {{&header, sizeof header}, {payload.inline_.get(), kInlineLimit}};
  // Room for four descriptors although a valid frame has at most one; surplus ones are taken over,
  // closed and the frame refused.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = -1;
  for (;;) {
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    if (got >= 0 || errno != EINTR) break;
  }
  if (got < 0) return -1;
  if (got == 0) return 0;
  // Every descriptor that came is owned here, whatever the frame turns out to be.
  platform::UniqueFd passed[4];
  size_t passedCount = 0;
  for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
       item = CMSG_NXTHDR(&message, item)) {
    if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) continue;
    // CMSG_LEN(0) is the bare item header, so one descriptor leaves 4 bytes, a count of 1.
    const size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count && passedCount < 4; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(item) + i * sizeof(int), sizeof fd);
      passed[passedCount++].reset(fd);
    }
  }
  const auto malformed = [] {
    errno = EPROTO;
    return -1;
  };
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return malformed();
  if (static_cast<size_t>(got) < sizeof header || header.magic != kFrameMagic) return malformed();
  const size_t inlineBytes = static_cast<size_t>(got) - sizeof header;
  if (header.inMemfd == 0) {
    if (passedCount != 0 || inlineBytes != header.length) return malformed();
    payload.size_ = inlineBytes;
    return 1;
  }
  if (passedCount != 1 || inlineBytes != 0 || header.length <= kInlineLimit) return malformed();
  struct stat status {};
  // Only a memfd sealed against shrinking, so the pages mapped here stay.
  const int seals = ::fcntl(passed[0].get(), F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return malformed();
  // Touching a mapped page past the end of the file raises SIGBUS; with shrinking sealed, this
  // check stays true after it is made.
  if (::fstat(passed[0].get(), &status) != 0 || status.st_size < static_cast<off_t>(header.length)) {
    return malformed();
  }
  if (cache != nullptr) {
    // Device and inode identify the arena. The cached mapping keeps that inode in use, so its
    // number cannot pass to another memfd meanwhile.
    if (!cache->map || cache->device != status.st_dev || cache->inode != status.st_ino ||
        cache->size < header.length) {
      // The arena is new or grew: mapped whole, its pages at once.
      const size_t size = static_cast<size_t>(status.st_size);
      void* whole =
          ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, passed[0].get(), 0);
      if (whole == MAP_FAILED) return -1;
      // Payloads share this pointer, so a mapping replaced here lasts until the last payload using
      // it is gone.
      cache->map = std::shared_ptr<const uint8_t>(
          static_cast<const uint8_t*>(whole),
          [size](const uint8_t* at) { ::munmap(const_cast<uint8_t*>(at), size); });
      cache->device = status.st_dev;
      cache->inode = status.st_ino;
      cache->size = size;
    }
    payload.inline_.reset();
    payload.shared_ = cache->map;
    payload.view_ = cache->map.get();
    payload.size_ = header.length;
    return 1;
  }
  // Mapped whole at once (MAP_POPULATE) rather than a fault per page.
  void* map = ::mmap(nullptr, header.length, PROT_READ, MAP_SHARED | MAP_POPULATE,
                     passed[0].get(), 0);
  if (map == MAP_FAILED) return -1;
  payload.inline_.reset();
  // The mapping outlives the descriptor, which `passed` closes on return.
  payload.mapped_ = static_cast<uint8_t*>(map);
  payload.mappedSize_ = header.length;
  payload.size_ = header.length;
  return 1;
}

}  // namespace rix::plughost

// The payload buffer of KIPC data: a growable byte buffer with typed
// appenders and sequential readers.
//
// Encoding (little-endian, no gaps or alignment):
//   integer  4 bytes, signed 32-bit
//   block    integer L, then L bytes when L > 0 (a reader takes L <= 0 as an
//            empty block with nothing after the integer)
//   text     integer L = bytes that follow, then L bytes of UTF-16LE; the
//            reader stops at the first NUL code unit inside them; senders put
//            the NUL inside the L bytes (L = 2 * (code units + 1))
//
// Every read is bounds-checked against the written length: a hostile or
// truncated payload raises CIPCMsgBufferException and never reads past the end.
//
// Thread contract: one thread at a time per buffer; buffers are not shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rix/common/util_win32_dll_imp.h"

namespace rix {

// An accumulating byte buffer. Growth: when n bytes do not fit, the new
// capacity is the smallest multiple of the block size strictly above
// capacity + n. An append that cannot allocate drops its bytes and changes
// nothing (no exception). A pointer from GetData() is valid until the next
// append or the buffer's end.
class CAccBuffer {
 public:
  static constexpr uint32_t kDefaultBlockSize = 1024;

  // A block size of 0 is taken as kDefaultBlockSize.
  explicit CAccBuffer(uint32_t blockSize = kDefaultBlockSize);
  virtual ~CAccBuffer();
  CAccBuffer(const CAccBuffer&) = delete;
  CAccBuffer& operator=(const CAccBuffer&) = delete;

  // Copies n bytes to the end. Throws CIPCMsgBufferException(kNotOwner) on a
  // buffer that does not own its storage.
  void Append(const void* bytes, uint32_t n);

  uint32_t GetLength() const { return length_; }
  // Null before the first append.
  const uint8_t* GetData() const { return data_; }
  uint32_t GetCapacity() const { return capacity_; }
  uint32_t GetBlockSize() const { return blockSize_; }
  bool IsOwner() const { return owner_; }

 protected:
  // A read-only view over bytes the caller keeps alive; appends throw kNotOwner.
  CAccBuffer(const void* bytes, uint32_t n);

  uint32_t capacity_ = 0;
  uint32_t length_ = 0;
  uint32_t blockSize_;
  uint8_t* data_ = nullptr;
  bool owner_ = true;
};

class CIPCMsgBuffer : public CAccBuffer {
 public:
  explicit CIPCMsgBuffer(uint32_t blockSize = kDefaultBlockSize) : CAccBuffer(blockSize) {}
  ~CIPCMsgBuffer() override = default;

  // A read-only view over received bytes (no copy). The bytes must outlive the
  // view. An empty range reads like a buffer without storage.
  static CIPCMsgBuffer View(const void* bytes, uint32_t n) { return CIPCMsgBuffer(bytes, n); }

  void AppendInt(int32_t value);
  // other's length as an integer, then other's bytes when the length is above 0.
  void AppendBlock(const CAccBuffer& other);
  // A text as senders write it: L = 2 * (UTF-16 code units + 1), the UTF-16LE
  // code units, a NUL code unit.
  void AppendText(std::wstring_view text);

  int32_t ReadInt();
  std::wstring ReadText();
  // Reads a block and appends its bytes to target.
  void ReadBlock(CAccBuffer& target);

  uint32_t GetReadPosition() const { return readPos_; }
  uint32_t GetRemaining() const { return length_ - readPos_; }

 private:
  CIPCMsgBuffer(const void* bytes, uint32_t n) : CAccBuffer(bytes, n) {}
  // Checks storage and that four bytes remain; returns the integer at the read
  // position and moves past it.
  int32_t TakeInt(int line);

  uint32_t readPos_ = 0;
};

// Thrown by the buffer operations; caught by handlers as OS::CException.
class CIPCMsgBufferException : public OS::CException {
 public:
  enum Code : int {
    kOutOfRange = 0,     // "Out of range": a read needs more bytes than remain
    kInvalidBuffer = 1,  // "Invalid buffer": a read on a buffer without storage
    kNotOwner = 2,       // "Not owner": an append on a buffer that does not own its storage
  };
  CIPCMsgBufferException(int code, const char* sourceFile, int line);
  ~CIPCMsgBufferException() override = default;

  // The text of the code; empty for any other code.
  std::wstring GetText() const override;
};

}  // namespace rix

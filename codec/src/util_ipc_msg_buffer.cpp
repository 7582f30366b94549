#include "rix/codec/util_ipc_msg_buffer.h"

#include <cstdlib>
#include <cstring>

#include "rix/platform/text.h"

namespace rix {
namespace {

[[noreturn]] void Fail(int code, int line) { throw CIPCMsgBufferException(code, __FILE_NAME__, line); }

void StoreLe32(int32_t value, uint8_t* out) {
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t LoadLe32(const uint8_t* in) {
  return static_cast<int32_t>(static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
                              (static_cast<uint32_t>(in[2]) << 16) |
                              (static_cast<uint32_t>(in[3]) << 24));
}

}  // namespace

CIPCMsgBufferException::CIPCMsgBufferException(int code, const char* sourceFile, int line)
    : OS::CException(code, sourceFile, line) {}

std::wstring CIPCMsgBufferException::GetText() const {
  switch (m_code) {
    case kOutOfRange:
      return L"Out of range";
    case kInvalidBuffer:
      return L"Invalid buffer";
    case kNotOwner:
      return L"Not owner";
    default:
      return std::wstring();
  }
}

CAccBuffer::CAccBuffer(uint32_t blockSize)
    : blockSize_(blockSize != 0 ? blockSize : kDefaultBlockSize) {}

CAccBuffer::CAccBuffer(const void* bytes, uint32_t n)
    : blockSize_(kDefaultBlockSize), owner_(false) {
  if (bytes != nullptr && n > 0) {
    // Never written through: a view throws on every append.
    data_ = static_cast<uint8_t*>(const_cast<void*>(bytes));
    capacity_ = length_ = n;
  }
}

CAccBuffer::~CAccBuffer() {
  if (owner_) std::free(data_);
}

void CAccBuffer::Append(const void* bytes, uint32_t n) {
  if (!owner_) Fail(CIPCMsgBufferException::kNotOwner, __LINE__);
  if (n == 0 || bytes == nullptr) return;
  if (capacity_ - length_ >= n) {
    // memmove: the source may lie inside this buffer (a block read back into itself).
    std::memmove(data_ + length_, bytes, n);
    length_ += n;
    return;
  }
  // The smallest multiple of the block size strictly above capacity + n. A size
  // beyond 32 bits cannot be represented and is handled like a failed allocation.
  const uint64_t wanted = (static_cast<uint64_t>(capacity_) + n) / blockSize_ + 1;
  const uint64_t newCapacity = wanted * blockSize_;
  if (newCapacity > UINT32_MAX) return;
  auto* fresh = static_cast<uint8_t*>(std::malloc(newCapacity));
  if (fresh == nullptr) return;
  if (length_ > 0) std::memcpy(fresh, data_, length_);
  std::memcpy(fresh + length_, bytes, n);  // before the old storage (a possible source) goes
  std::free(data_);
  data_ = fresh;
  length_ += n;
  capacity_ = static_cast<uint32_t>(newCapacity);
}

void CIPCMsgBuffer::AppendInt(int32_t value) {
  uint8_t bytes[4];
  StoreLe32(value, bytes);
  Append(bytes, sizeof bytes);
}

void CIPCMsgBuffer::AppendBlock(const CAccBuffer& other) {
  const uint32_t n = other.GetLength();
  AppendInt(static_cast<int32_t>(n));
  // Read the source only now: when other is this buffer, the integer may have moved it.
  if (n > 0) Append(other.GetData(), n);
}

void CIPCMsgBuffer::AppendText(std::wstring_view text) {
  std::string bytes = ToUtf16Le(text);
  bytes.append(2, '\0');
  AppendInt(static_cast<int32_t>(bytes.size()));
  Append(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

int32_t CIPCMsgBuffer::TakeInt(int line) {
  if (data_ == nullptr) Fail(CIPCMsgBufferException::kInvalidBuffer, line);
  if (length_ - readPos_ < 4) Fail(CIPCMsgBufferException::kOutOfRange, line);
  const int32_t value = LoadLe32(data_ + readPos_);
  readPos_ += 4;
  return value;
}

int32_t CIPCMsgBuffer::ReadInt() { return TakeInt(__LINE__); }

std::wstring CIPCMsgBuffer::ReadText() {
  const uint32_t start = readPos_;
  const auto size = static_cast<uint32_t>(TakeInt(__LINE__));
  // Unsigned comparison: a negative length is always too large.
  if (size > length_ - readPos_) {
    readPos_ = start;
    Fail(CIPCMsgBufferException::kOutOfRange, __LINE__);
  }
  const uint8_t* region = data_ + readPos_;
  readPos_ += size;
  uint32_t units = 0;
  while (units < size / 2 && (region[2 * units] != 0 || region[2 * units + 1] != 0)) ++units;
  return FromUtf16Le(region, 2 * static_cast<size_t>(units));
}

void CIPCMsgBuffer::ReadBlock(CAccBuffer& target) {
  const uint32_t start = readPos_;
  const int32_t size = TakeInt(__LINE__);
  if (size <= 0) return;
  if (static_cast<uint32_t>(size) > length_ - readPos_) {
    readPos_ = start;
    Fail(CIPCMsgBufferException::kOutOfRange, __LINE__);
  }
  const uint8_t* region = data_ + readPos_;
  readPos_ += static_cast<uint32_t>(size);
  target.Append(region, static_cast<uint32_t>(size));
}

}  // namespace rix

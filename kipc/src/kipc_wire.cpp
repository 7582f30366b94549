/*
 * Defines what both ends of a pipe must agree on: the pipe name a receiver serves and the byte
 * layout of a message. Names come from a table indexed by endpoint id, with the thread id added
 * for kinds that allow several receivers. A message is a fixed-size command record followed by its
 * data, and decoding checks the lengths before it hands out a view of that data.
 */
#include "rix/kipc/kipc_wire.h"

#include <chrono>
#include <cstring>
#include <ctime>

namespace rix::kipc {
namespace {

// The position of a row is its endpoint id, so rows must not be reordered. The assertion below
// ties the row count to kMaxEndpointId, which FindPipeRow uses as its bound.
constexpr PipeRow kPipeTable[] = {
    {"KIPC_PIPE", kKindDefault},
    {"KIPC_KVLISTEN_PIPE", kKindSingle},
    {"KIPC_WARDEN_PIPE", kKindSingle},
    {"KIPC_DAREZ_PIPE", kKindPerThread},
    {"KIPC_RAZODAVA_PIPE", kKindPerThread},
    {"KIPC_VAVEVU97_PIPE", kKindSingle},
    {"KIPC_GATE_PIPE", kKindSingle},
    {"KIPC_SNT_DOG_NT_PIPE", kKindSingle},
    {"KIPC_SNT_AS_PIPE", kKindSingle},
    {"KIPC_RIXAGENT_PIPE", kKindSingle},
    {"KIPC_RIXSDK_PIPE", kKindSingle},
};
static_assert(std::size(kPipeTable) == kMaxEndpointId + 1);

}  // namespace

const PipeRow* FindPipeRow(uint32_t id) { return id <= kMaxEndpointId ? &kPipeTable[id] : nullptr; }

// Digits are collected lowest first and then reversed: 0x1a2b fills the buffer with "b2a1" and
// returns "1a2b". The do loop makes 0 give "0", and eight digits are the most a 32-bit value
// needs.
std::string HexLower(uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[8];
  size_t n = 0;
  do {
    buf[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  return std::string(std::make_reverse_iterator(buf + n), std::make_reverse_iterator(buf));
}

// Thread 255 gives "KIPC_DAREZ_PIPE_ff" for id 3 and "KIPC_PIPE_ff" for id 0. Single kinds ignore
// the thread, and an unknown id gives an empty name.
std::string ReceiverPipeName(uint32_t id, uint32_t threadId) {
  const PipeRow* row = FindPipeRow(id);
  if (row == nullptr) return {};
  switch (row->kind) {
    case kKindSingle:
      return std::string(row->baseName) + kSingleSuffix;
    case kKindPerThread:
      return std::string(row->baseName) + "_" + HexLower(threadId);
    default:
      return std::string(kPipeTable[0].baseName) + "_" + HexLower(threadId);
  }
}

KIPC_SYSTEMTIME CurrentSystemTime() {
  using namespace std::chrono;
  // Seconds and milliseconds come from one clock reading, so they cannot disagree at a second
  // boundary. The fields are in UTC.
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  tm utc{};
  gmtime_r(&secs, &utc);
  KIPC_SYSTEMTIME st{};
  st.wYear = static_cast<uint16_t>(utc.tm_year + 1900);
  st.wMonth = static_cast<uint16_t>(utc.tm_mon + 1);
  st.wDayOfWeek = static_cast<uint16_t>(utc.tm_wday);
  st.wDay = static_cast<uint16_t>(utc.tm_mday);
  st.wHour = static_cast<uint16_t>(utc.tm_hour);
  st.wMinute = static_cast<uint16_t>(utc.tm_min);
  st.wSecond = static_cast<uint16_t>(utc.tm_sec);
  st.wMilliseconds = static_cast<uint16_t>(ms % 1000);
  return st;
}

// When data is not null it must hold dwSize readable bytes. With null data the payload keeps its
// declared length and stays zero.
std::vector<uint8_t> EncodeMessage(const KIPC_COMMAND& record, const void* data) {
  const uint32_t size = record.IpcInfo.Request.Data.dwSize;
  std::vector<uint8_t> message(kRecordSize + size, 0);
  KIPC_COMMAND wire = record;
  // Cleared in a copy, so the sender's address does not go out and the caller's record keeps its
  // pointer.
  std::memset(wire.IpcInfo.Request.Data.abPointer, 0, sizeof wire.IpcInfo.Request.Data.abPointer);
  std::memcpy(message.data(), &wire, kRecordSize);
  if (size != 0 && data != nullptr) std::memcpy(message.data() + kRecordSize, data, size);
  return message;
}

// The data in out is a view into message, which must outlive it. A failure on the declared size
// leaves the record already filled in.
bool DecodeMessage(std::span<const uint8_t> message, DecodedMessage* out, std::string* why) {
  if (message.size() < kRecordSize) {
    if (why != nullptr) *why = "shorter than a command record";
    return false;
  }
  std::memcpy(&out->record, message.data(), kRecordSize);
  out->record.IpcInfo.Request.Data.lpData = nullptr;
  std::memset(out->record.IpcInfo.Request.Data.abPointer, 0,
              sizeof out->record.IpcInfo.Request.Data.abPointer);
  out->data = {};
  if (!IsDataType(out->record.dwCmdType)) return true;
  const uint64_t declared = out->record.IpcInfo.Request.Data.dwSize;
  // The subtraction cannot wrap, because the record size was checked first. With 10 bytes after
  // the record, a declared size of 12 fails, while 8 succeeds and the last 2 bytes are ignored.
  if (message.size() - kRecordSize < declared) {
    if (why != nullptr) *why = "shorter than its declared data size";
    return false;
  }
  out->data = message.subspan(kRecordSize, static_cast<size_t>(declared));
  return true;
}

}  // namespace rix::kipc

// Names and wire layout of KIPC: the pipe-name table, reply-pipe names, the
// listener-table format and the encoding of one message (record + data).
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rix/kipc/kipc.h"

namespace rix::kipc {

inline constexpr size_t kRecordSize = sizeof(KIPC_COMMAND);
inline constexpr uint32_t kMaxEndpointId = 10;

// Naming kinds of the pipe-name table.
inline constexpr uint32_t kKindDefault = 0;      // "KIPC_PIPE" + "_" + thread id
inline constexpr uint32_t kKindSingle = 100;     // base name + fixed suffix; one receiver
inline constexpr uint32_t kKindPerThread = 101;  // base name + "_" + thread id
inline constexpr const char* kSingleSuffix = "_2218EBAB_63F8_49E4_930C_AF69E77928AF";

struct PipeRow {
  const char* baseName;
  uint32_t kind;
};

// The row of an endpoint id, or nullptr for ids without a row (above 10).
const PipeRow* FindPipeRow(uint32_t id);

// Pipe name of the receiver of `id` started by thread `threadId`; empty for
// ids without a row.
std::string ReceiverPipeName(uint32_t id, uint32_t threadId);

// Lowercase hexadecimal without leading zeros ("0" for 0).
std::string HexLower(uint32_t value);

// Name of a query's reply pipe (ids: reply_pipe_ids.h).
inline std::string ReplyPipeName(uint32_t replyPipeId) { return HexLower(replyPipeId); }

// Name of the receiving endpoint's stop event.
inline std::string StopEventName(const std::string& pipeName) { return "StopEvent_" + pipeName; }

// Machine-wide objects of the listener table ("Global\" is ignored by the platform).
inline constexpr const char* kTableMappingName = "Global\\SHARE_MEMORY_IP_LISTEN_PORT";
inline constexpr const char* kTableMutexName = "Global\\SHARE_MEMORY_MUTEX_PROTTABLE";
inline constexpr size_t kTableBytes = 8192;
inline constexpr uint32_t kTableMark = 0x1001;                       // high 16 bits of the header
inline constexpr uint32_t kTableEmptyHeader = 0x10010000;            // mark, no entries
inline constexpr uint32_t kTableMaxEntries = (kTableBytes - 4) / 8;  // 1023

// The current time as a UTC system time.
KIPC_SYSTEMTIME CurrentSystemTime();

// One message: the record (its data-pointer slot sent as zero) followed by
// `record.IpcInfo.Request.Data.dwSize` bytes from `data` (zeros when `data`
// is null).
std::vector<uint8_t> EncodeMessage(const KIPC_COMMAND& record, const void* data);

// Splits a received message. Fails (false, with `why` set) when it is shorter
// than a record or than the record plus its declared data; never reads past
// the end. `data` points into `message`; for types other than request,
// result and query, the data is empty.
struct DecodedMessage {
  KIPC_COMMAND record;
  std::span<const uint8_t> data;
};
bool DecodeMessage(std::span<const uint8_t> message, DecodedMessage* out, std::string* why);

inline bool IsDataType(uint32_t type) {
  return type == KIPC_REQUEST || type == KIPC_RESULT || type == KIPC_QUERY;
}

}  // namespace rix::kipc

// The command record, pipe names, reply names and the message encoding.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rix/kipc/kipc.h"
#include "rix/kipc/kipc_wire.h"

namespace rix::kipc {
namespace {

// Checks the message format and the naming rules by calling the functions directly, without pipes
// or other processes. The encoding test builds its expected bytes by hand with two little-endian
// writers and compares them with EncodeMessage: a 64-byte record followed by the data. The
// decoding test goes the other way, feeding DecodeMessage records whose declared size does and
// does not fit the bytes present. The name tests pin exact strings, since both ends of a pipe must
// arrive at the same name.
void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Low byte first whatever the host's byte order: 2024 is 0x07E8 and is stored as E8 07. The vector
// must already be large enough, as nothing here grows it.
void PutU16(std::vector<uint8_t>& bytes, size_t offset, uint16_t v) {
  bytes[offset] = static_cast<uint8_t>(v);
  bytes[offset + 1] = static_cast<uint8_t>(v >> 8);
}

// The fields get distinct values, so two swapped fields or a wrong offset change the bytes.
TEST(KipcRecordTest, EveryFieldLandsAtItsWireOffset) {
  KIPC_COMMAND record{};
  record.dwCmdType = KIPC_QUERY;
  record.dwSendTick = 0x11223344;
  record.dwStatus = 0x10000009;
  record.dwReplyPipeID = 0xABCD;
  // The third value is the day of the week, counted from Sunday as 0: 29 February 2024 was a
  // Thursday, hence 4.
  record.stTime = {2024, 2, 4, 29, 23, 58, 59, 999};
  record.IpcInfo.Request.dwID = 0x1A01;
  record.IpcInfo.Request.dwReserved1 = 0x55;
  record.IpcInfo.Request.Data.dwSize = 3;
  record.IpcInfo.Request.Data.dwReserved2 = 0x66;
  // Setting just the last reserved byte pins the end of the record at offset 63.
  record.IpcInfo.Request.Data.abReserved3[7] = 0x77;
  const uint8_t data[3] = {0xDE, 0xAD, 0xBE};
  record.IpcInfo.Request.Data.lpData = const_cast<uint8_t*>(data);

  // Starts as zeros, so bytes that are not filled in below are checked to be zero too.
  std::vector<uint8_t> expected(64 + 3, 0);
  // The type is written as a plain 3, so renumbering KIPC_QUERY would fail here.
  PutU32(expected, 0, 3);
  PutU32(expected, 4, 0x11223344);
  PutU32(expected, 8, 0x10000009);
  PutU32(expected, 12, 0xABCD);
  const uint16_t time[8] = {2024, 2, 4, 29, 23, 58, 59, 999};
  // Eight 16-bit values fill offsets 16 to 31.
  for (int i = 0; i < 8; ++i) PutU16(expected, 16 + 2 * i, time[i]);
  PutU32(expected, 32, 0x1A01);
  PutU32(expected, 36, 0x55);
  PutU32(expected, 40, 3);
  PutU32(expected, 44, 0x66);
  // 48..55: the sender's data pointer never travels.
  expected[63] = 0x77;
  expected[64] = 0xDE;
  expected[65] = 0xAD;
  expected[66] = 0xBE;

  EXPECT_EQ(EncodeMessage(record, data), expected);
}

// A null data pointer is accepted when the declared size is 0.
TEST(KipcRecordTest, EmptyDataTravelsAsExactly64Bytes) {
  KIPC_COMMAND record{};
  record.dwCmdType = KIPC_REQUEST;
  EXPECT_EQ(EncodeMessage(record, nullptr).size(), 64u);
}

TEST(KipcNamesTest, ReceiverPipeNames) {
  struct Case {
    uint32_t id;
    uint32_t thread;
    const char* name;
  };
  // Ids 0, 3 and 4 end in the thread number in lowercase hex, so 1000 gives 3e8 and 2000 gives
  // 7d0. Ids 1, 2 and 5 to 10 have one fixed name whatever the thread, and 11 is outside the range
  // and gives an empty name.
  const Case cases[] = {
      {0, 0x1234, "KIPC_PIPE_1234"},
      {1, 7, "KIPC_KVLISTEN_PIPE_2218EBAB_63F8_49E4_930C_AF69E77928AF"},
      {2, 7, "KIPC_WARDEN_PIPE_2218EBAB_63F8_49E4_930C_AF69E77928AF"},
      {3, 1000, "KIPC_DAREZ_PIPE_3e8"},
      {3, 2000, "KIPC_DAREZ_PIPE_7d0"},
      {4, 0xABCDEF01, "KIPC_RAZODAVA_PIPE_abcdef01"},
      {5, 7, "KIPC_VAVEVU97_PIPE_2218EBAB_63F8_49E4_930C_AF69E77928AF"},
      {6, 7, "KIPC_GATE_PIPE_2218EBAB_63F8_49E4_930C_AF69E77928AF"},
      {7, 7, "KIPC_SNT_DOG_NT_PIPE_2218EBAB_63F8_49E4_930C_AF69E77928AF"},
      {8, 7, "KIPC_SNT_AS_PIPE_2218EBAB_63F8_49E4_930C_AF69E77928AF"},
      {9, 99, "KIPC_RIXAGENT_PIPE_2218EBAB_63F8_49E4_930C_AF69E77928AF"},
      {10, 99, "KIPC_RIXSDK_PIPE_2218EBAB_63F8_49E4_930C_AF69E77928AF"},
      {11, 99, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReceiverPipeName(c.id, c.thread), c.name) << "id " << c.id << " thread " << c.thread;
  }
}

TEST(KipcNamesTest, ReplyPipeNamesAreLowercaseHexWithoutLeadingZeros) {
  EXPECT_EQ(ReplyPipeName(0x0000ABCD), "abcd");
  EXPECT_EQ(ReplyPipeName(0), "0");
  EXPECT_EQ(ReplyPipeName(0xFFFFFFFF), "ffffffff");
  EXPECT_EQ(StopEventName("KIPC_DAREZ_PIPE_3e8"), "StopEvent_KIPC_DAREZ_PIPE_3e8");
}

TEST(KipcDecodeTest, MessagesShorterThanDeclaredAreRefused) {
  struct Case {
    const char* what;
    uint32_t type;
    uint32_t declared;
    size_t actualData;  // bytes after the record; SIZE_MAX: cut the record itself
    bool ok;
    size_t dataSeen;
  };
  // The declared size decides: 2 declared with 9 present keeps 2, while 10 declared with 9 present
  // is refused. For 0xFFFFFFFF, adding the 64-byte record in 32 bits would wrap to 63 and seem to
  // fit, so the check must not overflow. An unknown type is accepted with its declared size
  // ignored.
  const Case cases[] = {
      {"empty connection", KIPC_REQUEST, 0, SIZE_MAX, false, 0},
      {"record only", KIPC_REQUEST, 0, 0, true, 0},
      {"exact data", KIPC_QUERY, 5, 5, true, 5},
      {"trailing bytes ignored", KIPC_RESULT, 2, 9, true, 2},
      {"data cut short", KIPC_REQUEST, 10, 9, false, 0},
      {"size near 4 GiB", KIPC_QUERY, 0xFFFFFFFF, 3, false, 0},
      {"unknown type carries no data", 7, 0xFFFFFFFF, 0, true, 0},
  };
  for (const Case& c : cases) {
    KIPC_COMMAND record{};
    record.dwCmdType = c.type;
    record.IpcInfo.Request.Data.dwSize = c.declared;
    std::vector<uint8_t> message(64, 0);
    // The struct is copied as it lies in memory, which relies on its layout matching the 64-byte
    // wire record.
    std::memcpy(message.data(), &record, 64);
    if (c.actualData == SIZE_MAX) {
      // One byte short of a full record.
      message.resize(63);
    } else {
      // Only the added bytes become 0xAB; the record in front stays as copied.
      message.resize(64 + c.actualData, 0xAB);
    }
    DecodedMessage decoded{};
    std::string why;
    EXPECT_EQ(DecodeMessage(message, &decoded, &why), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(decoded.data.size(), c.dataSeen) << c.what;
      // The data is handed over in decoded.data, and the record's own pointer stays null.
      EXPECT_EQ(decoded.record.IpcInfo.Request.Data.lpData, nullptr) << c.what;
    } else {
      // A refusal must also give a reason.
      EXPECT_FALSE(why.empty()) << c.what;
    }
  }
}

// Only ranges are checked, since the clock's value is not known in advance. Weekdays start at 0
// and months at 1, so the month needs a lower bound as well.
TEST(KipcTimeTest, CurrentSystemTimeIsAPlausibleUtcTime) {
  const KIPC_SYSTEMTIME st = CurrentSystemTime();
  EXPECT_GE(st.wYear, 2024);
  EXPECT_TRUE(st.wMonth >= 1 && st.wMonth <= 12);
  EXPECT_LE(st.wDayOfWeek, 6);
  EXPECT_LE(st.wMilliseconds, 999);
}

}  // namespace
}  // namespace rix::kipc

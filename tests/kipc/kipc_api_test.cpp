// The exported functions on one endpoint: argument checks, records and buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "kipc_test_support.h"
#include "rix/kipc/kipc.h"

namespace rix::kipc {
namespace {

using testing::TempRoot;

// Drives the exported KIPC functions through one endpoint, with no peer process. Each test gets a
// fresh handle from SetUp, and TearDown releases it, so a test may end while its endpoint is still
// receiving. A record is a caller-owned struct: KIPC_CreateCommand resets it and allocates its
// data buffer, and KIPC_CmdDataCopy or KIPC_ReplyCommand then work on it. KIPC_FreeCommand gives
// the buffer back, so the tests pair it with each buffer they keep. Refusals are checked by their
// exact return code.
class KipcApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = KIPC_Init(nullptr, 0, "api test");
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override { EXPECT_EQ(KIPC_DeInit(&handle_), 0u); }
  TempRoot root_;
  KIPC_HANDLE handle_ = nullptr;
};

TEST_F(KipcApiTest, EveryCallWithoutAHandleIsRefused) {
  KIPC_COMMAND record{};
  struct Case {
    const char* call;
    uint32_t rc;
  };
  // The calls happen here, in list order, while the array is initialised; the loop below only
  // compares the codes already stored.
  const Case cases[] = {
      {"ReceiveStart", KIPC_ReceiveStart(9, nullptr)},
      {"ReceiveStop", KIPC_ReceiveStop(nullptr)},
      {"SendData", KIPC_SendData(&record, 9, nullptr)},
      {"CreateCommand", KIPC_CreateCommand(&record, KIPC_REQUEST, 1, 4, nullptr)},
      {"ReplyCommand", KIPC_ReplyCommand(&record, 4, nullptr)},
      {"CmdDataCopy", KIPC_CmdDataCopy(&record, "abcd", nullptr)},
      {"FreeCommand", KIPC_FreeCommand(&record, nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, KIPC_RC_NO_HANDLE) << c.call;
  EXPECT_EQ(KIPC_Nothing(), 0u);

  // Both a null handle and a null pointer to a handle count as nothing to release, so cleanup code
  // may call KIPC_DeInit without checking first.
  KIPC_HANDLE none = nullptr;
  EXPECT_EQ(KIPC_DeInit(&none), 0u);
  EXPECT_EQ(KIPC_DeInit(nullptr), 0u);
}

TEST_F(KipcApiTest, EndpointIdsWithoutAPipeAreRefused) {
  KIPC_COMMAND record{};
  ASSERT_EQ(KIPC_CreateCommand(&record, KIPC_REQUEST, 1, 0, handle_), 0u);
  // Zero, the id just past endpoint 10, and the largest 32-bit value. The record itself is valid,
  // so the id alone causes the refusal.
  for (uint32_t id : {0u, 11u, 0xFFFFFFFFu}) {
    EXPECT_EQ(KIPC_ReceiveStart(id, handle_), KIPC_RC_BAD_ID) << id;
    EXPECT_EQ(KIPC_SendData(&record, id, handle_), KIPC_RC_BAD_ID) << id;
  }
}

TEST_F(KipcApiTest, CreateCommandFillsAFreshRecord) {
  struct Case {
    uint32_t type;
    uint32_t size;
    uint32_t rc;
  };
  const Case cases[] = {
      {KIPC_REQUEST, 6, 0},     {KIPC_RESULT, 1, 0},      {KIPC_QUERY, 0, 0},
      {4, 6, KIPC_RC_BAD_TYPE}, {0, 6, KIPC_RC_BAD_TYPE},
  };
  for (const Case& c : cases) {
    KIPC_COMMAND record;
    // The 0xCC fill makes any field that KIPC_CreateCommand leaves unset show up as garbage
    // instead of an accidental zero.
    std::memset(&record, 0xCC, sizeof record);
    EXPECT_EQ(KIPC_CreateCommand(&record, c.type, 0x1B01, c.size, handle_), c.rc) << c.type;
    if (c.rc != 0) {
      const KIPC_COMMAND zero{};
      // A refused type still clears the whole record, so a caller that overlooks the code holds no
      // wild lpData.
      EXPECT_EQ(std::memcmp(&record, &zero, sizeof record), 0) << "type " << c.type;
      continue;
    }
    EXPECT_EQ(record.dwCmdType, c.type);
    EXPECT_EQ(record.IpcInfo.Request.dwID, 0x1B01u);
    EXPECT_EQ(record.IpcInfo.Request.Data.dwSize, c.size);
    EXPECT_EQ(record.dwStatus, 0u);
    EXPECT_EQ(record.IpcInfo.Request.dwReserved1, 0u);
    // Size 0 means no buffer at all, not an empty one, so there is nothing to inspect or free.
    if (c.size == 0) {
      EXPECT_EQ(record.IpcInfo.Request.Data.lpData, nullptr);
      continue;
    }
    ASSERT_NE(record.IpcInfo.Request.Data.lpData, nullptr);
    const auto* data = static_cast<const uint8_t*>(record.IpcInfo.Request.Data.lpData);
    for (uint32_t i = 0; i < c.size; ++i) EXPECT_EQ(data[i], 0) << "byte " << i;
    EXPECT_EQ(KIPC_FreeCommand(&record, handle_), 0u);
  }
}

TEST_F(KipcApiTest, DataCopyNeedsABufferAndASource) {
  KIPC_COMMAND record{};
  ASSERT_EQ(KIPC_CreateCommand(&record, KIPC_QUERY, 1, 0, handle_), 0u);
  EXPECT_EQ(KIPC_CmdDataCopy(&record, "x", handle_), KIPC_RC_BAD_DATA);  // no buffer
  EXPECT_EQ(KIPC_CmdDataCopy(nullptr, "x", handle_), KIPC_RC_BAD_DATA);

  ASSERT_EQ(KIPC_CreateCommand(&record, KIPC_REQUEST, 1, 4, handle_), 0u);
  EXPECT_EQ(KIPC_CmdDataCopy(&record, nullptr, handle_), KIPC_RC_BAD_DATA);
  EXPECT_EQ(KIPC_CmdDataCopy(&record, "abcd", handle_), 0u);
  EXPECT_EQ(std::memcmp(record.IpcInfo.Request.Data.lpData, "abcd", 4), 0);

  // Released once; a second release finds no buffer.
  EXPECT_EQ(KIPC_FreeCommand(&record, handle_), 0u);
  EXPECT_EQ(record.IpcInfo.Request.Data.lpData, nullptr);
  EXPECT_EQ(KIPC_FreeCommand(&record, handle_), 0u);

  // The type is looked at before the source pointer: type 9 returns 0 with a null source, whereas
  // a request with a null source was refused above.
  KIPC_COMMAND other{};
  other.dwCmdType = 9;  // not a data type: nothing to copy
  EXPECT_EQ(KIPC_CmdDataCopy(&other, nullptr, handle_), 0u);
}

TEST_F(KipcApiTest, ReplyCommandTurnsARecordIntoItsAnswer) {
  KIPC_COMMAND record{};
  ASSERT_EQ(KIPC_CreateCommand(&record, KIPC_QUERY, 0x77, 0, handle_), 0u);
  // The query had size 0 and so no buffer; the reply keeps id 0x77, changes the type and allocates
  // the 3 bytes the answer needs.
  ASSERT_EQ(KIPC_ReplyCommand(&record, 3, handle_), 0u);
  EXPECT_EQ(record.dwCmdType, KIPC_RESULT);
  EXPECT_EQ(record.IpcInfo.Request.dwID, 0x77u);
  EXPECT_EQ(record.IpcInfo.Request.Data.dwSize, 3u);
  EXPECT_NE(record.IpcInfo.Request.Data.lpData, nullptr);
  EXPECT_EQ(KIPC_FreeCommand(&record, handle_), 0u);
}

TEST_F(KipcApiTest, SendRefusesResultsUnknownTypesAndMissingData) {
  KIPC_COMMAND record{};
  ASSERT_EQ(KIPC_CreateCommand(&record, KIPC_RESULT, 1, 0, handle_), 0u);
  EXPECT_EQ(KIPC_SendData(&record, 9, handle_), KIPC_RC_BAD_TYPE);
  EXPECT_EQ(record.dwSendTick, 0u);  // untouched: nothing was sent
  record.dwCmdType = 4;
  EXPECT_EQ(KIPC_SendData(&record, 9, handle_), KIPC_RC_BAD_TYPE);
  record.dwCmdType = KIPC_REQUEST;
  record.IpcInfo.Request.Data.dwSize = 10;  // a size without a buffer
  EXPECT_EQ(KIPC_SendData(&record, 9, handle_), KIPC_RC_BAD_DATA);
  EXPECT_EQ(KIPC_SendData(nullptr, 9, handle_), KIPC_RC_BAD_DATA);
}

TEST_F(KipcApiTest, StartAndStopFollowTheReceivingState) {
  EXPECT_EQ(KIPC_ReceiveStop(handle_), KIPC_RC_NOT_STARTED);
  ASSERT_EQ(KIPC_ReceiveStart(6, handle_), 0u);
  EXPECT_EQ(KIPC_ReceiveStart(6, handle_), KIPC_RC_STARTED);
  // A handle receives on one endpoint at a time, so a different id is refused just like the same
  // one until KIPC_ReceiveStop.
  EXPECT_EQ(KIPC_ReceiveStart(7, handle_), KIPC_RC_STARTED);
  EXPECT_EQ(KIPC_ReceiveStop(handle_), 0u);
  EXPECT_EQ(KIPC_ReceiveStop(handle_), KIPC_RC_NOT_STARTED);
  EXPECT_EQ(KIPC_ReceiveStart(6, handle_), 0u);
  // DeInit stops a receiving endpoint.
}

}  // namespace
}  // namespace rix::kipc

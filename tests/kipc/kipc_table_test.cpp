// The listener table over a plain 8192-byte buffer.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "rix/kipc/kipc_wire.h"
#include "rix/kipc/listen_table.h"

namespace rix::kipc {
namespace {

class TableTest : public ::testing::Test {
 protected:
  // Indexes count 4-byte words: word 0 is the header, and entry n has its id at word 1 + 2n and
  // its value at 2 + 2n. There is no bounds check, so the index must stay below 2048.
  uint32_t Word(size_t index) const {
    uint32_t v;
    std::memcpy(&v, table_.data() + index * 4, 4);
    return v;
  }
  void SetWord(size_t index, uint32_t v) { std::memcpy(table_.data() + index * 4, &v, 4); }
  ListenMap Load() {
    ListenMap map;
    LoadTable(table_, &map);
    return map;
  }
  // Flattens the map in iteration order, so comparisons also check the order among equal ids.
  std::vector<std::pair<uint32_t, uint32_t>> Entries(const ListenMap& map) {
    return {map.begin(), map.end()};
  }
  std::array<uint8_t, kTableBytes> table_{};
};

TEST_F(TableTest, HeaderWithoutFormatMarkReadsEmptyAndIsRewrittenAsZero) {
  // The low half claims five entries, but the high half lacks the 0x1001 seen in stored headers,
  // so the entry in words 1 and 2 is ignored.
  SetWord(0, 0x00000005);
  SetWord(1, 9);
  SetWord(2, 100);
  EXPECT_TRUE(Load().empty());
  EXPECT_EQ(Word(0), 0u);
}

TEST_F(TableTest, EntriesAreWrittenInIdOrderAndEqualIdsKeepTheirOrder) {
  ListenMap map;
  AddEntry(&map, 9, 500);
  // For id 3 the larger value is added first, so sorting by value would show up as 1000 before
  // 2000.
  AddEntry(&map, 3, 2000);
  AddEntry(&map, 3, 1000);
  AddEntry(&map, 1, 42);
  ASSERT_TRUE(StoreTable(table_, map));
  EXPECT_EQ(Word(0), 0x10010004u);
  const uint32_t expected[] = {1, 42, 3, 2000, 3, 1000, 9, 500};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(Word(1 + i), expected[i]) << "word " << 1 + i;
  EXPECT_EQ(Entries(Load()), Entries(map));
}

TEST_F(TableTest, ASingleReceiverIdKeepsOnlyItsNewestEntry) {
  ListenMap map;
  AddEntry(&map, 9, 100);
  AddEntry(&map, 9, 200);  // kind 100: replaces
  AddEntry(&map, 3, 1);
  AddEntry(&map, 3, 2);  // kind 101: several receivers
  AddEntry(&map, 0, 5);
  AddEntry(&map, 0, 6);  // kind 0: several receivers
  EXPECT_EQ(Entries(map),
            (std::vector<std::pair<uint32_t, uint32_t>>{{0, 5}, {0, 6}, {3, 1}, {3, 2}, {9, 200}}));
}

TEST_F(TableTest, RemovingTakesTheFirstMatchingEntryOnly) {
  ListenMap map;
  AddEntry(&map, 3, 7);
  AddEntry(&map, 3, 8);
  // The duplicate shows which one goes: removing the last 7 instead would leave {3, 7}, {3, 8}.
  AddEntry(&map, 3, 7);
  EXPECT_TRUE(RemoveEntry(&map, 3, 7));
  EXPECT_EQ(Entries(map), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 8}, {3, 7}}));
  EXPECT_FALSE(RemoveEntry(&map, 3, 99));  // no entry: unchanged
  EXPECT_FALSE(RemoveEntry(&map, 4, 8));
  EXPECT_EQ(map.size(), 2u);
}

TEST_F(TableTest, A1024thEntryIsRefusedWithoutWritingPastTheTable) {
  ListenMap map;
  // Id 3 accepts several receivers, so the map really grows. 1023 entries take 4 + 1023 * 8 = 8188
  // of the 8192 bytes.
  for (uint32_t i = 0; i < kTableMaxEntries; ++i) AddEntry(&map, 3, i + 1);
  ASSERT_TRUE(StoreTable(table_, map));
  EXPECT_EQ(Word(0), 0x10010000u + 1023);
  EXPECT_EQ(Word(2046), 1023u);  // the last entry ends 4 bytes before the end
  EXPECT_EQ(Word(2047), 0u);

  // One more entry would need 8196 bytes.
  AddEntry(&map, 3, 5000);
  EXPECT_FALSE(StoreTable(table_, map));
  EXPECT_EQ(Word(0), 0x10010000u + 1023);  // the table is left as it was
  EXPECT_EQ(Load().size(), 1023u);
}

TEST_F(TableTest, ACountBeyondTheTableIsCutToWhatFits) {
  // The header claims 65535 entries over an otherwise zeroed table. The load stops at 1023, and
  // the identical zero pairs all count because id 0 keeps duplicates.
  SetWord(0, 0x1001FFFF);
  EXPECT_EQ(Load().size(), kTableMaxEntries);
}

}  // namespace
}  // namespace rix::kipc

// The share table: names match whatever their case, adding a name again
// replaces its file system, removal keeps the others, and holds tells
// whether a file system is still served.

#include "vemrafs/mount/smb/server/smb_share_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

ConstArray<char> smb_share_table_text(const char* s) { return {std::char_traits<char>::length(s), s}; }

// Only the addresses matter to the table.
SmbVfs* fake_vfs(int& storage) { return reinterpret_cast<SmbVfs*>(&storage); }

TEST(SmbShareTableTest, NamesMatchIgnoringCaseAndAddingAgainReplaces) {
  int a = 0, b = 0;
  SmbShareTable table;
  table.add(smb_share_table_text("Drive"), fake_vfs(a));
  EXPECT_EQ(table.find(smb_share_table_text("drive")), fake_vfs(a));
  EXPECT_EQ(table.find(smb_share_table_text("DRIVE")), fake_vfs(a));
  EXPECT_EQ(table.find(smb_share_table_text("driv")), nullptr);
  EXPECT_EQ(table.find(smb_share_table_text("drives")), nullptr);

  table.add(smb_share_table_text("drive"), fake_vfs(b));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.find(smb_share_table_text("Drive")), fake_vfs(b));
  EXPECT_FALSE(table.holds(fake_vfs(a)));
  EXPECT_TRUE(table.holds(fake_vfs(b)));
}

TEST(SmbShareTableTest, RemovingOneKeepsTheOthersAndNullIsNeverHeld) {
  int a = 0, b = 0, c = 0;
  SmbShareTable table;
  EXPECT_FALSE(table.holds(nullptr));
  table.add(smb_share_table_text("one"), fake_vfs(a));
  table.add(smb_share_table_text("two"), fake_vfs(b));
  table.add(smb_share_table_text("three"), fake_vfs(c));
  table.remove(smb_share_table_text("TWO"));
  table.remove(smb_share_table_text("absent"));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.find(smb_share_table_text("one")), fake_vfs(a));
  EXPECT_EQ(table.find(smb_share_table_text("two")), nullptr);
  EXPECT_EQ(table.find(smb_share_table_text("three")), fake_vfs(c));
  EXPECT_FALSE(table.holds(fake_vfs(b)));
  EXPECT_FALSE(table.holds(nullptr));
}

// Mount threads add and remove shares while connection threads look them
// up; a look-up sees a share either whole or not at all.
TEST(SmbShareTableTest, LookUpsWhileSharesComeAndGo) {
  int a = 0, b = 0;
  SmbShareTable table;
  table.add(smb_share_table_text("stays"), fake_vfs(a));
  std::atomic<bool> done{false};
  std::thread mounts([&] {
    for (int i = 0; i < 2000; ++i) {
      table.add(smb_share_table_text(i % 2 ? "Comes" : "comes"), fake_vfs(b));
      table.remove(smb_share_table_text("COMES"));
    }
    done = true;
  });
  while (!done) {
    SmbVfs* found = table.find(smb_share_table_text("comes"));
    ASSERT_TRUE(found == nullptr || found == fake_vfs(b));
    ASSERT_EQ(table.find(smb_share_table_text("stays")), fake_vfs(a));
    ASSERT_TRUE(table.holds(fake_vfs(a)));
    uint64_t size = table.size();
    ASSERT_TRUE(size == 1 || size == 2) << size;
  }
  mounts.join();
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace

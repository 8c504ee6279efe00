// The share table: names match whatever their case, adding a name again
// replaces its file system, removal keeps the others, and holds tells
// whether a file system is still served.

#include "vemrafs/mount/smb/server/smb_share_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

ConstArray<char> text(const char* s) { return {std::char_traits<char>::length(s), s}; }

// Only the addresses matter to the table.
SmbVfs* fake_vfs(int& storage) { return reinterpret_cast<SmbVfs*>(&storage); }

TEST(SmbShareTableTest, NamesMatchIgnoringCaseAndAddingAgainReplaces) {
  int a = 0, b = 0;
  SmbShareTable table;
  table.add(text("Drive"), fake_vfs(a));
  EXPECT_EQ(table.find(text("drive")), fake_vfs(a));
  EXPECT_EQ(table.find(text("DRIVE")), fake_vfs(a));
  EXPECT_EQ(table.find(text("driv")), nullptr);
  EXPECT_EQ(table.find(text("drives")), nullptr);

  table.add(text("drive"), fake_vfs(b));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.find(text("Drive")), fake_vfs(b));
  EXPECT_FALSE(table.holds(fake_vfs(a)));
  EXPECT_TRUE(table.holds(fake_vfs(b)));
}

TEST(SmbShareTableTest, RemovingOneKeepsTheOthersAndNullIsNeverHeld) {
  int a = 0, b = 0, c = 0;
  SmbShareTable table;
  EXPECT_FALSE(table.holds(nullptr));
  table.add(text("one"), fake_vfs(a));
  table.add(text("two"), fake_vfs(b));
  table.add(text("three"), fake_vfs(c));
  table.remove(text("TWO"));
  table.remove(text("absent"));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.find(text("one")), fake_vfs(a));
  EXPECT_EQ(table.find(text("two")), nullptr);
  EXPECT_EQ(table.find(text("three")), fake_vfs(c));
  EXPECT_FALSE(table.holds(fake_vfs(b)));
  EXPECT_FALSE(table.holds(nullptr));
}

// Mount threads add and remove shares while connection threads look them
// up; a look-up sees a share either whole or not at all.
TEST(SmbShareTableTest, LookUpsWhileSharesComeAndGo) {
  int a = 0, b = 0;
  SmbShareTable table;
  table.add(text("stays"), fake_vfs(a));
  std::atomic<bool> done{false};
  std::thread mounts([&] {
    for (int i = 0; i < 2000; ++i) {
      table.add(text(i % 2 ? "Comes" : "comes"), fake_vfs(b));
      table.remove(text("COMES"));
    }
    done = true;
  });
  while (!done) {
    SmbVfs* found = table.find(text("comes"));
    ASSERT_TRUE(found == nullptr || found == fake_vfs(b));
    ASSERT_EQ(table.find(text("stays")), fake_vfs(a));
    ASSERT_TRUE(table.holds(fake_vfs(a)));
    uint64_t size = table.size();
    ASSERT_TRUE(size == 1 || size == 2) << size;
  }
  mounts.join();
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace

// The inode watcher's counts and flags.

#include "vemrafs/mount/inode_watcher.h"

#include <gtest/gtest.h>

namespace {

TEST(InodeWatcher, CountsLookupsKeepsTheFirstFlagAndForgetsAtZero) {
  MountContext mount(3);
  mount.root_ino = 100;
  EXPECT_TRUE(inode_is_readable(&mount, 100)) << "the root, never watched";
  EXPECT_FALSE(inode_is_readable(&mount, 5)) << "not watched";

  inode_watcher_watch(&mount, 5, true);
  inode_watcher_watch(&mount, 5, false);  // a later lookup counts, the flag stays
  EXPECT_TRUE(inode_is_readable(&mount, 5));
  inode_watcher_forget(&mount, 5, 1);
  ASSERT_EQ(mount.watched_inodes.count(5), 1u);
  EXPECT_EQ(mount.watched_inodes.at(5).watch_count, 1);
  inode_watcher_forget(&mount, 5, 1);
  EXPECT_EQ(mount.watched_inodes.count(5), 0u);

  inode_watcher_watch(&mount, 6, false);
  inode_watcher_watch(&mount, 6, true);
  EXPECT_FALSE(inode_is_readable(&mount, 6));
  inode_watcher_forget(&mount, 6, 7);
  EXPECT_TRUE(mount.watched_inodes.empty()) << "a forget beyond the count removes the entry";
  inode_watcher_forget(&mount, 8, 1);
  EXPECT_TRUE(mount.watched_inodes.empty()) << "an inode not watched is ignored";
}

}  // namespace

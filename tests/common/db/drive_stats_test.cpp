/*
 * Checks both forms of compute_drive_stats(), which report how many committed files a drive has
 * and how many bytes they hold. The full form walks the drive's inodes and overwrites the outputs.
 * The incremental form takes the totals that held at an earlier commit and adjusts them by the
 * tree diff from there to the drive's head, so its count and size arguments are input as well as
 * output. ContentDB supplies the database and the open transaction; trees and commits have to be
 * stored before the drive can point at them.
 */
#include "common/db/drive_stats.h"

#include <gtest/gtest.h>

#include <string>

#include "common/db/drive_db_delegate.h"
#include "db_content_fixture.h"

namespace {

using db_test::ContentDB;

BlobId committed_blob(const std::string& seed, uint64_t size) {
  BlobId blob = fixture_blob(seed);
  // The size is part of the blob id, and the totals are summed from there, so no blob contents
  // have to exist.
  return BlobId::create(BlobId::STORAGE_CLASS_MAIN, size, blob.hash);
}

// All the inodes go into one database, so a single walk has to tell them apart. Three of them
// count, with 1000 + 1000 + 7 = 2007 bytes: a blob used by two files counts twice, and the 2000
// passed to file() has no effect on the sum.
TEST(DriveStats, CountsCommittedFileContentsOfTheDriveOnly) {
  ContentDB db;
  const BlobId shared = committed_blob("shared", 1000);
  const BlobId unhashed = BlobId::create(BlobId::STORAGE_CLASS_UNHASHED, 7, fixture_blob("u").hash);
  const BlobId draft = BlobId::create(fixture_blob("machine").hash, 42);
  const ObjectIdV1 shared_file = db.file(shared);
  const ObjectIdV1 directory = db.tree(TreeFixture().file("inside"));
  struct Case {
    const char* name;
    ContentDB::InodeShape shape;
    uint64_t count;
    uint64_t size;
  } cases[] = {
      {"committed file", {.ino = 2, .object_base = shared_file}, 1, 1000},
      {"same blob again", {.ino = 3, .object_base = db.file(shared, 2000)}, 1, 1000},
      {"unhashed class", {.ino = 4, .object_base = db.file(unhashed)}, 1, 7},
      {"other drive", {.ino = 5, .drive = 2, .object_base = shared_file}, 0, 0},
      {"no-sync", {.ino = 6, .flags = INode::FLAG_NOSYNC, .object_base = shared_file}, 0, 0},
      {"directory", {.ino = 7, .object_base = directory}, 0, 0},
      {"draft", {.ino = 8, .object_base = db.file(draft)}, 0, 0},
      {"no blob", {.ino = 9, .object_base = db.file(BLOB_NONE)}, 0, 0},
      {"no object", {.ino = 10}, 0, 0},
      {"object missing", {.ino = 11, .object_base = db_test::test_id(0x77)}, 0, 0},
  };
  uint64_t count = 0, size = 0;
  for (const Case& c : cases) {
    db.inode(c.shape);
    count += c.count;
    size += c.size;
  }
  for (DriveDB::Txn::Type type : {DriveDB::Txn::READWRITE, DriveDB::Txn::READONLY}) {
    // Values other than zero show that the totals replace what was there and are not added to it.
    uint64_t got_count = 99, got_size = 99;
    ASSERT_TRUE(compute_drive_stats(db.txn, 1, &got_count, &got_size));
    EXPECT_EQ(got_count, count);
    EXPECT_EQ(got_size, size);
    // Changes to the other kind of transaction for the next pass, which has to find the same
    // inodes.
    db.renew(type == DriveDB::Txn::READWRITE ? DriveDB::Txn::READONLY : DriveDB::Txn::READWRITE);
  }
}

TEST(DriveStats, DriveWithoutInodesHasNothing) {
  ContentDB db;
  uint64_t count = 5, size = 5;
  ASSERT_TRUE(compute_drive_stats(db.txn, 1, &count, &size));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(size, 0u);
}

TEST(DriveStats, MalformedInodeEndsTheWalkWithTheTotalsSoFar) {
  ContentDB db;
  db.inode({.ino = 1, .object_base = db.file(committed_blob("a", 10))});
  // Three bytes are too short for an inode. The key 2 puts the row between two good ones.
  ASSERT_TRUE(db.put_raw(db.db.dbi_inodes, db_test::bytes_of(uint64_t{2}), {1, 2, 3}));
  db.inode({.ino = 3, .object_base = db.file(committed_blob("b", 20))});
  uint64_t count = 0, size = 0;
  ASSERT_TRUE(compute_drive_stats(db.txn, 1, &count, &size));
  // Only inode 1 is counted. The 20 bytes of inode 3 lie behind the malformed row, and the call
  // still returns true.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(size, 10u);
}

// The committed files of a fixture tree, counted independently of the
// code under test.
void count_fixture(const TreeFixture& tree, uint64_t* count, uint64_t* size) {
  *count = 0;
  *size = 0;
  for (const std::string& path : tree.paths()) {
    const TreeFixture::Node& node = tree.node(path);
    // Directories, files without a blob and drafts are left out; files that share a blob are
    // counted one by one.
    if (node.type != Object::TYPE_FILE_NODE || BlobId::equal(node.blob, BLOB_NONE) || BlobId::is_draft(node.blob)) {
      continue;
    }
    *count += 1;
    *size += BlobId::get_file_size(node.blob);
  }
}

// Fill before and after first, then call store() once; since and head mean nothing until then.
struct TwoCommits {
  ContentDB db;
  TreeFixture before, after;
  ObjectIdV1 since, head;

  void store(uint32_t drive = 1) {
    since = db.commit(OBJECT_NONE, db.tree(before), 1000);
    head = db.commit(since, db.tree(after), 2000);
    // Comes last, because the drive is to point at a commit that is already stored.
    db.drive(drive, head);
  }
};

TEST(DriveStats, IncrementalFollowsTheTreeDiffToTheLocalHead) {
  TwoCommits commits;
  commits.before.file("a", committed_blob("a", 100))
      .file("dir/b", committed_blob("b", 200))
      .file("dir/c", committed_blob("c", 300))
      .file("draft", BlobId::create(fixture_blob("m").hash, 1))
      .file("empty", BLOB_NONE);
  commits.after = commits.before;
  // The tree goes from 3 files with 600 bytes to 4 with 466. Removing dir/b takes off 200, dir/c
  // grows by 50, the move changes nothing, new adds 5, the committed draft adds 11, and now-draft
  // does not count.
  commits.after.remove("dir/b")
      .file("dir/c", committed_blob("c2", 350))
      .move("a", "moved/a")
      .file("new", committed_blob("n", 5))
      .file("draft", committed_blob("d", 11))
      .file("now-draft", BlobId::create(fixture_blob("m").hash, 2));
  commits.store();

  uint64_t count, size, expected_count, expected_size;
  // The totals at since are the starting point that the call adjusts.
  count_fixture(commits.before, &count, &size);
  count_fixture(commits.after, &expected_count, &expected_size);
  ASSERT_TRUE(compute_drive_stats(commits.db.txn, 1, commits.since, &count, &size));
  EXPECT_EQ(count, expected_count);
  EXPECT_EQ(size, expected_size);
}

TEST(DriveStats, IncrementalShortcutsAndFailures) {
  TwoCommits commits;
  commits.before.file("a", committed_blob("a", 100));
  commits.after.file("b", committed_blob("b", 50));
  commits.store();
  // Its 9 bytes match neither tree, so a result of 9 can only come from the inodes, while the tree
  // at the head would give 50.
  commits.db.inode({.ino = 2, .object_base = commits.db.file(committed_blob("i", 9))});
  DriveDB::Txn txn = commits.db.txn;

  uint64_t count = 123, size = 456;
  // Since the head itself: the outputs stay as given.
  ASSERT_TRUE(compute_drive_stats(txn, 1, commits.head, &count, &size));
  EXPECT_EQ(count, 123u);
  EXPECT_EQ(size, 456u);
  // No starting point: the full count over the inodes.
  ASSERT_TRUE(compute_drive_stats(txn, 1, OBJECT_NONE, &count, &size));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(size, 9u);
  // A commit that does not exist, or an object that is not a commit.
  EXPECT_FALSE(compute_drive_stats(txn, 1, db_test::test_id(0x55), &count, &size));
  // The empty path names the root tree of before, an object that exists but is not a commit.
  EXPECT_FALSE(compute_drive_stats(txn, 1, commits.db.id_of(commits.before, ""), &count, &size));
  // A drive that does not exist has no head to diff to.
  EXPECT_FALSE(compute_drive_stats(txn, 7, commits.since, &count, &size));
}

// The diff removes 2 files and 300 bytes from totals of 1 and 50. Plain unsigned subtraction would
// wrap round to huge numbers, so both must stop at 0.
TEST(DriveStats, IncrementalNeverGoesBelowZero) {
  TwoCommits commits;
  commits.before.file("a", committed_blob("a", 100)).file("b", committed_blob("b", 200));
  commits.after.dir("left");
  commits.store();
  // The caller's counts are smaller than what the diff removes.
  uint64_t count = 1, size = 50;
  ASSERT_TRUE(compute_drive_stats(commits.db.txn, 1, commits.since, &count, &size));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(size, 0u);
}

}  // namespace

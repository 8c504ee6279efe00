/*
 * Checks what drive_db_cleanup() deletes and what it has to leave: commits that branch off a
 * drive's history, with the trees only they use, and unlinked inodes that nothing needs. A test
 * pins the clock, writes rows through ContentDB, runs the cleanup in the same write transaction
 * and looks the rows up again. SiblingHistory provides the usual branch, and the CLEANUP_ flags
 * choose which kinds of rows a run may take. DeleteStats and the captured log are compared with
 * the rows that went.
 */
#include "common/db/drive_db_cleanup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abstract/utils/byte_string.h"
#include "db_content_fixture.h"
#include "support/log_capture.h"
#include "support/patch_fixtures.h"

namespace {

using db_test::ContentDB;

constexpr int64_t DRIVE_DB_CLEANUP_NOW = 1'700'000'000'000;
constexpr int64_t MINUTE_MS = 60'000;
constexpr int64_t LONG_AGO = DRIVE_DB_CLEANUP_NOW - 24 * 60 * MINUTE_MS;

// Sets the database clock for one test.
struct DriveDbCleanupFixedClock {
  // Static, so the captureless lambda can read it and a test can move time while the clock is
  // installed. The destructor does not reset it: whoever changes now has to set it back.
  static inline int64_t now = DRIVE_DB_CLEANUP_NOW;
  DriveDbCleanupFixedClock() { DriveDB::system_time_ms = [] { return now; }; }
  ~DriveDbCleanupFixedClock() { DriveDB::system_time_ms = DriveDB::system_time_ms_default; }
};

// A drive whose history is base <- head (both a day old), with a sibling
// commit on base whose own tree shares the folder "shared" with head's tree
// and adds a file of its own.
struct SiblingHistory {
  ContentDB db;
  TreeFixture head_tree;
  TreeFixture sibling_tree;
  ObjectIdV1 base, head, sibling, sibling_root, own_file, shared_folder;

  explicit SiblingHistory(int64_t sibling_time) {
    head_tree.file("shared/a").file("kept");
    // Starting from a copy of head's tree, the sibling adds one file, so its root folder and that
    // file are the only nodes head's tree lacks.
    sibling_tree = head_tree;
    sibling_tree.file("own", "sibling only");
    ObjectIdV1 base_root = db.tree(TreeFixture().file("shared/a"));
    base = db.commit(OBJECT_NONE, base_root, LONG_AGO);
    head = db.commit(base, db.tree(head_tree), LONG_AGO + 1);
    sibling_root = db.tree(sibling_tree);
    sibling = db.commit(base, sibling_root, sibling_time);
    own_file = db.id_of(sibling_tree, "own");
    shared_folder = db.id_of(sibling_tree, "shared");
    db.drive(1, head, head);
  }
};

TEST(DriveDBCleanup, SiblingCommitGoesOnceTenMinutesOldWithItsUnsharedTrees) {
  DriveDbCleanupFixedClock clock;
  // An age equal to CLEANUP_COMMIT_AGE_LIMIT_MS is kept while ten minutes is deleted, so the limit
  // lies below 600,000 ms and is compared strictly.
  struct Case {
    int64_t age_ms;
    bool deleted;
  } cases[] = {
      {9 * MINUTE_MS, false},
      {CLEANUP_COMMIT_AGE_LIMIT_MS, false},
      {10 * MINUTE_MS, true},
      {7 * 24 * 60 * MINUTE_MS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age_ms);
    SiblingHistory history(DRIVE_DB_CLEANUP_NOW - c.age_ms);
    DeleteStats stats;
    ASSERT_TRUE(drive_db_cleanup(history.db.txn, CLEANUP_ALL, &stats));
    EXPECT_EQ(history.db.has(history.sibling), !c.deleted);
    EXPECT_EQ(history.db.has(history.sibling_root), !c.deleted);
    EXPECT_EQ(history.db.has(history.own_file), !c.deleted);
    // Shared with the head's tree: never deleted.
    EXPECT_TRUE(history.db.has(history.shared_folder));
    EXPECT_TRUE(history.db.has(history.head));
    EXPECT_TRUE(history.db.has(history.base));
    // Three objects go: the sibling commit, its root folder and the file "own". What it shares
    // with head's tree is not counted.
    EXPECT_EQ(stats.objects, c.deleted ? 3 : 0);
    EXPECT_EQ(stats.bytes > 0, c.deleted);
  }
}

TEST(DriveDBCleanup, SiblingCommitKeptWhileSomethingStillNeedsIt) {
  DriveDbCleanupFixedClock clock;
  enum Keeper { CHILD_COMMIT, OTHER_LOCAL_HEAD, OTHER_REMOTE_HEAD, OWN_REMOTE_HEAD };
  for (Keeper keeper : {CHILD_COMMIT, OTHER_LOCAL_HEAD, OTHER_REMOTE_HEAD, OWN_REMOTE_HEAD}) {
    SCOPED_TRACE(keeper);
    SiblingHistory history(LONG_AGO);
    ContentDB& db = history.db;
    switch (keeper) {
      case CHILD_COMMIT:
        // Old too, but it builds on the sibling.
        db.commit(history.sibling, history.sibling_root, LONG_AGO + 5);
        break;
      case OTHER_LOCAL_HEAD: db.drive(2, history.sibling); break;
      case OTHER_REMOTE_HEAD: db.drive(2, OBJECT_NONE, history.sibling); break;
      case OWN_REMOTE_HEAD: db.drive(1, history.head, history.sibling); break;
    }
    DeleteStats stats;
    ASSERT_TRUE(drive_db_cleanup(db.txn, CLEANUP_ALL, &stats));
    EXPECT_TRUE(db.has(history.sibling));
    EXPECT_TRUE(db.has(history.own_file));
    // Zero also covers the old child in the CHILD_COMMIT case: no head reaches it, but it is no
    // sibling of a commit on drive 1's chain, so it stays too.
    EXPECT_EQ(stats.objects, 0);
  }
}

// A drive whose record cannot be read might have its heads on the commits
// the cleanup would take: it stops, deletes nothing and names the drive.
TEST(DriveDBCleanup, MalformedDriveRecordStopsTheCleanup) {
  DriveDbCleanupFixedClock clock;
  SiblingHistory history(LONG_AGO);
  ContentDB& db = history.db;
  db.drive(2, history.sibling);
  // Damages the record that just pointed at the sibling. Drive 1 alone would let the day-old
  // sibling go, so only the refusal to work past drive 2 keeps it.
  ASSERT_TRUE(db.put_malformed_drive(2));
  LogCapture log(spdlog::get("cleanup"));
  DeleteStats stats;
  EXPECT_FALSE(drive_db_cleanup(db.txn, CLEANUP_ALL, &stats));
  EXPECT_TRUE(db.has(history.sibling));
  EXPECT_TRUE(db.has(history.own_file));
  EXPECT_EQ(stats.objects, 0);
  EXPECT_EQ(log.messages(spdlog::level::critical),
            std::vector<std::string>{"drive 2 has a malformed record; cleanup stopped, nothing deleted"});
}

TEST(DriveDBCleanup, YoungCommitOnTheChainDoesNotStopTheWalk) {
  // base <- middle (young) <- head (young); the old sibling hangs off base,
  // two steps below the head.
  DriveDbCleanupFixedClock clock;
  ContentDB db;
  ObjectIdV1 base = db.commit(OBJECT_NONE, db.tree(TreeFixture().file("a")), LONG_AGO);
  // One minute old. The sibling is nearly a day old already, yet the first run keeps it, so the
  // age of the chain commit beside it counts as well as its own.
  ObjectIdV1 middle = db.commit(base, db.tree(TreeFixture().file("b")), DRIVE_DB_CLEANUP_NOW - MINUTE_MS);
  ObjectIdV1 head = db.commit(middle, db.tree(TreeFixture().file("c")), DRIVE_DB_CLEANUP_NOW - 1);
  ObjectIdV1 sibling = db.commit(base, db.tree(TreeFixture().file("d")), LONG_AGO + 1);
  db.drive(1, head);
  // Middle is young, so its siblings are not looked at; the walk reaches
  // base, which has no parent: the sibling of middle survives.
  ASSERT_TRUE(drive_db_cleanup(db.txn, CLEANUP_COMMITS));
  EXPECT_TRUE(db.has(sibling));

  // Ten minutes later middle is old and its sibling goes.
  DriveDbCleanupFixedClock::now = DRIVE_DB_CLEANUP_NOW + 10 * MINUTE_MS;
  ASSERT_TRUE(drive_db_cleanup(db.txn, CLEANUP_COMMITS));
  DriveDbCleanupFixedClock::now = DRIVE_DB_CLEANUP_NOW;
  EXPECT_FALSE(db.has(sibling));
  EXPECT_TRUE(db.has(middle));
  EXPECT_TRUE(db.has(base));
}

TEST(DriveDBCleanup, DriveWithoutHeadAndEmptyDatabaseSucceed) {
  DriveDbCleanupFixedClock clock;
  ContentDB db;
  DeleteStats stats;
  // This run sees no drive at all, the next one a drive whose local head is OBJECT_NONE; neither
  // has a commit to walk from, and both count as success.
  EXPECT_TRUE(drive_db_cleanup(db.txn, CLEANUP_ALL, &stats));
  db.drive(1, OBJECT_NONE);
  EXPECT_TRUE(drive_db_cleanup(db.txn, CLEANUP_ALL, &stats));
  EXPECT_EQ(stats.objects, 0);
  EXPECT_EQ(stats.inodes, 0);
}

TEST(DriveDBCleanup, TombstonesRecognisedExactly) {
  DriveDbCleanupFixedClock clock;
  ContentDB db;
  db.drive(1, OBJECT_NONE);
  const ObjectIdV1 some_object = db.file(fixture_blob("x"));
  using Shape = ContentDB::InodeShape;
  // A deletable row is unlinked and has no parent, no entries and no object. Each row marked false
  // breaks one of these conditions, and the row with drive 9 shows that the drive need not have a
  // record.
  struct Case {
    const char* name;
    Shape shape;
    bool deleted;
  } cases[] = {
      {"tombstone", {.ino = 10, .flags = INode::FLAG_UNLINKED}, true},
      {"tombstone of a vanished drive", {.ino = 11, .drive = 9, .flags = INode::FLAG_UNLINKED}, true},
      {"not unlinked", {.ino = 12}, false},
      {"no-sync only", {.ino = 13, .flags = INode::FLAG_NOSYNC}, false},
      {"has a parent", {.ino = 14, .flags = INode::FLAG_UNLINKED, .parent_ino = 1}, false},
      {"has entries", {.ino = 15, .flags = INode::FLAG_UNLINKED, .entries = {{"child", 99}}}, false},
      {"has an object", {.ino = 16, .flags = INode::FLAG_UNLINKED, .object_base = some_object}, false},
  };
  uint64_t expected_bytes = 0;
  int expected_inodes = 0;
  for (const Case& c : cases) {
    const INode* inode = db.inode(c.shape);
    if (c.deleted) {
      // A deleted row adds its record size plus 24 to stats.bytes, so the two tombstones add 48
      // beyond their records. The size is taken now, while the row still exists.
      expected_bytes += INode::size_of(inode) + 24;
      expected_inodes += 1;
    }
  }
  DeleteStats stats;
  ASSERT_TRUE(drive_db_cleanup(db.txn, CLEANUP_INODES, &stats));
  for (const Case& c : cases) EXPECT_EQ(db.has_inode(c.shape.ino), !c.deleted) << c.name;
  EXPECT_EQ(stats.inodes, expected_inodes);
  EXPECT_EQ(stats.bytes, expected_bytes);
  EXPECT_EQ(stats.objects, 0);
}

TEST(DriveDBCleanup, TombstoneNamedByTheLocalPatchStaysUntilThePatchLetsGo) {
  DriveDbCleanupFixedClock clock;
  ContentDB db;
  PatchFixture fixture;
  // The patch takes inode 20 as input and clears its blob. Inode 21 has the same tombstone shape
  // but is not in the patch, which shows that the patch is what holds 20 back.
  int input = fixture.entry(1, "gone", Object::TYPE_FILE_NODE, 20);
  fixture.op(input).set_blob(fixture_blob("old"), BLOB_NONE);
  AllocatorFixed<4096> a;
  db.drive(1, OBJECT_NONE, OBJECT_NONE, patch_pack(&a, fixture.patch()));
  db.inode({.ino = 20, .flags = INode::FLAG_UNLINKED});
  db.inode({.ino = 21, .flags = INode::FLAG_UNLINKED});

  ASSERT_TRUE(drive_db_cleanup(db.txn, CLEANUP_INODES));
  EXPECT_TRUE(db.has_inode(20));
  EXPECT_FALSE(db.has_inode(21));

  db.drive(1, OBJECT_NONE);  // the patch was committed or dropped
  ASSERT_TRUE(drive_db_cleanup(db.txn, CLEANUP_INODES));
  EXPECT_FALSE(db.has_inode(20));
}

TEST(DriveDBCleanup, LogsSummaryOnlyWhenSomethingWentAndBlobOptionAloneDoesNothing) {
  DriveDbCleanupFixedClock clock;
  SiblingHistory history(LONG_AGO);
  history.db.inode({.ino = 30, .flags = INode::FLAG_UNLINKED});
  LogCapture capture(spdlog::get("cleanup"));

  // CLEANUP_BLOBS alone touches neither commits nor inodes, though both kinds have something ready
  // to go, and it logs nothing.
  ASSERT_TRUE(drive_db_cleanup(history.db.txn, CLEANUP_BLOBS));
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_TRUE(history.db.has(history.sibling));
  EXPECT_TRUE(history.db.has_inode(30));

  DeleteStats stats;
  ASSERT_TRUE(drive_db_cleanup(history.db.txn, CLEANUP_ALL, &stats));
  std::vector<std::string> info = capture.messages(spdlog::level::info);
  ASSERT_EQ(info.size(), 1u);
  Allocator text;
  EXPECT_EQ(info[0], "deleted 3 objects, 1 inodes, 0 blobs (" + std::string(byte_string(&text, stats.bytes)) + " total)");
  // Trace lines count commits and inodes, not objects: the three deleted objects belong to one
  // commit and share its line.
  EXPECT_EQ(capture.messages(spdlog::level::trace).size(), 2u);  // one commit, one inode

  capture.clear();
  ASSERT_TRUE(drive_db_cleanup(history.db.txn, CLEANUP_ALL));
  EXPECT_TRUE(capture.messages().empty());
}

TEST(DriveDBCleanup, DeletionsSurviveCommitAndReopen) {
  DriveDbCleanupFixedClock clock;
  SiblingHistory history(LONG_AGO);
  ContentDB& db = history.db;
  ASSERT_TRUE(drive_db_cleanup(db.txn, CLEANUP_ALL));
  // Commits the deletions and reads them back through a new transaction, so they are shown to be
  // stored and not just visible to their writer.
  db.renew(DriveDB::Txn::READONLY);
  EXPECT_FALSE(db.has(history.sibling));
  EXPECT_TRUE(db.has(history.head));
  // The reference rows went with the objects.
  EXPECT_TRUE(db.values(db.db.dbi_objrefs, db_test::bytes_of(history.sibling_root)).empty());
  // base had two children, head and sibling, and keeps head's row. The list for the sibling's root
  // is empty because the sibling was its one referrer.
  EXPECT_EQ(db.values(db.db.dbi_objrefs, db_test::bytes_of(history.base)).size(), 1u);
}

}  // namespace

/*
 * Runs drive_db_cleanup_copy() on small databases under a frozen clock and checks what reaches the
 * destination file. CopySource writes commits, drives and inodes chosen to cover the reasons for
 * keeping or dropping an object, then commits them, since the copy reads from a read-only
 * transaction. run_copy() performs the copy and captures its printed report, and CopiedDB reopens
 * the destination for lookups and row counts. The failing runs (existing destination, malformed
 * drive record, cancellation) check instead what is left on disk.
 */
#include "common/db/drive_db_cleanup_copy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "abstract/model/subdrive_spec.h"
#include "db_content_fixture.h"

namespace {

using db_test::ContentDB;

constexpr int64_t NOW = 1'700'000'000'000;
constexpr int64_t DAY_MS = 24 * 3600 * 1000;

// Replaces the process-wide clock hook for its own lifetime. The destructor puts the default back
// even when an ASSERT leaves a test early, so later tests do not inherit the frozen time.
struct FixedClock {
  FixedClock() { DriveDB::system_time_ms = [] { return NOW; }; }
  ~FixedClock() { DriveDB::system_time_ms = DriveDB::system_time_ms_default; }
};

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// The copy's standard output and result.
struct CopyRun {
  bool result;
  std::string output;
};

CopyRun run_copy(DriveDB::Txn source, const std::string& destination, uint8_t options = 0,
                 std::atomic<bool>* cancel = nullptr) {
  std::atomic<bool> never{false};
  testing::internal::CaptureStdout();
  bool result = drive_db_cleanup_copy(source, db_test::view(destination), cancel ? cancel : &never, options);
  return {result, testing::internal::GetCapturedStdout()};
}

// The destination reopened read-only.
struct CopiedDB {
  DriveDB db{};
  DriveDB::Txn txn{};
  explicit CopiedDB(const std::string& path) {
    GenericDB::OpenResult result = DriveDB::open(
        db_test::view(path), DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_SINGLE_FILE, &db, db_test::dummy_registry());
    EXPECT_EQ(result, GenericDB::SUCCESS);
    if (result == GenericDB::SUCCESS) txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
  }
  // LMDB wants transactions ended before their environment is closed, hence the abort first; a
  // read-only transaction has nothing to lose by it.
  ~CopiedDB() {
    DriveDB::txn_abort(&txn);
    GenericDB::close(&db);
  }
  bool has(const ObjectIdV1& id) {
    AllocatorFixed<4096> copies;
    return DriveDB::lookup_object(txn, id, &copies) != nullptr;
  }
  size_t rows(MDB_dbi dbi) {
    MDB_stat stat;
    return mdb_stat(txn.txn, dbi, &stat) == 0 ? stat.ms_entries : 0;
  }
  // Lists the objects that refer to id, such as the child commits of a commit. The ids are copied
  // by value because the delegate and the allocator behind the listing end here.
  std::vector<ObjectIdV1> referrers(const ObjectIdV1& id) {
    DriveDBDelegate delegate(txn);
    AllocatorFixed<4096> a;
    std::vector<ObjectIdV1> out;
    for (const ObjectIdV1* r : delegate.object_refs(&a, id)) out.push_back(*r);
    return out;
  }
};

// Source content:
//   drive 1: base (30 days old) <- head (20 days old), head is local and
//            remote head; root inode 1 shows head's tree plus an entry "new"
//            (inode 5) bound to a file no commit reaches.
//   dropped: a commit on base, and one on head made an hour ago: both refer
//            to marked commits older than 7 days.
//   drive 2: head2 made a day ago; "recent" (not a head) builds on it.
//   drive 3: its own history, with a sub-drive path set.
struct CopySource {
  // Member order matters: the clock is fixed before db is built and restored after db is gone, and
  // destination needs db.dir.
  FixedClock clock;
  ContentDB db;
  std::string destination = db.dir.sub("copy.mdb");
  ObjectIdV1 base, head, on_base, on_head, head2, recent, recent_file, sub_head, sub_file, local_file, head_tree;

  CopySource() {
    TreeFixture tree;
    tree.file("a").file("dir/b");
    base = db.commit(OBJECT_NONE, db.tree(TreeFixture().file("a")), NOW - 30 * DAY_MS);
    head_tree = db.tree(tree);
    head = db.commit(base, head_tree, NOW - 20 * DAY_MS);
    on_base = db.commit(base, db.tree(TreeFixture().file("z", "on base")), NOW - 25 * DAY_MS);
    // Young itself, but its parent head is 20 days old. Compare recent below, also young, whose
    // parent head2 is one day old: the test expects on_head dropped and recent kept, so the
    // parent's age decides.
    on_head = db.commit(head, db.tree(TreeFixture().file("v", "on head")), NOW - 3600 * 1000);
    local_file = db.file(fixture_blob("local only"));
    db.inode({.ino = 1, .object_base = head_tree, .entries = {{"a", 4}, {"new", 5}}, .name = ""});
    db.inode({.ino = 4, .parent_ino = 1, .object_base = db.id_of(tree, "a"), .name = "a"});
    db.inode({.ino = 5, .parent_ino = 1, .object_base = local_file, .name = "new"});
    // After the number come local head, remote head, local patch and root inode. Root inode 1 is
    // what lets the copy reach local_file, through the entry that names inode 5.
    db.drive(1, head, head, nullptr, 1);

    head2 = db.commit(OBJECT_NONE, db.tree(TreeFixture().file("h2")), NOW - DAY_MS);
    TreeFixture recent_tree;
    recent_tree.file("h2").file("r", "recent");
    recent = db.commit(head2, db.tree(recent_tree), NOW - 1000);
    recent_file = db.id_of(recent_tree, "r");
    db.drive(2, head2);

    TreeFixture sub_tree;
    sub_tree.file("s", "sub only");
    sub_head = db.commit(OBJECT_NONE, db.tree(sub_tree), NOW - 2 * DAY_MS);
    sub_file = db.id_of(sub_tree, "s");
    AllocatorFixed<256> a;
    SubdriveSpec* spec = SubdriveSpec::build(&a, {}, SubdriveSpec::FLAG_SUBTREE);
    // The spec is handed over as raw bytes with their length. Its presence is what makes drive 3
    // count as a sub-drive when OPTION_STRIP_SUBDRIVES is set.
    db.drive(3, sub_head, OBJECT_NONE, nullptr, 0,
             {SubdriveSpec::size_of(spec), reinterpret_cast<const unsigned char*>(spec)});

    // Rows the copy takes over unfiltered.
    EXPECT_TRUE(DriveDB::add_pin(db.txn, 4));
    EXPECT_TRUE(DriveDB::insert_ino_ref(db.txn, head_tree, 1));
    // Commits the rows and continues with a read-only transaction, the kind run_copy() is given in
    // these tests.
    db.renew(DriveDB::Txn::READONLY);
  }
};

TEST(DriveDBCleanupCopy, KeepsWhatHeadsRootsAndRecentHistoryReach) {
  CopySource source;
  CopyRun run = run_copy(source.db.txn, source.destination);
  ASSERT_TRUE(run.result) << run.output;
  EXPECT_NE(run.output.find("num. objects = "), std::string::npos);
  EXPECT_NE(run.output.find("copying objects        -> copied "), std::string::npos);
  EXPECT_NE(run.output.find("cleanup copy took "), std::string::npos);
  EXPECT_TRUE(exists(source.destination + "-lock"));

  CopiedDB copy(source.destination);
  ASSERT_TRUE(copy.txn);
  struct Expectation {
    const char* name;
    ObjectIdV1 id;
    bool kept;
  } expectations[] = {
      {"base", source.base, true},
      {"head", source.head, true},
      {"head tree", source.head_tree, true},
      {"commit on old base", source.on_base, false},
      {"new commit on old head", source.on_head, false},
      {"second head", source.head2, true},
      {"commit on recent head", source.recent, true},
      {"its file", source.recent_file, true},
      {"root directory entry", source.local_file, true},
      {"sub-drive head", source.sub_head, true},
      {"sub-drive file", source.sub_file, true},
  };
  for (const Expectation& e : expectations) EXPECT_EQ(copy.has(e.id), e.kept) << e.name;

  // The same heads, and every other table taken over whole.
  AllocatorFixed<8192> a;
  ConstArray<const DriveState*> drives;
  ASSERT_TRUE(DriveDB::lookup_all_drives(copy.txn, &a, &drives));
  ASSERT_EQ(drives.size, 3u);
  EXPECT_TRUE(ObjectIdV1::equal(drives[0]->local_head, source.head));
  EXPECT_TRUE(ObjectIdV1::equal(drives[0]->remote_head, source.head));
  EXPECT_TRUE(ObjectIdV1::equal(drives[1]->local_head, source.head2));
  EXPECT_EQ(copy.rows(copy.db.dbi_inodes), source.db.row_count(source.db.db.dbi_inodes));
  EXPECT_EQ(copy.rows(copy.db.dbi_pins), 1u);
  EXPECT_EQ(copy.rows(copy.db.dbi_inorefs), 1u);
  EXPECT_EQ(copy.rows(copy.db.dbi_global), source.db.row_count(source.db.db.dbi_global));
  int32_t major = 0, minor = 0, patch = 0;
  EXPECT_TRUE(DriveDB::get_db_version(copy.txn, &major, &minor, &patch));

  // Reference rows of dropped objects went with them.
  std::vector<ObjectIdV1> on_base = copy.referrers(source.base);
  // The variable holds the referrers of base, not the commit on_base. The source has two, head and
  // on_base, and the row of the dropped one must not arrive.
  ASSERT_EQ(on_base.size(), 1u);
  EXPECT_TRUE(ObjectIdV1::equal(on_base[0], source.head));
  // on_head was the only commit built on head, so no row remains; head2 keeps the one from recent.
  EXPECT_EQ(copy.referrers(source.head).size(), 0u);
  EXPECT_EQ(copy.referrers(source.head2).size(), 1u);
  // Six objects stay behind: the commit, root folder and file of on_base, and the same three of
  // on_head.
  EXPECT_EQ(copy.rows(copy.db.dbi_objects) + 6, source.db.row_count(source.db.db.dbi_objects));
}

TEST(DriveDBCleanupCopy, StripSubdrivesDropsTheirRecordsAndWhatOnlyTheyReach) {
  CopySource source;
  CopyRun run = run_copy(source.db.txn, source.destination, DriveDBCleanupCopy::OPTION_STRIP_SUBDRIVES);
  ASSERT_TRUE(run.result) << run.output;
  CopiedDB copy(source.destination);
  ASSERT_TRUE(copy.txn);
  AllocatorFixed<8192> a;
  ConstArray<const DriveState*> drives;
  ASSERT_TRUE(DriveDB::lookup_all_drives(copy.txn, &a, &drives));
  ASSERT_EQ(drives.size, 2u);
  EXPECT_EQ(drives[0]->drive_number, 1u);
  EXPECT_EQ(drives[1]->drive_number, 2u);
  // sub_head is two days old, but youth alone does not save it: it has no parent and no other
  // drive reaches it, so it goes with drive 3's record.
  EXPECT_FALSE(copy.has(source.sub_head));
  EXPECT_FALSE(copy.has(source.sub_file));
  EXPECT_TRUE(copy.has(source.head));
  EXPECT_NE(run.output.find("copying drives         -> copied 2 of 3\n"), std::string::npos);
}

TEST(DriveDBCleanupCopy, RefusesAnExistingDestinationAndLeavesItAlone) {
  CopySource source;
  { std::ofstream(source.destination) << "not yours"; }
  // The unnamed stream above is destroyed at the end of its statement, so its text is in the file
  // before the copy looks at the path.
  CopyRun run = run_copy(source.db.txn, source.destination);
  EXPECT_FALSE(run.result);
  EXPECT_NE(run.output.find("drive_db_cleanup_copy(): Failed to create copy drive"), std::string::npos);
  std::ifstream in(source.destination);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "not yours");
}

// Drive 2's history is reached by nothing else: a copy without its record
// would drop it. The copy fails, names the drive and leaves no file; the
// source keeps everything.
TEST(DriveDBCleanupCopy, MalformedDriveRecordStopsTheCopy) {
  CopySource source;
  source.db.renew();
  ASSERT_TRUE(source.db.put_malformed_drive(2));
  source.db.renew(DriveDB::Txn::READONLY);
  CopyRun run = run_copy(source.db.txn, source.destination);
  EXPECT_FALSE(run.result);
  EXPECT_NE(run.output.find("drive_db_cleanup_copy(): drive 2 has a malformed record, nothing copied"),
            std::string::npos)
      << run.output;
  EXPECT_FALSE(exists(source.destination));
  EXPECT_FALSE(exists(source.destination + "-lock"));
  EXPECT_TRUE(source.db.has(source.head2));
  EXPECT_TRUE(source.db.has(source.recent_file));
}

TEST(DriveDBCleanupCopy, CancelLeavesNoFiles) {
  // Cancelled before the start, and in the middle of each object table.
  const char* cancel_at[] = {nullptr, "objects       ", "object_refs   ", "attribute_refs"};
  for (const char* table : cancel_at) {
    SCOPED_TRACE(table ? table : "before the start");
    CopySource source;
    // The hook below is a lambda without captures, so it can reach these two only because they are
    // static. Their values last from round to round, hence the fresh assignment instead of an
    // initialiser.
    static std::atomic<bool> cancel;
    static const char* cancel_table;
    cancel = table == nullptr;
    cancel_table = table;
    // Called with the table's name before an entry is copied: the flag goes up once the named
    // table has begun, and the copy must notice it from there. The names carry their padding to 14
    // characters, since strcmp() matches the whole string.
    DriveDBCleanupCopy::before_copy_entry = [](const char* name) {
      if (cancel_table && std::strcmp(name, cancel_table) == 0) cancel = true;
    };
    CopyRun run = run_copy(source.db.txn, source.destination, 0, &cancel);
    // Removed before the checks, so the hook does not act on later copies.
    DriveDBCleanupCopy::before_copy_entry = nullptr;
    EXPECT_FALSE(run.result);
    EXPECT_FALSE(exists(source.destination));
    EXPECT_FALSE(exists(source.destination + "-lock"));
    if (table) {
      EXPECT_NE(run.output.find(std::string("copying ") + table), std::string::npos);
    }
  }
}

TEST(DriveDBCleanupCopy, EmptySourceGivesEmptyTables) {
  FixedClock clock;
  ContentDB db;
  db.renew(DriveDB::Txn::READONLY);
  const std::string destination = db.dir.sub("empty.mdb");
  CopyRun run = run_copy(db.txn, destination);
  ASSERT_TRUE(run.result) << run.output;
  // The three lines are matched as one string, which also fixes their order and shows that an
  // empty source still goes through marking.
  EXPECT_NE(run.output.find("num. objects = 0\ncreated bucket set with size 16384\nmarked 0 objects\n"),
            std::string::npos)
      << run.output;
  CopiedDB copy(destination);
  ASSERT_TRUE(copy.txn);
  EXPECT_EQ(copy.rows(copy.db.dbi_objects), 0u);
  EXPECT_EQ(copy.rows(copy.db.dbi_drives), 0u);
  EXPECT_EQ(copy.rows(copy.db.dbi_global), db.row_count(db.db.dbi_global));
}

}  // namespace

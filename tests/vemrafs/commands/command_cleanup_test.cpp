/*
 * Runs the cleanup, cleanup:copy and purge-history commands against LMDB databases and checks
 * which rows they delete, keep or refuse to touch. The fixtures check out a small drive, add rows
 * in committed write transactions, run a command through CommandRunner and read the rows back in
 * new transactions. Changes must be committed before the command starts, or it would not see them.
 * PurgeHistoryTest extends CleanupTest, so its tests use the same drive and helpers with a chain
 * of three commits on top.
 */
#include "vemrafs/commands/command_cleanup.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "abstract/types/blob_draft.h"
#include "abstract/types/inode.h"
#include "abstract/types/patch_packed.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_state_builder.h"
#include "support/drive_checkout.h"
#include "support/patch_fixtures.h"
#include "support/scratch_directory.h"
#include "support/tree_fixture.h"
#include "vemrafs/commands/command_runner.h"
#include "vemrafs/drive/discarded_patches.h"

namespace {

// The checked-out drive and the inodes from put_inode share this number, so the added inodes count
// as part of that drive.
constexpr uint32_t DRIVE = 3;
// Inodes of the fixtures that nothing reaches, or that a local patch keeps.
constexpr uint64_t ORPHAN_INO = 900001;
// Its parent, 900001, does exist, so it can be recognised as unreachable only by following the
// chain further up.
constexpr uint64_t ORPHAN_CHILD_INO = 900002;
// No inode is stored under this number, so the way up from 900002 through 900001 ends here without
// meeting a root.
constexpr uint64_t MISSING_PARENT_INO = 999999;
// Stored with parent 0 and no object. The local patch that names it is all that keeps it.
constexpr uint64_t PATCH_NODE_INO = 900011;
// The patch does not name this one. It stays because its parent does.
constexpr uint64_t PATCH_NODE_CHILD_INO = 900012;

// Commits before returning, so a command or read transaction started afterwards sees the change.
// It returns void because ASSERT_ macros cannot be used in a function that returns a value.
void in_txn(DriveDB* db, const std::function<void(DriveDB::Txn)>& change) {
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
  change(txn);
  ASSERT_TRUE(DriveDB::txn_commit(&txn));
}

// T has to own what it holds, since the transaction ends before the value is returned. Callers
// spell T out because it cannot be deduced from a lambda.
template <typename T>
T read_txn(DriveDB* db, const std::function<T(DriveDB::Txn)>& read) {
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READONLY);
  T value = read(txn);
  DriveDB::txn_abort(&txn);
  return value;
}

// Writes bytes straight into a table, past the record builders, so that tests can store values
// that are not valid records.
void put_raw(DriveDB::Txn txn, MDB_dbi dbi, const void* key, size_t key_size, const std::string& value) {
  // MDB_val has non-const pointers, hence the casts. mdb_put reads from them and does not write to
  // them with these flags.
  MDB_val k{key_size, const_cast<void*>(key)};
  MDB_val v{value.size(), const_cast<char*>(value.data())};
  DriveDB::note_write();
  ASSERT_EQ(mdb_put(txn.txn, dbi, &k, &v, 0), 0);
}

// Writes the inode and the row that leads from its object back to it, so tests can check that both
// are deleted. The parent need not exist.
void put_inode(DriveDB::Txn txn, uint64_t ino, uint64_t parent, const ObjectIdV1& object) {
  Allocator allocator;
  INodeBuilder builder(&allocator);
  builder.set_drive_number(DRIVE);
  builder.set_inos(ino, parent, str("x"));
  builder.set_object_base(object);
  ASSERT_TRUE(DriveDB::insert_inode(txn, builder.finish()));
  ASSERT_TRUE(DriveDB::insert_ino_ref(txn, object, ino));
}

// The machine part is fixed, so the counter alone tells ids apart. Tests that share a database
// need different counters.
BlobId draft_id(uint64_t counter) {
  Hash machine{};
  machine.bytes[0] = 7;
  return BlobId::create(machine, counter);
}

// Stores the draft without anything that names it, so it counts as garbage until a patch refers to
// it.
void put_draft(DriveDB::Txn txn, const BlobId& id) {
  Allocator allocator;
  BlobDraftBuilder builder(&allocator, false, {});
  builder.set_file_size(5);
  ASSERT_TRUE(DriveDB::insert_blob_draft(txn, id, builder.finish()));
}

// Looks the row up in a new transaction and returns just whether it was found, because the object
// belongs to the allocator inside the lambda.
bool has_object(DriveDB* db, const ObjectIdV1& id) {
  return read_txn<bool>(db, [&](DriveDB::Txn txn) {
    Allocator allocator;
    return DriveDB::lookup_object(txn, id, &allocator) != nullptr;
  });
}

// Covers the inode row alone. The reference row from its object is checked with ino_ref.
bool has_inode(DriveDB* db, uint64_t ino) {
  return read_txn<bool>(db, [&](DriveDB::Txn txn) {
    Allocator allocator;
    return DriveDB::lookup_inode(txn, ino, &allocator) != nullptr;
  });
}

bool has_draft(DriveDB* db, const BlobId& id) {
  return read_txn<bool>(db, [&](DriveDB::Txn txn) {
    Allocator allocator;
    return DriveDB::lookup_blob_draft(txn, id, &allocator) != nullptr;
  });
}

// A checked-out drive plus what nothing reaches: a tree object T that names
// the file hello_vemrafs.txt (an "objrefs" row), a draft no patch or
// object names, and an inode whose parent is missing with a child of its
// own (both with "inorefs" rows).
class CleanupTest : public ::testing::Test {
 protected:
  // The runner takes the database of checkout, so checkout must be built first. Member order below
  // ensures that. The object of the hello file is looked up last, when the drive is complete.
  CleanupTest()
      : checkout(DRIVE, TreeFixture().file("hello_vemrafs.txt", "hello").file("docs/a.txt", "a")), runner(db()) {
    hello = object_at("hello_vemrafs.txt");
  }

  DriveDB* db() { return checkout.db(); }

  // Goes from path to inode number to the inode's base object, and gives OBJECT_NONE if the inode
  // has no row.
  ObjectIdV1 object_at(const std::string& path) {
    uint64_t ino = checkout.ino(path);
    return read_txn<ObjectIdV1>(db(), [&](DriveDB::Txn txn) {
      Allocator allocator;
      const INode* inode = DriveDB::lookup_inode(txn, ino, &allocator);
      return inode ? inode->object_base : OBJECT_NONE;
    });
  }

  // Adds one object, one draft and two inodes that nothing reaches. These are the numbers the run
  // test expects in the summary.
  void add_unreferenced() {
    in_txn(db(), [&](DriveDB::Txn txn) {
      Allocator allocator;
      ObjectBuilder tree(&allocator, Object::TYPE_TREE_NODE, false);
      tree.set_time_created(424242);
      // The entry points at an object the drive still uses, so a cleanup has to drop the reference
      // from the tree without taking hello along.
      ObjectBuilder::EntryInput entry{str("copy"), hello};
      tree.set_directory_entries(Array<ObjectBuilder::EntryInput>(1, &entry));
      // The id is the hash of the finished object, so every field has to be set before this line.
      unreachable = ObjectIdV1::from_hash(Object::compute_hash(tree.finish()));
      ASSERT_TRUE(DriveDB::insert_object(txn, unreachable, tree.finish()));
      put_draft(txn, orphan_draft);
      // Both orphans refer to hello as well. Their reference rows therefore lie beside the one of
      // the real file, which must survive.
      put_inode(txn, ORPHAN_INO, MISSING_PARENT_INO, hello);
      put_inode(txn, ORPHAN_CHILD_INO, ORPHAN_INO, hello);
    });
  }

  // Asks for the objects that refer to the target and searches them for from, so it tests the
  // reference row and not the content of from.
  bool refers(const ObjectIdV1& from, const ObjectIdV1& to) {
    return read_txn<bool>(db(), [&](DriveDB::Txn txn) {
      Allocator allocator;
      DriveDBDelegate delegate(txn);
      for (const ObjectIdV1* referrer : delegate.object_refs(&allocator, to)) {
        if (ObjectIdV1::equal(*referrer, from)) return true;
      }
      return false;
    });
  }

  // The same check for inodes: whether ino is among those recorded for the object.
  bool ino_ref(const ObjectIdV1& object, uint64_t ino) {
    return read_txn<bool>(db(), [&](DriveDB::Txn txn) {
      Allocator allocator;
      DriveDBDelegate delegate(txn);
      for (uint64_t referenced : delegate.ino_refs(&allocator, object)) {
        if (referenced == ino) return true;
      }
      return false;
    });
  }

  // Must stay ahead of runner, which is given this database in the constructor.
  DriveCheckout checkout;
  CommandRunner runner;
  ObjectIdV1 hello{};
  // Holds a usable id only after add_unreferenced has run.
  ObjectIdV1 unreachable{};
  // Uses counter 1. Tests that add drafts of their own take 2 and 3.
  BlobId orphan_draft = draft_id(1);
};

// The volume's local-only files (their objects are on no tree of any head,
// only their inodes show them) are no garbage either.
TEST(CleanupFreshTest, AnEmptyDriveHasNothingToRemove) {
  ScratchDirectory directory;
  DriveDB db;
  const std::string path = directory.file("db");
  // This test opens an empty database by hand, without the fixture's checkout, and so closes it by
  // hand at the end.
  ASSERT_EQ(DriveDB::open(OSPath{path.size(), path.data()}, DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_CREATE, &db),
            GenericDB::SUCCESS);
  CommandRunner runner(&db);
  CommandRun made = runner.run({"config:drive", "1", "--create", "--empty"});
  ASSERT_EQ(made.result.code, 0) << made.error << to_string_view(made.result.message);
  // With nothing to remove, both modes succeed with the same message, and neither lists any kind.
  for (const char* mode : {"show", "run"}) {
    CommandRun run = runner.run({"cleanup", mode});
    ASSERT_TRUE(run.prepared) << run.error;
    EXPECT_EQ(run.result.code, 0);
    EXPECT_EQ(to_string_view(run.result.message), "Database contains no unreferenced data");
  }
  GenericDB::close(&db);
}

TEST_F(CleanupTest, ShowListsEachKindAndDeletesNothing) {
  add_unreferenced();
  CommandRun run = runner.run({"cleanup", "show"});
  ASSERT_EQ(run.result.code, 0) << to_string_view(run.result.message);
  Allocator allocator;
  // The sections come in the order objects, blobs, inodes, and the inodes in ascending order. The
  // hint about 'cleanup run' follows the last entry directly.
  std::string expected = std::string("OBJECTS\n\n    ") + std::string(to_string_view(ObjectIdV1::to_string(&allocator, unreachable))) +
                         "\nBLOBS\n\n    " + std::string(to_string_view(BlobId::to_string(&allocator, orphan_draft))) +
                         "\nINODES\n\n    900001\n    900002\nUse 'cleanup run' to delete all these";
  // The printed output is the message followed by two line breaks.
  EXPECT_EQ(run.output, expected + "\n\n");
  EXPECT_TRUE(has_object(db(), unreachable));
  EXPECT_TRUE(has_draft(db(), orphan_draft));
  EXPECT_TRUE(has_inode(db(), ORPHAN_INO));
}

TEST_F(CleanupTest, ShowPrintsOnlyTheKindsThatHaveEntries) {
  // With a lone draft as garbage, the headings for the two other kinds must be left out
  // altogether.
  in_txn(db(), [&](DriveDB::Txn txn) { put_draft(txn, orphan_draft); });
  CommandRun run = runner.run({"cleanup", "show"});
  EXPECT_EQ(run.output.find("OBJECTS"), std::string::npos);
  EXPECT_EQ(run.output.find("INODES"), std::string::npos);
  EXPECT_NE(run.output.find("BLOBS"), std::string::npos);
}

TEST_F(CleanupTest, RunDeletesTheRowsAndTheirReferences) {
  add_unreferenced();
  // Makes sure the reference exists beforehand. Otherwise its absence after the run would prove
  // nothing.
  ASSERT_TRUE(refers(unreachable, hello));
  CommandRun run = runner.run({"cleanup", "run"});
  ASSERT_EQ(run.result.code, 0) << to_string_view(run.result.message);
  // One tree, one draft, and two inodes because the orphan and its child are counted separately.
  EXPECT_EQ(to_string_view(run.result.message), "Deleted:\n    1    objects\n    1    blobs\n    2    inodes");

  EXPECT_FALSE(has_object(db(), unreachable));
  EXPECT_FALSE(refers(unreachable, hello));
  EXPECT_FALSE(has_draft(db(), orphan_draft));
  EXPECT_FALSE(has_inode(db(), ORPHAN_INO));
  EXPECT_FALSE(has_inode(db(), ORPHAN_CHILD_INO));
  EXPECT_FALSE(ino_ref(hello, ORPHAN_INO));
  EXPECT_FALSE(ino_ref(hello, ORPHAN_CHILD_INO));
  // The drive itself is untouched.
  EXPECT_TRUE(has_object(db(), hello));
  EXPECT_TRUE(has_inode(db(), checkout.ino("docs/a.txt")));
  // The two orphans' rows under hello are gone, but the row of the real file under the same object
  // remains.
  EXPECT_TRUE(ino_ref(hello, checkout.ino("hello_vemrafs.txt")));

  // A second look finds nothing, so the deletion itself left no new garbage behind.
  CommandRun again = runner.run({"cleanup", "show"});
  EXPECT_EQ(to_string_view(again.result.message), "Database contains no unreferenced data");
}

// What only the drive's local patch names stays: the draft it gives a
// file, and a node it brings in (an UNLINKED input) with its children,
// whose inodes lead to no root yet.
TEST_F(CleanupTest, WhatALocalPatchNamesIsKept) {
  const BlobId patch_draft = draft_id(2);
  in_txn(db(), [&](DriveDB::Txn txn) {
    put_draft(txn, patch_draft);
    // The reference rows are written for OBJECT_NONE here, as neither inode has a base object.
    put_inode(txn, PATCH_NODE_INO, 0, OBJECT_NONE);
    put_inode(txn, PATCH_NODE_CHILD_INO, PATCH_NODE_INO, OBJECT_NONE);
  });
  const uint64_t hello_ino = checkout.ino("hello_vemrafs.txt");
  PatchFixture fixture;
  int file = fixture.entry(1, "hello_vemrafs.txt", Object::TYPE_FILE_NODE, hello_ino);
  int folder = fixture.unlinked(Object::TYPE_TREE_NODE);
  // Ties the patch's unlinked input to the stored inode. Without this the patch would not lead to
  // that row.
  fixture.inputs[folder].ino = PATCH_NODE_INO;
  // Hangs the folder into input 1 under the name "new", so the patch really uses the node it
  // brings in.
  fixture.op(1).set_entry("new", 0, folder);
  fixture.op(file).set_blob(fixture_blob("hello"), patch_draft);
  fixture.op(folder).set_time(0, 5);
  in_txn(db(), [&](DriveDB::Txn txn) {
    Allocator allocator;
    const DriveState* drive = DriveDB::lookup_drive(txn, DRIVE, &allocator);
    ASSERT_NE(drive, nullptr);
    DriveStateBuilder state(&allocator);
    // The patch is set before the remaining fields are copied, so it takes the place of whatever
    // patch the stored record had.
    state.set_local_patch(patch_pack(&allocator, fixture.patch())).copy_rest_from(drive);
    ASSERT_TRUE(DriveDB::insert_drive(txn, state.finish()));
  });

  CommandRun run = runner.run({"cleanup", "run"});
  EXPECT_EQ(run.result.code, 0);
  // The same answer as for an empty drive: the draft and both inodes all count as in use.
  EXPECT_EQ(to_string_view(run.result.message), "Database contains no unreferenced data");
  EXPECT_TRUE(has_draft(db(), patch_draft));
  EXPECT_TRUE(has_inode(db(), PATCH_NODE_INO));
  EXPECT_TRUE(has_inode(db(), PATCH_NODE_CHILD_INO));
}

// A reset saves the local patch it discards; the drafts it names hold the
// changed bytes and stay. A file in that folder that is no patch names
// nothing.
TEST_F(CleanupTest, WhatASavedDiscardedPatchNamesIsKept) {
  // Supplies real garbage too, so the run has something to delete while it must spare the saved
  // draft.
  add_unreferenced();
  const BlobId saved_draft = draft_id(3);
  in_txn(db(), [&](DriveDB::Txn txn) { put_draft(txn, saved_draft); });
  PatchFixture fixture;
  int file = fixture.entry(1, "hello_vemrafs.txt", Object::TYPE_FILE_NODE, checkout.ino("hello_vemrafs.txt"));
  fixture.op(file).set_blob(fixture_blob("hello"), saved_draft);
  Allocator allocator;
  const PatchPacked* packed = patch_pack(&allocator, fixture.patch());
  // The folder is derived from the database, so the command looks in the same place without being
  // told.
  const OSPath folder = discarded_patches_dir(&allocator, db());
  const std::string folder_text(folder.data, folder.size);
  // An ofstream does not create directories, so the folder has to exist before the files are
  // written.
  std::filesystem::create_directories(folder_text);
  // Writes the packed patch byte for byte. The stream is a temporary, so the file is flushed and
  // closed before the command reads it.
  std::ofstream(folder_text + "/drive-1-1-x.patch", std::ios::binary)
      .write(reinterpret_cast<const char*>(packed), PatchPacked::size_of(packed));
  // Has the same ending as a saved patch, so its content is what rules it out.
  std::ofstream(folder_text + "/junk.patch", std::ios::binary) << "not a patch";

  CommandRun run = runner.run({"cleanup", "run"});
  EXPECT_EQ(run.result.code, 0) << to_string_view(run.result.message);
  EXPECT_TRUE(has_draft(db(), saved_draft));
  // The unreadable file does not stop the cleanup: other garbage is still deleted.
  EXPECT_FALSE(has_draft(db(), orphan_draft));
}

TEST_F(CleanupTest, MalformedRecords) {
  add_unreferenced();
  // A malformed inode ends the inode scan; the command still succeeds.
  {
    const uint64_t bad_ino = 1;  // sorts before the orphans
    // The value is far too short for an inode record. Its key 1 comes before 900001, so the scan
    // meets it ahead of the orphans.
    in_txn(db(), [&](DriveDB::Txn txn) { put_raw(txn, txn.db->dbi_inodes, &bad_ino, sizeof bad_ino, "junk"); });
    CommandRun run = runner.run({"cleanup", "show"});
    EXPECT_EQ(run.result.code, 0);
    // Objects are still listed, although the inode scan was cut short.
    EXPECT_NE(run.output.find("OBJECTS"), std::string::npos);
  }
  // A malformed object fails the whole command.
  {
    ObjectIdV1 bad_object{};
    bad_object.bytes[0] = 1;
    // The bad inode from the first block is still stored. The failure below is therefore due to
    // the object added here.
    in_txn(db(), [&](DriveDB::Txn txn) {
      put_raw(txn, txn.db->dbi_objects, &bad_object, sizeof bad_object, std::string(40, 'z'));
    });
    CommandRun run = runner.run({"cleanup", "run"});
    EXPECT_EQ(run.result.code, 1);
    EXPECT_EQ(to_string_view(run.result.message), "DriveDBObjectIterator::next() failed");
    // The unreachable tree is still there, so the failed run has deleted no objects before giving
    // up.
    EXPECT_TRUE(has_object(db(), unreachable));
  }
}

// A drive whose record cannot be read would otherwise look like no drive
// at all, and its whole history like garbage.
TEST_F(CleanupTest, AMalformedDriveRecordDeletesNothing) {
  add_unreferenced();
  const uint32_t bad_drive = 7;
  // Stored as a second drive, beside the intact one. One unreadable record is enough to fail the
  // command.
  in_txn(db(), [&](DriveDB::Txn txn) { put_raw(txn, txn.db->dbi_drives, &bad_drive, sizeof bad_drive, "junk"); });
  CommandRun run = runner.run({"cleanup", "run"});
  EXPECT_EQ(run.result.code, 1);
  EXPECT_EQ(to_string_view(run.result.message), "failed to get drives");
  // Even rows that really are garbage stay, because what is in use cannot be told without all
  // drives.
  EXPECT_TRUE(has_object(db(), unreachable));
  EXPECT_TRUE(has_inode(db(), ORPHAN_INO));
}

TEST(CleanupArgumentsTest, Refusals) {
  // These cases are refused while the words are prepared, before a database is needed, so a null
  // one will do.
  CommandRunner runner(nullptr);
  struct Case {
    std::vector<std::string> words;
    int32_t connection;
    const char* error;
  };
  // The connection is -1 for a local call and 5 for a remote one. The mode is compared with its
  // case, so "Run" is refused.
  const Case cases[] = {
      {{"cleanup"}, -1, "Invalid cleanup arguments\n\nExpecting 'show' or 'run'"},
      {{"cleanup", "x"}, -1, "Invalid cleanup arguments\n\nExpecting 'show' or 'run'"},
      {{"cleanup", "Run"}, -1, "Invalid cleanup arguments\n\nExpecting 'show' or 'run'"},
      {{"purge-history", "all"}, -1, "Invalid purge-history arguments\n\nExpecting 'show' or 'run'"},
      {{"cleanup:copy"}, -1, "Requires option '-o <output path>'"},
      // The copy holds every token and the machine seed.
      {{"cleanup:copy", "-o", "/tmp/x"}, 5, "Command should not be invoked as a remote procedure call"},
  };
  for (const Case& c : cases) {
    CommandRun run = runner.run(c.words, c.connection);
    EXPECT_FALSE(run.prepared) << c.words[0];
    EXPECT_EQ(run.error, c.error) << c.words[0];
  }
}

TEST_F(CleanupTest, CompactingCopy) {
  ScratchDirectory out;
  const std::string path = out.path() + "/copy";
  CommandRun run = runner.run({"cleanup:copy", "-o", path});
  ASSERT_TRUE(run.prepared) << run.error;
  EXPECT_EQ(run.result.code, 0) << to_string_view(run.result.message);

  DriveDB copy;
  // The copy is one file and not a directory, so it has to be opened with OPEN_SINGLE_FILE.
  ASSERT_EQ(DriveDB::open(OSPath(str(path)), DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_SINGLE_FILE, &copy),
            GenericDB::SUCCESS);
  DriveDB::Txn txn = DriveDB::txn_begin(&copy, DriveDB::Txn::READONLY);
  Allocator allocator;
  const DriveState* drive = DriveDB::lookup_drive(txn, DRIVE, &allocator);
  ASSERT_NE(drive, nullptr);
  // Finding the drive with the same head shows that the copy is a readable database with the
  // drive's state in it.
  EXPECT_TRUE(ObjectIdV1::equal(drive->local_head, checkout.commit()));
  DriveDB::txn_abort(&txn);
  GenericDB::close(&copy);

  // The output file exists by now, and the command reports failure for it.
  CommandRun again = runner.run({"cleanup:copy", "-o", path});
  EXPECT_EQ(again.result.code, 1);
  EXPECT_EQ(to_string_view(again.result.message), "cleanup failed");
}

// Three commits c1 <- c2 <- c3 on the drive, heads at c3.
class PurgeHistoryTest : public CleanupTest {
 protected:
  // The order matters: c1 must be known before add_commit, which reads its root, and each commit
  // needs the id of its parent. The heads move last, once the whole chain is stored.
  PurgeHistoryTest() {
    c1 = checkout.commit();
    c2 = add_commit(c1, 2000);
    c3 = add_commit(c2, 3000);
    set_heads(c3, c3);
  }

  ObjectIdV1 add_commit(const ObjectIdV1& parent, int64_t time) {
    // Filled in through the capture, because a lambda that uses ASSERT_ cannot return the id.
    ObjectIdV1 id{};
    in_txn(db(), [&](DriveDB::Txn txn) {
      Allocator allocator;
      const Object* first = DriveDB::lookup_object(txn, c1, &allocator);
      ASSERT_NE(first, nullptr);
      ObjectBuilder builder(&allocator, Object::TYPE_COMMIT, false);
      builder.set_time_created(time);
      // Each added commit has the root of c1, so the history grows while the files stay the same.
      builder.set_commit_root(static_cast<const ObjectCommit*>(first)->root);
      builder.set_commit_parent(parent);
      id = ObjectIdV1::from_hash(Object::compute_hash(builder.finish()));
      ASSERT_TRUE(DriveDB::insert_object(txn, id, builder.finish()));
    });
    return id;
  }

  // Replaces the two heads and keeps the rest of the record. Commits that neither head leads to
  // any more become garbage.
  void set_heads(const ObjectIdV1& local, const ObjectIdV1& remote) {
    in_txn(db(), [&](DriveDB::Txn txn) {
      Allocator allocator;
      const DriveState* drive = DriveDB::lookup_drive(txn, DRIVE, &allocator);
      ASSERT_NE(drive, nullptr);
      DriveStateBuilder state(&allocator);
      state.set_local_head(local).set_remote_head(remote).copy_rest_from(drive);
      ASSERT_TRUE(DriveDB::insert_drive(txn, state.finish()));
    });
  }

  std::pair<ObjectIdV1, ObjectIdV1> heads() {
    return read_txn<std::pair<ObjectIdV1, ObjectIdV1>>(db(), [&](DriveDB::Txn txn) {
      Allocator allocator;
      const DriveState* drive = DriveDB::lookup_drive(txn, DRIVE, &allocator);
      // A missing record reads as two OBJECT_NONE heads, which a comparison with a real commit
      // will not match.
      return drive ? std::make_pair(drive->local_head, drive->remote_head) : std::make_pair(OBJECT_NONE, OBJECT_NONE);
    });
  }

  ObjectIdV1 parent_of(const ObjectIdV1& id) {
    return read_txn<ObjectIdV1>(db(), [&](DriveDB::Txn txn) {
      Allocator allocator;
      const Object* object = DriveDB::lookup_object(txn, id, &allocator);
      // A missing object and one that is no commit both give OBJECT_NONE. When the result equals
      // c1, the commit itself is therefore known to exist.
      if (object == nullptr || Object::type_of(object) != Object::TYPE_COMMIT) return OBJECT_NONE;
      return static_cast<const ObjectCommit*>(object)->parent;
    });
  }

  ObjectIdV1 c1{}, c2{}, c3{};
};

TEST_F(PurgeHistoryTest, RunKeepsTheFirstCommitAndOneOfTheCurrentTree) {
  CommandRun run = runner.run({"purge-history", "run"});
  ASSERT_EQ(run.result.code, 0) << to_string_view(run.result.message);
  auto [local, remote] = heads();
  // The chain c1, c2, c3 becomes c1 and a new commit. It cannot be c3 again, because the parent is
  // part of what the id is hashed from.
  EXPECT_FALSE(ObjectIdV1::equal(local, c3));
  EXPECT_TRUE(ObjectIdV1::equal(parent_of(local), c1));
  // The remote head is cleared, as the commit it named is deleted.
  EXPECT_TRUE(ObjectIdV1::equal(remote, OBJECT_NONE));
  EXPECT_TRUE(has_object(db(), c1));
  EXPECT_FALSE(has_object(db(), c2));
  EXPECT_FALSE(has_object(db(), c3));
  // The tree is the same.
  EXPECT_TRUE(has_object(db(), hello));
}

TEST_F(PurgeHistoryTest, AHeadThatIsTheFirstCommitGetsACommitOnTop) {
  // With both heads at c1, the commits c2 and c3 are already out of reach before the purge starts.
  set_heads(c1, c1);
  CommandRun run = runner.run({"purge-history", "run"});
  ASSERT_EQ(run.result.code, 0) << to_string_view(run.result.message);
  // The first commit is kept as it is, and the head moves to a new commit whose parent is c1.
  EXPECT_TRUE(ObjectIdV1::equal(parent_of(heads().first), c1));
}

TEST_F(PurgeHistoryTest, ShowChangesNothing) {
  CommandRun run = runner.run({"purge-history", "show"});
  EXPECT_EQ(run.result.code, 0);
  // Lists objects that a run would remove, although the heads still lead to them.
  EXPECT_NE(run.output.find("OBJECTS"), std::string::npos);
  EXPECT_TRUE(ObjectIdV1::equal(heads().first, c3));
  EXPECT_TRUE(has_object(db(), c2));
}

TEST_F(PurgeHistoryTest, ADriveWithoutCommitsFailsTheWhole) {
  in_txn(db(), [&](DriveDB::Txn txn) {
    Allocator allocator;
    DriveStateBuilder state(&allocator);
    // A second drive with neither a head nor a root, beside the one that could be purged.
    state.set_drive_number(9).set_local_head(OBJECT_NONE).set_root_ino(0);
    ASSERT_TRUE(DriveDB::insert_drive(txn, state.finish()));
  });
  CommandRun run = runner.run({"purge-history", "run"});
  EXPECT_EQ(run.result.code, 1);
  EXPECT_EQ(to_string_view(run.result.message), "Can't find last commit for drive");
  // The first drive keeps its old head as well, so a failure on one drive leaves all of them
  // unchanged.
  EXPECT_TRUE(ObjectIdV1::equal(heads().first, c3));
  EXPECT_TRUE(has_object(db(), c2));
}

// The next sync of a drive with a remote would push the purged head and
// so rewrite the server's history for every client.
TEST_F(PurgeHistoryTest, ADriveWithARemoteIsLeftAlone) {
  const ObjectIdV1 other = checkout.add_drive(5, TreeFixture().file("b.txt", "b"), "https://h/other");
  CommandRun run = runner.run({"purge-history", "run"});
  ASSERT_EQ(run.result.code, 0) << to_string_view(run.result.message);
  // The 36 characters are the 32 of the notice, the line break and "Del", so the usual summary
  // follows the notice at once.
  EXPECT_EQ(to_string_view(run.result.message).substr(0, 36), "skipped drive 5: it has a remote\nDel");
  // The drive without a remote is still purged in the same run.
  EXPECT_TRUE(ObjectIdV1::equal(parent_of(heads().first), c1));
  EXPECT_TRUE(has_object(db(), other));
}

// Inside the daemon the drive connections would sync heads being rewritten.
TEST_F(PurgeHistoryTest, TheDaemonRefusesRunButShows) {
  // The connection id marks a call through the daemon. The words are accepted, and the refusal
  // comes from the run itself with code 1.
  CommandRun run = runner.run({"purge-history", "run"}, /*connection_id=*/3);
  ASSERT_TRUE(run.prepared) << run.error;
  EXPECT_EQ(run.result.code, 1);
  EXPECT_EQ(to_string_view(run.result.message), "VemraFS instance is currently running. Can't purge history");
  EXPECT_TRUE(has_object(db(), c2));

  // Showing does not rewrite any heads, so it is allowed over the same connection.
  CommandRun show = runner.run({"purge-history", "show"}, /*connection_id=*/3);
  EXPECT_EQ(show.result.code, 0);
}

}  // namespace

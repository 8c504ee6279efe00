/*
 * Checks the command that copies chosen paths between a master drive and a sub drive by making new
 * commits. Each test starts from a database with a checked-out master and a sub drive without
 * commits, runs command lines against it, and reads back heads, commits and inodes in transactions
 * of their own. Expected trees are built apart as fixtures and compared by root id, so one
 * comparison covers a whole tree. The splice-in tests first run splice-out, which gives the sub
 * drive the head that splice-in requires. The clock is replaced for each test, so commit times are
 * exact.
 */
#include "vemrafs/commands/command_test_sub_drives.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "abstract/types/object.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_state_builder.h"
#include "support/drive_checkout.h"
#include "support/inodes_change_recorder.h"
#include "support/main_loop_pump.h"
#include "support/memory_model_delegate.h"
#include "support/mount_invalidate_recorder.h"
#include "support/tree_fixture.h"
#include "vemrafs/commands/command_config.h"
#include "vemrafs/commands/command_query.h"
#include "vemrafs/commands/command_runner.h"

namespace sub_drives_test {

// The command lines below spell these two numbers out as "1" and "2", so they have to change
// together.
constexpr uint32_t MASTER = 1;
constexpr uint32_t SUB = 2;
constexpr int64_t kNow = 1800000000000;
int64_t fixed_clock() { return kNow; }

// Two folders, so that a splice of docs alone can be told from one that takes the whole tree.
TreeFixture master_tree() {
  TreeFixture tree;
  tree.file("docs/a", "a v1").file("docs/b", "b v1").file("pics/x", "x v1");
  return tree;
}

// The id a tree fixture's root gets, computed apart from the database.
ObjectIdV1 root_of(const TreeFixture& tree) {
  // An object's id is the hash of its content, so the same tree stored in this throwaway memory
  // model gets the same id as in the database.
  MemoryModelDelegate scratch;
  return tree.store(scratch);
}

// Drive 1 checked out from master_tree(), drive 2 a record without commits.
class SubDrivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandQuery::clock_ms = fixed_clock;
    // The record sets no local head, so head(SUB) is OBJECT_NONE until a splice-out or commit_on
    // gives it one.
    edit([](DriveDB::Txn txn) {
      Allocator allocator;
      DriveStateBuilder builder(&allocator);
      builder.set_drive_number(SUB).set_root_ino(0).set_user(str(DEFAULT_USER_MAILBOX));
      ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
    });
  }
  // The clock is a static member that outlives the fixture, so later tests would otherwise keep
  // the fixed time.
  void TearDown() override { CommandQuery::clock_ms = CommandQuery::clock_ms_default; }

  // Runs the change in one write transaction and commits it afterwards. The callback must not end
  // the transaction itself.
  void edit(const std::function<void(DriveDB::Txn)>& change) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout_.db(), DriveDB::Txn::READWRITE);
    change(txn);
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  // The transaction ends when the callback returns, so callers copy what they need out of it and
  // keep no pointers to records.
  void read(const std::function<void(DriveDB::Txn)>& look) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout_.db(), DriveDB::Txn::READONLY);
    look(txn);
    DriveDB::txn_abort(&txn);
  }

  // Returns OBJECT_NONE for a drive without a record as well as for one without commits, so it
  // can't tell the two apart.
  ObjectIdV1 head(uint32_t drive) {
    ObjectIdV1 id = OBJECT_NONE;
    read([&](DriveDB::Txn txn) {
      Allocator allocator;
      if (const DriveState* state = DriveDB::lookup_drive(txn, drive, &allocator)) id = state->local_head;
    });
    return id;
  }
  // A copy of the checked commit fields that stays usable after the transaction and the allocator
  // behind the stored object are gone. With found false, the other fields hold just their
  // defaults.
  struct Commit {
    bool found = false;
    ObjectIdV1 root{};
    ObjectIdV1 parent{};
    std::vector<std::string> authors;
    int64_t time = 0;
  };
  Commit commit(const ObjectIdV1& id) {
    Commit out;
    read([&](DriveDB::Txn txn) {
      Allocator allocator;
      const ObjectCommit* commit = as_commit(DriveDB::lookup_object(txn, id, &allocator));
      if (commit == nullptr) return;
      out = {true, commit->root, commit->parent, {}, commit->time_created};
      for (const RelArray<char>& author : commit->authors) out.authors.emplace_back(to_string_view(author.get()));
    });
    return out;
  }
  // Stores the tree and a commit of it on top of the drive's head and makes
  // that commit the head, as a change committed on the drive would.
  ObjectIdV1 commit_on(uint32_t drive, const TreeFixture& tree) {
    // head opens a transaction of its own, so it is called before edit begins the write
    // transaction.
    ObjectIdV1 parent = head(drive);
    ObjectIdV1 id{};
    edit([&](DriveDB::Txn txn) {
      Allocator allocator;
      DriveDBDelegate delegate(txn);
      ObjectBuilder builder(&allocator, Object::TYPE_COMMIT, false);
      // One millisecond before the fixed clock, so a commit made here can't be mistaken for one
      // made by the command, which carries kNow.
      builder.set_time_created(kNow - 1);
      builder.set_commit_root(tree.store(delegate));
      builder.set_commit_parent(parent);
      const Object* object = builder.finish();
      // The id is the hash of the finished object, so the time, root and parent must all be set
      // before this point.
      id = ObjectIdV1::from_hash(Object::compute_hash(object));
      ASSERT_TRUE(delegate.put_object(id, object));
      const DriveState* old = DriveDB::lookup_drive(txn, drive, &allocator);
      DriveStateBuilder state(&allocator);
      // Sets the new head first and then takes the remaining fields from the old record, so the
      // drive keeps its number, user and the rest. The steps here write objects and the drive
      // record and check out no tree.
      state.set_local_head(id).copy_rest_from(old);
      ASSERT_TRUE(DriveDB::insert_drive(txn, state.finish()));
    });
    return id;
  }

  // The default connection id stands for a run without a daemon. A test that wants the daemon's
  // behaviour passes an id such as 1.
  CommandRun run(const std::vector<std::string>& args, int32_t connection_id = -1) {
    std::vector<std::string> line = {"test:sub_drives"};
    line.insert(line.end(), args.begin(), args.end());
    return runner_.run(line, connection_id);
  }

  // Has to be declared before runner_, whose initializer asks it for the database.
  DriveCheckout checkout_{MASTER, master_tree()};
  CommandRunner runner_{checkout_.db()};
};

TEST_F(SubDrivesTest, SpliceOutMakesTheSubDrivesFirstCommitOfThePathsOnly) {
  const ObjectIdV1 master_head = head(MASTER);
  // docs/a lies below docs and adds nothing.
  CommandRun out = run({"splice-out", "1", "2", "docs", "docs/a"});
  ASSERT_EQ(out.exit_code, 0) << out.error << out.output;
  EXPECT_EQ(out.bits, ICommand::NEEDS_WRITE_TXN);
  EXPECT_TRUE(out.result.binary);
  // Success is an empty binary result; the effect shows only in the database.
  EXPECT_TRUE(out.result.message.empty());

  Commit first = commit(head(SUB));
  ASSERT_TRUE(first.found);
  // The sub drive had no head before, so its first commit has no parent and doesn't point back to
  // the master's commit.
  EXPECT_TRUE(ObjectIdV1::equal(first.parent, OBJECT_NONE));
  EXPECT_EQ(first.authors, std::vector<std::string>{DEFAULT_USER_MAILBOX});
  EXPECT_EQ(first.time, kNow);
  TreeFixture docs_only = master_tree();
  docs_only.remove("pics");
  EXPECT_TRUE(ObjectIdV1::equal(first.root, root_of(docs_only)));
  // The sub drive's tree is checked out; the master stays as it was.
  EXPECT_NE(checkout_.ino("docs/b", SUB), 0u);
  // An inode number of 0 means that the path doesn't exist on that drive.
  EXPECT_EQ(checkout_.ino("pics/x", SUB), 0u);
  EXPECT_TRUE(ObjectIdV1::equal(head(MASTER), master_head));

  // A second splice-out moves the sub drive's head on from its first
  // commit, and its inodes follow the new tree.
  const ObjectIdV1 first_id = head(SUB);
  CommandRun again = run({"splice-out", "1", "2", "pics"});
  ASSERT_EQ(again.exit_code, 0) << again.error << again.output;
  Commit second = commit(head(SUB));
  EXPECT_TRUE(ObjectIdV1::equal(second.parent, first_id));
  TreeFixture pics_only = master_tree();
  pics_only.remove("docs");
  // The new tree replaces the old one and is not merged with it: after splicing out pics, docs is
  // gone from the sub drive, though the earlier commit stays reachable as the parent.
  EXPECT_TRUE(ObjectIdV1::equal(second.root, root_of(pics_only)));
  EXPECT_NE(checkout_.ino("pics/x", SUB), 0u);
  EXPECT_EQ(checkout_.ino("docs/b", SUB), 0u);
}

TEST_F(SubDrivesTest, SpliceInWritesTheSubDrivesChangeIntoANewMasterCommit) {
  ASSERT_EQ(run({"splice-out", "1", "2", "docs"}).exit_code, 0);
  TreeFixture edited = master_tree();
  // Starts from what the sub drive holds after the splice-out, docs without pics, then changes one
  // file and adds another.
  edited.remove("pics").file("docs/a", "a v2").file("docs/c", "c v1");
  commit_on(SUB, edited);
  const ObjectIdV1 sub_head = head(SUB);
  const ObjectIdV1 old_master = head(MASTER);

  CommandRun in = run({"splice-in", "1", "2", "docs"});
  ASSERT_EQ(in.exit_code, 0) << in.error << in.output;
  Commit made = commit(head(MASTER));
  ASSERT_TRUE(made.found);
  EXPECT_TRUE(ObjectIdV1::equal(made.parent, old_master));
  EXPECT_EQ(made.authors, std::vector<std::string>{DEFAULT_USER_MAILBOX});
  TreeFixture expected = master_tree();
  // Only the named path is taken from the sub drive. docs/a and docs/c come from it, docs/b is the
  // same on both, and pics/x stays even though the sub drive has no pics.
  expected.file("docs/a", "a v2").file("docs/c", "c v1");
  EXPECT_TRUE(ObjectIdV1::equal(made.root, root_of(expected)));
  // The master's inodes show the change; the sub drive keeps its head.
  EXPECT_TRUE(BlobId::equal(checkout_.file_blob(checkout_.ino("docs/a", MASTER)), fixture_blob("a v2")));
  EXPECT_NE(checkout_.ino("docs/c", MASTER), 0u);
  EXPECT_NE(checkout_.ino("pics/x", MASTER), 0u);
  EXPECT_TRUE(ObjectIdV1::equal(head(SUB), sub_head));
}

TEST_F(SubDrivesTest, CommandLinesThatAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string usage = "Usage: splice-out|splice-in <# master drive> <# subdrive> [<path> <path> <path> ...]";
  // The usage text answers what can't be read as a command line: an unknown or wrongly cased verb,
  // drive 0, a drive that isn't a number, or missing arguments. Equal drives, a line without
  // paths, and paths that name the root have messages of their own. One bad path is enough, as
  // "docs" followed by "/" shows.
  const std::vector<Case> cases = {
      {{"splice-out", "1", "1", "docs"}, "drive num master and drive sub dst can't be equal"},
      {{"splice-over", "1", "2", "docs"}, usage},
      {{"Splice-out", "1", "2", "docs"}, usage},
      {{"splice-out", "0", "2", "docs"}, usage},
      {{"splice-in", "1", "two", "docs"}, usage},
      {{"splice-in"}, usage},
      {{}, usage},
      {{"splice-out", "1", "2"}, "Usage: <drive num master> <drive num sub> [<path> <path> <path> ...]"},
      {{"splice-out", "1", "2", ""}, "Paths must name a folder or file below the root"},
      {{"splice-in", "1", "2", "docs", "/"}, "Paths must name a folder or file below the root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CommandRun refused = run(c.args);
    // These lines are turned down while the command is being prepared, so the message is in error
    // and not in a result.
    EXPECT_FALSE(refused.prepared);
    EXPECT_EQ(refused.error, c.error);
  }
}

TEST_F(SubDrivesTest, FailuresLeaveBothDrivesAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    std::string message;
  };
  // The cases share one database and run in this order, so whatever one arranges is still there
  // for the next. The third names drive 2 as the master because that is the drive without commits.
  const std::vector<Case> cases = {
      {"master without a drive", [] {}, {"splice-out", "3", "2", "docs"}, "Master drive doesn't exist"},
      {"sub drive without a drive", [] {}, {"splice-out", "1", "3", "docs"}, "Sub drive doesn't exist"},
      {"master without commits", [] {}, {"splice-out", "2", "1", "docs"}, "Master drive doesn't have a local head"},
      // The missing master commit would fail a lookup: the check comes first.
      {"splice-in without a sub head",
       [&] {
         edit([](DriveDB::Txn txn) {
           Allocator allocator;
           DriveStateBuilder state(&allocator);
           ObjectIdV1 missing{};
           // Any id without a stored object would do; a nonzero byte keeps it from being all
           // zeros.
           missing.bytes[0] = 7;
           state.set_local_head(missing).copy_rest_from(DriveDB::lookup_drive(txn, MASTER, &allocator));
           ASSERT_TRUE(DriveDB::insert_drive(txn, state.finish()));
         });
       },
       {"splice-in", "1", "2", "docs"},
       "Subdrive doesn't have a local head"},
      // The master's head is still the missing commit of the case before.
      {"master commit missing", [] {}, {"splice-out", "1", "2", "docs"}, "Can't fetch master commit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Read after arrange, which may itself have moved the master's head; the check below is about
    // what the command changes.
    const ObjectIdV1 master = head(MASTER);
    CommandRun failed = run(c.args);
    ASSERT_TRUE(failed.prepared) << failed.error;
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(std::string(to_string_view(failed.result.message)), c.message);
    EXPECT_TRUE(ObjectIdV1::equal(head(MASTER), master));
    // Holds in each case, also where drive 2 plays the master, because no splice has succeeded in
    // this test.
    EXPECT_TRUE(ObjectIdV1::equal(head(SUB), OBJECT_NONE));
  }
}

TEST_F(SubDrivesTest, LocalPatchesRefuseTheSplice) {
  ASSERT_EQ(run({"splice-out", "1", "2", "docs"}).exit_code, 0);
  const ObjectIdV1 sub = head(SUB);
  // Changes the file on the sub drive without committing it. A splice works from commits, so this
  // edit to docs/b would not be part of what splice-in copies.
  checkout_.set_blob_locally("docs/b", fixture_blob("b v1"), fixture_blob("b v2"), SUB);
  CommandRun sub_patch = run({"splice-in", "1", "2", "docs"});
  EXPECT_EQ(std::string(to_string_view(sub_patch.result.message)), "Sub drive has a local patch");

  // The master's patch is named first when both have one.
  const ObjectIdV1 master = head(MASTER);
  checkout_.set_blob_locally("pics/x", fixture_blob("x v1"), fixture_blob("x v2"), MASTER);
  CommandRun master_patch = run({"splice-out", "1", "2", "docs"});
  EXPECT_EQ(std::string(to_string_view(master_patch.result.message)), "Master drive has a local patch");
  // Refusing must move neither head, even though the splice-out that set up this test had
  // succeeded on the same drives.
  EXPECT_TRUE(ObjectIdV1::equal(head(MASTER), master));
  EXPECT_TRUE(ObjectIdV1::equal(head(SUB), sub));
}

// Without a daemon the database changes and no mount or listener hears of
// it; in the daemon the master's mount and the inode listeners are told.
TEST_F(SubDrivesTest, OnlyTheDaemonTellsMountsAndListeners) {
  ASSERT_EQ(run({"splice-out", "1", "2", "docs"}).exit_code, 0);
  TreeFixture edited = master_tree();
  edited.remove("pics").file("docs/a", "a v2");
  commit_on(SUB, edited);
  {
    // Both recorders live in this block only, so the second half starts with a fresh one and sees
    // no events from here.
    INodesChangeRecorder changes;
    MountInvalidateRecorder notices;
    const ObjectIdV1 before = head(MASTER);
    ASSERT_EQ(run({"splice-in", "1", "2", "docs"}).exit_code, 0);
    // Shows that the splice did change the master, so the empty recorders below mean silence and
    // not a command without effect.
    EXPECT_FALSE(ObjectIdV1::equal(head(MASTER), before));
    // Silence can't be waited for by condition, so the loop runs for a fixed time, several times
    // the drain interval, to let a late notice arrive. The daemon half can stop at the first event
    // instead.
    pump_main_loop_for(INodesChangeRecorder::kEarlierChangesDrain * 5);
    EXPECT_TRUE(changes.events.empty());
    EXPECT_TRUE(notices.texts.empty());
  }
  // The master already has "a v2" from the first half, so the sub drive needs another version for
  // the second splice-in to have something to change.
  edited.file("docs/a", "a v3");
  commit_on(SUB, edited);
  INodesChangeRecorder changes;
  CommandRun in_daemon = run({"splice-in", "1", "2", "docs"}, 1);
  ASSERT_EQ(in_daemon.exit_code, 0) << in_daemon.error;
  ASSERT_TRUE(pump_main_loop_until([&] { return !changes.events.empty(); }));
  const uint64_t changed = checkout_.ino("docs/a", MASTER);
  bool named = false;
  // An event is a list of inodes and may name others as well, such as folders, so it is enough
  // that docs/a turns up in one of them.
  for (const auto& event : changes.events) {
    for (uint64_t ino : event) named = named || ino == changed;
  }
  EXPECT_TRUE(named);
}

}  // namespace sub_drives_test

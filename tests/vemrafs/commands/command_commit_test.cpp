/*
 * Runs the commit and reset commands by their argument lists against a fixture drive and checks
 * both what they print and the state they leave behind. A typical test makes a local change
 * through the fixture, runs a command, then reads the local head, the local patch or the
 * checked-out tree back from the fixture. DRIVE starts with c3 as its head, on a chain that leads
 * back to c1. The query clock and the event emitters are shared by the whole process, so the clock
 * is put back after each test and the commit listener is removed when its recorder goes out of
 * scope.
 */
#include "vemrafs/commands/command_commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/event_emitter.h"
#include "support/inodes_change_recorder.h"
#include "vemrafs/commands/command_query.h"
#include "vemrafs/commands/command_runner.h"
#include "vemrafs/commands/history_drive_fixture.h"
#include "vemrafs/drive/drive_connection.h"

namespace {

using namespace history_test;

constexpr int64_t kNow = 1800000000000;
int64_t fixed_clock() { return kNow; }

// Searching backwards from position 0 can match only at position 0, so the rest of the text is not
// scanned. A text shorter than the prefix gives npos and thus false.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// What LOCAL_HEAD_COMMIT carried while the recorder lived.
class CommitEventRecorder {
 public:
  // The emitter gets a raw pointer to this object, so the recorder has to stay at its address
  // until the destructor removes the listener by its id.
  CommitEventRecorder() { id_ = EventEmitterBase::get(LOCAL_HEAD_COMMIT)->add_listener({}, &on_event, this); }
  ~CommitEventRecorder() { EventEmitterBase::get(LOCAL_HEAD_COMMIT)->remove_listener(id_); }

  // Both vectors grow by one entry per event, so the same index in each refers to the same commit.
  // The second keeps the number of operations in the patch, not the operations themselves.
  std::vector<uint32_t> drives;
  std::vector<uint64_t> operations;

 private:
  static void on_event(ConstArray<unsigned char> payload, void* user) {
    auto* self = static_cast<CommitEventRecorder*>(user);
    // A fatal assertion returns from this function, so a payload of the wrong size is never copied
    // below.
    ASSERT_EQ(payload.size, sizeof(LocalHeadCommitEvent));
    LocalHeadCommitEvent event;
    // The payload is plain bytes with no promise of alignment, hence the copy into a real event.
    // Only numbers are taken from it, so nothing kept here depends on the payload after the
    // callback returns.
    std::memcpy(static_cast<void*>(&event), payload.data, sizeof event);
    self->drives.push_back(event.drive_number);
    self->operations.push_back(event.patch.operations.size);
  }
  int id_ = 0;
};

class CommitResetTest : public ::testing::Test {
 protected:
  // clock_ms is a static of CommandQuery: without the matching TearDown, later tests in the same
  // binary would still read kNow.
  void SetUp() override { CommandQuery::clock_ms = fixed_clock; }
  void TearDown() override { CommandQuery::clock_ms = CommandQuery::clock_ms_default; }

  // The inode announcement test passes connection 1; the other tests here keep the default of -1.
  CommandRun run(const std::vector<std::string>& args, int32_t connection_id = -1) {
    return runner_.run(args, connection_id);
  }
  // The head that "New local_head: " or "local head set to: " names.
  static std::string named_head(const CommandRun& run) {
    // In "New local_head: " the colon is at index 14, so the id starts at 16. Taking 64 characters
    // leaves out the two newlines after it. Output without ": " gives an empty string, which can't
    // equal a real id.
    const size_t colon = run.output.find(": ");
    return colon == std::string::npos ? "" : run.output.substr(colon + 2, 64);
  }

  // Must be declared before runner_, whose initializer calls drive_.db(). Members are destroyed in
  // reverse order, so the runner also goes before the drive.
  HistoryDrive drive_;
  CommandRunner runner_{drive_.db()};
};

// --- commit ------------------------------------------------------------------

TEST_F(CommitResetTest, CommitOfACleanDriveChangesNothing) {
  CommitEventRecorder events;
  CommandRun commit = run({"commit", std::to_string(DRIVE)});
  // The write transaction is requested even when there turns out to be nothing to commit.
  EXPECT_EQ(commit.bits, ICommand::NEEDS_WRITE_TXN);
  EXPECT_EQ(commit.exit_code, 0);
  EXPECT_EQ(commit.output, "No changes to commit\n\n");
  EXPECT_TRUE(ObjectIdV1::equal(drive_.local_head(), drive_.c3));
  EXPECT_TRUE(events.drives.empty());
}

// The cases commit one after another on the same drive, and neighbouring cases have different
// authors. That matters: a quick second commit by the same author would replace the head rather
// than build on it, and the parent check would fail.
TEST_F(CommitResetTest, CommitTurnsTheLocalPatchIntoACommitByTheRightAuthor) {
  struct Case {
    const char* name;
    std::vector<std::string> author_option;
    std::string drive_user;
    std::vector<std::string> expected_authors;
  };
  const std::vector<Case> cases = {
      {"option wins over the user", {"--author", "Cy Doe <cy@example.com>"}, "user@example.com",
       {"Cy Doe <cy@example.com>"}},
      {"the drive's user", {}, "user@example.com", {"user@example.com"}},
      {"nobody", {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive_.set_user(c.drive_user);
    drive_.change_hello_locally();
    const ObjectIdV1 before = drive_.local_head();
    // Created inside the loop, so each case sees only the event of its own commit and can expect
    // exactly one.
    CommitEventRecorder events;

    std::vector<std::string> args = {"commit", std::to_string(DRIVE)};
    args.insert(args.end(), c.author_option.begin(), c.author_option.end());
    CommandRun commit = run(args);
    ASSERT_EQ(commit.exit_code, 0) << commit.error << commit.output;
    ASSERT_TRUE(starts_with(commit.output, "New local_head: ")) << commit.output;
    // 16 characters of prefix, 64 of hex id and two newlines make 82.
    EXPECT_EQ(commit.output.size(), std::string("New local_head: ").size() + 64 + 2);

    const ObjectIdV1 head = drive_.local_head();
    EXPECT_EQ(named_head(commit), hex(head));
    EXPECT_TRUE(ObjectIdV1::equal(drive_.parent_of(head), before));
    EXPECT_EQ(drive_.authors_of(head), c.expected_authors);
    EXPECT_FALSE(drive_.has_local_patch());
    EXPECT_NE(run({"query"}).output.find("null (clean)"), std::string::npos);
    // The event carries the patch the commit consumed.
    EXPECT_EQ(events.drives, std::vector<uint32_t>{DRIVE});
    // Fatal, because the next line indexes the first element.
    ASSERT_EQ(events.operations.size(), 1u);
    EXPECT_GT(events.operations[0], 0u);
  }
}

// A second commit by the same author on the same machine soon after the
// first replaces it, as the drive connection's commits do.
TEST_F(CommitResetTest, ASecondCommitSoonAfterReplacesTheFirst) {
  // Gives both commits the same author, which the replacement depends on.
  drive_.set_user("user@example.com");
  drive_.change_hello_locally();
  ASSERT_EQ(run({"commit", std::to_string(DRIVE)}).exit_code, 0);
  const ObjectIdV1 first = drive_.local_head();

  drive_.checkout().set_blob_locally("docs/readme.md", fixture_blob("readme v2"), fixture_blob("readme v3"));
  CommandRun second = run({"commit", std::to_string(DRIVE)});
  ASSERT_EQ(second.exit_code, 0) << second.output;
  const ObjectIdV1 head = drive_.local_head();
  EXPECT_FALSE(ObjectIdV1::equal(head, first));
  // The new head's parent is c3 and not the first commit, so the chain has grown by one commit,
  // not two.
  EXPECT_TRUE(ObjectIdV1::equal(drive_.parent_of(head), drive_.c3));
}

TEST_F(CommitResetTest, AnEmptyLocalPatchStillCommits) {
  // A patch without operations is not the same as no patch: the clean drive above answers "No
  // changes to commit", while this one gets a new head.
  drive_.set_empty_local_patch();
  CommandRun commit = run({"commit", std::to_string(DRIVE)});
  ASSERT_EQ(commit.exit_code, 0) << commit.output;
  EXPECT_TRUE(starts_with(commit.output, "New local_head: ")) << commit.output;
  EXPECT_FALSE(ObjectIdV1::equal(drive_.local_head(), drive_.c3));
  EXPECT_FALSE(drive_.has_local_patch());
}

TEST_F(CommitResetTest, CommitRefusals) {
  // Drive number 0 is treated like a missing argument. These complaints are read from error,
  // whereas the unknown drive below is reported in output with exit code 1.
  EXPECT_EQ(run({"commit", "0"}).error, "Requires argument <drive number>");
  EXPECT_EQ(run({"commit"}).error, "Requires argument <drive number>");

  CommandRun unknown = run({"commit", std::to_string(UNKNOWN_DRIVE)});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.output, "Failed to get root drive\n\n");
}

TEST_F(CommitResetTest, CommitWithoutMachineIdKeepsTheLocalPatch) {
  drive_.change_hello_locally();
  DriveDB::Txn txn = DriveDB::txn_begin(drive_.db(), DriveDB::Txn::READWRITE);
  // The key is the 10 characters without a terminating zero. MDB_val holds a non-const pointer, so
  // the literal needs the cast; mdb_del does not write through it.
  MDB_val key{std::strlen("machine_id"), const_cast<char*>("machine_id")};
  DriveDB::note_write();
  // mdb_del returns MDB_NOTFOUND for an absent key, so this also proves that the fixture had a
  // machine id to remove.
  ASSERT_EQ(mdb_del(txn.txn, drive_.db()->dbi_global, &key, nullptr), 0);
  // LMDB allows one write transaction at a time, and the commit command needs its own, so this one
  // has to end before the command runs.
  ASSERT_TRUE(DriveDB::txn_commit(&txn));

  CommandRun commit = run({"commit", std::to_string(DRIVE)});
  EXPECT_EQ(commit.exit_code, 1);
  EXPECT_EQ(commit.output, "Failed to get machine ID\n\n");
  // A failed commit must not cost the user their changes: the patch is still there and the head
  // has not moved.
  EXPECT_TRUE(drive_.has_local_patch());
  EXPECT_TRUE(ObjectIdV1::equal(drive_.local_head(), drive_.c3));
}

// --- reset -------------------------------------------------------------------

TEST_F(CommitResetTest, ResetDropsTheLocalPatchAndKeepsTheHead) {
  drive_.change_hello_locally();
  CommandRun reset = run({"reset", std::to_string(DRIVE)});
  EXPECT_EQ(reset.bits, ICommand::NEEDS_WRITE_TXN);
  EXPECT_EQ(reset.exit_code, 0);
  EXPECT_EQ(reset.output, "local head set to: " + hex(drive_.c3) + "\n\n");
  EXPECT_FALSE(drive_.has_local_patch());
  // Dropping the patch also has to restore the tree: the file is back to its content at c3.
  EXPECT_TRUE(BlobId::equal(drive_.checkout().file_blob(drive_.checkout().ino("hello_vemrafs.txt")),
                            fixture_blob("hello again")));
}

TEST_F(CommitResetTest, ResetToACommitIsRefusedOverLocalChanges) {
  drive_.change_hello_locally();
  // The target c1 is a valid ancestor, so the local patch alone causes the refusal.
  CommandRun reset = run({"reset", std::to_string(DRIVE), hex(drive_.c1)});
  EXPECT_EQ(reset.exit_code, 1);
  EXPECT_EQ(reset.output, "Drive has local changes! Please reset these first before resetting to a commit.\n\n");
  EXPECT_TRUE(drive_.has_local_patch());
  EXPECT_TRUE(ObjectIdV1::equal(drive_.local_head(), drive_.c3));
}

TEST_F(CommitResetTest, ResetToACommitMovesTheHeadAndTheTree) {
  CommandRun reset = run({"reset", std::to_string(DRIVE), hex(drive_.c1)});
  EXPECT_EQ(reset.exit_code, 0) << reset.output;
  EXPECT_EQ(reset.output, "local head set to: " + hex(drive_.c1) + "\n\n");
  EXPECT_TRUE(ObjectIdV1::equal(drive_.local_head(), drive_.c1));
  // notes.txt came with c2.
  EXPECT_EQ(run({"fs:lookup", std::to_string(DRIVE), "notes.txt"}).output, "0 0\n");
  EXPECT_TRUE(BlobId::equal(drive_.checkout().file_blob(drive_.checkout().ino("hello_vemrafs.txt")),
                            fixture_blob("hello world")));

  // And back to where it was.
  EXPECT_EQ(run({"reset", std::to_string(DRIVE), hex(drive_.c3)}).exit_code, 0);
  EXPECT_NE(drive_.checkout().ino("notes.txt"), 0u);
}

TEST_F(CommitResetTest, ResetToTheCurrentHeadCommitsAndNamesIt) {
  CommandRun reset = run({"reset", std::to_string(DRIVE), hex(drive_.c3)});
  EXPECT_EQ(reset.exit_code, 0);
  EXPECT_EQ(reset.output, "local head set to: " + hex(drive_.c3) + "\n\n");
  EXPECT_TRUE(ObjectIdV1::equal(drive_.local_head(), drive_.c3));
}

TEST_F(CommitResetTest, ResetToTheFirstCommitDropsTheLocalPatch) {
  drive_.change_hello_locally();
  // Unlike a commit id, this keyword is accepted over local changes and discards them. It follows
  // the parents from c3 back to c1.
  CommandRun reset = run({"reset", std::to_string(DRIVE), "first-commit"});
  EXPECT_EQ(reset.exit_code, 0) << reset.output;
  EXPECT_EQ(reset.output, "local head set to: " + hex(drive_.c1) + "\n\n");
  EXPECT_TRUE(ObjectIdV1::equal(drive_.local_head(), drive_.c1));
  EXPECT_FALSE(drive_.has_local_patch());

  // The head is now the only commit of its chain: it stays.
  CommandRun again = run({"reset", std::to_string(DRIVE), "first-commit"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.output, "local head set to: " + hex(drive_.c1) + "\n\n");
}

TEST_F(CommitResetTest, ResetToTheFirstCommitOverABrokenChain) {
  // An id with no object behind it. The commit built on it below makes the walk to the first
  // commit fail on its parent, and the message names the absent parent, not the head.
  const ObjectIdV1 missing = missing_id();
  drive_.point_drive(OTHER_DRIVE, drive_.bare_commit(missing, C3_TIME, {}));
  CommandRun broken = run({"reset", std::to_string(OTHER_DRIVE), "first-commit"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.output, "can't locate object: " + hex(missing) + "\n\n");

  drive_.point_drive(OTHER_DRIVE, OBJECT_NONE);
  EXPECT_EQ(run({"reset", std::to_string(OTHER_DRIVE), "first-commit"}).output, "drive contains no commits\n\n");
}

// A drive with a remote follows the remote head: a reset behind it (or to
// a commit not built on it) would be undone by the next sync, so it is
// refused and points to checkout; a head at or past the remote head moves.
TEST_F(CommitResetTest, ResetOnADriveWithARemoteMovesOnlyToCommitsOnTheRemoteHead) {
  const std::string uri = "https://drives.example/team/drive";
  // Has no parent, so it shares no history with c1 to c3.
  const ObjectIdV1 unrelated = drive_.bare_commit(OBJECT_NONE, C3_TIME, {});
  struct Case {
    // The remote head decides, not the local one: in the last case c2 lies behind the local head
    // c3 but is built on the remote head c1, so the reset is allowed.
    const char* what;
    ObjectIdV1 remote_head;
    ObjectIdV1 target;
    bool moves;
  } cases[] = {
      {"behind the remote head", drive_.c3, drive_.c1, false},
      {"unrelated to the remote head", drive_.c3, unrelated, false},
      {"the remote head itself", drive_.c2, drive_.c2, true},
      {"ahead of the remote head", drive_.c1, drive_.c2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Brings the head back to c3 while the previous case's remote is still set. This works because
    // c3 is at or past every remote head in the table; a new case with a remote head off that
    // chain would break the next round here.
    ASSERT_EQ(run({"reset", std::to_string(DRIVE), hex(drive_.c3)}).exit_code, 0);
    drive_.set_remote(uri, c.remote_head);
    CommandRun reset = run({"reset", std::to_string(DRIVE), hex(c.target)});
    if (c.moves) {
      EXPECT_EQ(reset.exit_code, 0) << reset.output;
      EXPECT_TRUE(ObjectIdV1::equal(drive_.local_head(), c.target));
    } else {
      EXPECT_EQ(reset.exit_code, 1);
      EXPECT_EQ(reset.output, "Drive " + std::to_string(DRIVE) +
                                  " follows its remote, and the next sync would move the local head forward again. "
                                  "To see an older commit use 'checkout " +
                                  std::to_string(DRIVE) + " <commit id>'.\n\n");
      EXPECT_TRUE(ObjectIdV1::equal(drive_.local_head(), drive_.c3)) << "nothing moved";
    }
  }
  // Without a remote head yet (never synced) nothing is followed.
  drive_.set_remote(uri, OBJECT_NONE);
  EXPECT_EQ(run({"reset", std::to_string(DRIVE), hex(drive_.c1)}).exit_code, 0);
}

TEST_F(CommitResetTest, ResetRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The keyword is case-sensitive, so "First-Commit" is read as an object id and rejected. The
  // last case is one character short of the 64 that an id needs.
  const std::vector<Case> cases = {
      {{"reset"}, "Requires argument <drive number>"},
      {{"reset", "0"}, "Requires argument <drive number>"},
      {{"reset", "3", "First-Commit"}, "Invalid object ID: First-Commit"},
      {{"reset", "3", std::string(63, 'a')}, "Invalid object ID: " + std::string(63, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.args).error, c.error) << c.args.back();

  CommandRun unknown = run({"reset", std::to_string(UNKNOWN_DRIVE)});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.output, "failed to get drive state\n\n");
}

// In the daemon the mounts hear what the tree lost (the dropped local
// change) and what the move changed.
TEST_F(CommitResetTest, ResetInTheDaemonAnnouncesTheChangedInodes) {
  // Both inodes are looked up before any reset, since notes.txt is no longer in the tree once the
  // head is at c1.
  const uint64_t hello = drive_.checkout().ino("hello_vemrafs.txt");
  const uint64_t notes = drive_.checkout().ino("notes.txt");
  // An event is a list of inodes, and the wanted one may be in any of the recorded events, so all
  // are searched.
  auto announced = [](const INodesChangeRecorder& changes, uint64_t ino) {
    for (const auto& event : changes.events) {
      if (std::find(event.begin(), event.end(), ino) != event.end()) return true;
    }
    return false;
  };
  {
    drive_.change_hello_locally();
    INodesChangeRecorder changes;
    ASSERT_EQ(run({"reset", std::to_string(DRIVE)}, 1).exit_code, 0);
    // The announcement arrives through the main loop, not during run, so the loop has to be pumped
    // before the recorder is read.
    ASSERT_TRUE(pump_main_loop_until([&] { return !changes.events.empty(); }));
    EXPECT_TRUE(announced(changes, hello));
  }
  {
    // A new recorder, so events from the first reset can't satisfy this check. That reset also
    // cleared the local patch, without which this move to c1 would be refused.
    INodesChangeRecorder changes;
    ASSERT_EQ(run({"reset", std::to_string(DRIVE), hex(drive_.c1)}, 1).exit_code, 0);
    ASSERT_TRUE(pump_main_loop_until([&] { return !changes.events.empty(); }));
    EXPECT_TRUE(announced(changes, notes));
  }
}

}  // namespace

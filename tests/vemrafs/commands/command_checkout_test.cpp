// checkout: a read-only drive of an old commit, made once per commit and
// remote and reused afterwards, named after the source's volume and the
// commit's local time, below the source's mount directory.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "abstract/types/drive_state.h"
#include "common/db/drive_db.h"
#include "common/db/drive_state_builder.h"
#include "common/event_emitter.h"
#include "support/commit_graph.h"
#include "vemrafs/commands/command_runner.h"
#include "vemrafs/commands/config_changes.h"
#include "vemrafs/commands/history_drive_fixture.h"
#include "vemrafs/mount/mount.h"

namespace checkout_test {

using history_test::DRIVE;
using history_test::HistoryDrive;
using history_test::OTHER_DRIVE;
using history_test::hex;

// 2024-03-14 14:30:00 in the zone below (12:30 UTC).
constexpr int64_t PHOTO_TIME = 1710419400000;
// Two hours east of UTC, without daylight saving.
constexpr const char* TEST_ZONE = "TST-2";
// Checkouts are matched on this text as well as on the commit, so a test that needs a second drive
// for the same commit changes the source's remote.
constexpr const char* REMOTE = "https://drives.example.com/team/photos";
// Expected result paths start with this directory. A drive record keeps it apart from the volume
// name, and the two are joined with a slash in the command's answer.
constexpr const char* MOUNT_DIR = "/srv/volumes";
// Any call the daemon received runs the command.
constexpr int32_t DAEMON_CALL = 1;

// Sets TZ for its lifetime.
class FixedZone {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not outlive the change. tzset then makes the C library's local time functions use the new
  // zone.
  explicit FixedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Puts back the earlier state, including the case where TZ was not set at all, so later tests in
  // the same process see the zone they started with.
  ~FixedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty means TZ was unset, which differs from TZ set to an empty string.
  std::optional<std::string> saved_;
};

// What a test reads of a drive record.
struct DriveSeen {
  uint32_t number = 0;
  uint32_t flags = 0;
  ObjectIdV1 local_head{};
  uint64_t root_ino = 0;
  std::string remote_uri, mount_name, mount_path;
};

// Each test gets its own history drive and one extra commit, photo. Tests call checkout() and then
// compare the answer with the drive records read back from the database.
class CheckoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A commit of c1's tree made at PHOTO_TIME, on the history drive that
    // is mounted as "Photos" below MOUNT_DIR.
    photo = history.store_commit(history_test::tree_c1(), history.c3, PHOTO_TIME, {});
    set_source(DRIVE, REMOTE, "Photos", MOUNT_DIR);
  }

  // Rewrites drive's record with these remote, volume name and directory.
  void set_source(uint32_t drive, const std::string& remote, const std::string& name, const std::string& dir) {
    // Fields set on the builder win, and copy_rest_from fills in the others, such as heads and
    // flags, from the stored record. The write is committed here so that the next command sees it.
    DriveDB::Txn txn = DriveDB::txn_begin(history.db(), DriveDB::Txn::READWRITE);
    Allocator allocator;
    DriveStateBuilder state(&allocator);
    state.set_drive_number(drive).set_remote_uri(str(remote)).set_mount_name(str(name)).set_mount_path(str(dir));
    if (const DriveState* stored = DriveDB::lookup_drive(txn, drive, &allocator)) state.copy_rest_from(stored);
    ASSERT_TRUE(DriveDB::insert_drive(txn, state.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  void set_mount_flag(uint32_t drive, bool mounted) {
    DriveDB::Txn txn = DriveDB::txn_begin(history.db(), DriveDB::Txn::READWRITE);
    Allocator allocator;
    const DriveState* stored = DriveDB::lookup_drive(txn, drive, &allocator);
    // Changing one flag needs a stored record to take the other fields from, so a wrong drive
    // number stops here.
    ASSERT_NE(stored, nullptr);
    DriveStateBuilder state(&allocator);
    state.set_mounted(mounted).copy_rest_from(stored);
    ASSERT_TRUE(DriveDB::insert_drive(txn, state.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }

  // Reads every drive record in a read transaction of its own, so it shows what earlier commands
  // have committed.
  std::vector<DriveSeen> drives() {
    std::vector<DriveSeen> seen;
    DriveDB::Txn txn = DriveDB::txn_begin(history.db(), DriveDB::Txn::READONLY);
    Allocator allocator;
    ConstArray<const DriveState*> all;
    EXPECT_TRUE(DriveDB::lookup_all_drives(txn, &allocator, &all));
    for (const DriveState* drive : all) {
      // The texts are copied into owned strings because the result outlives both the allocator and
      // the transaction.
      seen.push_back({drive->drive_number, drive->flags, drive->local_head, drive->root_ino,
                      std::string(to_string_view(drive->remote_uri.get())),
                      std::string(to_string_view(drive->mount_name.get())),
                      std::string(to_string_view(drive->mount_path.get()))});
    }
    DriveDB::txn_abort(&txn);
    return seen;
  }
  // The drives whose local head is commit.
  std::vector<DriveSeen> checkouts_of(const ObjectIdV1& commit) {
    std::vector<DriveSeen> found;
    for (const DriveSeen& drive : drives()) {
      // The read-only flag keeps a writable drive that has the same local head out of the result.
      if (ObjectIdV1::equal(drive.local_head, commit) && (drive.flags & DriveState::FLAG_READ_ONLY)) {
        found.push_back(drive);
      }
    }
    return found;
  }

  // Prepares and runs the command under a connection id, as a call that reached the daemon.
  // Callers look at prepared and error for refused arguments, and at result for the outcome of the
  // run.
  CommandRun checkout(const std::vector<std::string>& args) {
    std::vector<std::string> words{"checkout"};
    words.insert(words.end(), args.begin(), args.end());
    return runner.run(words, DAEMON_CALL);
  }

  // Declared first, so the zone is set before the other members are built and restored after they
  // are gone.
  FixedZone zone{TEST_ZONE};
  HistoryDrive history;
  CommandRunner runner{history.db()};
  ObjectIdV1 photo{};
};

TEST_F(CheckoutTest, NewCheckoutIsAReadOnlyDriveBesideTheSourceVolume) {
  // Created before the first call, so its count runs on over all three checkouts of this test: 1,
  // still 1, then 2.
  ConfigChanges changes;
  CommandRun run = checkout({"3", hex(photo)});
  ASSERT_TRUE(run.prepared) << run.error;
  // A write transaction is asked for up front, since the run may have to add a drive or set its
  // mount flag.
  EXPECT_EQ(run.bits, ICommand::NEEDS_INSTANCE | ICommand::NEEDS_WRITE_TXN);
  ASSERT_EQ(run.result.code, 0) << to_string_view(run.result.message);
  // PHOTO_TIME is 12:30 UTC, which is 14:30 in the test zone. This gives month 03, day 14, year 24
  // and 0230PM on the twelve-hour clock.
  EXPECT_EQ(to_string_view(run.result.message), "/srv/volumes/Photos_03_14_24_0230PM_readonly");
  EXPECT_EQ(changes.count, 1) << "the reconciliation is asked to mount it";

  std::vector<DriveSeen> made = checkouts_of(photo);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_NE(made[0].number, DRIVE);
  EXPECT_NE(made[0].number, 0u);
  // Compared for equality, so an additional flag on the new drive would fail the test too.
  EXPECT_EQ(made[0].flags, DriveState::FLAG_MOUNT | DriveState::FLAG_READ_ONLY);
  EXPECT_NE(made[0].root_ino, 0u) << "the commit's tree is checked out";
  EXPECT_EQ(made[0].remote_uri, REMOTE);
  EXPECT_EQ(made[0].mount_name, "Photos_03_14_24_0230PM_readonly");
  EXPECT_EQ(made[0].mount_path, MOUNT_DIR);

  // Again: the same drive answers, and nothing is written.
  CommandRun again = checkout({"3", hex(photo)});
  ASSERT_EQ(again.result.code, 0) << to_string_view(again.result.message);
  EXPECT_EQ(to_string_view(again.result.message), to_string_view(run.result.message));
  EXPECT_EQ(checkouts_of(photo).size(), 1u);
  EXPECT_EQ(changes.count, 1) << "already flagged for mounting: nothing to reconcile";

  // Unmounted since: the flag is set again and the daemon told.
  set_mount_flag(made[0].number, false);
  // The drive is still found by commit and remote although its mount flag is cleared.
  CommandRun remount = checkout({"3", hex(photo)});
  ASSERT_EQ(remount.result.code, 0) << to_string_view(remount.result.message);
  EXPECT_EQ(to_string_view(remount.result.message), to_string_view(run.result.message));
  std::vector<DriveSeen> after = checkouts_of(photo);
  ASSERT_EQ(after.size(), 1u);
  // The same number shows that the old record was updated and no second drive was made.
  EXPECT_EQ(after[0].number, made[0].number);
  EXPECT_EQ(after[0].flags, DriveState::FLAG_MOUNT | DriveState::FLAG_READ_ONLY);
  EXPECT_EQ(changes.count, 2);
}

TEST_F(CheckoutTest, NamesComeFromTheArgumentTheSourceOrTheDefault) {
  // The third argument takes the place of the source's volume name. The time and the suffix are
  // still added.
  CommandRun named = checkout({"3", hex(photo), "Holiday"});
  ASSERT_EQ(named.result.code, 0) << to_string_view(named.result.message);
  EXPECT_EQ(to_string_view(named.result.message), "/srv/volumes/Holiday_03_14_24_0230PM_readonly");

  // A source without volume name or directory: "checkout_" below the
  // default base.
  set_source(OTHER_DRIVE, "https://drives.example.com/team/other", "", "");
  CommandRun unnamed = checkout({"5", hex(history.c1)});
  ASSERT_EQ(unnamed.result.code, 0) << to_string_view(unnamed.result.message);
  // Just the start is compared, because the rest of the name depends on the time of c1, which this
  // test does not set.
  const std::string expected_start = default_mount_base() + "/checkout_";
  // rfind with position 0 can match at the very start alone, so this is a prefix test.
  EXPECT_EQ(std::string(to_string_view(unnamed.result.message)).rfind(expected_start, 0), 0u)
      << to_string_view(unnamed.result.message);
  std::vector<DriveSeen> made = checkouts_of(history.c1);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].mount_name.rfind("checkout_", 0), 0u) << made[0].mount_name;
  // The record keeps the empty directory. The default base appears in the answer's path but is not
  // stored.
  EXPECT_EQ(made[0].mount_path, "");
}

TEST_F(CheckoutTest, CheckoutOfAnotherRemoteIsNotReused) {
  ASSERT_EQ(checkout({"3", hex(photo)}).result.code, 0);
  set_source(OTHER_DRIVE, "https://drives.example.com/team/elsewhere", "Photos", MOUNT_DIR);
  CommandRun other = checkout({"5", hex(photo)});
  ASSERT_EQ(other.result.code, 0) << to_string_view(other.result.message);
  std::vector<DriveSeen> made = checkouts_of(photo);
  // Same commit and same volume name, yet two drives, because the remotes differ.
  ASSERT_EQ(made.size(), 2u) << "one per remote";
  EXPECT_NE(made[0].remote_uri, made[1].remote_uri);

  // A source without remote never reuses: there is nothing to match on.
  set_source(OTHER_DRIVE, "", "Photos", MOUNT_DIR);
  ASSERT_EQ(checkout({"5", hex(photo)}).result.code, 0);
  ASSERT_EQ(checkout({"5", hex(photo)}).result.code, 0);
  // Two drives from before plus one for each of the two calls without a remote. The second call
  // does not take up the drive of the first, although both remotes are empty.
  EXPECT_EQ(checkouts_of(photo).size(), 4u);
}

TEST_F(CheckoutTest, FailuresWriteNothing) {
  // A commit whose tree was never fetched.
  ObjectIdV1 missing_root{};
  // No object is stored under this id, so the commit below can be read but its root cannot.
  missing_root.bytes[0] = 0x7e;
  ObjectIdV1 unfetched;
  {
    DriveDB::Txn txn = DriveDB::txn_begin(history.db(), DriveDB::Txn::READWRITE);
    {
      // The inner block ends the delegate before its transaction is committed.
      DriveDBDelegate delegate(txn);
      unfetched = put_commit_record(delegate, missing_root, history.c3, PHOTO_TIME);
    }
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  ObjectIdV1 unknown{};
  unknown.bytes[0] = 0x42;
  // This object exists, so the lookup succeeds and the command gets as far as checking its type.
  const std::string tree = hex(history.tree_id(history_test::tree_c1()));

  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // Each case stops at a different check: missing tree, unknown id, wrong object type, unknown
  // drive. The last text ends in a space, which is part of the comparison.
  const std::vector<Case> cases = {
      // The user is told how to get the tree.
      {{"3", hex(unfetched)},
       "local head create failed: the commit's files are not on this machine; fetch them first (fetch 3 " +
           hex(unfetched) + ")"},
      {{"3", hex(unknown)}, "failed to get object from id"},
      {{"3", tree}, "provided object ID is not a commit"},
      {{"9", hex(photo)}, "failed to get drive state "},
  };
  // Taken after the commit above was stored, and compared once after all cases, so a drive left
  // behind by any of them shows up.
  const size_t drives_before = drives().size();
  ConfigChanges changes;
  for (const Case& c : cases) {
    CommandRun run = checkout(c.args);
    // The arguments are well formed, so preparation passes and the failure has to come from the
    // run, with code 1.
    ASSERT_TRUE(run.prepared) << run.error;
    EXPECT_EQ(run.result.code, 1) << c.text;
    EXPECT_EQ(to_string_view(run.result.message), c.text);
  }
  EXPECT_EQ(drives().size(), drives_before);
  EXPECT_EQ(changes.count, 0);
}

TEST_F(CheckoutTest, CommandLineErrors) {
  const std::string usage =
      "Mounts a read-only drive of a commit.\nUsage:\n\n    vemrafs checkout <drive_num> <commit_id> [mount_name]\n";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Drive number 0 is treated like a missing one and gives the usage text. A missing commit id and
  // one that cannot be parsed have messages of their own.
  const std::vector<Case> cases = {
      {{}, usage},
      {{"0", hex(photo)}, usage},
      {{"3"}, "Requires second argument <commit id>"},
      {{"3", "xyz"}, "Invalid object ID: xyz"},
  };
  for (const Case& c : cases) {
    CommandRun run = checkout(c.args);
    // These errors arise while the words are prepared, so there is no result to look at.
    EXPECT_FALSE(run.prepared);
    EXPECT_EQ(run.error, c.error);
  }
}

}  // namespace checkout_test

// The drives authentication sees, read from and written to real drive
// records in a temporary database.
#include <gtest/gtest.h>

#include <string>

#include "auth_test_util.h"
#include "common/db/drive_state_builder.h"
#include "vemrafs/auth/database_auth_drives.h"

namespace {

// Holds what differs between the drives of a test and doubles as the expected result when they are
// read back; insert gives the remaining columns the same values for each drive.
struct DriveRow {
  uint32_t number;
  std::string remote_uri;
  std::string user;
};

class DatabaseAuthDrivesTest : public auth_test::AuthDatabase {
 protected:
  // Commits in a transaction of its own, so the one a test opens next sees the drive. A failed
  // ASSERT returns from this helper only, and the test runs on without the drive.
  // SetUserRewritesOnlyTheUser checks the fixed mount name, mount path, root ino and read-only
  // flag, so a change here must be made there too.
  void insert(const DriveRow& row) {
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    AllocatorFixed<1024> allocator;
    DriveStateBuilder builder(&allocator);
    builder.set_drive_number(row.number)
        .set_remote_uri(str(row.remote_uri))
        .set_user(str(row.user))
        .set_mount_name(str("Team"))
        .set_mount_path(str("/Volumes/Team"))
        .set_root_ino(4242)
        .set_read_only(true);
    ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }

  static std::string text_of(ConstArray<char> view) { return std::string(to_string_view(view)); }

  DatabaseAuthDrives drives;
};

TEST_F(DatabaseAuthDrivesTest, ListsEveryDriveInNumberOrderAndLooksOneUp) {
  // Inserted as 5, 2, 9, so a list in insertion order would fail the check for 2, 5, 9.
  const DriveRow rows[] = {
      {5, "https://drive.example.com/team/five", "Five <five@example.com>"},
      {2, "", "local@example.com"},  // a drive without a server
      {9, "http://127.0.0.1:8000/team/nine", "nine@example.com"},
  };
  for (const DriveRow& row : rows) insert(row);

  DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
  AllocatorFixed<1024> allocator;
  ConstArray<AuthDrive> listed;
  ASSERT_TRUE(drives.list(txn, &allocator, &listed));
  // Has to stop the test on a mismatch: the loop below uses the listed size to index in_order,
  // which has three elements.
  ASSERT_EQ(listed.size, 3u);
  const DriveRow* in_order[] = {&rows[1], &rows[0], &rows[2]};
  for (uint64_t i = 0; i < listed.size; ++i) {
    EXPECT_EQ(listed[i].drive_number, in_order[i]->number);
    EXPECT_EQ(text_of(listed[i].remote_uri), in_order[i]->remote_uri);
    EXPECT_EQ(text_of(listed[i].user), in_order[i]->user);
  }

  AuthDrive nine;
  ASSERT_TRUE(drives.lookup(txn, 9, &nine));
  EXPECT_EQ(nine.drive_number, 9u);
  EXPECT_EQ(text_of(nine.remote_uri), rows[2].remote_uri);
  EXPECT_EQ(text_of(nine.user), rows[2].user);
  AuthDrive missing;
  // 4 lies between the stored 2 and 5, so a search that settled for a neighbouring number would be
  // caught.
  EXPECT_FALSE(drives.lookup(txn, 4, &missing));
  DriveDB::txn_abort(&txn);
}

TEST_F(DatabaseAuthDrivesTest, SetUserRewritesOnlyTheUser) {
  insert({7, "https://drive.example.com/team/seven", "old@example.com"});
  insert({8, "https://drive.example.com/team/eight", "eight@example.com"});

  DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
  ASSERT_TRUE(drives.set_user(txn, 7, str("new@example.com")));
  // Drive 6 has no record. The commit below would keep one created by mistake, and the last lookup
  // would find it.
  EXPECT_FALSE(drives.set_user(txn, 6, str("nobody@example.com")));
  ASSERT_TRUE(DriveDB::txn_commit(&txn));

  txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
  AllocatorFixed<1024> allocator;
  // Reads the full record, as the columns beside the user are what a rewrite could lose.
  const DriveState* seven = DriveDB::lookup_drive(txn, 7, &allocator);
  ASSERT_NE(seven, nullptr);
  EXPECT_EQ(text_of(seven->user.get()), "new@example.com");
  EXPECT_EQ(text_of(seven->remote_uri.get()), "https://drive.example.com/team/seven");
  EXPECT_EQ(text_of(seven->mount_name.get()), "Team");
  EXPECT_EQ(text_of(seven->mount_path.get()), "/Volumes/Team");
  EXPECT_EQ(seven->root_ino, 4242u);
  EXPECT_TRUE(seven->flags & DriveState::FLAG_READ_ONLY);
  const DriveState* eight = DriveDB::lookup_drive(txn, 8, &allocator);
  ASSERT_NE(eight, nullptr);
  EXPECT_EQ(text_of(eight->user.get()), "eight@example.com");
  AuthDrive six;
  EXPECT_FALSE(drives.lookup(txn, 6, &six));  // set_user created nothing
  DriveDB::txn_abort(&txn);
}

}  // namespace

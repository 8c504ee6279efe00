// Changes to a drive database in a directory, for tests that hand the
// directory to another process (the built program): each opens the
// database (creating it when missing), does its work in one transaction
// and closes it again, so no handle stays open beside the other process's.
//
// Thread safety: the test's thread.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/db/drive_db.h"
#include "common/db/drive_state_builder.h"

// Runs change in one committed read-write transaction.
inline void with_database(const std::string& directory, const std::function<void(DriveDB::Txn)>& change) {
  DriveDB db;
  struct stat info;
  bool exists = stat((directory + "/data.mdb").c_str(), &info) == 0;
  ASSERT_EQ(DriveDB::open(OSPath(str(directory)),
                          DriveDB::OPEN_KIND_DEFAULT | (exists ? 0 : GenericDB::OPEN_CREATE), &db),
            GenericDB::SUCCESS);
  DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
  change(txn);
  EXPECT_TRUE(DriveDB::txn_commit(&txn));
  GenericDB::close(&db);
}

// Runs read in a read-only transaction on the existing database.
inline void read_database(const std::string& directory, const std::function<void(DriveDB::Txn)>& read) {
  DriveDB db;
  ASSERT_EQ(DriveDB::open(OSPath(str(directory)), DriveDB::OPEN_KIND_DEFAULT, &db), GenericDB::SUCCESS);
  DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
  read(txn);
  DriveDB::txn_abort(&txn);
  GenericDB::close(&db);
}

inline void add_drive_record(DriveDB::Txn txn, uint32_t number, const char* remote_uri) {
  Allocator allocator;
  DriveStateBuilder builder(&allocator);
  builder.set_drive_number(number).set_remote_uri(str(remote_uri)).set_user(str("user@vemrafs.test"));
  ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
}

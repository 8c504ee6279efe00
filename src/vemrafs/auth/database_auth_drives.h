// DatabaseAuthDrives: the AuthDrives of the running daemon, over the drive
// records of the drive database.
//
// Thread safety: as the transaction passed in (main event loop); one
// object is used by one thread.
#pragma once

#include "abstract/base/allocator.h"
#include "vemrafs/auth/auth_drives.h"

class DatabaseAuthDrives final : public AuthDrives {
 public:
  DatabaseAuthDrives() = default;
  DatabaseAuthDrives(const DatabaseAuthDrives&) = delete;
  DatabaseAuthDrives& operator=(const DatabaseAuthDrives&) = delete;

  // Drives whose record fails its validator are left out (the database
  // logs them).
  bool list(DriveDB::Txn txn, Allocator* allocator, ConstArray<AuthDrive>* out) override;
  // The views stay valid until the transaction ends or the next lookup or
  // set_user of this object, whichever comes first.
  bool lookup(DriveDB::Txn txn, uint32_t drive_number, AuthDrive* out) override;
  // Builds a new record with user replacing the old one and every other
  // field copied; false when the drive is missing or the write fails.
  bool set_user(DriveDB::Txn txn, uint32_t drive_number, ConstArray<char> user) override;

 private:
  // Copies of misaligned records read by lookup; rewound by each lookup.
  AllocatorFixed<1024> lookup_copies_;
};

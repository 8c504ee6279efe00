// AuthDrives: what authentication reads and writes of the drive records
// (the "drives" table): each drive's number, remote URI and user, and the
// update of a drive's user after a token named a new one.
//
// The drive records belong to the database; this interface lets the token
// refresh stay independent of their layout. All views point into the
// transaction's map (or the implementation's storage) and are valid until
// the transaction ends.
//
// Thread safety: as the transaction passed in (main event loop).
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "common/db/drive_db.h"

struct AuthDrive {
  uint32_t drive_number = 0;
  ConstArray<char> remote_uri;  // empty: a local-only drive
  ConstArray<char> user;        // the drive user's mailbox text
};

class AuthDrives {
 public:
  virtual ~AuthDrives() = default;
  // Every drive in table order (ascending number), array in allocator.
  // False when the table cannot be read.
  virtual bool list(DriveDB::Txn txn, Allocator* allocator, ConstArray<AuthDrive>* out) = 0;
  // The drive of that number; false when missing or unreadable.
  virtual bool lookup(DriveDB::Txn txn, uint32_t drive_number, AuthDrive* out) = 0;
  // Rewrites the drive's record with user replacing its user, every other
  // field kept. REQUIRES: a read-write transaction.
  virtual bool set_user(DriveDB::Txn txn, uint32_t drive_number, ConstArray<char> user) = 0;
};

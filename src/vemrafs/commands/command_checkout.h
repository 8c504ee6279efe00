// The "checkout" command: shows an old commit of a drive as a read-only
// volume of its own.
//
//   checkout <drive_num> <commit_id> [mount_name]
//
// It makes a new drive record, flagged to be mounted and read-only, whose
// local head is the commit and whose remote is the source drive's, then
// dispatches CONFIG_CHANGE: the daemon's reconciliation mounts it and,
// since it is read-only, opens no connection for it. A drive made earlier
// for the same commit of the same remote is reused (and flagged to be
// mounted again when it was unmounted) instead of adding another.
//
// The volume goes below the source drive's mount directory (the default
// base when it has none), named after the source's volume and the commit's
// local time, e.g. "Photos_03_14_24_0230PM_readonly". The answer is the
// volume's path.
//
// The commit's root tree must be stored (the fetch command brings it);
// otherwise nothing is written.
//
// Thread safety: as every command, the main event loop's thread; the
// reconciliation is dispatched there after the transaction is committed.
#pragma once

#include <cstdint>

#include "abstract/types/object_id.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

struct DriveState;

class CommandCheckout : public ICommand {
 public:
  // The base name when neither the argument nor the source drive names
  // the volume.
  static constexpr const char* DEFAULT_BASE_NAME = "checkout";

  explicit CommandCheckout(Allocator* allocator) : allocator_(allocator) {}

  // Drive number, commit id and an optional mount name. NEEDS_INSTANCE |
  // NEEDS_WRITE_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_write_txn;
  // {0, the volume's path} once the drive is stored (or found) and the
  // reconciliation has been asked to mount it; {1, why} otherwise, with
  // nothing written.
  CommandResult execute_with_write_txn(DriveDB::Txn txn) override;

  // The volume name of a new checkout: base, "_", the commit's creation
  // time (ms) in local time as "%m_%d_%y_%I%M%p", "_readonly".
  static ConstArray<char> checkout_name(Allocator* allocator, ConstArray<char> base, int64_t commit_time_ms);
  // Where drive's volume is: the path its Mount chose, else its mount
  // directory (the default base when empty) joined with its volume name.
  static ConstArray<char> volume_path(Allocator* allocator, const DriveState* drive);

 private:
  // The first read-only drive of the same remote whose local head is the
  // commit; null when there is none or the drives cannot be listed.
  const DriveState* find_earlier_checkout(DriveDB::Txn txn, const DriveState* source);
  CommandResult reuse(DriveDB::Txn txn, const DriveState* earlier);
  // A drive number no drive has; never 0, which no command line addresses.
  static uint32_t free_drive_number(DriveDB::Txn txn, Allocator* allocator);

  Allocator* allocator_;
  uint32_t drive_ = 0;
  ObjectIdV1 commit_{};
  ConstArray<char> mount_name_;
};

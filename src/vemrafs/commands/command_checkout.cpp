/*
 * Registers "checkout" and carries it out within one write transaction. prepare parses the drive,
 * commit and optional name; execute_with_write_txn checks that the drive and commit exist, then
 * either hands over to reuse for an earlier matching drive or inserts a new drive record and gives
 * it the commit as local head. Both ways commit before they dispatch CONFIG_CHANGE, and the
 * mounting itself is left to that event. Failures before the commit end the transaction, so a
 * half-made drive is not stored.
 */
#include "vemrafs/commands/command_checkout.h"

#include <cstring>
#include <string>

#include "abstract/base/assert.h"
#include "abstract/model/local_head.h"
#include "abstract/types/drive_state.h"
#include "abstract/types/object.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_state_builder.h"
#include "common/event_emitter.h"
#include "common/os/os_random.h"
#include "common/os/path.h"
#include "vemrafs/commands/time_text.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/mounts_manager.h"

namespace {

const bool checkout_registered = CommandDef::define<CommandCheckout>("checkout");

constexpr const char* CHECKOUT_USAGE =
    "Mounts a read-only drive of a commit.\n"
    "Usage:\n\n    vemrafs checkout <drive_num> <commit_id> [mount_name]\n";

constexpr const char* CHECKOUT_TIME_FORMAT = "%m_%d_%y_%I%M%p";

bool same_text(ConstArray<char> a, ConstArray<char> b) {
  // The size test keeps memcmp from being called with the null data pointer an empty text may
  // have.
  return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
}

}  // namespace

ICommand::PrepareResult CommandCheckout::prepare(Options* options, ConstArray<char>* error) {
  if (!options->use_extra_argument(0, &drive_)) return refuse(error, CHECKOUT_USAGE);
  ConstArray<char> commit;
  if (!options->use_extra_argument(1, &commit)) return refuse(error, "Requires second argument <commit id>");
  if (!ObjectIdV1::from_string(&commit_, commit)) {
    *error = stream_text(allocator_, "Invalid object ID: ", commit);
    return PREPARE_FAILED;
  }
  // The result is ignored because the name is optional; without it mount_name_ stays empty and
  // execution picks a fallback.
  options->use_extra_argument(2, &mount_name_);
  return NEEDS_INSTANCE | NEEDS_WRITE_TXN;
}

CommandResult CommandCheckout::execute_with_write_txn(DriveDB::Txn txn) {
  const DriveState* source = DriveDB::lookup_drive(txn, drive_, allocator_);
  if (source == nullptr) return CommandResult::failure(&txn, "failed to get drive state ");
  const Object* object = DriveDB::lookup_object(txn, commit_, allocator_);
  if (object == nullptr) return CommandResult::failure(&txn, "failed to get object from id");
  const ObjectCommit* commit = as_commit(object);
  if (commit == nullptr) return CommandResult::failure(&txn, "provided object ID is not a commit");

  // Looked for before anything is written, so that repeating a checkout does not add a second
  // drive.
  if (const DriveState* earlier = find_earlier_checkout(txn, source)) return reuse(txn, earlier);

  ConstArray<char> base = mount_name_;
  if (base.empty()) base = source->mount_name.get();
  if (base.empty()) base = str(DEFAULT_BASE_NAME);
  const ConstArray<char> name = checkout_name(allocator_, base, commit->time_created);
  const uint32_t number = free_drive_number(txn, allocator_);

  // The record starts without a local head; local_head_create sets it below, in the same
  // transaction. The remote URI is copied from the source because find_earlier_checkout later
  // compares it.
  DriveStateBuilder builder(allocator_);
  builder.set_drive_number(number)
      .set_mount_name(name)
      .set_mounted(true)
      .set_read_only(true)
      .set_local_head(OBJECT_NONE)
      .set_remote_head(OBJECT_NONE)
      .set_remote_uri(source->remote_uri.get())
      .set_mount_path(source->mount_path.get());
  // The record has to be stored before local_head_create runs, as that call is given only the
  // drive's number.
  if (!DriveDB::insert_drive(txn, builder.finish())) return CommandResult::failure(&txn, "Failed to insert drive");
  ModelResult created;
  {
    DriveDBDelegate delegate(txn);
    created = local_head_create(delegate, allocator_, number, commit_, nullptr);
  }
  // The root tree is looked up only after a failure, to tell files that were never fetched, which
  // the user can remedy, from other errors.
  if (created != ModelResult::SUCCESS && DriveDB::lookup_object(txn, commit->root, allocator_) == nullptr) {
    // The commits come with every sync, their trees only when fetched.
    DriveDB::txn_abort(&txn);
    return CommandResult::error(allocator_, 1, "local head create failed: the commit's files are not on this machine; ",
                                "fetch them first (fetch ", drive_, " ", ObjectIdV1::to_string(allocator_, commit_),
                                ")");
  }
  if (created != ModelResult::SUCCESS) return CommandResult::failure(&txn, "local head create failed");
  // The commit comes before the event, so that the reconciliation can read the new drive; if it
  // fails, no event is sent.
  if (!DriveDB::txn_commit(&txn)) return CommandResult::failure("failed to set drive state");

  // The reconciliation that follows mounts the new drive.
  EventEmitter<CONFIG_CHANGE>::dispatch_event();

  DriveDB::Txn read = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  const DriveState* final_drive_state = DriveDB::lookup_drive(read, number, allocator_);
  DriveDB::txn_abort(&read);
  VEMRAFS_ASSERT_MSG(final_drive_state != nullptr, "final_drive_state != nullptr");
  return {0, false, volume_path(allocator_, final_drive_state)};
}

const DriveState* CommandCheckout::find_earlier_checkout(DriveDB::Txn txn, const DriveState* source) {
  const ConstArray<char> remote = source->remote_uri.get();
  // Without a remote there is nothing to match on: two drives with empty URIs would compare equal
  // though they may be unrelated.
  if (remote.empty()) return nullptr;
  ConstArray<const DriveState*> drives;
  if (!DriveDB::lookup_all_drives(txn, allocator_, &drives)) return nullptr;
  for (const DriveState* drive : drives) {
    // An ordinary writable drive can have the same commit as its head; returning it would hand the
    // user a volume that is not a read-only checkout.
    if ((drive->flags & DriveState::FLAG_READ_ONLY) == 0) continue;
    if (!ObjectIdV1::equal(drive->local_head, commit_)) continue;
    if (!same_text(drive->remote_uri.get(), remote)) continue;
    // A copy: the listed record lies in the database's pages, which the
    // transaction's writes and its end give back.
    const uint32_t size = DriveState::size_of(drive);
    void* copy = allocator_->alloc(size);
    std::memcpy(copy, drive, size);
    return static_cast<const DriveState*>(copy);
  }
  return nullptr;
}

// A drive still flagged as mounted needs no write, so the transaction is aborted and its path
// returned. Otherwise the record is stored again under its own number with the mount flag set, and
// the event asks for it to be mounted.
CommandResult CommandCheckout::reuse(DriveDB::Txn txn, const DriveState* earlier) {
  if (earlier->flags & DriveState::FLAG_MOUNT) {
    DriveDB::txn_abort(&txn);
    return {0, false, volume_path(allocator_, earlier)};
  }
  DriveStateBuilder builder(allocator_);
  builder.set_mounted(true).copy_rest_from(earlier);
  if (!DriveDB::insert_drive(txn, builder.finish())) return CommandResult::failure(&txn, "Failed to update drive");
  if (!DriveDB::txn_commit(&txn)) return CommandResult::failure("failed to commit transaction");
  EventEmitter<CONFIG_CHANGE>::dispatch_event();
  return {0, false, volume_path(allocator_, earlier)};
}

// Draws 16-bit random numbers until one is free; as 0 is rejected, the result lies between 1 and
// 65535.
uint32_t CommandCheckout::free_drive_number(DriveDB::Txn txn, Allocator* allocator) {
  while (true) {
    const uint32_t number = create_random_uint16();
    if (number != 0 && DriveDB::lookup_drive(txn, number, allocator) == nullptr) return number;
  }
}

// The integer division drops the milliseconds: 1710426612345 becomes 1710426612000 before it is
// formatted.
ConstArray<char> CommandCheckout::checkout_name(Allocator* allocator, ConstArray<char> base, int64_t commit_time_ms) {
  // Whole seconds first: the time is broken down from seconds.
  const std::string time = local_time_text(commit_time_ms / 1000 * 1000, CHECKOUT_TIME_FORMAT);
  return stream_text(allocator, base, "_", time, "_readonly");
}

// Prefers the path of a live mount, since that is where the volume really is; a drive not mounted
// yet gets the path worked out from its record.
ConstArray<char> CommandCheckout::volume_path(Allocator* allocator, const DriveState* drive) {
  if (Mount* mount = MountsManager::find(drive->drive_number)) {
    // A mount whose path is still empty falls through to the derived path.
    if (!mount->mount_path.empty()) return allocator->copy_string({mount->mount_path.size(), mount->mount_path.data()});
  }
  ConstArray<char> base = drive->mount_path.get();
  const std::string& default_base = default_mount_base();
  if (base.empty()) base = {default_base.size(), default_base.data()};
  // The stored mount name is sanitized first, so that it can serve as a single path component.
  const std::string name = sanitize_volume_name(drive->mount_name.get());
  return OSPath::to_string(allocator, OSPath::join(allocator, {base, ConstArray<char>{name.size(), name.data()}}));
}

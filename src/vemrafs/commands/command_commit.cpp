/*
 * Runs "commit" and "reset" in two steps: prepare turns the options into members, then
 * execute_with_write_txn does the work in one write transaction. Both read the drive's record,
 * copy out what they need before it is rewritten, and leave the head move to local_head_commit or
 * local_head_reset through a DriveDBDelegate. Their announcements differ in order: commit
 * dispatches its event once the transaction is stored, while reset tells the mounts before
 * txn_commit and starts the sync after it.
 */
#include "vemrafs/commands/command_commit.h"

#include <cstring>
#include <string_view>

#include "abstract/base/assert.h"
#include "abstract/model/commit.h"
#include "abstract/model/object_relations.h"
#include "abstract/model/patch_invert.h"
#include "abstract/model/rebase.h"
#include "abstract/types/hash.h"
#include "abstract/types/object.h"
#include "abstract/types/patch_packed.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_state_builder.h"
#include "common/event_emitter.h"
#include "common/event_emitter_inodes_change.h"
#include "vemrafs/commands/command_query.h"
#include "vemrafs/drive/drive_connection.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/mounts_manager.h"

namespace {

// The && means "reset" is defined only if defining "commit" returned true.
const bool commit_registered =
    CommandDef::define<CommandCommit>("commit") && CommandDef::define<CommandReset>("reset");

constexpr std::string_view FIRST_COMMIT_KEYWORD = "first-commit";

// The drive's local patch, copied out of the database map into the
// allocator and unpacked there: the record it came from may be rewritten
// (and its pages reused) by the writes that follow in the transaction.
Patch take_local_patch(Allocator* allocator, const PatchPacked* stored) {
  const uint32_t size = PatchPacked::size_of(stored);
  auto* copy = static_cast<PatchPacked*>(allocator->alloc(size));
  std::memcpy(static_cast<void*>(copy), stored, size);
  return patch_unpack(allocator, copy);
}

ConstArray<char> hex_id(Allocator* allocator, const ObjectIdV1& id) { return ObjectIdV1::to_string(allocator, id); }

// The first commit of the chain that ends at head: the one whose parent is
// OBJECT_NONE. Fails with the id of the first link that is no stored commit.
CommandResult find_first_commit(Allocator* allocator, DriveDB::Txn txn, const ObjectIdV1& head, ObjectIdV1* first) {
  ObjectIdV1 at = head;
  // For a chain A <- B <- C with head C, at goes C, B, A; A's parent is OBJECT_NONE, so the loop
  // ends with A.
  while (true) {
    const ObjectCommit* commit = as_commit(DriveDB::lookup_object(txn, at, allocator));
    // The transaction stays open here; the caller aborts it when the code is not 0.
    if (commit == nullptr) return CommandResult::error(allocator, 1, "can't locate object: ", hex_id(allocator, at));
    if (ObjectIdV1::equal(commit->parent, OBJECT_NONE)) break;
    at = commit->parent;
  }
  *first = at;
  return {};
}

// Tells the drive's mounts that its tree changed as the patch says, inside
// the transaction that made the change, and queues the inode change event.
void announce_tree_change(uint32_t drive, DriveDB::Txn txn, const Patch& change) {
  // Reset passes PATCH_NONE when the head did not move; then neither the mounts nor the event hear
  // anything.
  if (change.is_noop()) return;
  MountsManager::handle_remote_patch(drive, txn, change);
  EventEmitterINodesChange<INODES_CHANGE>::dispatch_event_async(change);
}

}  // namespace

// --- commit ------------------------------------------------------------------

ICommand::PrepareResult CommandCommit::prepare(Options* options, ConstArray<char>* error) {
  if (!options->use_extra_argument(0, &drive_)) return refuse(error, "Requires argument <drive number>");
  if (const auto* author = options->use_option<ConstArray<char>>("--author")) author_ = *author;
  return NEEDS_WRITE_TXN;
}

CommandResult CommandCommit::execute_with_write_txn(DriveDB::Txn txn) {
  const DriveState* drive = DriveDB::lookup_drive(txn, drive_, allocator_);
  if (drive == nullptr) return CommandResult::failure(&txn, "Failed to get root drive");
  // Having nothing to commit counts as success (code 0), but the transaction must still be ended.
  if (drive->local_patch.get() == nullptr) {
    DriveDB::txn_abort(&txn);
    return {0, false, str("No changes to commit")};
  }

  // Copied: the drive's record is rewritten by the commit.
  ConstArray<char> author = !author_.empty() ? author_ : allocator_->copy_string(drive->user.get());
  // A list of one or no entries that points at the local author, which must therefore outlive the
  // local_head_commit call.
  ConstArray<ConstArray<char>> authors{author.empty() ? 0u : 1u, &author};

  Hash machine_id;
  if (!DriveDB::get_machine_id(txn, &machine_id)) return CommandResult::failure(&txn, "Failed to get machine ID");

  // Taken before the commit rewrites the record, because the event below has to carry the patch
  // that was committed.
  const Patch committed = take_local_patch(allocator_, drive->local_patch.get());
  ModelResult result;
  {
    // The block ends the delegate's life before the transaction is aborted or committed.
    DriveDBDelegate delegate(txn);
    result = local_head_commit(delegate, drive_, authors, machine_id, CommandQuery::clock_ms(), COMMIT_OPTIONS);
  }
  if (result != ModelResult::SUCCESS) return CommandResult::failure(&txn, "Failed to create commit");

  // The earlier pointer describes the drive before the commit, so the record is looked up again.
  // The new head is copied by value because it is needed after the transaction has ended.
  const DriveState* drive_new = DriveDB::lookup_drive(txn, drive_, allocator_);
  VEMRAFS_ASSERT_MSG(drive_new != nullptr, "drive_new != nullptr");
  const ObjectIdV1 new_head = drive_new->local_head;
  if (!DriveDB::txn_commit(&txn)) return CommandResult::failure("Failed to update drive");

  // Dispatched only after txn_commit succeeded, so listeners never hear of a commit that was not
  // stored. The event is a local passed as raw bytes; its address is good only until this function
  // returns.
  LocalHeadCommitEvent event{drive_, committed};
  EventEmitterBase::get(LOCAL_HEAD_COMMIT)->dispatch_event({sizeof event, reinterpret_cast<const unsigned char*>(&event)});
  return CommandResult::success(allocator_, "New local_head: ", hex_id(allocator_, new_head));
}

// --- reset -------------------------------------------------------------------

ICommand::PrepareResult CommandReset::prepare(Options* options, ConstArray<char>* error) {
  in_daemon_ = options->ipc_connection_id != -1;
  if (!options->use_extra_argument(0, &drive_)) return refuse(error, "Requires argument <drive number>");
  ConstArray<char> target;
  // The mode is 1 without a target, 7 for "first-commit" and 2 for a commit id. A commit id leaves
  // DROP_LOCAL_PATCH unset, which is why execute refuses it while a local patch exists.
  if (!options->use_extra_argument(1, &target)) {
    mode_ = DROP_LOCAL_PATCH;
  } else if (to_string_view(target) == FIRST_COMMIT_KEYWORD) {
    mode_ = DROP_LOCAL_PATCH | MOVE_HEAD | TO_FIRST_COMMIT;
  } else if (ObjectIdV1::from_string(&target_, target)) {
    mode_ = MOVE_HEAD;
  } else {
    *error = stream_text(allocator_, "Invalid object ID: ", target);
    return PREPARE_FAILED;
  }
  return NEEDS_WRITE_TXN;
}

CommandResult CommandReset::execute_with_write_txn(DriveDB::Txn txn) {
  const DriveState* drive = DriveDB::lookup_drive(txn, drive_, allocator_);
  if (drive == nullptr) return CommandResult::failure(&txn, "failed to get drive state");
  // A value: the record is rewritten below.
  ObjectIdV1 head = drive->local_head;

  Patch dropped = PATCH_NONE;
  if (drive->local_patch.get() != nullptr) {
    if ((mode_ & DROP_LOCAL_PATCH) == 0) {
      return CommandResult::failure(
          &txn, "Drive has local changes! Please reset these first before resetting to a commit.");
    }
    dropped = take_local_patch(allocator_, drive->local_patch.get());
    DriveStateBuilder clean(allocator_);
    clean.set_local_patch(nullptr).copy_rest_from(drive);
    if (!DriveDB::insert_drive(txn, clean.finish())) return CommandResult::failure(&txn, "failed to update drive state");
  }

  ObjectIdV1 target = target_;
  if (mode_ & TO_FIRST_COMMIT) {
    // Without a head there is no chain to walk. Aborting also brings back a local patch dropped
    // just above.
    if (ObjectIdV1::equal(head, OBJECT_NONE)) return CommandResult::failure(&txn, "drive contains no commits");
    CommandResult found = find_first_commit(allocator_, txn, head, &target);
    if (found.code != 0) {
      DriveDB::txn_abort(&txn);
      return found;
    }
  }

  Patch view = PATCH_NONE;
  // If the head already is the target, as with "first-commit" on a drive with a single commit, the
  // remote check and the move are skipped and only the local patch goes.
  if ((mode_ & MOVE_HEAD) && !ObjectIdV1::equal(head, target)) {
    // The limit applies only once a remote head is known. With A <- B <- C and the remote head at
    // B, a reset to C passes and one to A is refused. The refusal aborts, so a patch dropped for
    // "first-commit" stays in the database.
    if (drive->remote_uri.size != 0 && !ObjectIdV1::equal(drive->remote_head, OBJECT_NONE) &&
        !ObjectRelations::is_descendant(DriveDBDelegate(txn), target, drive->remote_head)) {
      DriveDB::txn_abort(&txn);
      return {1, false,
              stream_text(allocator_, "Drive ", drive_,
                          " follows its remote, and the next sync would move the local head forward again. "
                          "To see an older commit use 'checkout ",
                          drive_, " <commit id>'.")};
    }
    ModelResult result;
    {
      DriveDBDelegate delegate(txn);
      // Fills view with the tree's change from the old head to the target, for the mounts below.
      result = local_head_reset(delegate, allocator_, drive_, target, 0, &view, nullptr);
    }
    if (result != ModelResult::SUCCESS) return CommandResult::failure(&txn, "reset failed");
    head = target;
  }

  // The mounts learn what the drive's tree lost and gained, so that a
  // mounted volume stops showing the old tree.
  if (in_daemon_) {
    // The inverse undoes what the mounts still show: a file the local patch added is reported as
    // removed. It goes first because the local patch lay on top of the old head, and view starts
    // from that head's tree.
    if (!dropped.is_noop()) announce_tree_change(drive_, txn, patch_invert(allocator_, dropped));
    announce_tree_change(drive_, txn, view);
  }
  if (!DriveDB::txn_commit(&txn)) return CommandResult::failure("failed to set drive state");

  // Comes after txn_commit so that the sync starts from the stored head. A drive may have no
  // connection, in which case there is nothing to wake.
  if (DriveConnection* connection = global::get_drive_connection_for_drive(drive_)) connection->sync();
  return CommandResult::success(allocator_, "local head set to: ", hex_id(allocator_, head));
}

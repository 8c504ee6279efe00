/*
 * Carries chosen paths from one drive's tree to another's by making a new commit. For splice-out
 * the new root comes from the master's tree and the commit goes onto the sub-drive; for splice-in
 * the sub-drive's tree is worked into the master's and the commit goes onto the master. prepare()
 * parses the mode, drives and paths and asks for a write transaction. execute_with_write_txn()
 * then checks both drives, calls splice, which stores the commit, and move_head, which makes it
 * the local head. In the daemon, mounts are told before the transaction is committed and listeners
 * after it.
 */
#include "vemrafs/commands/command_test_sub_drives.h"

#include <cstring>
#include <string_view>

#include "abstract/base/dynamic_array.h"
#include "abstract/model/local_head.h"
#include "abstract/model/rebase.h"
#include "abstract/model/subdrive_spec.h"
#include "abstract/model/tree_splice.h"
#include "abstract/types/object.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter_inodes_change.h"
#include "vemrafs/commands/command_config.h"
#include "vemrafs/mount/mounts_manager.h"

namespace subd {

const bool test_sub_drives_registered = CommandDef::define<CommandTestSubDrives>("test:sub_drives");

constexpr char USAGE[] = "Usage: splice-out|splice-in <# master drive> <# subdrive> [<path> <path> <path> ...]";
constexpr char PATHS_USAGE[] = "Usage: <drive num master> <drive num sub> [<path> <path> <path> ...]";
// Arguments before the paths: the mode and the two drive numbers.
constexpr size_t FIRST_PATH_ARGUMENT = 3;

// Zero is refused along with a missing or unparsable number, and *drive is written only on
// success.
bool read_drive_number(Options* options, size_t index, uint32_t* drive) {
  unsigned int number = 0;
  if (!options->use_extra_argument(index, &number) || number == 0) return false;
  *drive = number;
  return true;
}

// A terminated copy of an argument's text.
const char* terminated(Allocator* allocator, ConstArray<char> text) {
  // The argument is a length and a pointer, while Path::from_c_string takes no length, so one more
  // byte is needed for the terminator.
  auto* copy = static_cast<char*>(allocator->alloc(text.size + 1));
  std::memcpy(copy, text.data, text.size);
  copy[text.size] = 0;
  return copy;
}

// Local heads are keyed by their first 20 bytes.
bool same_head(const ObjectIdV1& a, const ObjectIdV1& b) {
  return ObjectIdV2::equal(ObjectIdV1::to_v2(a), ObjectIdV1::to_v2(b));
}

// Reports a missing commit through found, so callers need not read a meaning into an OBJECT_NONE
// root.
ObjectIdV1 commit_root(const IModelDelegate& delegate, const ObjectIdV1& id, bool* found) {
  const ObjectCommit* commit = as_commit(delegate.object(id));
  *found = commit != nullptr;
  return commit != nullptr ? commit->root : OBJECT_NONE;
}

}  // namespace subd

ICommand::PrepareResult CommandTestSubDrives::prepare(Options* options, ConstArray<char>* error) {
  // Set only when the command arrived over an IPC connection; it decides later whether mounts and
  // event listeners are told.
  in_daemon_ = options->ipc_connection_id != -1;
  ConstArray<char> mode;
  if (!options->use_extra_argument(0, &mode)) return refuse(error, subd::USAGE);
  const std::string_view word(mode.data, mode.size);
  if (word != "splice-out" && word != "splice-in") return refuse(error, subd::USAGE);
  splice_in_ = word == "splice-in";
  if (!subd::read_drive_number(options, 1, &master_) || !subd::read_drive_number(options, 2, &sub_)) {
    return refuse(error, subd::USAGE);
  }
  if (master_ == sub_) return refuse(error, "drive num master and drive sub dst can't be equal");

  DynamicArray<const Path*> paths(allocator_);
  for (size_t index = subd::FIRST_PATH_ARGUMENT; index < options->arguments.size; ++index) {
    ConstArray<char> text;
    if (!options->use_extra_argument(index, &text)) continue;
    const Path* path = Path::from_c_string(allocator_, subd::terminated(allocator_, text), '/');
    // A path without names is the whole drive, which no sub-drive splits.
    if (path->components.size == 0) return refuse(error, "Paths must name a folder or file below the root");
    paths.push_back(path);
  }
  if (paths.size == 0) return refuse(error, subd::PATHS_USAGE);
  paths_ = paths.get();
  return NEEDS_WRITE_TXN;
}

// Failures are collected as text, and each later step runs only while there is none. The checks go
// from the drives' existence to their heads and then to local patches, so the first obstacle is
// the one reported. A sub-drive without a head is refused only for splice-in; splice-out can give
// it its first commit.
CommandResult CommandTestSubDrives::execute_with_write_txn(DriveDB::Txn txn) {
  Patch master_view = PATCH_NONE;
  Patch sub_view = PATCH_NONE;
  const char* failure = nullptr;
  {
    DriveDBDelegate delegate(txn);
    // Read as values: the drive records are rewritten below.
    const ObjectIdV1 master_head = delegate.local_head(master_);
    const ObjectIdV1 sub_head = delegate.local_head(sub_);
    Allocator records;
    if (DriveDB::lookup_drive(txn, master_, &records) == nullptr) {
      failure = "Master drive doesn't exist";
    } else if (DriveDB::lookup_drive(txn, sub_, &records) == nullptr) {
      failure = "Sub drive doesn't exist";
    } else if (ObjectIdV1::equal(master_head, OBJECT_NONE)) {
      failure = "Master drive doesn't have a local head";
    } else if (splice_in_ && ObjectIdV1::equal(sub_head, OBJECT_NONE)) {
      failure = "Subdrive doesn't have a local head";
    } else if (delegate.local_patch(master_) != nullptr) {
      failure = "Master drive has a local patch";
    } else if (delegate.local_patch(sub_) != nullptr) {
      failure = "Sub drive has a local patch";
    }

    ObjectIdV1 commit{};
    if (failure == nullptr) failure = splice(delegate, master_head, sub_head, &commit);
    // Only the receiving drive moves: the master for splice-in, the sub-drive for splice-out. The
    // other drive's view stays PATCH_NONE, so the loops below act on at most one drive.
    if (failure == nullptr && splice_in_) failure = move_head(delegate, master_, master_head, commit, &master_view);
    if (failure == nullptr && !splice_in_) failure = move_head(delegate, sub_, sub_head, commit, &sub_view);
  }
  if (failure != nullptr) return CommandResult::failure(&txn, failure);

  if (in_daemon_) {
    // Has to precede txn_commit, because the mounts receive the still open transaction together
    // with the patch.
    for (const auto& [drive, view] : {std::pair{master_, master_view}, std::pair{sub_, sub_view}}) {
      if (!view.is_noop()) MountsManager::handle_remote_patch(drive, txn, view);
    }
  }
  if (!DriveDB::txn_commit(&txn)) return CommandResult::failure("DriveDB::txn_commit() failed");
  // Sent only once the commit has succeeded, so listeners do not hear of a change that was never
  // stored.
  if (in_daemon_) {
    for (const Patch& view : {master_view, sub_view}) {
      if (!view.is_noop()) EventEmitterINodesChange<INODES_CHANGE>::dispatch_event_async(view);
    }
  }
  return {0, true, {}};
}

// With "splice-out 1 2 docs", the root is built from drive 1's tree and the "docs" path, and the
// commit's parent is drive 2's head; with "splice-in 1 2 docs", both trees are read and the parent
// is drive 1's head. Returns null on success or the failure text, as store_commit and move_head
// do.
const char* CommandTestSubDrives::splice(IModelDelegate& delegate, const ObjectIdV1& master_head,
                                         const ObjectIdV1& sub_head, ObjectIdV1* commit) {
  const SubdriveSpec* spec = SubdriveSpec::build(allocator_, paths_, SubdriveSpec::FLAG_SUBTREE);
  bool found = false;
  const ObjectIdV1 master_root = subd::commit_root(delegate, master_head, &found);
  if (!found) return "Can't fetch master commit";
  if (splice_in_) {
    const ObjectIdV1 sub_root = subd::commit_root(delegate, sub_head, &found);
    if (!found) return "Can't fetch subdrive commit";
    ObjectIdV1 new_root{};
    if (tree_splice_in(delegate, spec, master_root, sub_root, &new_root) != ModelResult::SUCCESS) {
      return "tree_splice_in() failed";
    }
    return store_commit(delegate, new_root, master_head, commit);
  }
  ObjectIdV1 new_root{};
  if (tree_splice_out(delegate, spec, master_root, &new_root) != ModelResult::SUCCESS) {
    return "tree_splice_out() failed";
  }
  return store_commit(delegate, new_root, sub_head, commit);
}

// The id is the hash of the finished object, so it can be computed only after the build. The
// object is stored before move_head makes the drive point at it.
const char* CommandTestSubDrives::store_commit(IModelDelegate& delegate, const ObjectIdV1& root,
                                               const ObjectIdV1& parent, ObjectIdV1* commit) {
  const Object* object = build_default_author_commit(allocator_, root, parent);
  if (object == nullptr) return "Failed to build commit";
  *commit = ObjectIdV1::from_hash(Object::compute_hash(object));
  if (!delegate.put_object(*commit, object)) return "Failed to insert object";
  return nullptr;
}

// The view is filled only by the reset of an existing head. It stays a no-op when the head is
// unchanged or the drive had none, and the caller then notifies nobody.
const char* CommandTestSubDrives::move_head(IModelDelegate& delegate, uint32_t drive, const ObjectIdV1& old_head,
                                            const ObjectIdV1& head, Patch* view) {
  if (subd::same_head(old_head, head)) return nullptr;
  // A drive without commits has no tree to move from: its local state is
  // built from the new commit, and no mount can show it yet.
  if (ObjectIdV1::equal(old_head, OBJECT_NONE)) {
    if (local_head_create(delegate, allocator_, drive, head, nullptr) != ModelResult::SUCCESS) {
      return "local_head_reset() failed";
    }
    return nullptr;
  }
  if (local_head_reset(delegate, allocator_, drive, head, 0, view, nullptr) != ModelResult::SUCCESS) {
    return "local_head_reset() failed";
  }
  return nullptr;
}

/*
 * Turns a kernel rename or unlink into one model patch, committed in a read-write transaction.
 * Both operations decode the names, take a snapshot of the file about to leave the tree with
 * leaving_file, let the model build the patch, and pass patch and snapshot to
 * commit_patch_and_reply. That function sends the reply once a patch exists; the earlier exits
 * send their own, so a request is answered once. The snapshot has to come before the model call,
 * because the patch changes what the derive functions see inside the transaction.
 */
#include "vemrafs/mount/fuse_ops_rename.h"

#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

#include "abstract/base/allocator.h"
#include "abstract/model/derive.h"
#include "abstract/model/file_tree_ops.h"
#include "abstract/types/inode.h"
#include "abstract/utils/dot_names.h"
#include "abstract/utils/name_safety.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter_inodes_change.h"
#include "common/logging.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/fuse_logger.h"
#include "vemrafs/mount/fuse_op_common.h"
#include "vemrafs/mount/fuse_ops_open.h"
#include "vemrafs/mount/node_handle.h"

namespace {

// This file's profiler thread numbering.
struct FuseOpsRenameThreads {};

// Failures without a case of their own, a missing source name among them, reach the caller as
// ENOENT.
int rename_errno(ModelResult result) {
  switch (result) {
    case ModelResult::NAME_TOO_LONG: return ENAMETOOLONG;
    case ModelResult::TREE_NOT_EMPTY: return ENOTEMPTY;
    case ModelResult::TOO_LARGE: return ENOSPC;
    default: return ENOENT;
  }
}

int unlink_errno(ModelResult result) {
  switch (result) {
    case ModelResult::READONLY: return EACCES;
    case ModelResult::TREE_NOT_EMPTY: return ENOTEMPTY;
    default: return ENOENT;
  }
}

}  // namespace

// A result counts only when its ino is set. For a directory the attributes are already filled in
// although ino is still 0, so callers must test ino first.
LeavingFile leaving_file(const IModelDelegate& delegate, uint64_t dir, ConstArray<char> name, uint64_t moving) {
  LeavingFile file;
  uint64_t ino = 0;
  // If the target name already leads to the entry being renamed, nothing is replaced, and its open
  // handle must not be detached.
  if (derive_entry_ino(delegate, dir, name, &ino, true) != ModelResult::SUCCESS || ino == moving) return file;
  if (derive_attributes(delegate, ino, &file.attributes, Attr::ALL) != ModelResult::SUCCESS ||
      file.attributes.type != Object::TYPE_FILE_NODE) {
    return file;
  }
  // The stored times stand in for those the patch will not show any more.
  if (const INode* inode = delegate.inode(ino); inode != nullptr) {
    if (file.attributes.time_content_modified == 0) file.attributes.time_content_modified = inode->time_content_modified;
    if (file.attributes.time_metadata_modified == 0) {
      file.attributes.time_metadata_modified = inode->time_metadata_modified;
    }
  }
  // Set last, so that each early return above leaves ino at 0, which means no file leaves.
  file.ino = ino;
  return file;
}

void commit_patch_and_reply(fuse_req_t req, MountContext* ctx, DriveDB::Txn* txn, const Patch& patch,
                            std::initializer_list<KernelName> asked, const LeavingFile& leaving) {
  // The permission check needs the transaction still open. A refusal returns without committing
  // and relies on the caller's abort to drop the patch; an empty patch skips the check but is
  // still committed and answered.
  if (!patch.is_noop()) {
    if (!patch_check_allowed(*txn, ctx->drive_number, patch)) {
      reply_error(req, EACCES);
      return;
    }
  }
  const bool committed = fuse_op_commit(txn);
  if (committed && leaving.ino != 0) handle_detach(ctx, leaving.ino, leaving.attributes);
  // Queued only once committed: a lookup the notice causes must find the
  // new state.
  if (committed && asked.size() != 0) queue_inval_other_spellings(ctx, patch, asked);
  reply_error(req, committed ? 0 : EACCES);
  // Queued for the main loop once answered: queueing may wait for the
  // loop, and its listeners read the committed state later anyway.
  if (committed && !patch.is_noop()) EventEmitterINodesChange<INODES_CHANGE>::dispatch_event_async(patch);
}

void fuse_op_rename(fuse_req_t req, fuse_ino_t parent_in, const char* name, fuse_ino_t newparent_in,
                    const char* newname) {
  fuse_profiler_register_thread<FuseOpsRenameThreads>();
  ProfileScope scope("fuse_op_rename");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t parent = fuse_op_ino(ctx, parent_in);
  uint64_t newparent = fuse_op_ino(ctx, newparent_in);
  fuse_logger->trace("rename({}, \"{}\", new: {}, name: \"{}\")", parent, name, newparent, newname);
  // Compares the raw spellings, so an identical rename is answered before an event is recorded or
  // the single writer is waited for.
  if (parent == newparent && std::strcmp(name, newname) == 0) {
    reply_error(req, 0);
    return;
  }
  MountEventFields fields;
  fields.ino = parent;
  fields.ino2 = newparent;
  fields.name = name;
  fields.name2 = newname;
  fuse_op_record(req, ctx, MountEventRecord::RENAME, fields);

  // Declared outside the block because the decoded names and the patch built with it are used
  // until commit_patch_and_reply returns.
  AllocatorFixed<1024> allocator;
  DriveDB::Txn txn = fuse_op_txn_begin(DriveDB::Txn::READWRITE);
  {
    DriveDBDelegate delegate(txn);
    ConstArray<char> decoded = name_safe_to_unsafe(&allocator, str(name));
    ConstArray<char> new_decoded = name_safe_to_unsafe(&allocator, str(newname));
    if (name_is_dot_or_dot_dot(decoded) || name_is_dot_or_dot_dot(new_decoded)) {
      // Escaped spellings of "." and ".." are no names of entries.
      reply_error(req, EINVAL);
    } else if (parent == newparent && decoded == new_decoded) {
      // Two spellings of one stored name ("a^{3a}b" and "a:b"): nothing
      // moves, and the model must not be asked to move an entry onto
      // itself.
      reply_error(req, 0);
    } else {
      // Placed after the exits above, so a rename that moves nothing warns nobody. The warning is
      // given even if the rename fails afterwards.
      check_unsafe_name(ctx, delegate, newparent, new_decoded, "rename");
      uint64_t moving = 0;
      // The result is not checked here: file_tree_op_rename decides the answer for a missing
      // source.
      derive_entry_ino(delegate, parent, decoded, &moving, true);
      const LeavingFile replaced = leaving_file(delegate, newparent, new_decoded, moving);
      Patch patch = PATCH_NONE;
      ModelResult result =
          file_tree_op_rename(delegate, &allocator, parent, newparent, decoded, new_decoded, &patch, true);
      if (result != ModelResult::SUCCESS) {
        reply_error(req, rename_errno(result));
      } else {
        // Passes the names as the kernel spelled them, not decoded: for a request with "a^{3a}b",
        // that spelling is the asked one and "a:b" is another spelling to invalidate.
        commit_patch_and_reply(req, ctx, &txn, patch, {{parent, str(name)}, {newparent, str(newname)}}, replaced);
      }
    }
  }
  // Reached on every path after the transaction began; it drops the patch of a refused or failed
  // request and does nothing after a commit.
  DriveDB::txn_abort(&txn);
}

void fuse_op_unlink(fuse_req_t req, fuse_ino_t parent_in, const char* name) {
  fuse_profiler_register_thread<FuseOpsRenameThreads>();
  ProfileScope scope("fuse_op_unlink");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t parent = fuse_op_ino(ctx, parent_in);
  fuse_logger->trace("unlink({}, \"{}\")", parent, name);
  MountEventFields fields;
  fields.ino = parent;
  fields.name = name;
  fuse_op_record(req, ctx, MountEventRecord::UNLINK, fields);

  AllocatorFixed<1024> allocator;
  DriveDB::Txn txn = fuse_op_txn_begin(DriveDB::Txn::READWRITE);
  {
    DriveDBDelegate delegate(txn);
    ConstArray<char> decoded = name_safe_to_unsafe(&allocator, str(name));
    // Tested after decoding, so an escaped spelling of ".." is caught too.
    if (decoded == ConstArray<char>{2, ".."}) {
      reply_error(req, ENOTEMPTY);
    } else {
      // For a directory this yields ino 0, so removing one detaches no handle.
      const LeavingFile unlinked = leaving_file(delegate, parent, decoded);
      Patch patch = PATCH_NONE;
      ModelResult result = file_tree_op_unlink(delegate, &allocator, parent, decoded, &patch);
      if (result != ModelResult::SUCCESS) {
        reply_error(req, unlink_errno(result));
      } else {
        commit_patch_and_reply(req, ctx, &txn, patch, {{parent, str(name)}}, unlinked);
      }
    }
  }
  DriveDB::txn_abort(&txn);
}

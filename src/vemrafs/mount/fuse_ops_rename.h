// Renaming and removing entries of a mounted drive: fuse_op_rename and
// fuse_op_unlink (which the table enters for rmdir as well, so neither
// request checks the node's type), and the end every write of the drive's
// local state shares here and in the extended-attribute operations.
//
// Each request is one read-write transaction: the model's file-tree
// operation adds its patch to the local state inside it, and a refused or
// failed request aborts it, dropping the patch. Neither operation takes the
// mount's open_nodes_mutex or touches the open handles of the moved or
// removed file.
//
// Thread safety: any thread; writers are serialised by the database's
// single read-write transaction.
#pragma once

#include "abstract/model/derive.h"
#include "abstract/types/patch.h"
#include "common/db/drive_db.h"
#include "vemrafs/mount/fuse_api.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/remote_invalidation.h"

// Moves or renames an entry; an existing target is replaced, a non-empty
// target directory is ENOTEMPTY.
void fuse_op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname);
// Removes a file or an empty directory.
void fuse_op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name);

// The file an unlink, or a rename over it, takes out of the tree, as it
// is before: ino 0 when there is none (no such name, the entry renamed
// itself, a directory).
struct LeavingFile {
  uint64_t ino = 0;
  DeriveAttributes attributes{};
};
// The file that dir's entry name shows, unless it is moving (the entry a
// rename moves onto the name, which stays in the tree).
LeavingFile leaving_file(const IModelDelegate& delegate, uint64_t dir, ConstArray<char> name, uint64_t moving = 0);

// Ends a write of the drive's local state and answers: a patch with
// operations must pass the drive's sub-drive specification (EACCES); then
// the commit (fuse_op_commit; failure: EACCES) and the success reply,
// after which a committed patch with operations is announced with
// INODES_CHANGE. Names the patch changed in spellings other than the
// request's (asked) are invalidated after the commit. Once committed, and
// before the reply, the open handle of a file the patch took out of the
// tree (leaving) is detached (handle_detach), so that the caller's next
// write through a descriptor of it already finds it so.
// REQUIRES: *txn is the request's read-write transaction; the caller
// aborts it afterwards (nothing when committed).
void commit_patch_and_reply(fuse_req_t req, MountContext* ctx, DriveDB::Txn* txn, const Patch& patch,
                            std::initializer_list<KernelName> asked = {}, const LeavingFile& leaving = {});

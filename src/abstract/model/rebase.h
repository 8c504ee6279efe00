// Reset and rebase: moving a drive's local state onto a new head.
//
// When the drive server announces a new head, local_head_rebase decides from
// the relation between the local head and the remote head what to do:
// nothing (equal, or the remote head is behind), a fast-forward reset (the
// local tree becomes the remote tree and the inodes follow), or a three-way
// rebase (the local patch becomes a temporary commit, is merged with the
// remote head against the common base, and what is left of the local
// changes becomes the new local patch on top of the remote head).
//
// Both keep inode numbers stable: an inode keeps its number as long as its
// node exists before and after, so open files and kernel caches stay
// valid. The caller receives a patch with inode numbers that describes how
// the user's view changed, to notify the file system.
//
// Missing roots are not an error of the drive: the operations list the root
// trees that a commit names but that are not stored, return MISSING_ROOTS,
// and the caller fetches them and calls again.
//
// The model writes through the delegate and never undoes: when an
// operation fails half way, what it wrote stays and the caller aborts its
// transaction.
//
// Thread safety: runs on the caller's thread inside the delegate's
// transaction.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"
#include "abstract/types/hash.h"
#include "abstract/types/object_id.h"
#include "abstract/types/patch.h"

// Both operations allocate their outputs from allocator.
// REQUIRES: allocator is not null.

// Changes the drive's local state to target: the difference between the
// head's tree and the target's tree is bound to the drive's inodes (new
// nodes get new inodes, nodes that leave become FLAG_UNLINKED), the inodes
// are rebound and stamped, and the local head becomes target with no local
// patch and the same root ino. A reset to the current head rewrites the
// head unchanged and keeps every inode.
//
// view_out (may be null) is set to PATCH_NONE first and receives, on
// success, a deep copy in allocator of the difference with inode numbers.
// reserved is not read (pass 0).
// Results: INVALID_DATA (the drive has a local patch; nothing written, or a
// head or target that is not a commit), OBJECT_NOT_FOUND (head or target
// missing), MISSING_ROOTS (the head's and then the target's root tree, each
// when not stored, listed in *missing_roots_out from allocator when it is
// given; nothing written), failures of the diff, of linking and of
// update_inodes / update_inode_timestamps, PUT_LOCAL_HEAD_FAILED.
ModelResult local_head_reset(IModelDelegate& delegate, Allocator* allocator, uint32_t drive,
                             const ObjectIdV1& target, uint8_t reserved, Patch* view_out,
                             ConstArray<ObjectIdV1>* missing_roots_out);

// Moves the drive's local state onto remote_head: nothing when the heads
// are equal or the remote head is behind (view PATCH_NONE, the local patch
// kept), a fast-forward local_head_reset when the local head is behind and
// there is no local patch, and a three-way rebase otherwise (diverged, or
// behind with a local patch). machine_id stamps the temporary commits of a
// three-way rebase.
//
// Before anything is written the remote head's root tree and, when the
// remote head has a parent, the parent's root tree must be stored, and so
// must the common base's; the missing ones are listed in
// *missing_roots_out (from allocator, when given) with MISSING_ROOTS.
// view_out (may be null) receives the change of the user's view; a failed
// three-way rebase leaves it untouched. A three-way rebase that fails after
// it cleared the local patch leaves it cleared: the caller aborts the
// transaction and the stored local patch survives.
// Results: LOCAL_HEAD_NOT_FOUND, INVALID_DATA (no root ino, a non-commit,
// unrelated heads), OBJECT_NOT_FOUND, MISSING_ROOTS, failures of head
// comparison, of the reset and of the three-way rebase.
ModelResult local_head_rebase(IModelDelegate& delegate, Allocator* allocator, uint32_t drive,
                              const Hash& machine_id, const ObjectIdV1& remote_head, Patch* view_out,
                              ConstArray<ObjectIdV1>* missing_roots_out);

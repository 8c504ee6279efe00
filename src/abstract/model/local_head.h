// Local head and local patch: a drive's own state on this machine. The
// local head is the commit the user's view is based on, the local patch all
// changes made here since (one squashed patch, or none), and the root ino
// the number of the drive's root inode. The user's tree is the head's tree
// with the local patch applied; its inodes are stored records bound to
// objects.
//
// local_head_create builds the full inode tree of a commit and places two
// local-only files in the root; local_head_add_patch squashes a new change
// into the local patch; update_inode_timestamps and update_inodes are the
// inode upkeep shared by adding, committing and resetting.
//
// The model writes through the delegate and never undoes: when an operation
// fails half way, what it wrote stays and the caller aborts its
// transaction.
//
// Thread safety: runs on the caller's thread inside the delegate's
// transaction; the kept squash is behind a lock of its own. local_head_clock
// is replaced only by tests, before use.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"
#include "abstract/types/patch.h"

// The wall clock that stamps new inodes and changed ones, in milliseconds
// since the Unix epoch.
int64_t local_head_clock_default();
inline int64_t (*local_head_clock)() = local_head_clock_default;

// The local-only files every new drive root receives.
inline constexpr const char* FSEVENTSD_NAME = ".fseventsd";
inline constexpr const char* VOLUME_ICON_NAME = ".VolumeIcon.icns";
// The name the volume icon's bytes are registered under (Embed::define).
inline constexpr const char* VOLUME_ICON_EMBED_NAME = "MACOS_VOLUME_ICON";
// Byte 8 of the root's Finder information: the folder has a custom icon.
inline constexpr uint32_t FINDER_INFO_SIZE = 32;
inline constexpr uint32_t FINDER_INFO_FLAGS_OFFSET = 8;
inline constexpr unsigned char FINDER_INFO_HAS_CUSTOM_ICON = 0x04;

// Creates the drive's local state from a commit: one inode per node of the
// commit's tree (numbered in pre-order, children in stored entry order, all
// three times "now"), then the local head (commit, no local patch, the new
// root ino), then the no-sync files ".fseventsd" and, when the volume icon
// is registered, ".VolumeIcon.icns" in the root. An existing local state of
// the drive is replaced without being read.
// Results: OBJECT_NOT_FOUND (commit or a tree node missing), INVALID_DATA
// (not a commit), MISSING_ROOTS (the root tree is not stored; the root's id
// is returned in *missing_roots, from allocator, when missing_roots is
// given), NEXT_INO_FAILED, PUT_INODE_FAILED, PUT_INO_REF_FAILED,
// PUT_OBJECT_FAILED, PUT_LOCAL_HEAD_FAILED.
ModelResult local_head_create(IModelDelegate& delegate, Allocator* allocator, uint32_t drive,
                              const ObjectIdV1& commit, ConstArray<ObjectIdV1>* missing_roots);

// Squashes patch into the drive's local patch, after stamping the inodes it
// touches. A merge that leaves no operations stores no local patch. A patch
// without operations returns SUCCESS without reading anything. The squash
// written is kept in memory (LocalPatchSquash, one for the process) and
// stands in for the stored patch of the next change while the delegate's
// local_patch_stamp is unchanged; a small change then costs searches in it
// and about one copy of the record (built from the record written before),
// not an unpacking, merge and packing of it all.
// REQUIRES (assertions): every input from 1 on has an ino; input 1
// carries the drive's root ino.
// Results: INVALID_DATA for a patch that fails Patch::is_valid (nothing
// written), update_inode_timestamps' failures, the merger's failures
// (INVALID_PATCH when the squash fails Patch::is_valid, for instance by
// moving a folder into itself; the inode times are then written and the
// caller aborts its transaction), PUT_LOCAL_HEAD_FAILED.
ModelResult local_head_add_patch(IModelDelegate& delegate, uint32_t drive, const Patch& patch);

// Stamps the inodes of the inputs the patch touches with time: the
// metadata time for attribute, time, executable and entry changes (and for
// both ends of every entry change), the content time too for blob and entry
// changes and for a node an entry change unlinks. The access time is never
// changed. Results: INODE_NOT_FOUND, PUT_INODE_FAILED.
ModelResult update_inode_timestamps(IModelDelegate& delegate, const Patch& patch, int64_t time);

// Rebinds each input's inode to its object after the patch has become part
// of a head's tree: object_ids[i] is input i's object after the patch, or
// OBJECT_NONE when it left the tree (the inode becomes FLAG_UNLINKED, keeps
// its times and no-sync data, loses its place). The inode's parent, name
// and children are derived with the patch shown as the drive's local patch.
// Results: INVALID_DATA (not one id per input, or an input without ino;
// nothing written), INODE_NOT_FOUND, derive failures, PUT_INODE_FAILED,
// PUT_INO_REF_FAILED, DEL_INO_REF_FAILED.
ModelResult update_inodes(IModelDelegate& delegate, uint32_t drive, const Patch& patch,
                          ConstArray<ObjectIdV1> object_ids);

// File-tree operations: one change that the mounted file system requests
// (unlink, rename, set or remove an extended attribute, recursive unlink,
// recursive mkdir) turned into a Patch, linked to inodes and squashed into
// the drive's local patch with local_head_add_patch.
//
// Each operation reads the drive's current view through the inode view
// (derive.h), checks the request, records the change together with the
// before-values it replaces, adds it to the local state and hands the added
// patch back in the caller's Patch (PATCH_NONE when no patch was needed).
// Extended attributes that are never synchronised live in the inode record
// and produce no patch. The returned patch and everything it names live in
// the caller's allocator. Nothing is logged here: every failure is the
// ModelResult of the step that failed. A failure before the patch is added
// leaves the local state unchanged, except that a rename that replaces its
// target has already added the target's unlink.
//
// Thread safety: runs on the caller's thread inside the caller's write
// transaction of the drive store; no locks. XATTR_NOSYNC_SET is built
// before main and only read afterwards; file_tree_ops_clock is replaced
// only by tests, before use.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"
#include "abstract/model/patch_builder.h"
#include "abstract/types/hash.h"
#include "abstract/types/patch.h"
#include "abstract/types/path.h"

// The extended-attribute names that stay local to the machine: they are
// kept in the inode record and never synchronised.
extern const DynamicArraySetFixed<ConstArray<char>, StringCompare, 16>& XATTR_NOSYNC_SET;

// The largest value of a local-only attribute, in bytes (4 MiB).
inline constexpr uint64_t XATTR_NOSYNC_MAX_SIZE = 4194304;
// The largest value of a synchronised attribute, in bytes.
inline constexpr uint64_t XATTR_SYNC_MAX_SIZE = 4096;

// The system clock in milliseconds since the Unix epoch.
int64_t file_tree_ops_clock_default();
// The clock behind timestamp_now.
inline int64_t (*file_tree_ops_clock)() = file_tree_ops_clock_default;

// The current time in milliseconds since the Unix epoch.
int64_t timestamp_now();

// The drive number of an inode. INODE_NOT_FOUND when the delegate has no
// such inode, INVALID_DATA when its drive number is 0.
ModelResult get_drive_number(const IModelDelegate& delegate, unsigned long long ino, unsigned int* drive_out);

// Records into the builder the unlink of the entry name in directory
// parent_ino: the parent loses the entry (under its stored form), the child
// is emptied (executable and creation time cleared, user attributes and
// times removed, blob dropped). A directory must be empty unless recursive,
// which first records the unlink of every entry below it. ref_out, when
// given, receives the child's input ref.
// Results: derive failures, READONLY (a local-only child), TREE_NOT_EMPTY.
ModelResult write_unlink_op(IModelDelegate& delegate, PatchBuilder& builder, long long now,
                            unsigned long long parent_ino, ConstArray<char> entry_name, bool recursive,
                            bool case_insensitive, int* ref_out);

// Removes one entry (case-insensitive lookup); a directory must be empty.
// Results: as get_drive_number and write_unlink_op, finish failures,
// local_head_add_patch failures.
ModelResult file_tree_op_unlink(IModelDelegate& delegate, Allocator* allocator, unsigned long long parent_ino,
                                ConstArray<char> entry_name, Patch* out);
// Removes one entry and everything below it.
ModelResult file_tree_op_unlink_recursive(IModelDelegate& delegate, Allocator* allocator,
                                          unsigned long long parent_ino, ConstArray<char> entry_name, Patch* out);

// Moves or renames an entry. With replace an existing other target is
// unlinked first (its unlink is added to the local state on its own and
// squashed into the returned patch). A new name equal to the stored form
// in the same parent gives PATCH_NONE.
// REQUIRES (assertion): the parents or the names differ.
// Results: NAME_TOO_LONG (new name over PatchBuilder::MAX_NAME_LENGTH
// bytes, before anything is read), READONLY (a local-only entry),
// ENTRY_EXISTS (a directory moved into itself or below itself, or a target
// without replace), OBJECT_NOT_A_TREE (a parent is no directory),
// TOO_LARGE (the new parent could not be stored with the new name,
// derive_entry_fits; nothing is stored), the target unlink's failures
// (TREE_NOT_EMPTY), derive, finish and add failures.
ModelResult file_tree_op_rename(IModelDelegate& delegate, Allocator* allocator, unsigned long long parent_ino,
                                unsigned long long newparent_ino, ConstArray<char> entry_name,
                                ConstArray<char> newentry_name, Patch* out, bool replace);

// Sets one extended attribute. A name of XATTR_NOSYNC_SET, or any name on
// a local-only inode, is stored in the inode record (PATCH_NONE); any other
// becomes a patch. Results: INODE_NOT_FOUND, INVALID_DATA (no drive),
// TOO_LARGE (over XATTR_NOSYNC_MAX_SIZE, respectively XATTR_SYNC_MAX_SIZE,
// or an inode record that would outgrow its size word),
// PUT_INODE_FAILED, derive, finish and add failures.
ModelResult file_tree_op_setxattr(IModelDelegate& delegate, Allocator* allocator, unsigned long long ino,
                                  ConstArray<char> name, ConstArray<unsigned char> value, Patch* out);

// Removes one extended attribute: from the inode record when it holds the
// name (PATCH_NONE), else as a patch. Results: INODE_NOT_FOUND,
// XATTR_NOT_FOUND (the attribute exists nowhere), PUT_INODE_FAILED,
// INVALID_DATA (no drive), derive, finish and add failures.
ModelResult file_tree_op_removexattr(IModelDelegate& delegate, Allocator* allocator, unsigned long long ino,
                                     ConstArray<char> name, Patch* out);

// Creates every missing directory of path below the drive's root, each
// with a fresh "dev.vemrafs.uuid" made from seed. PATCH_NONE when every
// component exists. Results: INVALID_DATA (the drive has no root),
// ENTRY_EXISTS (a component is not a directory), TOO_LARGE (the last
// existing directory cannot take one more entry), derive, finish and add
// failures.
ModelResult file_tree_op_mkdir_recursive(IModelDelegate& delegate, Allocator* allocator, unsigned int drive,
                                         const Hash& seed, const Path* path, Patch* out);

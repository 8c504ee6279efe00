// Opening and creating files on a mounted drive: fuse_op_open (with its
// truncating form fuse_op_open_truncate) gives the caller the id of the
// file's one NodeHandle as FUSE file handle, and fuse_op_create adds an
// empty file entry through a patch of the drive's local patch and opens
// it. Neither refuses anything because of the open mode: writability is
// decided at the first write.
//
// Also the helpers the other changing operations share: check_unsafe_name
// (tells listening clients that a new name would have to be escaped on
// another platform), patch_check_allowed (the sub-drive permission check
// of a patch before it is stored), open_cache_file_in_txn (a file's cache
// file, a lost draft made anew at its recorded size) and flags_to_string
// (open flags in log lines).
//
// Open flags are the host's O_* values; the kernel passes O_TRUNC to open
// because init asks for atomic truncation.
//
// Thread safety: FUSE workers and SMB connection threads. open holds the
// mount's open_nodes_mutex from its first look at open_nodes to the reply,
// and takes its read-only transaction inside it; the truncating open and
// create begin their read-write transaction first and then hold
// open_nodes_mutex to the end, so two opens of one inode never make two
// handles. Lock order: open_nodes_mutex, a handle's mutex, a cache file's
// lock.
#pragma once

#include <cstdint>

#include <fmt/format.h>

#include "abstract/base/array.h"
#include "abstract/model/derive.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/patch_builder.h"
#include "abstract/types/patch.h"
#include "common/db/drive_db.h"
#include "common/file_io/file_io.h"
#include "vemrafs/mount/fuse_api.h"
#include "vemrafs/mount/mount.h"

void fuse_op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
// The open with O_TRUNC: empties the file first, in the handle's writable
// cache file when it has one (published by the next flush), else by a
// patch that sets the file's blob to BLOB_NONE.
void fuse_op_open_truncate(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
void fuse_op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi);

// Opens the cache file of blob (made on demand for a committed blob) into
// *ref. A draft of this machine whose cache files are gone is made anew at
// the size txn records for it.
FileIOResult open_cache_file_in_txn(DriveDB::Txn txn, const BlobId& blob, CacheFileRef* ref);

// Commits the read-write transaction of a truncating open, create, mkdir,
// a write's first change and setattr. Tests replace it, before operations run, to see a commit fail.
bool fuse_op_commit_default(DriveDB::Txn* txn);
inline bool (*fuse_op_commit)(DriveDB::Txn* txn) = fuse_op_commit_default;

// When name (as stored, escapes decoded) would change if escaped for
// Windows: logs a warning and queues one UnsafeNameWarningEvent (event 23)
// with the drive, operation, name and the parent's escaped path (empty
// when it cannot be derived). It only warns; the caller goes on.
void check_unsafe_name(MountContext* ctx, const IModelDelegate& delegate, uint64_t parent, ConstArray<char> name,
                       const char* operation);

// ---- New entries: what create, mkdir and symlink share -----------------------

// Whether a new entry may take name (as stored, escapes decoded) in
// parent: first warns about an unsafe name (check_unsafe_name with
// operation). False after answering: EINVAL for "." and "..", ENOENT
// when the parent cannot be derived, EEXIST when an entry of that name
// exists (compared case-insensitively), ENOTDIR when parent is no folder,
// ENOSPC when the folder cannot hold one more entry (derive_entry_fits),
// ENOENT for any other failure.
bool new_entry_allowed(fuse_req_t req, MountContext* ctx, const IModelDelegate& delegate, uint64_t parent,
                       ConstArray<char> name, const char* operation);
// Adds to builder the parent (its entry name to a new object of type, its
// times stamped {now, now}) and the new object, whose ref is *created.
// REQUIRES: the builder's delegate is set; name outlives the builder.
void add_new_entry(PatchBuilder& builder, const IModelDelegate& delegate, uint64_t parent, ConstArray<char> name,
                   uint8_t type, int64_t now, int* created);
// The entry reply of inode ino, made under the name the kernel asked for
// (stored in the model as stored): its attributes (stat_entry), the root
// as 1, generation 0, the time-outs of fuse_attr_timeout and
// fuse_entry_timeout. REQUIRES: as stat_entry.
void new_entry_param(fuse_req_t req, MountContext* ctx, DriveDB::Txn txn, const DeriveAttributes& attributes,
                     uint64_t ino, ConstArray<char> asked, ConstArray<char> stored, struct fuse_entry_param* out);

// False when the drive is a sub-drive whose path set forbids patch. A
// patch without operations, a missing drive record and a drive without a
// sound sub-drive specification are allowed.
bool patch_check_allowed(DriveDB::Txn txn, uint32_t drive, const Patch& patch);

// The size of flags_to_string's buffer, its terminating zero included.
inline constexpr size_t FLAGS_TEXT_SIZE = 64;
// The readable form of open flags, the set names joined by "|": O_CREAT,
// one access mode (O_RDWR, O_WRONLY or O_RDONLY), O_EXCL, O_TRUNC,
// O_CLOEXEC, O_DIRECTORY, O_NOCTTY, O_NOFOLLOW, O_APPEND, in that order,
// cut after FLAGS_TEXT_SIZE - 1 characters.
struct FlagsText {
  char text[FLAGS_TEXT_SIZE];
  const char* c_str() const { return text; }
};
FlagsText flags_to_string(int32_t flags);

// Log lines format the text directly.
template <>
struct fmt::formatter<FlagsText> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(const FlagsText& flags, FormatContext& context) const {
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(flags.text), context);
  }
};

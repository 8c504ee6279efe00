// Attribute changes on a mounted drive: fuse_op_setattr_x changes the mode
// (only the owner-execute bit is kept), the size, the access, modification,
// creation and change times of an inode in one read-write transaction,
// committed only when every requested change succeeded. What belongs to
// the synchronised tree (the executable flag, a file emptied, the creation
// time, the times attribute "dev.vemrafs.times" of synchronised nodes)
// becomes patches of the drive's local patch, announced with INODES_CHANGE
// after the commit; the times of the stored inode record stay local.
//
// fuse_op_setattr is the host's setattr slot: libfuse hands a struct stat
// and its FUSE_SET_ATTR_* bits (mode, owner, group, size, access and
// modification time and the two to-now bits). The creation, change,
// backup and flag bits never come from the kernel; the SMB adapter and
// tests reach those steps through fuse_op_setattr_x.
//
// Growing a file needs the old bytes of its last partial page. When they
// are not cached, the operation gives up its transaction and the mount's
// open_nodes_mutex, fetches them through the downloader, waits for them
// and starts again.
//
// Thread safety: FUSE workers and SMB connection threads, any number at
// once; each request holds the drive's read-write transaction and then the
// mount's open_nodes_mutex from the start of its steps to their end, never
// while it waits for a download. The fetch wait is registered on the main
// loop, which must be running.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/stat.h>

#include "abstract/base/dynamic_array.h"
#include "abstract/model/derive.h"
#include "abstract/types/patch.h"
#include "common/db/drive_db.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter_inodes_change.h"
#include "common/file_io/file_io.h"
#include "vemrafs/mount/fuse_api.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/node_handle.h"
#include "vemrafs/mount/node_handle_write.h"

// The extended setattr request: what to set of an inode, the fields named
// by the bits of to_set.
struct setattr_x {
  int32_t valid;
  uint16_t mode;
  uint32_t uid;
  uint32_t gid;
  int64_t size;
  struct timespec access_time;
  struct timespec modification_time;
  struct timespec creation_time;
  struct timespec change_time;
  struct timespec backup_time;
  uint32_t flags;
};

// The bits of to_set. The first eight are the host's FUSE_SET_ATTR_* bits;
// the last four exist only in the extended request.
inline constexpr int32_t SETATTR_MODE = FUSE_SET_ATTR_MODE;
inline constexpr int32_t SETATTR_UID = FUSE_SET_ATTR_UID;
inline constexpr int32_t SETATTR_GID = FUSE_SET_ATTR_GID;
inline constexpr int32_t SETATTR_SIZE = FUSE_SET_ATTR_SIZE;
inline constexpr int32_t SETATTR_ATIME = FUSE_SET_ATTR_ATIME;
inline constexpr int32_t SETATTR_MTIME = FUSE_SET_ATTR_MTIME;
inline constexpr int32_t SETATTR_ATIME_NOW = FUSE_SET_ATTR_ATIME_NOW;
inline constexpr int32_t SETATTR_MTIME_NOW = FUSE_SET_ATTR_MTIME_NOW;
inline constexpr int32_t SETATTR_CRTIME = 0x10000000;
inline constexpr int32_t SETATTR_CHGTIME = 0x20000000;
inline constexpr int32_t SETATTR_BKUPTIME = 0x40000000;
inline constexpr int32_t SETATTR_FLAGS = static_cast<int32_t>(0x80000000u);
// Every bit that changes the inode's metadata: without SETATTR_CHGTIME,
// any of them sets the change time to the operation's now.
inline constexpr int32_t SETATTR_CHANGES_METADATA = static_cast<int32_t>(0xd00001bfu);

// The owner-execute bit of a mode: the one mode bit the drive keeps.
inline constexpr uint16_t SETATTR_OWNER_EXECUTE = S_IXUSR;

// What every step of one setattr_x request works with. The steps add
// their patches to the drive's local patch and collect the inodes they
// changed in changed_inodes, announced after the commit.
struct SetXAttrContext {
  MountContext* mount;
  DriveDB::Txn txn;
  DriveDBDelegate* delegate;
  int64_t now;  // wall-clock ms, read once at the start
  OpenNodesLock* open_nodes_lock;
  fuse_req_t req;
  uint64_t ino;
  struct fuse_file_info* fi;
  DeriveAttributes attributes;  // as derived at the start, all groups
  DynamicArraySet<unsigned long long, INodeIdCompare>* changed_inodes;
  // Set by fuse_op_truncate when the old bytes of the file's last page
  // must be fetched before the file can grow (the step then returns
  // SETATTR_FETCH_FIRST).
  DynamicArray<MissingRange>* fetch_first;
  // A size change of an open handle waits for the commit: the handle's new
  // draft (if it needs one) is installed and its file truncated to
  // truncate_size only once the steps' records are committed, so that a
  // failed request leaves the open file as it was. Null: none.
  NodeHandle* truncate_handle;
  uint64_t truncate_size;
  HandleWritable* writable;
};

// The step result that asks the operation to fetch ctx.fetch_first and
// start again; never an errno.
inline constexpr int SETATTR_FETCH_FIRST = -1;

// How long a size change waits for the old bytes of a file's last page,
// and how often it starts again after a fetch before it gives up with EIO.
// Tests may shorten the wait.
inline int64_t setattr_fetch_wait_ms = 60000;
inline constexpr int SETATTR_FETCH_ATTEMPTS = 3;

void fuse_op_setattr_x(fuse_req_t req, fuse_ino_t ino, const setattr_x* attr, int32_t to_set,
                       struct fuse_file_info* fi);
// The host's slot: the same request from a struct stat (creation and
// backup times zero, no flags).
void fuse_op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* st, int to_set, struct fuse_file_info* fi);

// The steps; each returns 0 or an errno.
// The access time in the stored inode only. ENOENT: no stored inode;
// EACCES: it cannot be stored.
int fuse_op_set_atime(SetXAttrContext& ctx, int64_t time_ms);
// The modification time in the stored inode and, unless the inode is
// nosync, in the times attribute (metadata half kept). ENOENT, EACCES.
int fuse_op_set_mtime(SetXAttrContext& ctx, int64_t time_ms);
// The change time likewise (content half kept). ENOENT, EACCES.
int fuse_op_set_chgtime(SetXAttrContext& ctx, int64_t time_ms);
// The object's creation time, and the times attribute's change time set to
// the clock; nothing for a nosync inode. EIO, EACCES.
int fuse_op_set_crtime(SetXAttrContext& ctx, int64_t time_ms);
// The file's size: emptied by a patch when the file is not open, else
// through a writable handle. EINVAL for a node that is no file; EIO;
// EACCES; SETATTR_FETCH_FIRST.
int fuse_op_truncate(SetXAttrContext& ctx, uint64_t size);
// Only logged; the request then fails with ENOTSUP.
int fuse_op_apple_backup_time(SetXAttrContext& ctx, int64_t time_ms);
// Only logged.
int fuse_op_chflags(SetXAttrContext& ctx, uint32_t flags);

// A timespec as milliseconds since the epoch (seconds x 1000 plus the
// whole milliseconds of the nanoseconds).
int64_t setattr_timespec_to_ms(const struct timespec& time);

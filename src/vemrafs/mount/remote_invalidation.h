// Remote-change invalidation: what a mounted drive does when the drive
// connection (or a command) changed the drive's tree or a followed draft
// without going through the mount. The kernel still caches names,
// attributes and bytes of the old state and open handles still read the
// old blob's cache file, so MountContext::handle_remote_patch and
// handle_remote_blob_update (mount.h) swap the cache files of open
// handles, issue their waiting requests again, mark handles whose entry
// was deleted and queue MOUNT_INVALIDATE notices, which
// MountContext::on_mount_invalidate turns into FUSE notifications.
//
// Delivery: a notice is queued with the event bus's asynchronous dispatch;
// its main-loop handler hands it to the mount's kernel notifier
// (kernel_notifier.h), whose threads make the FUSE call
// (deliver_kernel_notice). The kernel makes a notification wait for what
// it drops: the pages a read in flight holds locked, the folder's lock a
// create or rename holds. Those requests may wait for the main loop (a read
// parked for its download), so no notification is ever made there, nor on
// a FUSE thread, inside a transaction or while the main loop is parked;
// and none is held back for an inode with requests waiting, so that no old
// bytes outlive a change in the kernel's cache.
//
// Thread safety: main loop, but for deliver_kernel_notice (mount.h), which
// the kernel notifier's threads call and which reads only the mount's
// channel (set before the mount is MOUNTED, cleared after the notifier was
// joined). Lock order: a mount's open_nodes_mutex, then a handle's mutex,
// then the global cache-file lock; async_requests_mutex is taken alone or
// inside open_nodes_mutex, never while a cache-file lock is held here.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>

#include "abstract/base/allocator.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/patch.h"
#include "abstract/types/path.h"
#include "common/file_io/file_io.h"
#include "vemrafs/mount/async_request.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/node_handle.h"

// The names from the root down to input of patch: walks up the parent
// references of ENTRY inputs to the ROOT input. Null for input 0 or when
// the chain reaches a NONE or UNLINKED input. The path lives in allocator.
const Path* path_for_input(Allocator* allocator, const Patch& patch, int input);

// The inodes of the mount that have asynchronous requests waiting, whose
// caches must not be disturbed. Takes async_requests_mutex.
std::set<uint64_t> inodes_with_async_requests(MountContext* ctx);


// A name a request gave the kernel: its folder (as the operation means it)
// and the name as the kernel spelt it.
struct KernelName {
  uint64_t dir;
  ConstArray<char> name;
};
// After a request's patch is committed: queues the invalidation of every
// name that existed before and that the patch changed, unless the kernel
// changed it itself because the request named it in that spelling. A
// request may reach an entry stored in another letter case or escape
// ("FILE" removes the stored "file"), and the kernel keeps the shown
// spelling it looked up before. Any thread.
void queue_inval_other_spellings(const MountContext* ctx, const Patch& patch, std::initializer_list<KernelName> asked);

// Queues one MOUNT_INVALIDATE notice for the mount's drive: the inode's
// bytes [offset, offset + length) (offset -1: its attributes only; 0 and
// length 0: attributes and all data). Nothing for inode 0. Any thread.
void queue_inval_inode(const MountContext* ctx, uint64_t ino, int64_t offset, int64_t length);

// Issues a waiting write again, with its saved bytes, as the FUSE library
// would, from a main-loop handler of its own (it may need a read-write
// transaction of its own, and the caller may be inside one). Any thread.
void write_again_later(MountContext* ctx, uint64_t ino, AsyncRequest request);

// The blob whose cache file an open of blob reads: the committed blob when
// blob is an own upload whose switch to it has moved its cache file but
// whose change may not be visible to every reader yet
// (MountContext::committed_uploads); the draft when blob is either side of
// a switch whose move waits for the end of its transaction
// (MountContext::uploads_to_move); else blob itself.
// REQUIRES: lock owns ctx->open_nodes_mutex.
BlobId committed_upload_or_blob(const MountContext* ctx, const BlobId& blob, const OpenNodesLock& lock);

// Moves the cache files of every switch in ctx->uploads_to_move, one at a
// time: the syncs under no lock, the renames under the global cache-file
// lock, taken under open_nodes_mutex together with the switch of opens to
// the committed blob, so that an open sees either the draft's files or the
// committed blob's. Main loop, outside any transaction (the switch posts
// it).
void move_committed_uploads(MountContext* ctx);

// Opens (or creates) the cache file of the blob an open handle now shows,
// under the global cache-file lock. Tests install a failing one.
FileIOResult blob_change_open_cache_file_default(const FileIOLocked_t& locked, const BlobId& blob, CacheFileRef* out);
inline FileIOResult (*blob_change_open_cache_file)(const FileIOLocked_t& locked, const BlobId& blob,
                                                   CacheFileRef* out) = blob_change_open_cache_file_default;

// Name resolution and attributes on a mounted drive: fuse_op_lookup,
// fuse_op_getattr and fuse_op_forget, and MountDelegate, the model
// delegate through which the mount's operations answer the model's
// question whether an inode is readable now.
//
// Every answer is derived from the drive's content model in a read-only
// transaction of its own; nothing is cached here. Each successful lookup
// watches the inode it answered (inode_watcher.h) and each forget takes
// the kernel's count back, so the watcher holds exactly the inodes the
// kernel still references.
//
// Thread safety: any number of operations at once on FUSE workers or SMB
// connection threads; each has its own transaction. A MountDelegate lives
// on one operation's stack.
#pragma once

#include <cstdint>

#include "abstract/model/model_delegate.h"
#include "vemrafs/mount/fuse_api.h"
#include "vemrafs/mount/mount.h"

void fuse_op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
void fuse_op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
// The host's FUSE library hands batched forgets to this operation one by
// one with requests that have no channel: it answers without a reply.
void fuse_op_forget(fuse_req_t req, fuse_ino_t ino, unsigned long nlookup);

// The operation's delegate over its transaction's delegate: the inode it
// names answers ino_readable, every other inode the mount's watcher.
class MountDelegate final : public SubModelDelegate {
 public:
  MountDelegate(IModelDelegate& inner, MountContext* mount, uint64_t ino, bool ino_readable)
      : SubModelDelegate(inner), mount(mount), ino(ino), ino_readable(ino_readable) {}

  bool inode_is_readable(uint64_t ino) const override;

  MountContext* mount;
  uint64_t ino;
  bool ino_readable;
};

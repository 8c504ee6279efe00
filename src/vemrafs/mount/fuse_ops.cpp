#include "vemrafs/mount/fuse_ops.h"

#include "vemrafs/mount/fuse_ops_dir.h"
#include "vemrafs/mount/fuse_ops_lookup.h"
#include "vemrafs/mount/fuse_ops_open.h"
#include "vemrafs/mount/fuse_ops_read.h"
#include "vemrafs/mount/fuse_ops_rename.h"
#include "vemrafs/mount/fuse_ops_setattr.h"
#include "vemrafs/mount/fuse_ops_symlink.h"
#include "vemrafs/mount/fuse_ops_volume.h"
#include "vemrafs/mount/fuse_ops_write.h"
#include "vemrafs/mount/fuse_ops_xattr.h"

namespace {

// The slots not set here stay null.
constexpr struct fuse_lowlevel_ops make_fuse_ops() {
  struct fuse_lowlevel_ops ops = {};
  ops.init = fuse_op_init;
  ops.lookup = fuse_op_lookup;
  ops.forget = fuse_op_forget;
  ops.getattr = fuse_op_getattr;
  ops.setattr = fuse_op_setattr;
  ops.readlink = fuse_op_readlink;
  ops.mkdir = fuse_op_mkdir;
  ops.unlink = fuse_op_unlink;
  ops.rmdir = fuse_op_unlink;
  ops.symlink = fuse_op_symlink;
  ops.rename = fuse_op_rename;
  ops.open = fuse_op_open;
  ops.read = fuse_op_read;
  ops.write = fuse_op_write;
  ops.flush = fuse_op_flush;
  ops.release = fuse_op_release;
  ops.fsync = fuse_op_fsync;
  ops.opendir = fuse_op_opendir;
  ops.readdir = fuse_op_readdir;
  ops.releasedir = fuse_op_releasedir;
  ops.fsyncdir = fuse_op_fsyncdir;
  ops.statfs = fuse_op_statfs;
  ops.setxattr = fuse_op_setxattr_unpositioned;
  ops.getxattr = fuse_op_getxattr_unpositioned;
  ops.listxattr = fuse_op_listxattr;
  ops.removexattr = fuse_op_removexattr;
  ops.create = fuse_op_create;
  return ops;
}

}  // namespace

constinit const struct fuse_lowlevel_ops fuse_ops = make_fuse_ops();

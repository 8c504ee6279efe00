#include "vemrafs/mount/fuse_ops.h"

#include "vemrafs/mount/fuse_ops_dir.h"
#include "vemrafs/mount/fuse_ops_lookup.h"
#include "vemrafs/mount/fuse_ops_open.h"
#include "vemrafs/mount/fuse_ops_rename.h"
#include "vemrafs/mount/fuse_ops_volume.h"
#include "vemrafs/mount/fuse_ops_xattr.h"

namespace {

// The slots not set here stay null.
constexpr struct fuse_lowlevel_ops make_fuse_ops() {
  struct fuse_lowlevel_ops ops = {};
  ops.init = fuse_op_init;
  ops.lookup = fuse_op_lookup;
  ops.forget = fuse_op_forget;
  ops.getattr = fuse_op_getattr;
  ops.statfs = fuse_op_statfs;
  ops.mkdir = fuse_op_mkdir;
  ops.open = fuse_op_open;
  ops.opendir = fuse_op_opendir;
  ops.readdir = fuse_op_readdir;
  ops.releasedir = fuse_op_releasedir;
  ops.fsyncdir = fuse_op_fsyncdir;
  ops.create = fuse_op_create;
  ops.unlink = fuse_op_unlink;
  ops.rmdir = fuse_op_unlink;
  ops.rename = fuse_op_rename;
  ops.setxattr = fuse_op_setxattr_unpositioned;
  ops.getxattr = fuse_op_getxattr_unpositioned;
  ops.listxattr = fuse_op_listxattr;
  ops.removexattr = fuse_op_removexattr;
  return ops;
}

}  // namespace

constinit const struct fuse_lowlevel_ops fuse_ops = make_fuse_ops();

/*
 * Builds, at compile time, the constant table of FUSE callbacks by starting from an all-null
 * struct and setting one slot for each operation served here.
 */
#include "vemrafs/mount/fuse_ops.h"

#include "vemrafs/mount/fuse_ops_dir.h"
#include "vemrafs/mount/fuse_ops_lookup.h"
#include "vemrafs/mount/fuse_ops_open.h"
#include "vemrafs/mount/fuse_ops_read.h"
#include "vemrafs/mount/fuse_ops_volume.h"
#include "vemrafs/mount/fuse_ops_write.h"

namespace {

// The slots not set here stay null.
constexpr struct fuse_lowlevel_ops make_fuse_ops() {
  struct fuse_lowlevel_ops ops = {};
  ops.init = fuse_op_init;
  ops.lookup = fuse_op_lookup;
  ops.forget = fuse_op_forget;
  ops.getattr = fuse_op_getattr;
  ops.statfs = fuse_op_statfs;
  ops.write = fuse_op_write;
  ops.flush = fuse_op_flush;
  ops.release = fuse_op_release;
  ops.fsync = fuse_op_fsync;
  ops.mkdir = fuse_op_mkdir;
  ops.open = fuse_op_open;
  ops.read = fuse_op_read;
  ops.opendir = fuse_op_opendir;
  ops.readdir = fuse_op_readdir;
  ops.releasedir = fuse_op_releasedir;
  ops.fsyncdir = fuse_op_fsyncdir;
  ops.create = fuse_op_create;
  return ops;
}

}  // namespace

// constinit makes the compiler reject a table that needs code at start-up, so it is complete
// before the constructor of any static object runs and can be read from any thread without a lock.
constinit const struct fuse_lowlevel_ops fuse_ops = make_fuse_ops();

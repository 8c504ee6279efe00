// fuse_ops: the operation table every Mount hands to fuse_lowlevel_new,
// with its own size (sizeof(fuse_ops)). The layout is the FUSE library's
// struct fuse_lowlevel_ops of libfuse 2.9: 41 slots, from init to
// fallocate. A null slot lets the library answer that request itself (with
// ENOSYS, or as the kernel's default for the few it handles).
//
// The slots are filled as the operations come. The library's signatures
// differ from the program's operations in three places, bridged by
// adapters beside the table: getxattr and setxattr carry no position (the
// operations get 0), setattr hands a Linux struct stat. Volume renaming and
// the extended setattr have no slot here; their operations stay plain
// functions for the SMB server.
//
// Thread safety: constant.
#pragma once

#include "vemrafs/mount/fuse_api.h"

extern const struct fuse_lowlevel_ops fuse_ops;

// The number of operation slots in the table.
inline constexpr size_t FUSE_OPS_SLOTS = 41;
static_assert(sizeof(struct fuse_lowlevel_ops) == FUSE_OPS_SLOTS * sizeof(void*),
              "the FUSE headers' operation table is not the libfuse 2.9 layout");

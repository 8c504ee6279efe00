// Extended attributes of a mounted drive: fuse_op_getxattr,
// fuse_op_listxattr, fuse_op_setxattr and fuse_op_removexattr.
//
// Reads are derived from the content model in a read-only transaction;
// writes go through the model's file-tree operations in a read-write
// transaction, which decide whether an attribute is synchronised (a patch
// of the drive's local state, announced with INODES_CHANGE) or kept in the
// inode record. Names that begin with "dev.vemrafs." are the system's own:
// they are left out of listings but can be read, set and removed by name.
//
// The SMB server reads and writes named streams through the position
// argument; the kernel's slots carry no position, so their adapters pass
// 0. An absent attribute is the host's ENODATA.
//
// Thread safety: any number of operations at once on FUSE workers or SMB
// connection threads; each has its own transaction, and writes are
// serialised by the database's single read-write transaction. None takes
// the mount's open_nodes_mutex.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "vemrafs/mount/fuse_api.h"

// The answer for an attribute that does not exist.
inline constexpr int XATTR_ABSENT_ERRNO = ENODATA;

// The value of name, or the part from position on; a size of 0 asks for
// the length. At position 0 a buffer shorter than the value is ERANGE.
void fuse_op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size, uint32_t position);
// The visible names, each followed by a zero byte; a size of 0 asks for
// the length, a shorter buffer is ERANGE.
void fuse_op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size);
// Sets name to value, or writes value into the current value at position
// (a gap before the position reads as zero bytes). flags are the host's
// XATTR_CREATE (the name must be absent: EEXIST) and XATTR_REPLACE (it
// must exist: ENODATA).
void fuse_op_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags,
                      uint32_t position);
void fuse_op_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name);

// The kernel's getxattr and setxattr slots: no position.
void fuse_op_getxattr_unpositioned(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size);
void fuse_op_setxattr_unpositioned(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                                   int flags);

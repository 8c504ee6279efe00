// Symbolic links on a mounted drive. A link is an ordinary empty file
// (no blob) whose target sits in its "dev.vemrafs.symlink" attribute, so it
// synchronises like any other file. The target is stored without the
// platform's separator: its components are joined by single zero bytes
// (../a/b is stored as "..", 0, "a", 0, "b"; /usr/bin as 0, "usr", 0,
// "bin"), and readlink joins them with "/" again. How a link presents
// itself in attributes (its file type, its size) is stat_entry's.
//
// Thread safety: any number of operations at once on FUSE workers or SMB
// connection threads. symlink works in the drive's one read-write
// transaction and holds the mount's open_nodes_mutex, taken after the
// transaction began; readlink reads in a transaction of its own.
#pragma once

#include "vemrafs/mount/fuse_api.h"

// Creates the link name in directory parent pointing to link (both in the
// mount's escaped form) and answers with its entry. Errors: ENOENT (parent
// not derivable), EEXIST (the name exists in any letter case), ENOTDIR,
// ENAMETOOLONG, EACCES (a sub-drive forbids it), EIO (storing failed),
// EBUSY (the commit failed).
void fuse_op_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name);
// Answers with the link's target; EINVAL for a node that is no link,
// ENOENT when the inode cannot be derived.
void fuse_op_readlink(fuse_req_t req, fuse_ino_t ino);

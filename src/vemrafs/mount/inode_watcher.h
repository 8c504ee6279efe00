// The inode watcher of a Mount: the inodes the kernel (or an SMB client)
// knows through lookups it has not forgotten yet, each with its count of
// outstanding lookups and whether its bytes can be read now. Lookups watch,
// forgets take the kernel's count back, and the mount's model delegate asks
// whether an inode is readable (the model then shows an unreadable file's
// Finder information differently).
//
// Thread safety: any thread; the map is guarded by the Mount's
// watcher_mutex, taken alone (no other lock is held with it).
#pragma once

#include <cstdint>

#include "vemrafs/mount/mount.h"

// One more watch of ino: an existing entry counts it (its readable flag
// stays); a new entry is {1, readable}.
void inode_watcher_watch(MountContext* ctx, uint64_t ino, bool readable);
// Takes n watches back; the entry goes when n reaches its count. An inode
// that is not watched is ignored.
void inode_watcher_forget(MountContext* ctx, uint64_t ino, int32_t n);
// True for the drive's root; else the entry's flag, false when ino is not
// watched.
bool inode_is_readable(MountContext* ctx, uint64_t ino);

// The inode watcher of a Mount: the inodes the kernel (or an SMB client)
// knows through lookups it has not forgotten yet, each with its count of
// outstanding lookups and whether its bytes can be read now. Lookups watch,
// forgets take the kernel's count back, and the mount's model delegate asks
// whether an inode is readable (the model then shows an unreadable file's
// Finder information differently).
//
// Readability also changes without any file operation: the drive going
// online or offline, transfers finishing, blobs found missing, remote blob
// changes. refresh_inode_readable_states recomputes the flags and queues
// invalidation notices (remote_invalidation.h) for exactly the inodes
// whose flag changed and, once each, for their parent directories. The
// Mount's connection listeners call it (mount.h). Transfer changes come
// several times per uploaded chunk and concern only drafts: they are
// gathered for TRANSFERS_REFRESH_DELAY_MS into one refresh of the inodes
// whose blob is a draft (or not derived yet). A refresh reads the database
// READABLE_REFRESH_SLICE inodes at a time, each slice under a view of its
// own, so that going offline with many inodes known holds no view for long.
//
// Thread safety: watch, forget and is-readable on any thread; the map is
// guarded by the Mount's watcher_mutex, taken alone (no other lock is held
// with it). The refresh runs on the main loop and never holds the mutex
// while it reads the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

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
// Recomputes the readable flag of every watched inode but those with
// waiting asynchronous requests (a read in flight is not disturbed): a
// file's by global::blob_is_readable of its blob, a directory's true. An
// inode whose flag changed is invalidated fully and its parent's
// attributes once; an inode whose attributes cannot be derived keeps its
// flag. Main loop.
void refresh_inode_readable_states(MountContext* ctx);
// The same for the watched inodes among inos only (those not watched are
// left out). Main loop.
void refresh_inode_readable_states_of(MountContext* ctx, const std::set<uint64_t>& inos);
// Gathers inodes whose blob a remote patch changed; the first of a loop
// turn posts one refresh of all gathered (refresh_inode_readable_states_of)
// to the main loop. Main loop.
void refresh_changed_blob_inodes(MountContext* ctx, const std::set<uint64_t>& inos);

// Whether the open of ino now showing blob may keep the pages the kernel
// holds of the inode: only when they are blob's bytes, that is when the
// inode's last open showed the same committed blob (a change of its blob
// since then gave the inode another at its next open). A draft's bytes
// move with every write and are never kept, nor those of an inode that is
// not watched or of an empty file. Records blob as what the pages hold
// from now on. Any thread.
bool inode_watcher_open_keeps_pages(MountContext* ctx, uint64_t ino, const BlobId& blob);

// How many inodes a refresh derives under one read view. Tests shorten it.
inline constexpr size_t READABLE_REFRESH_SLICE = 256;
inline size_t readable_refresh_slice = READABLE_REFRESH_SLICE;
// How long transfer changes are gathered before their one refresh. Tests
// shorten it.
inline constexpr int64_t TRANSFERS_REFRESH_DELAY_MS = 100;
inline int64_t transfers_refresh_delay_ms = TRANSFERS_REFRESH_DELAY_MS;
// Arranges the refresh that a transfer change asks for, unless one is
// pending already: after transfers_refresh_delay_ms, while MOUNTED, the
// refresh above limited to the inodes whose last derived blob is a draft
// or that no refresh derived yet (a committed blob's readability does not
// follow the transfers). Main loop.
void schedule_transfers_refresh(MountContext* ctx);

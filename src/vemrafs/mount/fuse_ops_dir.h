// The directory operations of a mounted drive: fuse_op_mkdir creates a
// folder through a patch of the drive's local patch; fuse_op_opendir,
// fuse_op_readdir, fuse_op_releasedir and fuse_op_fsyncdir list folders.
// A directory handle is the folder's inode number and nothing else.
//
// Listing offsets name entries, not positions: 1 is ".", 2 is "..", and an
// entry's offset is READDIR_ENTRY_OFFSET_BASE plus the 32-bit hash of its
// stored name, whose top 16 bits are the entry's bucket in the model's
// order. A listing runs in (hash, name) order, and a call resumes after
// the named hash, so entries added or removed between calls never make a
// reader skip or repeat an entry that was there all along (an entry added
// behind the reader's position is simply not seen). Each call derives only
// the buckets it needs, from the resumed one on. Entries whose names share
// a hash are never split across two replies.
//
// A FUSE listing gives each entry's type (folder, symbolic link or file),
// so that a walk such as find's tells folders from files without looking
// each entry up.
//
// A FUSE mount keeps whole listings per database snapshot (listing_cache.h)
// and serves later calls, and later walks of an unchanged tree, from them.
//
// For an SMB mount the listing also carries each entry's attributes, its
// Finder information, resource-fork length and DOS attribute word, so
// that the SMB server answers directory queries without further look-ups.
//
// Thread safety: FUSE workers and SMB connection threads. mkdir holds the
// mount's open_nodes_mutex from its read-write transaction's start to its
// end; readdir takes it only around each entry's attributes.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "vemrafs/mount/fuse_api.h"

class IModelDelegate;

// The offsets of "." and "..", and where entry offsets begin.
inline constexpr uint64_t READDIR_OFFSET_DOT = 1;
inline constexpr uint64_t READDIR_OFFSET_DOT_DOT = 2;
inline constexpr uint64_t READDIR_ENTRY_OFFSET_BASE = uint64_t{1} << 32;
// The offset of the entry with that stored name.
uint64_t readdir_entry_offset(ConstArray<char> name);

// The type bits of a listed entry's mode: S_IFDIR, S_IFLNK or S_IFREG; 0
// (type unknown) when its attributes cannot be derived. Exposed for tests.
mode_t readdir_entry_type(const IModelDelegate& delegate, uint64_t ino);

// Whether readdir keeps the listings it derives (listing_cache.h): for a
// FUSE mount only. Tests install another.
bool readdir_keeps_listings_default();
inline bool (*readdir_keeps_listings)() = readdir_keeps_listings_default;

// The extended attributes an SMB listing carries for each entry.
inline constexpr const char* RESOURCE_FORK_XATTR = "com.apple.ResourceFork";
inline constexpr const char* SMB_DOS_ATTRIBUTES_XATTR = "dev.vemrafs.smb-dosattr";

void fuse_op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
void fuse_op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
void fuse_op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi);
void fuse_op_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
void fuse_op_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi);

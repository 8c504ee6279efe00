// The operations on the volume as a whole: the FUSE session's start
// (fuse_op_init: the capabilities asked of the kernel), the volume's
// statistics (fuse_op_statfs, cached per local head of the drive) and the
// volume's renaming (fuse_op_setvolname, reached through the SMB server:
// the FUSE library of the host has no such request).
//
// Thread safety: FUSE workers and SMB connection threads. The statistics
// cache is guarded by the Mount's stats_mutex, held across the database
// look-up and the computation, so concurrent calls compute once per head.
// A rename changes the Mount's name and path on the main loop.
#pragma once

#include <cstdint>
#include <string>
#include <sys/statvfs.h>

#include "vemrafs/mount/fuse_api.h"

// The capabilities fuse_op_init adds to the library's defaults.
inline constexpr unsigned FUSE_OP_INIT_WANT = FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_EXPORT_SUPPORT | FUSE_CAP_BIG_WRITES;
// Added too when the kernel offers them: read replies spliced from the
// cache file to the kernel (reply_file_bytes).
inline constexpr unsigned FUSE_OP_INIT_WANT_IF_CAPABLE = FUSE_CAP_SPLICE_WRITE;

// What the volume reports: 262144-byte blocks, 0x246139D of them, a
// billion file slots.
inline constexpr uint64_t VOLUME_TOTAL_BLOCKS = 0x246139D;
inline constexpr uint64_t VOLUME_TOTAL_FILES = 1000000000;
inline constexpr unsigned long VOLUME_NAME_MAX = 255;

void fuse_op_init(void* userdata, struct fuse_conn_info* conn);
void fuse_op_statfs(fuse_req_t req, fuse_ino_t ino);
void fuse_op_setvolname(fuse_req_t req, const char* name);

// The volume's statistics for a drive of file_count files and total_bytes
// bytes: every started block of the total counts as used, and free space
// and file slots never go below 0.
struct statvfs volume_statvfs(uint64_t file_count, uint64_t total_bytes, uint32_t fsid);


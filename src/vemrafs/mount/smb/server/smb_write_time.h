// When a write on an open becomes visible as the file's last-write time.
//
// Publishing a write means flush_metadata on the open's handle: the file
// system flushes it, stamps the modification time and records the change.
// Doing that at every write would flush on every query of a busy file, so
// an open publishes only at these points:
//   - the first write of an open arms it (smb_write_time_arm); later
//     writes only mark that something is pending;
//   - a query on the open (QUERY_INFO, QUERY_DIRECTORY on a directory)
//     settles an armed open once SMB_WRITE_TIME_SETTLE_MS have passed
//     since the arming write (smb_write_time_settle); an open is armed at
//     most once, so after that only a publish or the close publishes;
//   - setting the basic information or the size publishes at once
//     (smb_write_time_publish);
//   - the close publishes whatever is pending (smb_close_open).
// While the client has fixed the last-write time (write_time_frozen,
// set and cleared by SET_INFO) nothing is published automatically.
//
// Times come from the connection's clock_ms, which tests replace.
//
// Thread safety: runs on the open's connection thread.
#pragma once

#include <cstdint>

#include "vemrafs/mount/smb/smb_vfs.h"

struct SmbConnection;
struct SmbOpenFile;

// How long an armed write waits before a query publishes it.
inline constexpr uint64_t SMB_WRITE_TIME_SETTLE_MS = 2000;

// The steady clock in milliseconds: smb_now_us() / 1000.
uint64_t smb_write_time_clock_ms();

// A write, copy or size change on the open: marks the write pending and,
// unless the time is frozen or the open was armed before, arms it now.
void smb_write_time_arm(SmbConnection* conn, SmbOpenFile* open);
// A query on the open: publishes an armed, unfrozen write once it is
// SMB_WRITE_TIME_SETTLE_MS old; before that nothing happens.
void smb_write_time_settle(SmbConnection* conn, SmbOpenFile* open);
// Publishes a pending or armed write now unless the time is frozen. The
// status of flush_metadata, SMB_VFS_OK when nothing was called (no
// pending write, no handle or no file system).
SmbVfsStatus smb_write_time_publish(SmbConnection* conn, SmbOpenFile* open);

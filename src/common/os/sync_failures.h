// SyncFailures: the files whose sync to the disk failed in this process,
// so that no later sync of them passes for a good one.
//
// When a file's writeback fails, the kernel reports the error to one fsync
// and may then mark the pages clean (or drop them): the next fsync of the
// same file succeeds although the bytes it was to bring to the disk never
// got there. Every fsync and msync of the program's files therefore goes
// through `sync`: a failure is remembered for the file (its device, inode
// and birth time) and logged at error level, and every later sync of that
// file fails with EIO for the life of the process. A new file never
// inherits it: where the file system records no birth time (NFS, some
// FUSE file systems, overlays) the failed file is kept open, so that its
// inode number stays its own. A sync interrupted by a signal is made
// again.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/os/file_identity.h"

namespace SyncFailures {

enum class Kind { FSYNC, MSYNC };

// The call that brings a file to the disk: 0 or an errno value. `address`
// and `length` are the mapped range for MSYNC, unused for FSYNC.
using SyncCall = int (*)(Kind kind, int fd, void* address, uint64_t length);

// Syncs fd (with msync over [address, address + length) for MSYNC): 0, the
// error of the sync, or EIO when an earlier sync of the same file failed.
// `what` names the file in the error line ("cache file", "database").
int sync(Kind kind, int fd, void* address, uint64_t length, const char* what);

// Whether an earlier sync of fd's file failed in this process.
bool failed_before(int fd);

// The number of files with a failed sync, and a line on the newest failure
// ("<what>: <error text>"), empty while there is none.
uint64_t failed_files();
std::string last_failure();

// Tests put a failing call in place of the system's (null restores it) and
// forget what was recorded.
void set_sync_call_for_testing(SyncCall call);
// Tests read files' identities their own way (as a file system without
// birth times, or one that cannot be examined); null restores
// file_identity.
using IdentityCall = bool (*)(int fd, FileIdentity* identity);
void set_identity_call_for_testing(IdentityCall call);
void forget_all_for_testing();

}  // namespace SyncFailures

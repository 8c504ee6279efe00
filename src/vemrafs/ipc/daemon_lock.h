// The daemon's claim on its database: an exclusive lock on the file
// "daemon.lock" in the database directory, taken before the daemon
// publishes anything and held until its IPC server stops (the kernel frees
// it when the daemon dies). A second daemon of the database is refused at
// once, and the command line tells a daemon that does not answer from one
// that is not there.
//
// Thread safety: claim and release on the main thread; is_held from any.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "common/os/file_lock.h"
#include "common/os/path.h"

namespace DaemonLock {

inline constexpr char FILE_NAME[] = "daemon.lock";

// Takes the lock of the database in database_dir for this process:
// CLAIMED when this process holds it now (also when it already did); HELD
// when another process holds it (*holder its id, 0 when not known yet);
// FAILED when the file could not be used (logged).
FileLockClaim claim(OSPath database_dir, uint64_t* holder);

// Gives the lock up; nothing when this process does not hold it.
void release();

// True when a process other than this one holds the lock of the database
// in database_dir; *holder is its id (0 when not known yet).
bool is_held_elsewhere(OSPath database_dir, uint64_t* holder);

}  // namespace DaemonLock

// An exclusive lock on a file that names the process holding it: the
// daemon holds one on its database for its whole life, so that a second
// daemon of the same database finds out at once and the kernel frees the
// lock when the holder dies however it dies.
//
// The lock is the system's whole-file advisory lock (flock), taken without
// waiting; the holder writes its process id into the file, where others
// read it to name the holder. Checking whether somebody holds the lock
// takes a shared lock for a moment; a claim therefore retries for a short
// while before it gives up, so that such a check never makes a claim fail.
//
// Thread safety: reentrant; a FileLock object belongs to one thread at a
// time.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/os/path.h"

struct FileLock {
  int fd = -1;
};

enum class FileLockClaim {
  CLAIMED,  // this process holds the lock now
  HELD,     // another holds it
  FAILED,   // the file could not be opened or written (errno says why)
};

// How long a claim keeps trying while the lock is taken, and how often;
// tests shorten the wait.
inline constexpr std::chrono::milliseconds FILE_LOCK_CLAIM_WAIT_DEFAULT{1000};
inline constexpr std::chrono::milliseconds FILE_LOCK_CLAIM_RETRY{10};
inline std::chrono::milliseconds file_lock_claim_wait = FILE_LOCK_CLAIM_WAIT_DEFAULT;

// Takes the exclusive lock on the file at path (created 0600 when
// missing) and writes this process's id into it. On HELD, *holder is the
// id the holder wrote (0 when it has written none yet). The descriptor is
// not inherited by programs this process starts.
// REQUIRES: lock->fd == -1.
FileLockClaim claim_file_lock(OSPath path, FileLock* lock, uint64_t* holder);

// Gives the lock up and closes the file; nothing when not held.
void release_file_lock(FileLock* lock);

// True when some process holds the exclusive lock on the file at path
// (*holder then as in claim_file_lock); false when nobody does or the file
// does not exist.
bool file_lock_is_held(OSPath path, uint64_t* holder);

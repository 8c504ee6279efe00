/*
 * Keeps the daemon's lock in one FileLock of the process, whose fd records ownership: zero or
 * above means held. claim and is_held_elsewhere look at that fd first and turn to the lock file
 * only when it is negative. Both set the holder to 0 up front, so an early return leaves it
 * defined.
 */
#include "vemrafs/ipc/daemon_lock.h"

#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

#include "common/logging.h"

namespace {

std::shared_ptr<spdlog::logger> lock_logger = create_logger("ipc");

// Room for the lock file's path.
constexpr size_t LOCK_PATH_ARENA_SIZE = 4200;

// Main thread only.
FileLock daemon_file_lock;

OSPath daemon_lock_path(Allocator* allocator, OSPath database_dir) {
  return OSPath::join(allocator, {database_dir, str(DaemonLock::FILE_NAME)});
}

}  // namespace

namespace DaemonLock {

FileLockClaim claim(OSPath database_dir, uint64_t* holder) {
  *holder = 0;
  if (daemon_file_lock.fd >= 0) return FileLockClaim::CLAIMED;
  AllocatorFixed<LOCK_PATH_ARENA_SIZE> arena;
  OSPath path = daemon_lock_path(&arena, database_dir);
  FileLockClaim claimed = claim_file_lock(path, &daemon_file_lock, holder);
  if (claimed == FileLockClaim::FAILED) {
    // errno is read after claim_file_lock returns, so no call that may change it belongs in
    // between.
    lock_logger->critical("cannot use the lock file {}: {}", std::string_view(path.data, path.size), std::strerror(errno));
  }
  return claimed;
}

void release() { release_file_lock(&daemon_file_lock); }

bool is_held_elsewhere(OSPath database_dir, uint64_t* holder) {
  *holder = 0;
  if (daemon_file_lock.fd >= 0) return false;
  AllocatorFixed<LOCK_PATH_ARENA_SIZE> arena;
  return file_lock_is_held(daemon_lock_path(&arena, database_dir), holder);
}

}  // namespace DaemonLock

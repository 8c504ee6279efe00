/*
 * Claims, probes and releases a whole-file flock on a file that also holds its owner's process id
 * as decimal text. A claim retries until a deadline, writes its id and leaves the open descriptor
 * in the FileLock, which release_file_lock later closes. A probe opens the file separately and
 * asks for a shared lock, which an exclusive holder blocks. A claim or probe that finds the lock
 * taken reads the id through its own descriptor.
 */
#include "common/os/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "abstract/base/allocator.h"

namespace {

// Room for a path and its terminating NUL.
constexpr size_t LOCK_FILE_PATH_SCRATCH_SIZE = 4200;
// A process id in decimal and a line end.
constexpr size_t LOCK_PID_TEXT_SIZE = 24;

int open_lock_file(OSPath path, int flags) {
  AllocatorFixed<LOCK_FILE_PATH_SCRATCH_SIZE> scratch;
  ConstArray<char> terminated = scratch.copy_string(ConstArray<char>(path.size, path.data));
  int fd;
  do {
    fd = open(terminated.data, flags | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Gives 0 for an empty or unreadable file, as when a holder has locked it but not yet written its
// id.
uint64_t read_lock_holder(int fd) {
  char text[LOCK_PID_TEXT_SIZE] = {};
  ssize_t length = pread(fd, text, sizeof(text) - 1, 0);
  if (length <= 0) return 0;
  text[length] = 0;
  return std::strtoull(text, nullptr, 10);
}

bool write_own_process_id(int fd) {
  char text[LOCK_PID_TEXT_SIZE];
  int length = std::snprintf(text, sizeof(text), "%lld\n", static_cast<long long>(getpid()));
  // Emptied first so nothing of a longer old id remains: 77 written over 12345 would leave 45 on a
  // second line.
  return ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(length), 0) == length;
}

bool try_flock(int fd, int operation) {
  int result;
  do {
    result = flock(fd, operation | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace

FileLockClaim claim_file_lock(OSPath path, FileLock* lock, uint64_t* holder) {
  *holder = 0;
  int fd = open_lock_file(path, O_RDWR | O_CREAT);
  if (fd < 0) return FileLockClaim::FAILED;
  auto deadline = std::chrono::steady_clock::now() + file_lock_claim_wait;
  while (!try_flock(fd, LOCK_EX)) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      // Noted before the read and the close below, since either may change errno.
      bool held = errno == EWOULDBLOCK;
      *holder = read_lock_holder(fd);
      close(fd);
      return held ? FileLockClaim::HELD : FileLockClaim::FAILED;
    }
    std::this_thread::sleep_for(FILE_LOCK_CLAIM_RETRY);
  }
  if (!write_own_process_id(fd)) {
    int error = errno;
    close(fd);  // closing the only descriptor frees the lock
    errno = error;
    return FileLockClaim::FAILED;
  }
  lock->fd = fd;
  return FileLockClaim::CLAIMED;
}

void release_file_lock(FileLock* lock) {
  if (lock->fd < 0) return;
  flock(lock->fd, LOCK_UN);
  close(lock->fd);
  lock->fd = -1;
}

bool file_lock_is_held(OSPath path, uint64_t* holder) {
  *holder = 0;
  int fd = open_lock_file(path, O_RDONLY);
  if (fd < 0) return false;
  // Shared, so that two probes at the same moment do not take each other for a holder.
  bool held = !try_flock(fd, LOCK_SH) && errno == EWOULDBLOCK;
  if (held) *holder = read_lock_holder(fd);
  close(fd);  // also gives up the shared lock when it was granted
  return held;
}

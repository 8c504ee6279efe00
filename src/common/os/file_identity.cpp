/*
 * Reads a descriptor's device, inode and birth time, compares two such identities, reads the boot
 * id and locks single bytes. lock_byte and unlock_byte both go through set_byte_lock, and
 * lock_byte tells a taken byte from an error by the errno left there. No state is kept here
 * between calls; a lock belongs to the open file behind the caller's descriptor.
 */
#include "common/os/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <tuple>

namespace {

constexpr char BOOT_ID_PATH[] = "/proc/sys/kernel/random/boot_id";
constexpr size_t BOOT_ID_LENGTH = 36;

bool set_byte_lock(int fd, uint64_t byte, short type, bool wait) {
  // Zeroed as a whole because the F_OFD commands require l_pid to be 0 and fail with EINVAL
  // otherwise.
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(byte);
  lock.l_len = 1;
  int rc;
  do {
    rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

bool FileIdentity::operator<(const FileIdentity& other) const {
  return std::tie(device, inode, birth_ns) < std::tie(other.device, other.inode, other.birth_ns);
}

bool file_identity(int fd, FileIdentity* identity) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return false;
  identity->device = (uint64_t(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  identity->inode = sx.stx_ino;
  // The mask says whether the file system supplied a birth time. 2 s and 5 ns become 2000000005.
  identity->birth_ns =
      (sx.stx_mask & STATX_BTIME) ? int64_t(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec : 0;
  return true;
}

SameFile same_file_after_restart(const FileIdentity& recorded, const FileIdentity& now) {
  if (recorded.birth_ns != 0 && now.birth_ns != 0) {
    return recorded.inode == now.inode && recorded.birth_ns == now.birth_ns ? SameFile::SAME : SameFile::OTHER;
  }
  return recorded.device == now.device && recorded.inode == now.inode ? SameFile::SAME : SameFile::UNKNOWN;
}

std::string current_boot_id() {
  FILE* file = std::fopen(BOOT_ID_PATH, "re");
  if (file == nullptr) return {};
  char text[BOOT_ID_LENGTH + 1] = {};
  size_t got = std::fread(text, 1, BOOT_ID_LENGTH, file);
  std::fclose(file);
  if (got != BOOT_ID_LENGTH) return {};
  return std::string(text, BOOT_ID_LENGTH);
}

ByteLock lock_byte(int fd, uint64_t byte, bool wait) {
  if (set_byte_lock(fd, byte, F_WRLCK, wait)) return ByteLock::TAKEN;
  // POSIX lets a refused non-waiting lock report either EAGAIN or EACCES.
  return (errno == EAGAIN || errno == EACCES) ? ByteLock::HELD_ELSEWHERE : ByteLock::FAILED;
}

void unlock_byte(int fd, uint64_t byte) { set_byte_lock(fd, byte, F_UNLCK, false); }

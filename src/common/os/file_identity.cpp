#include "common/os/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <tuple>

bool FileIdentity::operator<(const FileIdentity& other) const {
  return std::tie(device, inode, birth_ns) < std::tie(other.device, other.inode, other.birth_ns);
}

bool file_identity(int fd, FileIdentity* identity) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return false;
  identity->device = (uint64_t(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  identity->inode = sx.stx_ino;
  identity->birth_ns =
      (sx.stx_mask & STATX_BTIME) ? int64_t(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec : 0;
  return true;
}

/*
 * Supplies the parts of the file-system interface that depend on no particular file system. Errors
 * travel in two steps: a switch turns errno into an SmbVfsStatus, and a table turns that into an
 * NTSTATUS, so ENOSPC ends as STATUS_DISK_FULL. The blocking calls wrap the virtual read and
 * write, and the clock and epoch are process-wide.
 */
#include "vemrafs/mount/smb/smb_vfs.h"

#include <cerrno>

#include <atomic>
#include <chrono>

#include "vemrafs/mount/smb/proto/ntstatus.h"

namespace {

// NTSTATUS of each SmbVfsStatus, in enumeration order.
constexpr uint32_t STATUS_OF_VFS[] = {
    STATUS_SUCCESS,
    STATUS_OBJECT_NAME_NOT_FOUND,
    STATUS_NOT_A_DIRECTORY,
    STATUS_FILE_IS_A_DIRECTORY,
    STATUS_OBJECT_NAME_COLLISION,
    STATUS_ACCESS_DENIED,
    STATUS_DIRECTORY_NOT_EMPTY,
    STATUS_DISK_FULL,
    STATUS_UNEXPECTED_IO_ERROR,
    STATUS_NOT_A_REPARSE_POINT,
    STATUS_NOT_SUPPORTED,
    STATUS_PENDING,
    STATUS_IO_DEVICE_ERROR,
    STATUS_OBJECT_NAME_INVALID,
};

std::atomic<uint64_t> namespace_epoch{0};

}  // namespace

// The table is read by position, so a new SmbVfsStatus needs its entry at the matching index. A
// value of 14 lies past the end and gives STATUS_INVALID_PARAMETER.
uint32_t smb_status_from_vfs(SmbVfsStatus status) {
  auto index = static_cast<uint32_t>(status);
  if (index >= sizeof(STATUS_OF_VFS) / sizeof(STATUS_OF_VFS[0])) return STATUS_INVALID_PARAMETER;
  return STATUS_OF_VFS[index];
}

SmbVfsStatus SmbVfs::read_blocking(uint64_t handle, uint64_t offset, uint64_t length, SmbReadSink sink,
                                   void* sink_context, uint64_t* count) {
  SmbVfsStatus status = read(handle, offset, length, sink, sink_context, count, SmbIoContext{});
  // The empty context names no request that a late answer could reach, so pending cannot be passed
  // on as a result.
  return status == SMB_VFS_PENDING ? SMB_VFS_IO_ERROR : status;
}

SmbVfsStatus SmbVfs::write_blocking(uint64_t handle, uint64_t offset, const uint8_t* data, uint64_t length,
                                    uint64_t* count) {
  SmbVfsStatus status = write(handle, offset, data, length, count, SmbIoContext{});
  return status == SMB_VFS_PENDING ? SMB_VFS_IO_ERROR : status;
}

// The clock's starting point is arbitrary; only differences between two readings mean anything.
uint64_t smb_now_us() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

uint64_t smb_namespace_epoch() { return namespace_epoch.load(); }

void smb_namespace_changed() { namespace_epoch.fetch_add(1); }

SmbVfsStatus smb_status_from_errno(int error) {
  switch (error) {
    case 0:
      return SMB_VFS_OK;
    case EPERM:
    case EACCES:
      return SMB_VFS_ACCESS_DENIED;
    case ENOENT:
    case ENODATA:  // the host's ENOATTR
      return SMB_VFS_NOT_FOUND;
    case E2BIG:
    case ENOSPC:
    case EDQUOT:
      return SMB_VFS_NO_SPACE;
    case EEXIST:
      return SMB_VFS_EXISTS;
    case ENOTDIR:
      return SMB_VFS_NOT_DIRECTORY;
    case EISDIR:
      return SMB_VFS_IS_DIRECTORY;
    // readlink fails with EINVAL on a node that is not a link, which the table then reports as
    // STATUS_NOT_A_REPARSE_POINT.
    case EINVAL:
      return SMB_VFS_INVALID;
    case ENOTSUP:
      return SMB_VFS_NOT_SUPPORTED;
    case ENOTEMPTY:
      return SMB_VFS_NOT_EMPTY;
    default:
      return SMB_VFS_IO_ERROR;
  }
}

// SmbVfs: the only view the SMB2 server has of the file system behind a
// share. Command handlers reach files through it and never touch the
// drive, the cache or the FUSE layer themselves; the records that cross it
// (file facts, volume facts, attribute changes, directory entries) and the
// status codes with their NTSTATUS map live here too.
//
// Nodes are 64-bit numbers the implementation chooses (the share root is
// what root() returns). Handles are 64-bit numbers returned by open, never
// equal in meaning to nodes. Every name that crosses the interface is one
// path component in UTF-8 without a terminating zero, already mapped back
// from the wire's private-use characters; an implementation never receives
// a path. Output pointers may be null when the caller does not need them.
//
// The namespace epoch is a process-wide counter that advances whenever
// names change (a reported add, remove or rename; an entry invalidated
// after a remote change); directory searches compare it to decide whether
// a cached listing is stale.
//
// Thread safety: any connection thread may call any operation at any time,
// several at once on the same share; implementations must allow that. The
// epoch functions are single atomic operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"
#include "vemrafs/mount/smb/server/smb_async_router.h"

// The result of every SmbVfs operation. SMB_VFS_INVALID is the answer for
// an invalid argument (the link target of a node that is not a link, an
// unknown handle). SMB_VFS_PENDING is legal only from read and write: the
// answer travels later, addressed by the call's SmbIoContext.
// SMB_VFS_DEVICE_ERROR says the file system behind the share went away
// while the operation waited (the server stopped under a blocked read or
// write): the operation's outcome is unknown.
enum SmbVfsStatus : uint32_t {
  SMB_VFS_OK = 0,
  SMB_VFS_NOT_FOUND = 1,
  SMB_VFS_NOT_DIRECTORY = 2,
  SMB_VFS_IS_DIRECTORY = 3,
  SMB_VFS_EXISTS = 4,
  SMB_VFS_ACCESS_DENIED = 5,
  SMB_VFS_NOT_EMPTY = 6,
  SMB_VFS_NO_SPACE = 7,
  SMB_VFS_IO_ERROR = 8,
  SMB_VFS_INVALID = 9,
  SMB_VFS_NOT_SUPPORTED = 10,
  SMB_VFS_PENDING = 11,
  SMB_VFS_DEVICE_ERROR = 12,
  SMB_VFS_NAME_INVALID = 13,  // a name no entry may have ("." or ".." once decoded)
};

// The NTSTATUS a response carries for the status; anything outside the
// enumeration is STATUS_INVALID_PARAMETER.
uint32_t smb_status_from_vfs(SmbVfsStatus status);
// The status of a failed system call's errno (the host's values); 0 is
// SMB_VFS_OK and anything not named SMB_VFS_IO_ERROR.
SmbVfsStatus smb_status_from_errno(int error);

// What the server reports about one file or directory. A record no
// operation filled reads as a normal file with one link.
struct FsccFileInfo {
  uint64_t file_id = 0;          // IndexNumber and FileId: the inode number
  uint64_t end_of_file = 0;      // bytes; 0 for a directory
  uint64_t allocation_size = 0;  // 0: the encoders derive it from end_of_file
  uint32_t attributes = 0x80;    // FILE_ATTRIBUTE_* bits; FILE_ATTRIBUTE_NORMAL
  uint32_t link_count = 1;
  uint64_t creation_time = 0;  // FILETIMEs: 100 ns units since 1601-01-01 UTC
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
  uint64_t change_time = 0;
  uint8_t delete_pending = 0;
  uint8_t directory = 0;  // 1 for a directory
  uint32_t ea_size = 0;
  uint32_t reparse_tag = 0;
};

// Volume facts for the file-system information classes.
struct FsccVolumeInfo {
  uint64_t creation_time = 0;  // FILETIME
  uint32_t serial_number = 0;
  ConstArray<char> label;  // UTF-8; lives as long as the SmbVfs
  uint64_t total_units = 0;
  uint64_t available_units = 0;  // reported as caller- and actual-available
  uint32_t sectors_per_unit = 1;
  uint32_t bytes_per_sector = 4096;
};

// Bits of SmbSetAttrs::valid: which fields setattr applies.
inline constexpr uint32_t SMB_SETATTR_CREATION_TIME = 0x01;
inline constexpr uint32_t SMB_SETATTR_LAST_ACCESS_TIME = 0x02;
inline constexpr uint32_t SMB_SETATTR_LAST_WRITE_TIME = 0x04;
inline constexpr uint32_t SMB_SETATTR_CHANGE_TIME = 0x08;
inline constexpr uint32_t SMB_SETATTR_ATTRIBUTES = 0x10;
inline constexpr uint32_t SMB_SETATTR_SIZE = 0x20;

// The changes one setattr applies.
struct SmbSetAttrs {
  uint32_t valid = 0;
  uint64_t creation_time = 0;  // FILETIMEs
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
  uint64_t change_time = 0;
  uint32_t attributes = 0;  // FILE_ATTRIBUTE_* bits
  uint64_t size = 0;        // new end of file
};

// One entry of a directory listing; never "." or "..".
struct SmbDirEntry {
  std::string name;  // UTF-8
  FsccFileInfo info;
  uint64_t ino = 0;
  // The first 16 bytes of the Finder information and the resource fork's
  // length, valid when has_derived is 1.
  uint8_t finder_info[16] = {};
  uint64_t resource_fork_size = 0;
  uint8_t has_derived = 0;
  // The DOS attributes stored for the entry, valid when has_dos_attributes
  // is 1.
  uint32_t dos_attributes = 0;
  uint8_t has_dos_attributes = 0;
};

// Receives the bytes of a read: called before read returns, never for a
// read that answers SMB_VFS_PENDING.
using SmbReadSink = void (*)(void* context, const uint8_t* data, uint64_t length);

class SmbVfs {
 public:
  virtual ~SmbVfs() = default;

  // The node of the share root.
  virtual uint64_t root() = 0;
  virtual SmbVfsStatus lookup(uint64_t parent, ConstArray<char> name, uint64_t* node, FsccFileInfo* info) = 0;
  virtual SmbVfsStatus getattr(uint64_t node, FsccFileInfo* info) = 0;
  virtual SmbVfsStatus setattr(uint64_t node, const SmbSetAttrs& attrs) = 0;
  // Creates a file or a directory; a created file is not left open.
  virtual SmbVfsStatus create(uint64_t parent, ConstArray<char> name, bool directory, uint64_t* node,
                              FsccFileInfo* info) = 0;
  virtual SmbVfsStatus remove(uint64_t parent, ConstArray<char> name, bool directory) = 0;
  // Moves a name. A name already at the destination is replaced in the
  // same step (a file by a file, an empty directory by a directory), so a
  // rename that fails leaves both names as they were.
  virtual SmbVfsStatus rename(uint64_t old_parent, ConstArray<char> old_name, uint64_t new_parent,
                              ConstArray<char> new_name) = 0;
  virtual SmbVfsStatus open(uint64_t node, bool write, bool directory, uint64_t* handle) = 0;
  // Closes the handle. With keep_mtime the file's modification time stays
  // as it is (a time the client set survives); without, data written
  // through the handle stamps it.
  virtual SmbVfsStatus release(uint64_t handle, bool keep_mtime) = 0;
  // Makes written data durable; keep_mtime as for release.
  virtual SmbVfsStatus flush(uint64_t handle, bool keep_mtime) = 0;
  // Pushes the handle's pending metadata.
  virtual SmbVfsStatus flush_metadata(uint64_t handle) = 0;
  // Delivers the bytes through sink before returning, or answers
  // SMB_VFS_PENDING and sends them later for io.
  virtual SmbVfsStatus read(uint64_t handle, uint64_t offset, uint64_t length, SmbReadSink sink, void* sink_context,
                            uint64_t* count, const SmbIoContext& io) = 0;
  virtual SmbVfsStatus write(uint64_t handle, uint64_t offset, const uint8_t* data, uint64_t length, uint64_t* count,
                             const SmbIoContext& io) = 0;
  // As read and write, but return only when the answer is known. These
  // base forms call read and write with an empty context and turn
  // SMB_VFS_PENDING into SMB_VFS_IO_ERROR: an implementation that can
  // answer pending overrides both.
  virtual SmbVfsStatus read_blocking(uint64_t handle, uint64_t offset, uint64_t length, SmbReadSink sink,
                                     void* sink_context, uint64_t* count);
  virtual SmbVfsStatus write_blocking(uint64_t handle, uint64_t offset, const uint8_t* data, uint64_t length,
                                      uint64_t* count);
  virtual SmbVfsStatus symlink(uint64_t parent, ConstArray<char> name, ConstArray<char> target, uint64_t* node,
                               FsccFileInfo* info) = 0;
  // The link target, allocated in allocator.
  virtual SmbVfsStatus readlink(Allocator* allocator, uint64_t node, ConstArray<char>* target) = 0;
  // The whole value; the array is emptied first.
  virtual SmbVfsStatus getxattr(uint64_t node, ConstArray<char> name, DynamicArray<uint8_t>* value) = 0;
  virtual SmbVfsStatus setxattr(uint64_t node, ConstArray<char> name, ConstArray<uint8_t> value) = 0;
  virtual SmbVfsStatus removexattr(uint64_t node, ConstArray<char> name) = 0;
  // The names, each copied into the array's allocator.
  virtual SmbVfsStatus listxattr(uint64_t node, DynamicArray<ConstArray<char>>* names) = 0;
  // Appends the directory's entries in the implementation's order.
  virtual SmbVfsStatus list(uint64_t node, std::vector<SmbDirEntry>* entries) = 0;
  virtual FsccVolumeInfo volume_info() = 0;
};

// The steady clock in microseconds: time-outs, ages and statistics, never
// file times.
uint64_t smb_now_us();

// The namespace epoch, starting at 0, and its advance by one.
uint64_t smb_namespace_epoch();
void smb_namespace_changed();

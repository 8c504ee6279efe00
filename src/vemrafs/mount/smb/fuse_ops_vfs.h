// FuseOpsVfs: the SmbVfs of one mounted drive. Every operation runs the
// drive's own FUSE operation with an in-process request
// (smb_fuse_request.h) and turns the reply into an SmbVfsStatus and the
// records of smb_vfs.h, so the SMB server and the FUSE driver are served
// by the same code and the server never touches the model, the database
// or the cache itself.
//
// Nodes are FUSE inode numbers (the root is 1). Handles are the adapter's
// own numbers, from 1, never reused within a share; each maps to the
// inode, the FUSE file handle and whether it is a directory.
//
// Thread safety: any connection thread may call any operation at any time,
// several at once. The mutex guards only the handle map and counter and is
// never held while a FUSE operation runs. Synchronous requests live on the
// caller's stack; read and write requests on the heap, since their reply
// may come later on another thread (one answered at once is kept as the
// thread's spare for its next read or write: smb_fuse_request_new).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vemrafs/mount/fuse_api.h"
#include "vemrafs/mount/fuse_ops_setattr.h"
#include "vemrafs/mount/smb/smb_fuse_request.h"
#include "vemrafs/mount/smb/smb_vfs.h"

// The FUSE operations the adapter runs. The drive's own are
// fuse_ops_vfs_drive_ops(); tests give fakes.
struct FuseOpsVfsOps {
  void (*lookup)(fuse_req_t req, fuse_ino_t parent, const char* name);
  void (*getattr)(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
  void (*setattr_x)(fuse_req_t req, fuse_ino_t ino, const setattr_x* attr, int32_t to_set,
                    struct fuse_file_info* fi);
  void (*mkdir)(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
  void (*create)(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi);
  void (*open)(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
  void (*opendir)(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
  void (*read)(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi);
  void (*write)(fuse_req_t req, fuse_ino_t ino, const char* bytes, size_t size, off_t offset,
                struct fuse_file_info* fi);
  void (*flush)(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
  void (*fsync_ex)(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi, bool keep_mtime);
  void (*release_ex)(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, bool keep_mtime);
  void (*releasedir)(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
  void (*readdir)(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi);
  void (*unlink)(fuse_req_t req, fuse_ino_t parent, const char* name);
  void (*rename)(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent, const char* new_name);
  void (*symlink)(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name);
  void (*readlink)(fuse_req_t req, fuse_ino_t ino);
  void (*getxattr)(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size, uint32_t position);
  void (*setxattr)(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags,
                   uint32_t position);
  void (*removexattr)(fuse_req_t req, fuse_ino_t ino, const char* name);
  void (*listxattr)(fuse_req_t req, fuse_ino_t ino, size_t size);
  // Null: the volume has no statistics and keeps the defaults.
  void (*statfs)(fuse_req_t req, fuse_ino_t ino);
};

// The drive's FUSE operations (fuse_op_*), statfs included.
const FuseOpsVfsOps& fuse_ops_vfs_drive_ops();

// The open flags of a created file: read-write and create, by the host's
// constants.
inline constexpr int FUSE_OPS_VFS_CREATE_FLAGS = O_RDWR | O_CREAT;
// The size of one readdir round.
inline constexpr size_t FUSE_OPS_VFS_READDIR_BYTES = 1 << 20;
// The smallest birth time taken as the creation time (1984-01-24 UTC);
// earlier ones count as unset.
inline constexpr int64_t FUSE_OPS_VFS_BIRTH_TIME_MIN = 443779200;
// The hidden flag of the BSD flags word.
inline constexpr uint32_t FUSE_OPS_VFS_UF_HIDDEN = 0x8000;

// A stat with what the host's stat lacks: the birth time and BSD flags
// (zero when unknown; a zero birth time falls back to the modification and
// change times).
struct FuseOpsStat {
  struct stat st;
  struct timespec birth_time;
  uint32_t flags;
};

// Fills what a stat tells of a file; the other fields are left.
void file_info_from_stat(const FuseOpsStat& st, FsccFileInfo* info);
void file_info_from_stat(const struct stat& st, FsccFileInfo* info);
// A FILETIME as Unix time, whole milliseconds (0 stays 0).
struct timespec fuse_ops_vfs_filetime_to_timespec(uint64_t filetime);

class FuseOpsVfs final : public SmbVfs {
 public:
  // Requests are bound to session; the share name is also the label.
  FuseOpsVfs(SmbFuseSession* session, std::string share_name, const FuseOpsVfsOps& ops = fuse_ops_vfs_drive_ops());
  FuseOpsVfs(const FuseOpsVfs&) = delete;
  FuseOpsVfs& operator=(const FuseOpsVfs&) = delete;

  // A handle's open node.
  struct OpenNode {
    uint64_t ino = 0;
    uint64_t fh = 0;
    uint8_t is_dir = 0;
  };
  // False for an unknown handle.
  bool resolve(uint64_t handle, OpenNode* out);
  // Handles currently open.
  uint64_t open_count();

  uint64_t root() override { return 1; }
  SmbVfsStatus lookup(uint64_t parent, ConstArray<char> name, uint64_t* node, FsccFileInfo* info) override;
  SmbVfsStatus getattr(uint64_t node, FsccFileInfo* info) override;
  SmbVfsStatus setattr(uint64_t node, const SmbSetAttrs& attrs) override;
  SmbVfsStatus create(uint64_t parent, ConstArray<char> name, bool directory, uint64_t* node,
                      FsccFileInfo* info) override;
  SmbVfsStatus remove(uint64_t parent, ConstArray<char> name, bool directory) override;
  SmbVfsStatus rename(uint64_t old_parent, ConstArray<char> old_name, uint64_t new_parent,
                      ConstArray<char> new_name) override;
  SmbVfsStatus open(uint64_t node, bool write, bool directory, uint64_t* handle) override;
  SmbVfsStatus release(uint64_t handle, bool keep_mtime) override;
  SmbVfsStatus flush(uint64_t handle, bool keep_mtime) override;
  SmbVfsStatus flush_metadata(uint64_t handle) override;
  SmbVfsStatus read(uint64_t handle, uint64_t offset, uint64_t length, SmbReadSink sink, void* sink_context,
                    uint64_t* count, const SmbIoContext& io) override;
  SmbVfsStatus write(uint64_t handle, uint64_t offset, const uint8_t* data, uint64_t length, uint64_t* count,
                     const SmbIoContext& io) override;
  SmbVfsStatus read_blocking(uint64_t handle, uint64_t offset, uint64_t length, SmbReadSink sink, void* sink_context,
                             uint64_t* count) override;
  SmbVfsStatus write_blocking(uint64_t handle, uint64_t offset, const uint8_t* data, uint64_t length,
                              uint64_t* count) override;
  SmbVfsStatus symlink(uint64_t parent, ConstArray<char> name, ConstArray<char> target, uint64_t* node,
                       FsccFileInfo* info) override;
  SmbVfsStatus readlink(Allocator* allocator, uint64_t node, ConstArray<char>* target) override;
  SmbVfsStatus getxattr(uint64_t node, ConstArray<char> name, DynamicArray<uint8_t>* value) override;
  SmbVfsStatus setxattr(uint64_t node, ConstArray<char> name, ConstArray<uint8_t> value) override;
  SmbVfsStatus removexattr(uint64_t node, ConstArray<char> name) override;
  SmbVfsStatus listxattr(uint64_t node, DynamicArray<ConstArray<char>>* names) override;
  SmbVfsStatus list(uint64_t node, std::vector<SmbDirEntry>* entries) override;
  FsccVolumeInfo volume_info() override;

  const std::string& share_name() const { return share_name_; }

 private:
  // A request on the stack for an operation that replies before it returns.
  struct StackRequest;
  // Forgets the handle; false when unknown.
  bool take(uint64_t handle, OpenNode* out);
  SmbVfsStatus status_of(const SmbFuseRequest& request);
  SmbVfsStatus entry_result(const SmbFuseRequest& request, uint64_t* node, FsccFileInfo* info);
  // Hand a read or write of an open to the drive's operation in a heap
  // request, whose reply may come on another thread after the call
  // returned; null when the handle names no open. io is null for the
  // blocking forms.
  SmbFuseRequest* issue_read(uint64_t handle, uint64_t offset, uint64_t length, SmbReadSink sink, void* sink_context,
                             const SmbIoContext* io);
  SmbFuseRequest* issue_write(uint64_t handle, uint64_t offset, const uint8_t* data, uint64_t length,
                              const SmbIoContext* io);
  SmbVfsStatus start_io(SmbFuseRequest* request, uint64_t* count);
  SmbVfsStatus wait_io(SmbFuseRequest* request, uint64_t* count);
  SmbVfsStatus release_node(const OpenNode& node, bool keep_mtime);

  SmbFuseSession* session_;
  std::string share_name_;
  const FuseOpsVfsOps ops_;
  std::mutex mutex_;
  std::map<uint64_t, OpenNode> open_nodes_;
  uint64_t next_handle_ = 1;
};

/*
 * Answers file-system calls by running one entry of an operation table and decoding what it left
 * in the request. The usual path is: bind a request to the session, call the operation, map the
 * reply through status_of, check that the reply kind carries the expected payload, then convert
 * that payload. Reads and writes take another path: issue_read or issue_write starts a heap
 * request, and start_io or wait_io finishes it. Calls that work on an open file share the handle
 * map, which open fills, resolve copies from and take empties. A handle must therefore come from
 * open before it is read, written, flushed or released.
 */
#include "vemrafs/mount/smb/fuse_ops_vfs.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "vemrafs/mount/fuse_ops_dir.h"
#include "vemrafs/mount/fuse_ops_lookup.h"
#include "vemrafs/mount/fuse_ops_open.h"
#include "vemrafs/mount/fuse_ops_read.h"
#include "vemrafs/mount/fuse_ops_rename.h"
#include "vemrafs/mount/fuse_ops_symlink.h"
#include "vemrafs/mount/fuse_ops_volume.h"
#include "vemrafs/mount/fuse_ops_write.h"
#include "vemrafs/mount/fuse_ops_xattr.h"

namespace {

// 1601-01-01 to 1970-01-01 in 100-ns units, and in milliseconds.
constexpr int64_t FILETIME_UNIX_OFFSET = 116'444'736'000'000'000;
constexpr int64_t FILETIME_UNIX_OFFSET_MS = 11'644'473'600'000;

// These are the Windows file attribute bits; file_info_from_stat produces them and setattr
// interprets the read-only and hidden ones.
constexpr uint32_t ATTRIBUTE_READONLY = 0x1;
constexpr uint32_t ATTRIBUTE_HIDDEN = 0x2;
constexpr uint32_t ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t ATTRIBUTE_ARCHIVE = 0x20;

// Works in whole milliseconds, so finer parts are dropped: 1 s and 234,567,890 ns gives 1,234 ms,
// which becomes 12,340,000 units plus the offset. Times at or before 1601 come out as 0, because
// the result is unsigned and a negative value would wrap to a huge one.
uint64_t filetime_of(const struct timespec& time) {
  int64_t ms = static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1'000'000;
  int64_t filetime = ms * 10'000 + FILETIME_UNIX_OFFSET;
  return filetime > 0 ? static_cast<uint64_t>(filetime) : 0;
}

// A name as a zero-terminated string in scratch.
const char* terminated(Allocator* scratch, ConstArray<char> name) { return scratch->copy_string(name).data; }

// Appends a buffer reply's bytes to a std::string.
void append_to_string(void* context, const uint8_t* data, uint64_t length) {
  // The context must point to a std::string. Bytes are appended, so a caller that reuses the
  // string for another request has to clear it first, as list does in each round.
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), length);
}

// Copies instead of casting the pointer, because directory entries lie at arbitrary offsets in a
// byte buffer and a direct load could be misaligned. The value is taken in host byte order.
uint64_t read_u64(const char* at) {
  uint64_t value;
  std::memcpy(&value, at, 8);
  return value;
}

}  // namespace

// A request on the stack, bound to the adapter's session.
struct FuseOpsVfs::StackRequest {
  // The handle given out by req() refers to the request inside this object, so the object has to
  // stay alive until the operation has replied.
  explicit StackRequest(SmbFuseSession* session) { smb_fuse_request_init(&request, session); }
  fuse_req_t req() { return smb_fuse_req(&request); }
  SmbFuseRequest request;
};

// The initialiser is positional and must follow the field order of FuseOpsVfsOps. Several slots
// share a signature, such as lookup, unlink and removexattr, or open, opendir and flush, so
// swapping two of them would still compile and run the wrong operation.
const FuseOpsVfsOps& fuse_ops_vfs_drive_ops() {
  static const FuseOpsVfsOps ops = {
      fuse_op_lookup,      fuse_op_getattr,    fuse_op_setattr_x,  fuse_op_mkdir,
      fuse_op_create,      fuse_op_open,       fuse_op_opendir,    fuse_op_read,
      fuse_op_write_unstamped,                 fuse_op_flush,      fuse_op_fsync_ex,
      fuse_op_release_ex,  fuse_op_releasedir, fuse_op_readdir,    fuse_op_unlink,
      fuse_op_rename,      fuse_op_symlink,    fuse_op_readlink,   fuse_op_getxattr,
      fuse_op_setxattr,    fuse_op_removexattr, fuse_op_listxattr, fuse_op_statfs,
  };
  return ops;
}


// Directories report zero for both sizes, whatever the stat says. The output is filled field by
// field, so the caller's other fields survive.
void file_info_from_stat(const FuseOpsStat& from, FsccFileInfo* info) {
  const struct stat& st = from.st;
  bool directory = S_ISDIR(st.st_mode);
  info->file_id = st.st_ino;
  info->link_count = static_cast<uint32_t>(st.st_nlink);
  info->directory = directory ? 1 : 0;
  if (directory) {
    info->end_of_file = 0;
    info->allocation_size = 0;
  } else {
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // st_blocks counts 512-byte units. The larger of the two values is used below so that the
    // allocation is never less than the file's length: 1,000 bytes in 2 blocks gives 1,024, while
    // 5,000 bytes with 0 blocks reported gives 5,000.
    uint64_t blocks = static_cast<uint64_t>(st.st_blocks) * 512;
    info->end_of_file = size;
    info->allocation_size = size > blocks ? size : blocks;
  }
  // Starts from exactly one of the two kinds, so the word is never zero. Read-only follows the
  // owner's write bit alone and applies to directories too: a hidden directory with mode 0555
  // gives 0x10 | 0x1 | 0x2 = 0x13.
  uint32_t attributes = directory ? ATTRIBUTE_DIRECTORY : ATTRIBUTE_ARCHIVE;
  if ((st.st_mode & S_IWUSR) == 0) attributes |= ATTRIBUTE_READONLY;
  if ((from.flags & FUSE_OPS_VFS_UF_HIDDEN) != 0) attributes |= ATTRIBUTE_HIDDEN;
  info->attributes = attributes;
  info->last_access_time = filetime_of(st.st_atim);
  info->last_write_time = filetime_of(st.st_mtim);
  info->change_time = filetime_of(st.st_ctim);
  // Without a usable birth time the earlier of the modification and change times stands in, as
  // long as the modification time is positive. With mtime 100 and ctime 200 the result is 100;
  // with mtime 0 and ctime 200 it is 200.
  if (from.birth_time.tv_sec > FUSE_OPS_VFS_BIRTH_TIME_MIN) {
    info->creation_time = filetime_of(from.birth_time);
  } else if (st.st_mtim.tv_sec > 0 && (st.st_ctim.tv_sec <= 0 || st.st_mtim.tv_sec < st.st_ctim.tv_sec)) {
    info->creation_time = filetime_of(st.st_mtim);
  } else {
    info->creation_time = filetime_of(st.st_ctim);
  }
}

void file_info_from_stat(const struct stat& st, FsccFileInfo* info) {
  // The host's stat carries no birth time and no BSD flags.
  FuseOpsStat from{};
  // The zero birth time lies below the minimum, so the creation time from this form is derived
  // from the modification or change time, and the hidden attribute is never set.
  from.st = st;
  file_info_from_stat(from, info);
}

// The inverse of filetime_of for ordinary times. Zero is special: it gives the Unix epoch and not
// the year 1601.
struct timespec fuse_ops_vfs_filetime_to_timespec(uint64_t filetime) {
  int64_t ms = filetime == 0 ? 0 : static_cast<int64_t>(filetime / 10'000) - FILETIME_UNIX_OFFSET_MS;
  int64_t seconds = ms / 1000;
  int64_t rest = ms % 1000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder, which
  // tv_nsec may not hold. For -1 ms, seconds is 0 and rest is -1; the adjustment makes them -1 s
  // and 999 ms.
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  struct timespec time {};
  time.tv_sec = static_cast<time_t>(seconds);
  time.tv_nsec = static_cast<long>(rest * 1'000'000);
  return time;
}

// The operation table is copied into the adapter, so the caller's table need not outlive it. The
// session is kept as a bare pointer, used for each new request and not freed here.
FuseOpsVfs::FuseOpsVfs(SmbFuseSession* session, std::string share_name, const FuseOpsVfsOps& ops)
    : session_(session), share_name_(std::move(share_name)), ops_(ops) {}

// Copies the node out under the lock, so the caller can run its operation with the mutex free.
bool FuseOpsVfs::resolve(uint64_t handle, OpenNode* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = open_nodes_.find(handle);
  if (found == open_nodes_.end()) return false;
  *out = found->second;
  return true;
}

// Finds and erases within one locked step, so when two threads release the same handle only one of
// them gets the node and runs the release operation.
bool FuseOpsVfs::take(uint64_t handle, OpenNode* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = open_nodes_.find(handle);
  if (found == open_nodes_.end()) return false;
  *out = found->second;
  open_nodes_.erase(found);
  return true;
}

// Counts file and directory handles alike. A listing in progress does not count once list has
// taken its handle out of the map.
uint64_t FuseOpsVfs::open_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_nodes_.size();
}

// Says only whether the request failed, is still unanswered, or got some reply. Any reply kind
// other than an error maps to OK, so callers that need a payload check the kind themselves before
// reading it.
SmbVfsStatus FuseOpsVfs::status_of(const SmbFuseRequest& request) {
  if (request.kind == SMB_FUSE_REPLY_ERR) return smb_status_from_errno(request.error);
  if (request.kind == SMB_FUSE_REPLY_NONE) return SMB_VFS_PENDING;
  return SMB_VFS_OK;
}

// Shared by the operations that yield a node: lookup, create and symlink. Either output may be
// null, and both are left untouched unless the result is OK.
SmbVfsStatus FuseOpsVfs::entry_result(const SmbFuseRequest& request, uint64_t* node, FsccFileInfo* info) {
  SmbVfsStatus status = status_of(request);
  if (status != SMB_VFS_OK) return status;
  if (request.kind != SMB_FUSE_REPLY_ENTRY && request.kind != SMB_FUSE_REPLY_CREATE) return SMB_VFS_IO_ERROR;
  // An entry without an inode is FUSE's negative entry.
  if (request.entry.ino == 0) return SMB_VFS_NOT_FOUND;
  if (node != nullptr) *node = request.entry.ino;
  if (info != nullptr) file_info_from_stat(request.entry.attr, info);
  return SMB_VFS_OK;
}

SmbVfsStatus FuseOpsVfs::lookup(uint64_t parent, ConstArray<char> name, uint64_t* node, FsccFileInfo* info) {
  // Names arrive as a pointer and a length, while the operations take C strings. The copy lives in
  // this local buffer, which lasts until the operation has returned.
  AllocatorFixed<1024> scratch;
  StackRequest r(session_);
  ops_.lookup(r.req(), parent, terminated(&scratch, name));
  return entry_result(r.request, node, info);
}

SmbVfsStatus FuseOpsVfs::getattr(uint64_t node, FsccFileInfo* info) {
  StackRequest r(session_);
  ops_.getattr(r.req(), node, nullptr);
  SmbVfsStatus status = status_of(r.request);
  if (status != SMB_VFS_OK) return status;
  if (r.request.kind != SMB_FUSE_REPLY_ATTR) return SMB_VFS_IO_ERROR;
  if (info != nullptr) file_info_from_stat(r.request.attr, info);
  return SMB_VFS_OK;
}

// Gathers the requested changes into one record and applies them with a single setattr_x call. If
// the attribute step fails, it returns before that call, so none of the other changes are sent
// either.
SmbVfsStatus FuseOpsVfs::setattr(uint64_t node, const SmbSetAttrs& attrs) {
  setattr_x record{};
  int32_t to_set = 0;
  if ((attrs.valid & SMB_SETATTR_SIZE) != 0) {
    to_set |= SETATTR_SIZE;
    record.size = static_cast<int64_t>(attrs.size);
  }
  if ((attrs.valid & SMB_SETATTR_LAST_ACCESS_TIME) != 0) {
    to_set |= SETATTR_ATIME;
    record.access_time = fuse_ops_vfs_filetime_to_timespec(attrs.last_access_time);
  }
  if ((attrs.valid & SMB_SETATTR_LAST_WRITE_TIME) != 0) {
    to_set |= SETATTR_MTIME;
    record.modification_time = fuse_ops_vfs_filetime_to_timespec(attrs.last_write_time);
  }
  if ((attrs.valid & SMB_SETATTR_CHANGE_TIME) != 0) {
    to_set |= SETATTR_CHGTIME;
    record.change_time = fuse_ops_vfs_filetime_to_timespec(attrs.change_time);
  }
  if ((attrs.valid & SMB_SETATTR_CREATION_TIME) != 0) {
    to_set |= SETATTR_CRTIME;
    record.creation_time = fuse_ops_vfs_filetime_to_timespec(attrs.creation_time);
  }
  if ((attrs.valid & SMB_SETATTR_ATTRIBUTES) != 0) {
    // Attributes are expressed as permission bits, and the new mode depends on the file's kind and
    // execute bits, so the current stat has to be fetched first.
    StackRequest current(session_);
    ops_.getattr(current.req(), node, nullptr);
    if (current.request.kind != SMB_FUSE_REPLY_ATTR) return SMB_VFS_NOT_FOUND;
    const struct stat& st = current.request.attr;
    // Only the execute bits are carried over; read and write bits are rebuilt. A file with mode
    // 0755 becomes 0555 when read-only and 0755 otherwise, and one with mode 0600 becomes 0444 or
    // 0644. Directories always get at least 0755, so the read-only attribute has no effect on
    // them.
    uint16_t mode = static_cast<uint16_t>(st.st_mode & 0111);
    if (S_ISDIR(st.st_mode)) {
      mode |= 0755;
    } else if ((attrs.attributes & ATTRIBUTE_READONLY) != 0) {
      mode |= 0444;
    } else {
      mode |= 0644;
    }
    record.mode = mode;
    record.flags = (attrs.attributes & ATTRIBUTE_HIDDEN) != 0 ? FUSE_OPS_VFS_UF_HIDDEN : 0;
    to_set |= SETATTR_MODE | SETATTR_FLAGS;
  }
  // Nothing to change counts as success, without running any operation or checking that the node
  // exists.
  if (to_set == 0) return SMB_VFS_OK;
  record.valid = to_set;
  StackRequest r(session_);
  ops_.setattr_x(r.req(), node, &record, to_set, nullptr);
  return status_of(r.request);
}

SmbVfsStatus FuseOpsVfs::create(uint64_t parent, ConstArray<char> name, bool directory, uint64_t* node,
                                FsccFileInfo* info) {
  AllocatorFixed<1024> scratch;
  const char* text = terminated(&scratch, name);
  StackRequest r(session_);
  // mkdir opens nothing, so this branch can return at once; only the file branch has an open to
  // give back.
  if (directory) {
    ops_.mkdir(r.req(), parent, text, S_IFDIR | 0755);
    return entry_result(r.request, node, info);
  }
  struct fuse_file_info fi {};
  fi.flags = FUSE_OPS_VFS_CREATE_FLAGS;
  ops_.create(r.req(), parent, text, S_IFREG | 0644, &fi);
  SmbVfsStatus status = entry_result(r.request, node, info);
  // entry_result also accepts a plain entry reply, which carries no open file. Only a create reply
  // has a file handle to release.
  if (status == SMB_VFS_OK && r.request.kind == SMB_FUSE_REPLY_CREATE) {
    // A created file is not left open.
    StackRequest release(session_);
    struct fuse_file_info opened = r.request.fi;
    // The outcome of this release is not examined: the file exists by now, so the create's own
    // status is what the caller gets.
    ops_.release_ex(release.req(), r.request.entry.ino, &opened, false);
  }
  return status;
}

// The directory flag is unused, since the operation table has one removal entry for both kinds.
SmbVfsStatus FuseOpsVfs::remove(uint64_t parent, ConstArray<char> name, bool) {
  AllocatorFixed<1024> scratch;
  StackRequest r(session_);
  ops_.unlink(r.req(), parent, terminated(&scratch, name));
  return status_of(r.request);
}

SmbVfsStatus FuseOpsVfs::rename(uint64_t old_parent, ConstArray<char> old_name, uint64_t new_parent,
                                ConstArray<char> new_name) {
  AllocatorFixed<1024> scratch;
  const char* from = terminated(&scratch, old_name);
  const char* to = terminated(&scratch, new_name);
  StackRequest r(session_);
  ops_.rename(r.req(), old_parent, from, new_parent, to);
  return status_of(r.request);
}

// Translates a successful open into a number of the adapter's own. A failed open adds nothing to
// the map and uses up no number.
SmbVfsStatus FuseOpsVfs::open(uint64_t node, bool write, bool directory, uint64_t* handle) {
  StackRequest r(session_);
  struct fuse_file_info fi {};
  fi.flags = write ? O_RDWR : O_RDONLY;
  if (directory) {
    ops_.opendir(r.req(), node, &fi);
  } else {
    ops_.open(r.req(), node, &fi);
  }
  SmbVfsStatus status = status_of(r.request);
  if (status != SMB_VFS_OK) return status;
  if (r.request.kind != SMB_FUSE_REPLY_OPEN) return SMB_VFS_IO_ERROR;
  // Locked only after the operation has replied, so a slow open does not hold up other threads'
  // handle lookups.
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t number = next_handle_++;
  // The file handle is taken from the reply. The directory flag is stored because release_node
  // later needs it to choose between releasedir and release_ex.
  open_nodes_[number] = OpenNode{node, r.request.fi.fh, static_cast<uint8_t>(directory ? 1 : 0)};
  if (handle != nullptr) *handle = number;
  return SMB_VFS_OK;
}

// Works on a copied node and not on a handle number, so both release and list can use it after the
// handle has left the map. keep_mtime matters only for files.
SmbVfsStatus FuseOpsVfs::release_node(const OpenNode& node, bool keep_mtime) {
  StackRequest r(session_);
  struct fuse_file_info fi {};
  fi.fh = node.fh;
  if (node.is_dir != 0) {
    ops_.releasedir(r.req(), node.ino, &fi);
  } else {
    ops_.release_ex(r.req(), node.ino, &fi, keep_mtime);
  }
  return status_of(r.request);
}

SmbVfsStatus FuseOpsVfs::release(uint64_t handle, bool keep_mtime) {
  OpenNode node;
  // Forgotten first: a release that fails still ends the handle.
  if (!take(handle, &node)) return SMB_VFS_INVALID;
  return release_node(node, keep_mtime);
}

// Passes datasync as 0, which asks for metadata to be synced along with the data. The handle stays
// open whatever the result.
SmbVfsStatus FuseOpsVfs::flush(uint64_t handle, bool keep_mtime) {
  OpenNode node;
  if (!resolve(handle, &node)) return SMB_VFS_INVALID;
  StackRequest r(session_);
  struct fuse_file_info fi {};
  fi.fh = node.fh;
  ops_.fsync_ex(r.req(), node.ino, 0, &fi, keep_mtime);
  return status_of(r.request);
}

// Runs the FUSE flush operation where flush above runs fsync_ex, so there is no modification-time
// choice to pass on.
SmbVfsStatus FuseOpsVfs::flush_metadata(uint64_t handle) {
  OpenNode node;
  if (!resolve(handle, &node)) return SMB_VFS_INVALID;
  StackRequest r(session_);
  struct fuse_file_info fi {};
  fi.fh = node.fh;
  ops_.flush(r.req(), node.ino, &fi);
  return status_of(r.request);
}

SmbVfsStatus FuseOpsVfs::start_io(SmbFuseRequest* request, uint64_t* count) {
  // The mark decides who finishes the request. When it returns true, the reply is still to come on
  // another thread, and the request must not be touched again here. When it returns false, the
  // reply is already in, and this call reads it and recycles the request.
  if (smb_fuse_request_mark_pending(request)) return SMB_VFS_PENDING;  // the reply path frees it
  SmbVfsStatus status = status_of(*request);
  // Status and length are read before the recycle, which hands the request over for reuse. The
  // count is written only on success.
  if (status == SMB_VFS_OK && count != nullptr) *count = request->length;
  smb_fuse_request_recycle(request);
  return status;
}

// The blocking counterpart of start_io. The error and byte count come out through the wait's own
// outputs, and the request is not read afterwards.
SmbVfsStatus FuseOpsVfs::wait_io(SmbFuseRequest* request, uint64_t* count) {
  int32_t error = 0;
  uint64_t done = 0;
  // Released by the server's stop: the client sees a device error.
  if (!smb_fuse_request_wait(request, &error, &done)) return SMB_VFS_DEVICE_ERROR;
  if (error != 0) return smb_status_from_errno(error);
  if (count != nullptr) *count = done;
  return SMB_VFS_OK;
}

SmbFuseRequest* FuseOpsVfs::issue_read(uint64_t handle, uint64_t offset, uint64_t length, SmbReadSink sink,
                                       void* sink_context, const SmbIoContext* io) {
  OpenNode node;
  if (!resolve(handle, &node)) return nullptr;
  SmbFuseRequest* request = smb_fuse_request_new();
  smb_fuse_request_init(request, session_);
  // The I/O context and the sink must be in place before the operation runs, because the reply may
  // arrive on another thread before the call below has returned.
  if (io != nullptr) request->io = *io;
  request->sink = sink;
  request->sink_context = sink_context;
  // This record lives only for the duration of the call; an operation that replies later has to
  // take the file handle out of it before returning.
  struct fuse_file_info fi {};
  fi.fh = node.fh;
  ops_.read(smb_fuse_req(request), node.ino, length, static_cast<off_t>(offset), &fi);
  return request;
}

SmbFuseRequest* FuseOpsVfs::issue_write(uint64_t handle, uint64_t offset, const uint8_t* data, uint64_t length,
                                        const SmbIoContext* io) {
  // An unknown handle is caught before a request is allocated, so the null return leaves nothing
  // to clean up.
  OpenNode node;
  if (!resolve(handle, &node)) return nullptr;
  SmbFuseRequest* request = smb_fuse_request_new();
  smb_fuse_request_init(request, session_);
  if (io != nullptr) request->io = *io;
  struct fuse_file_info fi {};
  fi.fh = node.fh;
  ops_.write(smb_fuse_req(request), node.ino, reinterpret_cast<const char*>(data), length,
             static_cast<off_t>(offset), &fi);
  return request;
}

SmbVfsStatus FuseOpsVfs::read(uint64_t handle, uint64_t offset, uint64_t length, SmbReadSink sink, void* sink_context,
                              uint64_t* count, const SmbIoContext& io) {
  // A null request means the handle was unknown, and no operation has run. Otherwise start_io
  // takes over the request, and a pending result means the count has not been set.
  SmbFuseRequest* request = issue_read(handle, offset, length, sink, sink_context, &io);
  return request != nullptr ? start_io(request, count) : SMB_VFS_INVALID;
}

SmbVfsStatus FuseOpsVfs::write(uint64_t handle, uint64_t offset, const uint8_t* data, uint64_t length,
                               uint64_t* count, const SmbIoContext& io) {
  SmbFuseRequest* request = issue_write(handle, offset, data, length, &io);
  return request != nullptr ? start_io(request, count) : SMB_VFS_INVALID;
}

SmbVfsStatus FuseOpsVfs::read_blocking(uint64_t handle, uint64_t offset, uint64_t length, SmbReadSink sink,
                                       void* sink_context, uint64_t* count) {
  // No I/O context is passed, so the request keeps the one its initialisation gave it, and wait_io
  // collects the result on this thread.
  SmbFuseRequest* request = issue_read(handle, offset, length, sink, sink_context, nullptr);
  return request != nullptr ? wait_io(request, count) : SMB_VFS_INVALID;
}

SmbVfsStatus FuseOpsVfs::write_blocking(uint64_t handle, uint64_t offset, const uint8_t* data, uint64_t length,
                                        uint64_t* count) {
  SmbFuseRequest* request = issue_write(handle, offset, data, length, nullptr);
  return request != nullptr ? wait_io(request, count) : SMB_VFS_INVALID;
}

SmbVfsStatus FuseOpsVfs::symlink(uint64_t parent, ConstArray<char> name, ConstArray<char> target, uint64_t* node,
                                 FsccFileInfo* info) {
  AllocatorFixed<1024> scratch;
  const char* link_name = terminated(&scratch, name);
  const char* link_target = terminated(&scratch, target);
  StackRequest r(session_);
  // The operation takes the target before the parent and name, unlike the order of this method's
  // parameters. Both are plain strings, so exchanging them would compile.
  ops_.symlink(r.req(), link_target, parent, link_name);
  return entry_result(r.request, node, info);
}

SmbVfsStatus FuseOpsVfs::readlink(Allocator* allocator, uint64_t node, ConstArray<char>* target) {
  StackRequest r(session_);
  ops_.readlink(r.req(), node);
  SmbVfsStatus status = status_of(r.request);
  if (status != SMB_VFS_OK) return status;
  if (r.request.kind != SMB_FUSE_REPLY_READLINK) return SMB_VFS_IO_ERROR;
  // The link text belongs to the request on this stack frame, so it is copied into the caller's
  // allocator before the frame goes away.
  if (target != nullptr) *target = allocator->copy_string({r.request.link.size(), r.request.link.data()});
  return SMB_VFS_OK;
}

SmbVfsStatus FuseOpsVfs::getxattr(uint64_t node, ConstArray<char> name, DynamicArray<uint8_t>* value) {
  AllocatorFixed<1024> scratch;
  const char* text = terminated(&scratch, name);
  // Cleared before anything can fail, so after an error or for an empty attribute the caller sees
  // no leftover bytes.
  if (value != nullptr) value->clear();
  StackRequest sizing(session_);
  // A size of 0 asks only for the value's length, which comes back in an XATTR reply. The second
  // call then fetches the bytes as a BUF reply through the sink.
  ops_.getxattr(sizing.req(), node, text, 0, 0);
  SmbVfsStatus status = status_of(sizing.request);
  if (status != SMB_VFS_OK) return status;
  if (sizing.request.kind != SMB_FUSE_REPLY_XATTR) return SMB_VFS_IO_ERROR;
  uint64_t length = sizing.request.length;
  // An empty value has to stop here: a second call with size 0 would be another length query and
  // not a fetch.
  if (length == 0) return SMB_VFS_OK;
  std::string bytes;
  StackRequest r(session_);
  r.request.sink = append_to_string;
  r.request.sink_context = &bytes;
  ops_.getxattr(r.req(), node, text, length, 0);
  status = status_of(r.request);
  if (status != SMB_VFS_OK) return status;
  if (r.request.kind != SMB_FUSE_REPLY_BUF) return SMB_VFS_IO_ERROR;
  if (value != nullptr) {
    // Uses the number of bytes actually received and not the length asked for, so a value that
    // shrank between the two calls is still reported correctly.
    value->append({bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data())});
  }
  return SMB_VFS_OK;
}

SmbVfsStatus FuseOpsVfs::setxattr(uint64_t node, ConstArray<char> name, ConstArray<uint8_t> value) {
  AllocatorFixed<1024> scratch;
  StackRequest r(session_);
  // The flags of 0 mean that the attribute is created or replaced, whichever applies, and the
  // position of 0 starts at the beginning of the value.
  ops_.setxattr(r.req(), node, terminated(&scratch, name), reinterpret_cast<const char*>(value.data), value.size, 0,
                0);
  return status_of(r.request);
}

SmbVfsStatus FuseOpsVfs::removexattr(uint64_t node, ConstArray<char> name) {
  AllocatorFixed<1024> scratch;
  StackRequest r(session_);
  ops_.removexattr(r.req(), node, terminated(&scratch, name));
  return status_of(r.request);
}

// Uses the same two steps as getxattr, length first and then bytes. Names are appended to the
// array, which is not cleared first.
SmbVfsStatus FuseOpsVfs::listxattr(uint64_t node, DynamicArray<ConstArray<char>>* names) {
  StackRequest sizing(session_);
  ops_.listxattr(sizing.req(), node, 0);
  SmbVfsStatus status = status_of(sizing.request);
  if (status != SMB_VFS_OK) return status;
  if (sizing.request.kind != SMB_FUSE_REPLY_XATTR) return SMB_VFS_IO_ERROR;
  uint64_t length = sizing.request.length;
  if (length == 0) return SMB_VFS_OK;
  std::string bytes;
  StackRequest r(session_);
  r.request.sink = append_to_string;
  r.request.sink_context = &bytes;
  ops_.listxattr(r.req(), node, length);
  status = status_of(r.request);
  if (status != SMB_VFS_OK) return status;
  if (r.request.kind != SMB_FUSE_REPLY_BUF) return SMB_VFS_IO_ERROR;
  if (names == nullptr) return SMB_VFS_OK;
  size_t start = 0;
  // The reply is a run of zero-terminated names. For "a", 0, "bc", 0 the ranges are 0 to 1 and 2
  // to 4, and start then reaches 5 and ends the loop. A last name without a terminator runs to the
  // end of the buffer, and empty names are skipped.
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    // Copied with the array's own allocator, because the bytes buffer is gone once this method
    // returns.
    if (end > start) names->push_back(names->allocator->copy_string({end - start, bytes.data() + start}));
    start = end + 1;
  }
  return SMB_VFS_OK;
}

// Reads the directory in rounds until an empty reply. Entries appended before a failure stay in
// the vector, so callers must go by the status and not by whether it holds anything.
SmbVfsStatus FuseOpsVfs::list(uint64_t node, std::vector<SmbDirEntry>* entries) {
  uint64_t handle = 0;
  SmbVfsStatus status = open(node, false, true, &handle);
  if (status != SMB_VFS_OK) return status;
  OpenNode dir;
  // Takes the handle out of the map at once, so no other call can use or release it during the
  // listing. From here on the open is held only by this copy, and release_node must end it.
  if (!take(handle, &dir)) return SMB_VFS_INVALID;

  uint64_t offset = 0;
  std::string bytes;
  status = SMB_VFS_OK;
  for (;;) {
    bytes.clear();
    StackRequest r(session_);
    r.request.sink = append_to_string;
    r.request.sink_context = &bytes;
    struct fuse_file_info fi {};
    fi.fh = dir.fh;
    ops_.readdir(r.req(), dir.ino, FUSE_OPS_VFS_READDIR_BYTES, static_cast<off_t>(offset), &fi);
    status = status_of(r.request);
    if (status != SMB_VFS_OK) break;
    if (r.request.kind != SMB_FUSE_REPLY_BUF) {
      status = SMB_VFS_IO_ERROR;
      break;
    }
    // An empty reply marks the end of the directory and leaves the status OK.
    if (bytes.empty()) break;

    uint64_t previous = offset;
    bool any = false;
    size_t at = 0;
    // Walks the packed entries, each starting with its own size. The checks stop at a zero size,
    // which would never advance, at an entry cut off by the end of the buffer, and at a name that
    // would reach past its entry.
    while (at + SMB_DIRENT_HEAD <= bytes.size()) {
      const char* entry = bytes.data() + at;
      uint32_t size;
      std::memcpy(&size, entry, 4);
      if (size == 0 || at + size > bytes.size()) break;
      uint16_t name_length;
      std::memcpy(&name_length, entry + SMB_DIRENT_NAME_LENGTH, 2);
      if (SMB_DIRENT_NAME + name_length > size) break;
      uint64_t next = read_u64(entry + SMB_DIRENT_NEXT);
      // Each entry's resume offset must be greater than the one before, also across rounds. An
      // offset that stood still or went back could make the listing repeat forever, so it ends
      // with an error.
      if (next <= previous) {
        status = SMB_VFS_IO_ERROR;
        break;
      }
      // Progress is recorded before the entry is filtered, so skipping "." and ".." or having no
      // output vector still moves the listing forward.
      previous = next;
      any = true;
      at += size;
      std::string name(entry + SMB_DIRENT_NAME, name_length);
      if (name == "." || name == "..") continue;
      if (entries == nullptr) continue;
      SmbDirEntry out;
      out.name = std::move(name);
      out.ino = read_u64(entry + SMB_DIRENT_INO);
      struct stat st;
      std::memcpy(&st, entry + SMB_DIRENT_STAT, SMB_DIRENT_STAT_SIZE);
      file_info_from_stat(st, &out.info);
      // The extra fields are meaningful only when the entry says it carries them; otherwise the
      // output keeps its defaults. The DOS attributes have a presence mark of their own.
      if (entry[SMB_DIRENT_DERIVED] != 0) {
        std::memcpy(out.finder_info, entry + SMB_DIRENT_FINDER, 16);
        out.resource_fork_size = read_u64(entry + SMB_DIRENT_RSRC);
        std::memcpy(&out.dos_attributes, entry + SMB_DIRENT_DOS, 4);
        out.has_derived = 1;
        out.has_dos_attributes = entry[SMB_DIRENT_DOS_PRESENT] != 0 ? 1 : 0;
      }
      entries->push_back(std::move(out));
    }
    if (status != SMB_VFS_OK) break;
    // A reply holding no whole entry would be asked for again forever.
    if (!any) {
      status = SMB_VFS_IO_ERROR;
      break;
    }
    // Continues after the last whole entry. If the entries read had resume offsets 1, 2 and 3 and
    // a fourth was cut off, the next round asks from 3 and gets the fourth again.
    offset = previous;
  }
  // Every way out of the loop leads here, so the directory is closed after errors too. The result
  // is ignored so that it does not replace the listing's own status.
  release_node(dir, false);
  return status;
}

FsccVolumeInfo FuseOpsVfs::volume_info() {
  FsccVolumeInfo info;
  // The label points into the adapter's share name without a copy, so it is valid only as long as
  // the adapter lives.
  info.label = {share_name_.size(), share_name_.data()};
  if (ops_.statfs == nullptr) return info;
  StackRequest r(session_);
  // Asks about inode 1, the root. Any reply other than statistics returns the label with the
  // default sizes, so this method reports no error.
  ops_.statfs(r.req(), 1);
  if (r.request.kind != SMB_FUSE_REPLY_STATFS) return info;
  info.total_units = r.request.statfs.f_blocks;
  info.available_units = r.request.statfs.f_bavail;
  // POSIX counts f_blocks and f_bavail in units of f_frsize, so these three values belong together
  // and must come from the same reply.
  info.bytes_per_sector = static_cast<uint32_t>(r.request.statfs.f_frsize);
  return info;
}

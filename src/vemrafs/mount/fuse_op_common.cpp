/*
 * Answers FUSE requests and builds the struct stat that goes into such answers. Each reply
 * function registers its thread with the profiler, writes a mount event and then hands the answer
 * to the library; the event must come first, because libfuse frees the request once it is
 * answered. Attributes go through stat_entry, which joins the caller's identity, the symbolic link
 * attribute, the file size and the stored times. The size and the detached state come from the
 * mount's open handles, so the stat wrappers take open_nodes_mutex around it.
 */
#include "vemrafs/mount/fuse_op_common.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/uio.h>

#include <spdlog/spdlog.h>

#include "abstract/types/blob_draft.h"
#include "abstract/types/inode.h"
#include "abstract/utils/errnoname.h"
#include "abstract/utils/name_safety.h"
#include "common/db/drive_db_delegate.h"
#include "common/file_io/file_io.h"
#include "common/logging.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/fuse_logger.h"
#include "vemrafs/mount/node_handle.h"

namespace {

// This file's profiler thread numbering.
struct FuseOpCommonThreads {};

// The last caller identity stat_entry logged; it decides only whether
// the identity is logged again.
std::atomic<uint32_t> default_uid{0};
// Relaxed order is enough for this pair, as a race between two requests can only add or drop a
// trace line.
std::atomic<uint32_t> default_gid{0};

constexpr const char* THREAD_NAMES[] = {
    "fuse_op_0", "fuse_op_1", "fuse_op_2",  "fuse_op_3",  "fuse_op_4",  "fuse_op_5",  "fuse_op_6",  "fuse_op_7",
    "fuse_op_8", "fuse_op_9", "fuse_op_10", "fuse_op_11", "fuse_op_12", "fuse_op_13", "fuse_op_14", "fuse_op_15",
};
constexpr int NAMED_THREADS = sizeof(THREAD_NAMES) / sizeof(THREAD_NAMES[0]);

// The extended attribute whose value is a symbolic link's target.
constexpr char SYMLINK_XATTR[] = "dev.vemrafs.symlink";

// Reads the mount and the request id out of req, so it must run before the library call that
// answers the request.
void record_reply(fuse_req_t req, uint8_t type, const MountEventFields& fields = {}) {
  fuse_op_record(req, fuse_op_mount(req), type, fields);
}

// Shows the last messages of the "fuse" logger on its sinks, whatever
// their levels, then gives each sink its own level back: the sinks are
// shared with every other logger (the daemon's log file among them), and
// one sink's level must not become another's.
void dump_fuse_backtrace() {
  auto& sinks = fuse_logger->sinks();
  // With the first sink already at trace there is nothing to raise, so the dump is skipped; this
  // test looks at the first sink only.
  if (sinks.empty() || sinks.front()->level() <= spdlog::level::trace) return;
  std::vector<spdlog::level::level_enum> former;
  former.reserve(sinks.size());
  for (auto& sink : sinks) former.push_back(sink->level());
  for (auto& sink : sinks) sink->set_level(spdlog::level::trace);
  fuse_logger->dump_backtrace();
  // The second bound keeps the index inside the saved levels should the list of sinks have grown
  // since they were read.
  for (size_t i = 0; i < sinks.size() && i < former.size(); ++i) sinks[i]->set_level(former[i]);
}

// The size a file shows: a committed blob's own size; a draft's from its
// open handle, else from its record, else from its cache file's header (a
// draft id holds no size), else 0.
uint64_t file_size(MountContext* ctx, DriveDB::Txn txn, const BlobId& blob, uint64_t ino) {
  // A committed blob id carries its size, so this case needs neither the handles nor the database.
  if (BlobId::is_committed(blob)) return BlobId::get_file_size(blob);
  uint64_t size = 0;
  // This looks into the mount's open handles, which is why stat_entry is called with
  // open_nodes_mutex held by the wrappers below.
  if (get_size_in_open_handle(ctx, ino, blob, &size)) return size;
  AllocatorFixed<1024> copies;
  const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, blob, &copies);
  if (draft != nullptr) return draft->file_size;
  if (FileIO::peek_meta_data(blob, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) return size;
  return 0;
}

}  // namespace

// Numbers 0 to 15 have a name of their own; 16 and above, or a negative number, share "fuse_op_n".
const char* fuse_profiler_thread_name(int n) {
  return n >= 0 && n < NAMED_THREADS ? THREAD_NAMES[n] : "fuse_op_n";
}

MountContext* fuse_op_mount(fuse_req_t req) { return static_cast<MountContext*>(fuse_req_userdata(req)); }

void fuse_op_record(fuse_req_t req, const MountContext* ctx, uint8_t type, const MountEventFields& fields) {
  mount_event_write(type, ctx->drive_number, fuse_request_id(req), fields);
}

// The profiler scope ends on return, so it times the wait for the transaction to begin and not the
// work done in it.
DriveDB::Txn fuse_op_begin_write() {
  ProfileScope scope("DriveDB::txn_begin(RDWR)");
  return DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
}

void fuse_op_record_ino(fuse_req_t req, const MountContext* ctx, uint8_t type, uint64_t ino) {
  MountEventFields fields;
  fields.ino = ino;
  fuse_op_record(req, ctx, type, fields);
}

// ---- Replies ----

bool is_routine_answer(int code) {
  switch (code) {
    // A missing name or attribute, and the host's own attribute
    // namespaces, which the kernel asks for on every write.
    case 0:
    case ENOENT:
    case ENODATA:
    case EOPNOTSUPP:
    // What a user's own request runs into: rmdir of a folder that is not
    // empty, a request its caller gave up on (Ctrl-C during a truncate
    // that waits for bytes).
    case ENOTEMPTY:
    case EINTR:
      return true;
    default:
      return false;
  }
}

// Also the plain success answer, with code 0. An unexpected code first brings out the logger's
// kept messages, so that the steps leading to the error stand in the log before the ERR line. A
// code errnoname does not know is logged as its number.
void reply_error(fuse_req_t req, int code) {
  fuse_profiler_register_thread<FuseOpCommonThreads>();
  ProfileScope scope("reply_error");
  MountEventFields fields;
  fields.error = code;
  record_reply(req, MountEventRecord::REPLY, fields);
  if (!is_routine_answer(code)) {
    dump_fuse_backtrace();
    const char* name = errnoname(code);
    if (name != nullptr) {
      fuse_logger->error("  ERR {}", name);
    } else {
      fuse_logger->error("  ERR {}", code);
    }
  }
  fuse_reply_err(req, code);
}

// EIO is not a routine answer, so the message is followed by the backtrace and an ERR line from
// reply_error.
void reply_eio_message(fuse_req_t req, const char* message) {
  fuse_logger->error("EIO: {}", message);
  reply_error(req, EIO);
}

// Ends a request to which the kernel expects no answer, such as a forget; the library still has to
// release it.
void reply_none(fuse_req_t req) {
  fuse_profiler_register_thread<FuseOpCommonThreads>();
  ProfileScope scope("reply_none");
  record_reply(req, MountEventRecord::REPLY);
  fuse_reply_none(req);
}

void reply_entry(fuse_req_t req, const struct fuse_entry_param* entry) {
  fuse_profiler_register_thread<FuseOpCommonThreads>();
  ProfileScope scope("reply_entry");
  record_reply(req, MountEventRecord::REPLY_ENTRY);
  fuse_reply_entry(req, entry);
}

void reply_attr(fuse_req_t req, const struct stat* attributes, double attribute_timeout) {
  fuse_profiler_register_thread<FuseOpCommonThreads>();
  ProfileScope scope("reply_attr");
  record_reply(req, MountEventRecord::REPLY_ATTR);
  fuse_reply_attr(req, attributes, attribute_timeout);
}

void reply_open(fuse_req_t req, const struct fuse_file_info* info) {
  fuse_profiler_register_thread<FuseOpCommonThreads>();
  ProfileScope scope("reply_open");
  record_reply(req, MountEventRecord::REPLY_OPEN);
  fuse_reply_open(req, info);
}

namespace {

// The kernel's answer to an open (fuse_open_out of the FUSE protocol, 7.x):
// the handle, the open flags, then padding to 16 bytes.
struct KernelOpenReply {
  uint64_t fh;
  uint32_t open_flags;
  uint32_t padding;
};
// The struct is sent to the kernel as raw bytes, so its size must match the protocol: 8 + 4 + 4 =
// 16.
static_assert(sizeof(KernelOpenReply) == 16);
// The open flags: keep the pages cached before this open (FOPEN_KEEP_CACHE)
// and cache this folder's listing in them (FOPEN_CACHE_DIR).
constexpr uint32_t KERNEL_OPEN_KEEP_CACHE = 1u << 1;
constexpr uint32_t KERNEL_OPEN_CACHE_DIR = 1u << 3;

}  // namespace

// libfuse 2.9 has no field for the flag that caches a listing, so the FUSE driver writes the
// kernel's answer itself. The SMB table has no fuse_reply_iov, hence the ordinary reply there.
// Only the handle is taken from info; its other flags are not passed on.
void reply_open_dir(fuse_req_t req, const struct fuse_file_info* info) {
  if (MountContext::driver.load(std::memory_order_relaxed) == MountContext::DRIVER_SMB) {
    reply_open(req, info);
    return;
  }
  fuse_profiler_register_thread<FuseOpCommonThreads>();
  ProfileScope scope("reply_open");
  record_reply(req, MountEventRecord::REPLY_OPEN);
  // The two flags combine to 2 | 8 = 10.
  KernelOpenReply reply{info->fh, KERNEL_OPEN_KEEP_CACHE | KERNEL_OPEN_CACHE_DIR, 0};
  // The answer may live on the stack, since the library writes it out before fuse_reply_iov
  // returns.
  struct iovec part {&reply, sizeof(reply)};
  fuse_reply_iov(req, &part, 1);
}

void reply_buf(fuse_req_t req, const char* bytes, size_t length) {
  fuse_profiler_register_thread<FuseOpCommonThreads>();
  ProfileScope scope("reply_buf");
  MountEventFields fields;
  fields.size = length;
  record_reply(req, MountEventRecord::REPLY_BUF, fields);
  fuse_reply_buf(req, bytes, length);
}

// Answers a read straight from a descriptor, without a buffer in between where the library can
// splice. The descriptor stays the caller's and must be open until this returns. The event records
// the length asked for, even if the file ends sooner.
void reply_file_bytes(fuse_req_t req, int fd, uint64_t offset, size_t length) {
  fuse_profiler_register_thread<FuseOpCommonThreads>();
  ProfileScope scope("reply_file_bytes");
  MountEventFields fields;
  fields.size = length;
  record_reply(req, MountEventRecord::REPLY_BUF, fields);
  struct fuse_bufvec bytes {};
  bytes.count = 1;
  bytes.buf[0].size = length;
  // FUSE_BUF_FD_SEEK makes the library read at pos instead of at the descriptor's own position, so
  // reads sharing one descriptor do not disturb each other. The cast is needed because C++ turns
  // the combined flags into an integer.
  bytes.buf[0].flags = static_cast<enum fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  bytes.buf[0].fd = fd;
  bytes.buf[0].pos = static_cast<off_t>(offset);
  fuse_reply_data(req, &bytes, static_cast<enum fuse_buf_copy_flags>(0));
}

void reply_create(fuse_req_t req, const struct fuse_entry_param* entry, const struct fuse_file_info* info) {
  fuse_profiler_register_thread<FuseOpCommonThreads>();
  ProfileScope scope("reply_create");
  record_reply(req, MountEventRecord::REPLY_CREATE);
  fuse_reply_create(req, entry, info);
}

// A count below the size of the request tells the kernel of a short write.
void reply_write(fuse_req_t req, size_t count) {
  fuse_profiler_register_thread<FuseOpCommonThreads>();
  ProfileScope scope("reply_write");
  MountEventFields fields;
  fields.size = count;
  record_reply(req, MountEventRecord::REPLY_WRITE, fields);
  fuse_reply_write(req, count);
}

// Answers a request that asks how large an attribute value or list is; the bytes themselves travel
// through reply_buf.
void reply_xattr(fuse_req_t req, size_t size) {
  fuse_profiler_register_thread<FuseOpCommonThreads>();
  ProfileScope scope("reply_xattr");
  record_reply(req, MountEventRecord::REPLY_XATTR);
  fuse_reply_xattr(req, size);
}

void reply_readlink(fuse_req_t req, const char* link) {
  fuse_profiler_register_thread<FuseOpCommonThreads>();
  ProfileScope scope("reply_readlink");
  record_reply(req, MountEventRecord::REPLY_READLINK);
  fuse_reply_readlink(req, link);
}

// ---- Attributes ----

int64_t stored_time_to_ms(int64_t stored) {
  if (stored > FILETIME_THRESHOLD) return (stored - FILETIME_EPOCH_OFFSET) / 10000;
  return stored;
}

struct timespec ms_to_timespec(int64_t ms) {
  int64_t seconds = ms / 1000;
  int64_t rest = ms % 1000;
  // Division rounds toward zero, but tv_nsec must not be negative. For -1 ms the first results are
  // 0 s and -1 ms, which become -1 s and 999 ms, so tv_nsec is 999000000.
  if (rest < 0) {
    seconds -= 1;
    rest += 1000;
  }
  struct timespec result {};
  result.tv_sec = static_cast<time_t>(seconds);
  result.tv_nsec = static_cast<long>(rest * 1000000);
  return result;
}

// A draft can still change size, so the kernel must ask again each time; anything else may be
// cached for the usual time.
double fuse_attr_timeout(const DeriveAttributes& attributes) {
  if (attributes.type == Object::TYPE_FILE_NODE && BlobId::is_draft(attributes.file_blob_id)) return 0.0;
  return FUSE_ATTR_TIMEOUT_S;
}

// Lets the kernel cache a name only if it was asked for exactly as the folder shows it. A lookup
// that matched under another spelling gets 0, so that spelling is not kept as an entry of its own.
double fuse_entry_timeout(ConstArray<char> asked, ConstArray<char> stored) {
  AllocatorFixed<512> names;
  const ConstArray<char> shown = name_unsafe_to_safe(&names, stored, NameSafety::MACOS);
  return shown == asked ? FUSE_ENTRY_TIMEOUT_S : 0.0;
}

// Fills out from the entry's attributes, the caller's identity and the database. It takes no lock
// itself, and open_nodes_mutex is not recursive, so a caller that reaches it through a wrapper
// must not hold that mutex.
void stat_entry(fuse_req_t req, DriveDB::Txn txn, const DeriveAttributes& attributes, uint64_t ino,
                struct stat* out) {
  fuse_profiler_register_thread<FuseOpCommonThreads>();
  ProfileScope scope("stat_entry");
  MountContext* ctx = fuse_op_mount(req);

  const struct fuse_ctx* caller = fuse_req_ctx(req);
  // The entry is shown as owned by whoever asks; without a caller context the owner is 0.
  uint32_t uid = caller != nullptr ? caller->uid : 0;
  uint32_t gid = caller != nullptr ? caller->gid : 0;
  if (uid != 0 && gid != 0 && (uid != default_uid.load(std::memory_order_relaxed) ||
                               gid != default_gid.load(std::memory_order_relaxed))) {
    default_uid.store(uid, std::memory_order_relaxed);
    default_gid.store(gid, std::memory_order_relaxed);
    fuse_logger->trace("----- UID: {}, GID: {} -----", uid, gid);
  }

  DriveDBDelegate delegate(txn);
  ConstArray<unsigned char> symlink;
  uint64_t symlink_length = 0;
  // The length leaves out the terminating zero: 19 characters, not 20. A missing or empty
  // attribute leaves symlink_length at 0, and the entry is shown as the folder or file it is.
  if (derive_xattr(delegate, ino, {sizeof(SYMLINK_XATTR) - 1, SYMLINK_XATTR}, &symlink) == ModelResult::SUCCESS) {
    symlink_length = symlink.size;
  }

  // Fields not set below stay 0, such as the size of a folder and the block count of a link.
  std::memset(out, 0, sizeof(*out));
  out->st_uid = uid;
  out->st_gid = gid;
  out->st_nlink = 1;
  out->st_ino = fuse_reply_ino(ctx, ino);
  // A directory always has its search bits, whatever its executable flag
  // says (a drive imported elsewhere may not set it on folders).
  bool searchable = attributes.executable || attributes.type == Object::TYPE_TREE_NODE;
  mode_t permissions = searchable ? 0777 : 0666;
  // The link test comes before the node type, so a file node with a target is shown as a link
  // whose size is the target's length, and its blob is not looked at. Otherwise a folder gets mode
  // 040777 and a file that is not executable 0100666.
  if (symlink_length > 0) {
    out->st_mode = S_IFLNK | permissions;
    out->st_size = static_cast<off_t>(symlink_length);
    out->st_blksize = VOLUME_BLOCK_SIZE;
  } else {
    out->st_mode = (attributes.type == Object::TYPE_TREE_NODE ? S_IFDIR : S_IFREG) | permissions;
    if (attributes.type == Object::TYPE_FILE_NODE) {
      uint64_t size = file_size(ctx, txn, attributes.file_blob_id, ino);
      out->st_size = static_cast<off_t>(size);
      out->st_blocks = stat_blocks_of_size(size);
      out->st_blksize = VOLUME_BLOCK_SIZE;
    }
  }

  int64_t metadata_modified = stored_time_to_ms(attributes.time_metadata_modified);
  int64_t content_modified = stored_time_to_ms(attributes.time_content_modified);
  // A time of 0 counts as not set in the attributes. Only the missing one is taken from the inode;
  // with no inode it stays 0, which shows as 1970.
  if (metadata_modified == 0 || content_modified == 0) {
    AllocatorFixed<512> copies;
    const INode* inode = DriveDB::lookup_inode(txn, ino, &copies);
    if (inode != nullptr) {
      if (content_modified == 0) content_modified = stored_time_to_ms(inode->time_content_modified);
      if (metadata_modified == 0) metadata_modified = stored_time_to_ms(inode->time_metadata_modified);
    }
  }
  // The creation time has no field in the host's struct stat.
  out->st_atim = ms_to_timespec(stored_time_to_ms(attributes.time_last_accessed));
  out->st_mtim = ms_to_timespec(content_modified);
  out->st_ctim = ms_to_timespec(metadata_modified);

  fuse_logger->trace("  .st_mode = {}", out->st_mode);
  fuse_logger->trace("  .st_ino = {}", out->st_ino);
  fuse_logger->trace("  .st_size = {}", out->st_size);
}

DriveDB::Txn fuse_op_txn_begin(DriveDB::Txn::Type type) {
  ProfileScope scope(type == DriveDB::Txn::READONLY ? "DriveDB::txn_begin(RDONLY)" : "DriveDB::txn_begin(RDWR)");
  return DriveDB::txn_begin(global::db, type);
}

// Holds the mutex for the whole of stat_entry, so the open handle that gives a draft's size cannot
// leave the table meanwhile. The caller must not hold it already.
void stat_under_open_nodes(fuse_req_t req, MountContext* ctx, DriveDB::Txn txn, const DeriveAttributes& attributes,
                           uint64_t ino, struct stat* out) {
  std::lock_guard<std::mutex> lock(ctx->open_nodes_mutex);
  stat_entry(req, txn, attributes, ino, out);
}

// Serves a file that lost its name but is still open. On false out is untouched and the caller has
// to find the attributes elsewhere.
bool stat_if_detached(fuse_req_t req, MountContext* ctx, DriveDB::Txn txn, uint64_t ino, struct stat* out) {
  std::lock_guard<std::mutex> lock(ctx->open_nodes_mutex);
  DeriveAttributes attributes{};
  uint64_t size = 0;
  if (!get_detached_in_open_handle(ctx, ino, &attributes, &size)) return false;
  stat_entry(req, txn, attributes, ino, out);
  // These go after stat_entry, which has just set one link and its own size. A count of 0 is how
  // POSIX shows an unlinked file, and the size from the handle takes precedence.
  out->st_nlink = 0;
  out->st_size = static_cast<off_t>(size);
  out->st_blocks = static_cast<blkcnt_t>((size + VOLUME_BLOCK_SIZE - 1) / VOLUME_BLOCK_SIZE);
  return true;
}

// An inode with no open handle is not detached. The answer holds only for the moment of the call,
// as the lock is released on return.
bool is_detached(MountContext* ctx, uint64_t ino) {
  std::lock_guard<std::mutex> lock(ctx->open_nodes_mutex);
  auto it = ctx->open_nodes.find(ino);
  return it != ctx->open_nodes.end() && it->second->detached;
}

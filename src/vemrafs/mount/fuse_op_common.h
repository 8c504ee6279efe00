// What every file-system operation shares: its common start (profiler
// thread naming, the Mount from the request, inode 1 as the drive's root),
// the reply wrappers through which operations answer (each writes its
// record to the mount log first), and stat_entry, which turns an inode's
// derived attributes into a struct stat.
//
// Every operation function begins (FuseOpsReadThreads: an empty struct in
// the source file's anonymous namespace, named after the file, so that each
// file numbers its own threads even where sources are compiled together)
//   fuse_profiler_register_thread<FuseOpsReadThreads>();
//   ProfileScope scope("fuse_op_name");
//   MountContext* ctx = fuse_op_mount(req);
//   ino = fuse_op_ino(ctx, ino);
// and answers only through the wrappers below.
//
// Thread safety: any thread; the operations run on FUSE workers or SMB
// connection threads. The errno values are the host's.
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/stat.h>

#include <fmt/format.h>

#include "abstract/model/derive.h"
#include "common/db/drive_db.h"
#include "common/profiler.h"
#include "vemrafs/mount/fuse_api.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/mount_event_record.h"

// ---- Common start ---------------------------------------------------------------

// The profiler name of the n-th thread (0-based) of one source file:
// "fuse_op_0" .. "fuse_op_15", then "fuse_op_n". Static text.
const char* fuse_profiler_thread_name(int n);

// Registers the calling thread with the profiler the first time it runs an
// operation of the source file that Tag (a type local to that file)
// stands for, under that file's next thread number. A thread that runs
// before a profiling run started stays unregistered for that file.
template <typename Tag>
void fuse_profiler_register_thread() {
  static std::atomic<int> next_thread{0};
  thread_local bool registered = false;
  if (registered) return;
  registered = true;
  profiler_thread_begin(fuse_profiler_thread_name(next_thread.fetch_add(1, std::memory_order_relaxed)));
}

// The Mount a request belongs to (its user data).
MountContext* fuse_op_mount(fuse_req_t req);
// A read-write transaction on the daemon's database, timed by the profiler.
DriveDB::Txn fuse_op_begin_write();
// The inode an operation means: 1 stands for the drive's root.
inline uint64_t fuse_op_ino(const MountContext* ctx, uint64_t ino) { return ino == 1 ? ctx->root_ino : ino; }
// The inode number the kernel sees: the root as 1.
inline uint64_t fuse_reply_ino(const MountContext* ctx, uint64_t ino) { return ino == ctx->root_ino ? 1 : ino; }
// The request's identity in the mount log.
inline uint64_t fuse_request_id(fuse_req_t req) { return reinterpret_cast<uint64_t>(req); }
// Writes the operation's record to the mount log.
void fuse_op_record(fuse_req_t req, const MountContext* ctx, uint8_t type, const MountEventFields& fields = {});
// The same for an operation whose record holds only its inode.
void fuse_op_record_ino(fuse_req_t req, const MountContext* ctx, uint8_t type, uint64_t ino);

// Begins a transaction of type on the daemon's database, inside the
// profiling scope "DriveDB::txn_begin(RDONLY)" or "(RDWR)".
DriveDB::Txn fuse_op_txn_begin(DriveDB::Txn::Type type);

// ---- Replies --------------------------------------------------------------------

// How long the kernel may keep a name (entry) and an inode's attributes
// without asking again, in seconds. Long, because every change that does
// not come through the kernel (a remote change, a command, a followed
// draft, a readability change) queues invalidations (remote_invalidation.h);
// the few answers that cannot be invalidated that way get 0 (below).
inline constexpr double FUSE_ENTRY_TIMEOUT_S = 60.0;
inline constexpr double FUSE_ATTR_TIMEOUT_S = 60.0;

// The attribute time-out of a node: 0 for a file whose blob is a draft (it
// is being written here or followed while another machine writes it, and
// its size and times move with every write), else FUSE_ATTR_TIMEOUT_S.
double fuse_attr_timeout(const DeriveAttributes& attributes);
// The entry time-out of a name the kernel asked for (as it asked, escapes
// and letter case included) that found the entry stored under stored: 0
// unless the kernel's name is exactly the one the mount shows for it,
// since invalidations name entries as they are shown and would miss the
// kernel's other spelling; else FUSE_ENTRY_TIMEOUT_S.
double fuse_entry_timeout(ConstArray<char> asked, ConstArray<char> stored);

// Whether an answer with errno code is part of normal work rather than a
// fault of the mount: 0, ENOENT, ENODATA (a missing extended attribute),
// EOPNOTSUPP, ENOTEMPTY (rmdir of a full folder) and EINTR (a request its
// caller gave up on).
bool is_routine_answer(int code);

// Answers with errno code (0 = success). Codes that are not routine
// answers are logged: the last messages of the "fuse" logger first (its
// backtrace ring), then "  ERR <name>".
void reply_error(fuse_req_t req, int code);
// Answers a request that takes no reply (forget): its record is a success
// reply, but nothing is sent, since the kernel expects no answer.
void reply_none(fuse_req_t req);
void reply_entry(fuse_req_t req, const struct fuse_entry_param* entry);
void reply_attr(fuse_req_t req, const struct stat* attributes, double attribute_timeout);
void reply_open(fuse_req_t req, const struct fuse_file_info* info);
// Answers a folder's open with the handle info->fh. Through the FUSE
// driver the kernel keeps the folder's listing in its page cache, across
// opens, so that listing an unchanged folder again costs no READDIR. The
// kernel drops it when the folder changes through the mount or its
// attributes show another mtime; the daemon drops it with a page
// invalidation of the folder (queue_inval_inode, offset 0) wherever it
// changes a folder's entries itself. libfuse 2's open reply cannot ask
// for this, so the reply is written here in the kernel's form. The SMB
// server's opens are answered as reply_open answers them.
void reply_open_dir(fuse_req_t req, const struct fuse_file_info* info);
void reply_buf(fuse_req_t req, const char* bytes, size_t length);
// Answers a read with length bytes of the open file fd from offset on, as
// reply_buf would answer them: recorded as the same reply. Through the FUSE
// library the bytes go from the file to the kernel by splice when the
// kernel agreed to it at init, else the library reads them first. The
// caller keeps the bytes unchanged until this returns.
void reply_file_bytes(fuse_req_t req, int fd, uint64_t offset, size_t length);
void reply_create(fuse_req_t req, const struct fuse_entry_param* entry, const struct fuse_file_info* info);
void reply_write(fuse_req_t req, size_t count);
void reply_xattr(fuse_req_t req, size_t size);
void reply_readlink(fuse_req_t req, const char* link);

// The length of an EIO reply's message, its terminating zero included.
inline constexpr size_t REPLY_EIO_MESSAGE_SIZE = 512;
// Logs "EIO: <message>" at error level on the "fuse" logger and answers
// EIO. Messages longer than REPLY_EIO_MESSAGE_SIZE - 1 are cut.
void reply_eio_message(fuse_req_t req, const char* message);
template <typename... Args>
void reply_eio_fmt(fuse_req_t req, fmt::format_string<Args...> format, Args&&... args) {
  char message[REPLY_EIO_MESSAGE_SIZE];
  auto written = fmt::format_to_n(message, sizeof(message) - 1, format, std::forward<Args>(args)...);
  *written.out = '\0';
  reply_eio_message(req, message);
}

// ---- Attributes -----------------------------------------------------------------

// Stored times above this count 100-ns ticks since 1601, not ms since 1970.
inline constexpr int64_t FILETIME_THRESHOLD = 10'000'000'000'000'000;
// 1601-01-01 to 1970-01-01 in 100-ns ticks.
inline constexpr int64_t FILETIME_EPOCH_OFFSET = 116'444'736'000'000'000;
// The block size the volume reports (st_blksize, statvfs's f_bsize).
inline constexpr int64_t VOLUME_BLOCK_SIZE = 0x40000;
// st_blocks counts 512-byte units, whatever the volume's block size: du,
// ls -s and stat read it so.
inline constexpr int64_t STAT_BLOCK_UNIT = 512;

// The st_blocks of a file of `size` bytes: the size in 512-byte units,
// rounded up. A file is counted whole whether or not its bytes are cached,
// so du gives the same answer on every machine.
inline blkcnt_t stat_blocks_of_size(uint64_t size) {
  return static_cast<blkcnt_t>((size + STAT_BLOCK_UNIT - 1) / STAT_BLOCK_UNIT);
}

// A stored time as milliseconds since 1970.
int64_t stored_time_to_ms(int64_t stored);
// Milliseconds since 1970 as seconds and nanoseconds, by floor division
// (-1 ms is -1 s and 999,000,000 ns).
struct timespec ms_to_timespec(int64_t ms);

// Fills *out with the attributes of inode ino (the drive root reported as
// inode 1), owned by the request's caller.
// REQUIRES: txn open; the caller holds the Mount's open_nodes_mutex (a
// draft's size is read from its open handle).
void stat_entry(fuse_req_t req, DriveDB::Txn txn, const DeriveAttributes& attributes, uint64_t ino, struct stat* out);
// stat_entry while no open handle may change: takes the Mount's
// open_nodes_mutex. Serves getattr, lookup and the setattr that stores
// nothing. REQUIRES: txn open; the caller does not hold open_nodes_mutex.
void stat_under_open_nodes(fuse_req_t req, MountContext* ctx, DriveDB::Txn txn, const DeriveAttributes& attributes,
                           uint64_t ino, struct stat* out);
// The attributes of an open file that left the tree (a detached handle,
// node_handle.h): those it had when it left, with the size of the bytes
// its opens see now and no links. False when ino has no such handle.
// Takes the Mount's open_nodes_mutex. REQUIRES: txn open.
bool stat_if_detached(fuse_req_t req, MountContext* ctx, DriveDB::Txn txn, uint64_t ino, struct stat* out);
// Whether ino has an open handle that left the tree. Takes open_nodes_mutex.
bool is_detached(MountContext* ctx, uint64_t ino);

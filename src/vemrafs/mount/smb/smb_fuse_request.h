// In-process FUSE requests: the session, channel and request objects that
// stand for the FUSE library's own when the drive's FUSE operations serve
// the SMB server, and the reply functions the operations answer them with
// (reached through the call shim while MountContext::driver is 2).
//
// A request is made by FuseOpsVfs for one operation. Most operations reply
// before they return; a read or write may reply later, on another thread
// (the main loop, after a download). The completion word decides who
// answers and who frees the request:
//   0 in flight; 1 answered while the issuing call still ran (the issuer
//   reads the reply and frees); 2 pending (the issuer answered the SMB
//   request STATUS_PENDING: the reply goes through the asynchronous router
//   and the replying side frees); 3 a blocking waiter is attached (the
//   reply fills the waiter and wakes it). Whichever side moves the word
//   away from 0 first wins.
// A blocked waiter also ends when the server stops
// (smb_fuse_release_blocked_waiters), so that stopping never waits on an
// operation that does not reply; the request is then freed by whichever of
// the waiter and the late reply comes last.
//
// Thread safety: a request is filled by one operation at a time; its
// completion word is atomic and its waiter is guarded by its own mutex.
// Sessions and channels belong to their mount thread, except the
// channel's stop flag (guarded by its mutex).
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vemrafs/mount/fuse_api.h"
#include "vemrafs/mount/smb/server/smb_async_router.h"
#include "vemrafs/mount/smb/smb_vfs.h"

class FuseOpsVfs;

// The session: a copy of the operation table, the mount's user data and
// the channel once added.
struct SmbFuseSession {
  struct fuse_lowlevel_ops ops {};
  void* userdata = nullptr;
  struct SmbFuseChannel* channel = nullptr;
};

// The channel of one mount: the share it publishes.
struct SmbFuseChannel {
  FuseOpsVfs* vfs = nullptr;  // null until added to a session and after it ended
  std::string mount_point;
  std::string share_name;
  std::atomic<bool> mounted{false};  // the SMB client mounted the share
  uint16_t port = 0;     // the server's port when published, 0 without listener

  std::mutex mutex;
  std::condition_variable stopped;
  bool stop = false;
};

// Reply kinds of a request.
enum SmbFuseReply : uint8_t {
  SMB_FUSE_REPLY_NONE = 0,
  SMB_FUSE_REPLY_ERR = 1,
  SMB_FUSE_REPLY_ENTRY = 2,
  SMB_FUSE_REPLY_CREATE = 3,
  SMB_FUSE_REPLY_ATTR = 4,
  SMB_FUSE_REPLY_OPEN = 5,
  SMB_FUSE_REPLY_BUF = 6,
  SMB_FUSE_REPLY_WRITE = 7,
  SMB_FUSE_REPLY_XATTR = 8,
  SMB_FUSE_REPLY_STATFS = 9,
  SMB_FUSE_REPLY_READLINK = 10,
};

// Values of SmbFuseRequest::completion.
inline constexpr uint32_t SMB_FUSE_IN_FLIGHT = 0;
inline constexpr uint32_t SMB_FUSE_ANSWERED = 1;
inline constexpr uint32_t SMB_FUSE_PENDING = 2;
inline constexpr uint32_t SMB_FUSE_WAITING = 3;

// What a blocked issuer waits for. Fields under mutex.
struct SmbFuseWaiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;       // the reply filled error and count
  bool released = false;   // the server stopped: give up waiting
  bool abandoned = false;  // the issuer left: the replying side frees
  int32_t error = 0;
  uint64_t count = 0;
};

struct SmbFuseRequest {
  SmbFuseSession* session = nullptr;
  struct fuse_ctx ctx {};

  uint8_t kind = SMB_FUSE_REPLY_NONE;
  int error = 0;
  struct fuse_entry_param entry {};
  struct stat attr {};
  double attr_timeout = 0;
  struct fuse_file_info fi {};
  uint64_t length = 0;  // buf length, write count or xattr size
  struct statvfs statfs {};
  // The link target, copied: the operation frees its own text once the
  // reply returns.
  std::string link;

  std::atomic<uint32_t> completion{SMB_FUSE_IN_FLIGHT};
  // Set by an answer that moved the word 0 -> 1 once its fields (and a
  // buffer reply's bytes, through the sink) are written: the word moves
  // first, so an issuer on another thread that finds it at 1 waits for this
  // before it reads the answer.
  std::atomic<bool> answer_written{false};
  SmbIoContext io;
  // Receives the bytes of a buffer reply.
  SmbReadSink sink = nullptr;
  void* sink_context = nullptr;
  // The bytes of a reply from a file (smb_fuse_reply_data) answered inline.
  // The operation may hold the file's lock while it replies, and the sink
  // may send to a client that reads nothing, which would hold every other
  // user of that lock with it: the bytes are read during the reply and
  // handed to the sink by the issuer once the operation returned. Kept
  // across smb_fuse_request_recycle for its room.
  std::vector<uint8_t> file_bytes;
  bool file_bytes_held = false;
  // Set before a blocking issuer moves the word to 3.
  SmbFuseWaiter* waiter = nullptr;
  // The heap request of a blocking issuer owns its waiter.
  SmbFuseWaiter own_waiter;
};

// A request as the FUSE operations see it, and back.
inline fuse_req_t smb_fuse_req(SmbFuseRequest* request) { return reinterpret_cast<fuse_req_t>(request); }
inline SmbFuseRequest* smb_fuse_request_of(fuse_req_t req) { return reinterpret_cast<SmbFuseRequest*>(req); }
inline struct fuse_session* smb_fuse_session_handle(SmbFuseSession* session) {
  return reinterpret_cast<struct fuse_session*>(session);
}
inline SmbFuseSession* smb_fuse_session_of(struct fuse_session* session) {
  return reinterpret_cast<SmbFuseSession*>(session);
}
inline struct fuse_chan* smb_fuse_chan_handle(SmbFuseChannel* channel) {
  return reinterpret_cast<struct fuse_chan*>(channel);
}
inline SmbFuseChannel* smb_fuse_channel_of(struct fuse_chan* channel) {
  return reinterpret_cast<SmbFuseChannel*>(channel);
}

// Binds a new request to session with the daemon's own identity as caller.
void smb_fuse_request_init(SmbFuseRequest* request, SmbFuseSession* session);

// Heap requests of reads and writes. Each thread keeps one spare: a request
// answered while its issuing call still ran is given back with
// smb_fuse_request_recycle and the thread's next read or write takes it
// again, so a read served from the cache reaches the heap only the first
// time. Requests that went pending or were waited for are freed with
// delete by whichever side frees them (both are made by new).
SmbFuseRequest* smb_fuse_request_new();
// REQUIRES: no other thread touches the request any more (the issuer saw
// it answered inline).
void smb_fuse_request_recycle(SmbFuseRequest* request);

// The bytes of a buffer vector, from its current buffer and offset on,
// into *out (replaced): memory buffers copied, descriptor buffers read at
// their positions (FUSE_BUF_FD_SEEK), a short read ending the bytes there
// as the library's copy ends them. 0, or the error of a failed read (EINVAL
// for a descriptor buffer without a position, which nothing here makes).
int smb_fuse_bufvec_read(const struct fuse_bufvec* bufv, std::vector<uint8_t>* out);

// The reply functions. Replies that may come late (err, buf, write)
// complete a pending or blocked request; the others record and return.
// All return 0.
int smb_fuse_reply_err(fuse_req_t req, int err);
int smb_fuse_reply_buf(fuse_req_t req, const char* bytes, size_t length);
// The bytes of bufv gathered (smb_fuse_bufvec_read) and answered as
// smb_fuse_reply_buf answers them, except that an inline answer holds
// them for the issuer (file_bytes); a failed read answers its error.
int smb_fuse_reply_data(fuse_req_t req, struct fuse_bufvec* bufv, enum fuse_buf_copy_flags flags);
int smb_fuse_reply_write(fuse_req_t req, size_t count);
int smb_fuse_reply_entry(fuse_req_t req, const struct fuse_entry_param* entry);
int smb_fuse_reply_create(fuse_req_t req, const struct fuse_entry_param* entry, const struct fuse_file_info* fi);
int smb_fuse_reply_attr(fuse_req_t req, const struct stat* attr, double timeout);
int smb_fuse_reply_open(fuse_req_t req, const struct fuse_file_info* fi);
int smb_fuse_reply_xattr(fuse_req_t req, size_t size);
int smb_fuse_reply_statfs(fuse_req_t req, const struct statvfs* stbuf);
int smb_fuse_reply_readlink(fuse_req_t req, const char* link);
// A request that takes no reply: nothing to record.
void smb_fuse_reply_none(fuse_req_t req);
// SMB requests are never interrupted: a client cancels through the
// server's own paths. The callback is not kept; interrupted is always 0.
void smb_fuse_req_interrupt_func(fuse_req_t req, fuse_interrupt_func_t func, void* data);
int smb_fuse_req_interrupted(fuse_req_t req);
void* smb_fuse_req_userdata(fuse_req_t req);
const struct fuse_ctx* smb_fuse_req_ctx(fuse_req_t req);

// The directory entry the readdir operation writes in SMB mode: its size
// (name length + 208 rounded up to 8), 8 bytes of inode, the next offset,
// the whole stat, 16 bytes of Finder information, the resource-fork size,
// the derived and DOS-attribute flags and words, the name length and the
// name (no terminating zero).
inline constexpr size_t SMB_DIRENT_HEAD = 208;
inline constexpr size_t SMB_DIRENT_INO = 8;
inline constexpr size_t SMB_DIRENT_NEXT = 16;
inline constexpr size_t SMB_DIRENT_STAT = 24;
inline constexpr size_t SMB_DIRENT_STAT_SIZE = 144;
inline constexpr size_t SMB_DIRENT_FINDER = 168;
inline constexpr size_t SMB_DIRENT_RSRC = 184;
inline constexpr size_t SMB_DIRENT_DERIVED = 192;
inline constexpr size_t SMB_DIRENT_DOS = 196;
inline constexpr size_t SMB_DIRENT_DOS_PRESENT = 200;
inline constexpr size_t SMB_DIRENT_NAME_LENGTH = 202;
inline constexpr size_t SMB_DIRENT_NAME = 204;
static_assert(sizeof(struct stat) == SMB_DIRENT_STAT_SIZE, "the entry holds the host's whole stat");

// The entry's size; writes it only when buffer is not null and room holds it.
size_t smb_fuse_add_direntry(fuse_req_t req, char* buffer, size_t room, const char* name, const struct stat* stbuf,
                             off_t next_offset);
// Fills the derived part of an entry; nothing for null or a room under
// the head's size.
void smb_fuse_direntry_set_derived(char* entry, size_t room, const uint8_t* finder_info,
                                   uint64_t resource_fork_size, uint32_t dos_attributes, bool dos_attributes_present);

// Issuer side of a request that may be answered late. After the operation
// returned: true when the word moved 0 -> 2 (the reply path answers and
// frees), false when the reply is already there (and fully written; bytes
// held from a file are in the sink).
bool smb_fuse_request_mark_pending(SmbFuseRequest* request);
// Waits for the reply of a heap request whose operation returned. Returns
// true with error and count when the reply came (the request is freed
// here, its bytes in the sink); false when the server stopped first (the
// request is freed by the late reply, or leaks when none ever comes).
bool smb_fuse_request_wait(SmbFuseRequest* request, int32_t* error, uint64_t* count);

// Wakes every blocked waiter with "released" and makes later waits end at
// once until smb_fuse_allow_blocked_waiters. Called by the server's stop
// and start.
void smb_fuse_release_blocked_waiters();
void smb_fuse_allow_blocked_waiters();


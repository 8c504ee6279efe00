/*
 * Carries the answer of one FUSE operation from the thread that gives it to the SMB code that
 * issued it. Entry, attribute, open and similar replies only fill fields that the issuer reads
 * after the operation returned. Error, buffer and write replies may come late, so they go through
 * complete(), which races the issuer for the completion word; the word's value then picks the
 * route: the request's own fields, the asynchronous router or a blocked waiter. Blocked issuers
 * are also listed in a global set, so that the server's stop can wake them. The directory-entry
 * writers at the end lay out readdir results in one flat buffer.
 */
#include "vemrafs/mount/smb/smb_fuse_request.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <set>
#include <thread>

#include "common/os/file.h"
#include "vemrafs/mount/smb/fuse_ops_vfs.h"

namespace {

// The blocked waiters the server's stop releases.
std::mutex waiters_mutex;
// Guarded by waiters_mutex. A request must leave this set before anything can delete it, because
// the release walks the set and locks each request's waiter.
std::set<SmbFuseRequest*> waiting;
// Stays true after a stop, so that a wait which starts later ends at once too.
bool waiters_released = false;

// Copied bytewise in the host's byte order, so the target needs no alignment.
void put64(char* at, uint64_t value) { std::memcpy(at, &value, 8); }
void put32(char* at, uint32_t value) { std::memcpy(at, &value, 4); }
void put16(char* at, uint16_t value) { std::memcpy(at, &value, 2); }

// Completes a request whose reply may come late: error is the errno (0 for
// data), bytes and length the data of a buffer reply, count the written
// count. kind is recorded for an inline answer. file_bytes, when given,
// holds bytes and length: an inline answer takes it over for the issuer
// instead of passing the bytes to the sink now.
void complete(SmbFuseRequest* request, uint8_t kind, int error, const char* bytes, uint64_t length,
              std::vector<uint8_t>* file_bytes = nullptr) {
  // When the exchange fails, it stores the word's current value here, and the code below uses that
  // to tell a waiting issuer from a pending request.
  uint32_t expected = SMB_FUSE_IN_FLIGHT;
  if (request->completion.compare_exchange_strong(expected, SMB_FUSE_ANSWERED)) {
    request->kind = kind;
    request->error = error;
    request->length = length;
    if (file_bytes != nullptr) {
      // The swap hands the bytes over without copying and leaves the request's old storage in the
      // caller's vector for its next use.
      request->file_bytes.swap(*file_bytes);
      request->file_bytes_held = true;
    } else if (kind == SMB_FUSE_REPLY_BUF && length > 0 && request->sink != nullptr) {
      request->sink(request->sink_context, reinterpret_cast<const uint8_t*>(bytes), length);
    }
    // The release store pairs with the acquire load in await_inline_answer: an issuer that sees
    // true also sees every field written above.
    request->answer_written.store(true, std::memory_order_release);
    return;
  }
  if (expected == SMB_FUSE_WAITING) {
    // Set by the issuer before it moved the word to 3, so it is valid once that value is seen.
    SmbFuseWaiter* waiter = request->waiter;
    bool free_it = false;
    {
      std::lock_guard<std::mutex> lock(waiter->mutex);
      if (waiter->abandoned) {
        // The issuer gave up when the server stopped: its sink is gone.
        free_it = true;
      } else {
        // The sink runs under the waiter's mutex while the issuer is still inside its wait, so the
        // issuer cannot return and take the sink's context away during the call.
        if (kind == SMB_FUSE_REPLY_BUF && length > 0 && request->sink != nullptr) {
          request->sink(request->sink_context, reinterpret_cast<const uint8_t*>(bytes), length);
        }
        waiter->done = true;
        waiter->error = error;
        waiter->count = kind == SMB_FUSE_REPLY_ERR ? 0 : length;
        // Notified with the mutex held: the woken issuer deletes the request together with this
        // condition variable, and it must take the mutex first.
        waiter->cv.notify_one();
      }
    }
    // Deleted only after the lock's scope has ended, since the mutex is part of the request.
    if (free_it) delete request;
    return;
  }
  // Pending: the SMB request was answered STATUS_PENDING and waits for its
  // final response.
  SmbAsyncRouter& router = SmbAsyncRouter::instance();
  if (kind == SMB_FUSE_REPLY_ERR) {
    router.deliver_error(request->io, smb_status_from_vfs(smb_status_from_errno(error)));
  } else if (kind == SMB_FUSE_REPLY_BUF) {
    router.deliver_read(request->io, reinterpret_cast<const uint8_t*>(bytes), length);
  } else {
    router.deliver_written(request->io, static_cast<uint32_t>(length));
  }
  delete request;
}

}  // namespace

namespace {

// The calling thread's spare request; freed when the thread ends.
struct SpareRequest {
  SmbFuseRequest* request = nullptr;
  ~SpareRequest() { delete request; }
};
thread_local SpareRequest t_spare;

}  // namespace

SmbFuseRequest* smb_fuse_request_new() {
  SmbFuseRequest* request = t_spare.request;
  if (request == nullptr) return new SmbFuseRequest;
  t_spare.request = nullptr;
  return request;
}

// Keeps at most one spare per thread; with the place taken, the request is simply freed.
void smb_fuse_request_recycle(SmbFuseRequest* request) {
  if (t_spare.request != nullptr) {
    delete request;
    return;
  }
  // Made afresh in its own storage: nothing of the last answer is left but
  // the room of its file bytes, which the next read from a file reuses.
  std::vector<uint8_t> room = std::move(request->file_bytes);
  // The request holds atomics, a mutex and a condition variable, which cannot be assigned, so it
  // is destroyed and built again in place.
  request->~SmbFuseRequest();
  new (request) SmbFuseRequest;
  // clear() keeps the capacity, which is the reason for carrying the vector across.
  room.clear();
  request->file_bytes = std::move(room);
  t_spare.request = request;
}

void smb_fuse_request_init(SmbFuseRequest* request, SmbFuseSession* session) {
  request->session = session;
  request->ctx.uid = ::getuid();
  request->ctx.gid = ::getgid();
  request->ctx.pid = ::getpid();
}

int smb_fuse_reply_err(fuse_req_t req, int err) {
  complete(smb_fuse_request_of(req), SMB_FUSE_REPLY_ERR, err, nullptr, 0);
  return 0;
}

int smb_fuse_reply_buf(fuse_req_t req, const char* bytes, size_t length) {
  // Null bytes make an empty buffer reply, whatever the length says.
  complete(smb_fuse_request_of(req), SMB_FUSE_REPLY_BUF, 0, bytes, bytes == nullptr ? 0 : length);
  return 0;
}

// The starting offset applies to the current buffer only, as the loop resets skip after each one.
// With idx 1, off 100 and a buffer of 4096 bytes, 3996 bytes are taken from byte 100 on, and the
// next buffer is taken from its start.
int smb_fuse_bufvec_read(const struct fuse_bufvec* bufv, std::vector<uint8_t>* out) {
  out->clear();
  size_t skip = bufv->off;
  for (size_t i = bufv->idx; i < bufv->count; ++i, skip = 0) {
    const struct fuse_buf& buf = bufv->buf[i];
    if (skip >= buf.size) continue;
    size_t length = buf.size - skip;
    size_t at = out->size();
    if (!(buf.flags & FUSE_BUF_IS_FD)) {
      out->insert(out->end(), static_cast<const uint8_t*>(buf.mem) + skip, static_cast<const uint8_t*>(buf.mem) + skip + length);
      continue;
    }
    if (!(buf.flags & FUSE_BUF_FD_SEEK)) return EINVAL;
    out->resize(at + length);
    OSFile file;
    file.fd = buf.fd;
    // The skipped part moves the file position as well: pos 8192 with skip 100 and a length of
    // 3996 reads from 8292 up to 12288.
    uint64_t start = static_cast<uint64_t>(buf.pos) + skip;
    int64_t got = OSFile::read(file, start, start + length, out->data() + at);
    if (got < 0) {
      // Saved before the resize, which might change errno. Bytes of earlier buffers stay in the
      // output, so a caller must not use it after an error.
      int error = errno;
      out->resize(at);
      return error;
    }
    out->resize(at + static_cast<size_t>(got));
    // Bytes of later buffers would otherwise follow the gap directly and appear at too low an
    // offset.
    if (static_cast<size_t>(got) < length) break;
  }
  return 0;
}

int smb_fuse_reply_data(fuse_req_t req, struct fuse_bufvec* bufv, enum fuse_buf_copy_flags) {
  // The calling thread's buffer, kept for its next reply; an inline answer
  // swaps it with the request's.
  thread_local std::vector<uint8_t> bytes;
  int error = smb_fuse_bufvec_read(bufv, &bytes);
  if (error != 0) return smb_fuse_reply_err(req, error);
  complete(smb_fuse_request_of(req), SMB_FUSE_REPLY_BUF, 0, reinterpret_cast<const char*>(bytes.data()),
           bytes.size(), &bytes);
  return 0;
}

int smb_fuse_reply_write(fuse_req_t req, size_t count) {
  complete(smb_fuse_request_of(req), SMB_FUSE_REPLY_WRITE, 0, nullptr, count);
  return 0;
}

// Records the answer without touching the completion word, so it must be called before the
// operation returns, on the issuer's thread or ordered before its read. The replies below that
// only fill fields work the same way.
int smb_fuse_reply_entry(fuse_req_t req, const struct fuse_entry_param* entry) {
  SmbFuseRequest* request = smb_fuse_request_of(req);
  request->kind = SMB_FUSE_REPLY_ENTRY;
  request->entry = *entry;
  return 0;
}

int smb_fuse_reply_create(fuse_req_t req, const struct fuse_entry_param* entry, const struct fuse_file_info* fi) {
  SmbFuseRequest* request = smb_fuse_request_of(req);
  request->kind = SMB_FUSE_REPLY_CREATE;
  request->entry = *entry;
  request->fi = *fi;
  return 0;
}

int smb_fuse_reply_attr(fuse_req_t req, const struct stat* attr, double timeout) {
  SmbFuseRequest* request = smb_fuse_request_of(req);
  request->kind = SMB_FUSE_REPLY_ATTR;
  request->attr = *attr;
  request->attr_timeout = timeout;
  return 0;
}

int smb_fuse_reply_open(fuse_req_t req, const struct fuse_file_info* fi) {
  SmbFuseRequest* request = smb_fuse_request_of(req);
  request->kind = SMB_FUSE_REPLY_OPEN;
  request->fi = *fi;
  return 0;
}

int smb_fuse_reply_xattr(fuse_req_t req, size_t size) {
  SmbFuseRequest* request = smb_fuse_request_of(req);
  request->kind = SMB_FUSE_REPLY_XATTR;
  request->length = size;
  return 0;
}

int smb_fuse_reply_statfs(fuse_req_t req, const struct statvfs* stbuf) {
  SmbFuseRequest* request = smb_fuse_request_of(req);
  request->kind = SMB_FUSE_REPLY_STATFS;
  request->statfs = *stbuf;
  return 0;
}

int smb_fuse_reply_readlink(fuse_req_t req, const char* link) {
  SmbFuseRequest* request = smb_fuse_request_of(req);
  request->kind = SMB_FUSE_REPLY_READLINK;
  request->link.assign(link == nullptr ? "" : link);
  request->length = request->link.size();
  return 0;
}

void smb_fuse_reply_none(fuse_req_t) {}

void smb_fuse_req_interrupt_func(fuse_req_t, fuse_interrupt_func_t, void*) {}

int smb_fuse_req_interrupted(fuse_req_t) { return 0; }

void* smb_fuse_req_userdata(fuse_req_t req) {
  SmbFuseRequest* request = smb_fuse_request_of(req);
  return request->session == nullptr ? nullptr : request->session->userdata;
}

const struct fuse_ctx* smb_fuse_req_ctx(fuse_req_t req) { return &smb_fuse_request_of(req)->ctx; }

// Returns the size needed even when nothing was written, so a caller sees that an entry did not
// fit by a result larger than room. A name of 5 bytes gives 5 + 208 + 7 = 220, rounded down to
// 216.
size_t smb_fuse_add_direntry(fuse_req_t, char* buffer, size_t room, const char* name, const struct stat* stbuf,
                             off_t next_offset) {
  size_t name_length = std::strlen(name);
  size_t size = (name_length + SMB_DIRENT_HEAD + 7) & ~size_t{7};
  if (buffer == nullptr || room < size) return size;
  // Clears the padding and the derived fields, which stay zero unless
  // smb_fuse_direntry_set_derived fills them afterwards.
  std::memset(buffer, 0, size);
  put32(buffer, static_cast<uint32_t>(size));
  put64(buffer + SMB_DIRENT_INO, stbuf == nullptr ? 0 : static_cast<uint64_t>(stbuf->st_ino));
  put64(buffer + SMB_DIRENT_NEXT, static_cast<uint64_t>(next_offset));
  if (stbuf != nullptr) std::memcpy(buffer + SMB_DIRENT_STAT, stbuf, SMB_DIRENT_STAT_SIZE);
  put16(buffer + SMB_DIRENT_NAME_LENGTH, static_cast<uint16_t>(name_length));
  std::memcpy(buffer + SMB_DIRENT_NAME, name, name_length);
  return size;
}

// Works on an entry already written by smb_fuse_add_direntry. Null Finder information leaves those
// 16 bytes as they were.
void smb_fuse_direntry_set_derived(char* entry, size_t room, const uint8_t* finder_info,
                                   uint64_t resource_fork_size, uint32_t dos_attributes, bool dos_attributes_present) {
  if (entry == nullptr || room < SMB_DIRENT_HEAD) return;
  if (finder_info != nullptr) std::memcpy(entry + SMB_DIRENT_FINDER, finder_info, 16);
  put64(entry + SMB_DIRENT_RSRC, resource_fork_size);
  entry[SMB_DIRENT_DERIVED] = 1;
  put32(entry + SMB_DIRENT_DOS, dos_attributes);
  entry[SMB_DIRENT_DOS_PRESENT] = dos_attributes_present ? 1 : 0;
}

namespace {

// An answer that took the word from 0 to 1 on another thread may still be
// writing its fields; the wait is that thread's few stores. Then the bytes
// held from a file go to the sink, now that the operation has returned.
void await_inline_answer(SmbFuseRequest* request) {
  while (!request->answer_written.load(std::memory_order_acquire)) std::this_thread::yield();
  // Only bytes held from a file are left to send; a plain buffer reply already passed its bytes to
  // the sink in complete().
  if (request->file_bytes_held && !request->file_bytes.empty() && request->sink != nullptr) {
    request->sink(request->sink_context, request->file_bytes.data(), request->file_bytes.size());
  }
}

}  // namespace

// The io field must be filled before this call, as the reply path reads it. After true the
// replying thread may free the request at any moment, so the caller must not touch it again.
bool smb_fuse_request_mark_pending(SmbFuseRequest* request) {
  uint32_t expected = SMB_FUSE_IN_FLIGHT;
  if (request->completion.compare_exchange_strong(expected, SMB_FUSE_PENDING)) return true;
  await_inline_answer(request);
  return false;
}

bool smb_fuse_request_wait(SmbFuseRequest* request, int32_t* error, uint64_t* count) {
  SmbFuseWaiter* waiter = &request->own_waiter;
  request->waiter = waiter;
  {
    std::lock_guard<std::mutex> lock(waiters_mutex);
    // Covers a stop that came before this wait: its walk over the set could not have met this
    // request.
    if (waiters_released) waiter->released = true;
    // Listed before the word moves to 3, so a stop from here on finds the waiter.
    waiting.insert(request);
  }
  uint32_t expected = SMB_FUSE_IN_FLIGHT;
  if (!request->completion.compare_exchange_strong(expected, SMB_FUSE_WAITING)) {
    // Answered inline: the reply is in the request.
    await_inline_answer(request);
    {
      std::lock_guard<std::mutex> lock(waiters_mutex);
      waiting.erase(request);
    }
    *error = request->kind == SMB_FUSE_REPLY_ERR ? request->error : 0;
    *count = request->kind == SMB_FUSE_REPLY_ERR ? 0 : request->length;
    delete request;
    return true;
  }
  std::unique_lock<std::mutex> lock(waiter->mutex);
  waiter->cv.wait(lock, [waiter] { return waiter->done || waiter->released; });
  if (!waiter->done) {
    // Leave the release list before the late reply may free the request:
    // the release walks it.
    lock.unlock();
    {
      std::lock_guard<std::mutex> list_lock(waiters_mutex);
      waiting.erase(request);
    }
    lock.lock();
    // The reply may have arrived while the mutex was released, in which case it counts as a normal
    // answer and the request is freed here.
    if (!waiter->done) {
      // From here the late reply owns the request and deletes it.
      waiter->abandoned = true;
      return false;
    }
  } else {
    // The release takes waiters_mutex first and a waiter's mutex second. Taking them here in the
    // opposite order could deadlock, so the waiter's mutex is dropped first.
    lock.unlock();
    std::lock_guard<std::mutex> list_lock(waiters_mutex);
    waiting.erase(request);
    lock.lock();
  }
  *error = waiter->error;
  *count = waiter->count;
  // The lock must let go before the delete, because its mutex lives in the request.
  lock.unlock();
  delete request;
  return true;
}

void smb_fuse_release_blocked_waiters() {
  std::lock_guard<std::mutex> lock(waiters_mutex);
  waiters_released = true;
  for (SmbFuseRequest* request : waiting) {
    std::lock_guard<std::mutex> waiter_lock(request->own_waiter.mutex);
    request->own_waiter.released = true;
    request->own_waiter.cv.notify_one();
  }
}

// Affects later waits only; a waiter already marked released still gives up.
void smb_fuse_allow_blocked_waiters() {
  std::lock_guard<std::mutex> lock(waiters_mutex);
  waiters_released = false;
}

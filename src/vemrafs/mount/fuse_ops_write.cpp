#include "vemrafs/mount/fuse_ops_write.h"

#include <cstring>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "abstract/base/dynamic_array.h"
#include "abstract/types/blob_draft.h"
#include "common/db/db_flusher.h"
#include "common/file_io/file_io.h"
#include "common/logging.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/async_request.h"
#include "vemrafs/mount/fuse_logger.h"
#include "vemrafs/mount/fuse_op_common.h"
#include "vemrafs/mount/fuse_ops_open.h"
#include "vemrafs/mount/node_handle.h"
#include "vemrafs/mount/node_handle_write.h"

namespace {

// This file's profiler thread numbering.
struct FuseOpsWriteThreads {};

// The urgency of the old bytes a waiting write needs.
constexpr Priority kWriteMissPriority = 3;

HandleFlushMtime mtime_option(bool keep_mtime) { return keep_mtime ? HANDLE_FLUSH_KEEP_MTIME : HANDLE_FLUSH_STAMP_MTIME; }

// Whether writing bytes at [offset, offset + size) would change what a
// read-only cache file holds: a write beyond its end does, and so does one
// whose range cannot be read in full or reads differently.
bool write_changes_file(CacheFileRef& ref, const char* bytes, uint64_t size, uint64_t offset) {
  CacheFileLock lock = FileIO::acquire(ref);
  bool changes = true;
  if (offset + size <= FileIO::get_file_size(lock)) {
    std::unique_ptr<uint8_t[]> old_bytes(new uint8_t[size]);
    uint64_t count = 0;
    changes = FileIO::read(lock, offset, offset + size, old_bytes.get(), &count) != FileIOResult::SUCCESS ||
              count != size || std::memcmp(old_bytes.get(), bytes, size) != 0;
  }
  FileIO::release(&lock);
  return changes;
}

// Makes the handle writable in a transaction of its own; false after
// answering EIO. The handle takes its new draft only once the draft's
// record is committed: after a failed commit it still reads what the
// database says, and the next write tries again. With stamp_mtime a new
// draft carries the modification time in the same transaction (*stamped):
// the flush after the write then only publishes the size. A new draft of a
// file without content takes the write's bytes and size in the same
// transaction when it can (*written): the write is then done, and the
// flush has nothing to store. The draft's files are made before the
// transaction begins: the database's one writer is not held while they
// wait for the cache store or the disk. *spare_wanted: the mount's spare
// draft files were wanted, and the next ones are to be made.
bool make_writable(fuse_req_t req, MountContext* ctx, NodeHandle* handle, uint64_t ino, bool stamp_mtime,
                   const char* bytes, uint64_t size, uint64_t offset, bool* stamped, bool* written,
                   bool* spare_wanted) {
  HandleWritable pending;
  pending.stamp_mtime = stamp_mtime;
  pending.first_bytes = bytes;
  pending.first_size = size;
  pending.first_offset = offset;
  handle_prepare_writable(ctx, handle, &pending);
  *spare_wanted = pending.spare_wanted;
  DriveDB::Txn txn = fuse_op_begin_write();
  bool made = handle_make_writable(ctx, txn, handle, &pending);
  if (!made) {
    reply_eio_fmt(req, "handle_make_writable failed (ino={})", ino);
  } else if (!fuse_op_commit(&txn)) {
    reply_eio_fmt(req, "txn_commit failed after handle_make_writable (ino={})", ino);
    made = false;
  }
  DriveDB::txn_abort(&txn);
  *stamped = made && pending.stamped;
  *written = made && pending.written;
  handle_writable_finish(ctx, handle, &pending, made);
  return made;
}

// Parks the write until the old bytes of its partly covered end pages are
// in the cache; the completion writes its copy of the bytes and answers.
// Called under the cache file's lock, inside which the entry is entered.
void wait_for_pages(fuse_req_t req, MountContext* ctx, NodeHandle* handle, const char* bytes, uint64_t size,
                    uint64_t offset, const DynamicArray<MissingRange>& missing) {
  AsyncRequest entry;
  entry.type = ASYNC_WRITE;
  entry.handle_id = handle_get_id(handle);
  entry.req = req;
  entry.size = size;
  entry.offset = offset;
  entry.data.reset(new uint8_t[size]);
  std::memcpy(entry.data.get(), bytes, size);
  DynamicArrayFixed<ReadRequest, 8> read_requests;
  prepare_read_requests_for_cache_misses(ctx, missing, async_request_clock(), kWriteMissPriority, &read_requests);
  ctx->async_request_start(entry, read_requests);
}

// Writes into the mutable cache file and answers, or parks the write until
// the old bytes of its partly covered end pages arrive. A write whose time
// was stamped with its draft leaves dirty as it is. False, with nothing
// answered, when the handle's file left the tree since ref was taken: the
// file's draft takes no byte after that (handle_detach waits for a write
// under its lock and publishes the draft's size), so the caller writes
// again through the handle's own.
bool write_into(fuse_req_t req, MountContext* ctx, NodeHandle* handle, uint64_t ino, CacheFileRef& ref,
                const char* bytes, uint64_t size, uint64_t offset, bool stamped) {
  const BlobId private_draft = handle_private_draft(handle);
  CacheFileLock lock = FileIO::acquire(ref);
  if (handle->detached.load() && !BlobId::equal(FileIO::get_blob_id(ref), private_draft)) {
    FileIO::release(&lock);
    return false;
  }
  DynamicArrayFixed<MissingRange, 2> missing;
  FileIOResult result =
      FileIO::write(lock, offset, offset + size, reinterpret_cast<const uint8_t*>(bytes), &missing);
  if (result == FileIOResult::SUCCESS) {
    if (!stamped) handle->dirty.store(true);
    reply_write(req, size);
  } else if (result == FileIOResult::CACHE_MISS && missing.size != 0) {
    fuse_logger->debug("write({}) CACHE_MISS'd, doing async request for byte range {}:{}", ino, missing[0].offset_min,
                  missing[0].offset_max);
    if (missing.size > 1) {
      fuse_logger->debug("write({}) CACHE_MISS'd on its tail page too, byte range {}:{}", ino, missing[1].offset_min,
                    missing[1].offset_max);
    }
    wait_for_pages(req, ctx, handle, bytes, size, offset, missing);
  } else if (result == FileIOResult::CACHE_FILE_THROTTLE_TIMEOUT ||
             (result == FileIOResult::CACHE_FILE_WRITE_ERROR && FileIO::cache_disk_full())) {
    // The writer must learn that the disk is full, not of an I/O fault.
    fuse_logger->error("write({}): the cache disk is full ({}), {} bytes at {} refused", ino,
                       FileIO::result_to_string(result), size, offset);
    reply_error(req, ENOSPC);
  } else {
    reply_eio_fmt(req, "FileIO::write failed (ino={}): {}", ino, FileIO::result_to_string(result));
  }
  FileIO::release(&lock);
  return true;
}

// Whether a flush without sync would store nothing: then it takes no
// write transaction and never waits for the database's writer.
bool flush_publishes_nothing(NodeHandle* handle, HandleFlushMtime mtime) {
  DriveDB::Txn txn = fuse_op_txn_begin(DriveDB::Txn::READONLY);
  bool nothing = !handle_flush_would_write(txn, handle, HANDLE_FLUSH_NO_SYNC, mtime);
  DriveDB::txn_abort(&txn);
  return nothing;
}

// One close that stores nothing, without a write transaction: an open
// that is not the last, or a last one whose flush would store nothing and
// that leaves no conflict copy. True when it closed (*handle is nulled);
// false leaves everything to handle_close_and_commit.
bool close_without_writing(MountContext* ctx, NodeHandle** handle, HandleFlushMtime mtime) {
  NodeHandle* to_release = nullptr;
  bool closed = false;
  {
    OpenNodesLock lock(ctx->open_nodes_mutex);
    NodeHandle* closing = *handle;
    if (closing->open_count > 1) {
      // Only the count drops: the flush runs at the last close.
      closed = handle_close_flush(ctx, DriveDB::Txn{}, handle, lock, &to_release, mtime);
    } else if (!closing->unlinked_remotely && !closing->draft_replaced_remotely.load()) {
      // No write of this open is in flight, and no other open can begin
      // while the lock is held: what the check sees is what the flush
      // would.
      DriveDB::Txn txn = fuse_op_txn_begin(DriveDB::Txn::READONLY);
      if (!handle_flush_would_write(txn, closing, HANDLE_FLUSH_NO_SYNC, mtime)) {
        closed = handle_close_flush(ctx, txn, handle, lock, &to_release, mtime);
      }
      DriveDB::txn_abort(&txn);
    }
  }
  handle_close_release(ctx, to_release);
  return closed;
}

// Publishes the handle in a transaction of its own and answers.
void flush_and_reply(fuse_req_t req, MountContext* ctx, NodeHandle* handle, uint64_t ino, HandleFlushSync sync,
                     HandleFlushMtime mtime) {
  DriveDB::Txn txn = fuse_op_begin_write();
  if (!handle_flush(ctx, txn, handle, sync, mtime)) {
    reply_eio_fmt(req, "handle_flush failed (ino={})", ino);
  } else if (!DriveDB::txn_commit(&txn)) {
    reply_eio_fmt(req, "txn_commit failed (ino={})", ino);
  } else if (sync == HANDLE_FLUSH_SYNC && !DbFlusher::flush_active()) {
    // The records the file's bytes depend on did not reach the disk.
    reply_eio_fmt(req, "fsync: database sync failed (ino={})", ino);
  } else {
    reply_error(req, 0);
  }
  DriveDB::txn_abort(&txn);
}

}  // namespace

void fuse_op_write(fuse_req_t req, fuse_ino_t ino, const char* bytes, size_t size, off_t offset,
                   struct fuse_file_info* fi) {
  fuse_op_write_ex(req, ino, bytes, size, offset, fi, true);
}

void fuse_op_write_unstamped(fuse_req_t req, fuse_ino_t ino, const char* bytes, size_t size, off_t offset,
                             struct fuse_file_info* fi) {
  fuse_op_write_ex(req, ino, bytes, size, offset, fi, false);
}

void fuse_op_write_ex(fuse_req_t req, fuse_ino_t ino_in, const char* bytes, size_t size, off_t offset_in,
                      struct fuse_file_info* fi, bool stamp_mtime) {
  fuse_profiler_register_thread<FuseOpsWriteThreads>();
  ProfileScope scope("fuse_op_write");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t ino = fuse_op_ino(ctx, ino_in);
  MountEventFields fields;
  fields.ino = ino;
  fields.size = size;
  fields.offset = offset_in;
  fuse_op_record(req, ctx, MountEventRecord::WRITE, fields);
  fuse_logger->trace("write({}, size: {}, offset: {})", ino, size, offset_in);

  if (size == 0) {
    reply_write(req, 0);
    return;
  }
  if (offset_in < 0) {
    reply_error(req, EINVAL);
    return;
  }
  const uint64_t offset = static_cast<uint64_t>(offset_in);
  // The file's draft record could not describe it.
  if (offset > BlobDraft::MAX_FILE_SIZE || size > BlobDraft::MAX_FILE_SIZE - offset) {
    reply_error(req, EFBIG);
    return;
  }
  NodeHandle* handle = handle_fetch_and_ref(fi->fh);
  if (handle == nullptr) {
    reply_eio_fmt(req, "write: null handle (fh={})", fi->fh);
    return;
  }
  bool spare_wanted = false;
  // A second pass only when the file left the tree while the first wrote:
  // the handle has its own draft to write then.
  for (bool again = true, first = true; again; first = false) {
    again = false;
    CacheFileRef ref = handle_load_cache_file_ref(handle);
    bool writable = ref && FileIO::is_mutable_ref(ref);
    bool stamped = false;
    bool written = false;
    bool wanted = false;
    if (!writable && ref && !write_changes_file(ref, bytes, size, offset)) {
      // The file holds these bytes already: nothing to store, no draft.
      reply_write(req, size);
    } else if (!writable && !make_writable(req, ctx, handle, ino, stamp_mtime, bytes, size, offset, &stamped,
                                           &written, &wanted)) {
      // Answered.
    } else if (written) {
      // The new draft took the bytes and their size with its record.
      if (!stamped) handle->dirty.store(true);
      reply_write(req, size);
    } else {
      if (!writable) {
        give_back(&ref);
        ref = handle_load_cache_file_ref(handle);
      }
      // A remote change may have taken the draft away meanwhile.
      if (!ref || !FileIO::is_mutable_ref(ref)) {
        reply_eio_fmt(req, "write: handle lost its writable cache file (ino={})", ino);
      } else if (!write_into(req, ctx, handle, ino, ref, bytes, size, offset, stamped)) {
        if (first) {
          again = true;
        } else {
          reply_eio_fmt(req, "write: the file's draft was given up twice (ino={})", ino);
        }
      }
    }
    spare_wanted = spare_wanted || wanted;
    give_back(&ref);
  }
  handle_unref(&handle);
  // Answered: the caller's next request goes on while this thread makes
  // the files the next new file's first write will take.
  if (spare_wanted) ctx->spare_draft.refill();
}

void fuse_op_flush(fuse_req_t req, fuse_ino_t ino_in, struct fuse_file_info* fi) {
  fuse_profiler_register_thread<FuseOpsWriteThreads>();
  ProfileScope scope("fuse_op_flush");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t ino = fuse_op_ino(ctx, ino_in);
  fuse_logger->trace("flush({})", ino);
  fuse_op_record_ino(req, ctx, MountEventRecord::FLUSH, ino);

  // A flush of an unknown or released handle is not an error.
  NodeHandle* handle = handle_fetch_and_ref(fi->fh);
  if (handle == nullptr) {
    reply_error(req, 0);
    return;
  }
  if (flush_publishes_nothing(handle, HANDLE_FLUSH_STAMP_MTIME)) {
    reply_error(req, 0);
  } else {
    flush_and_reply(req, ctx, handle, ino, HANDLE_FLUSH_NO_SYNC, HANDLE_FLUSH_STAMP_MTIME);
  }
  handle_unref(&handle);
}

void fuse_op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  fuse_op_release_ex(req, ino, fi, false);
}

void fuse_op_release_ex(fuse_req_t req, fuse_ino_t ino_in, struct fuse_file_info* fi, bool keep_mtime) {
  fuse_profiler_register_thread<FuseOpsWriteThreads>();
  ProfileScope scope("fuse_op_release_ex");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t ino = fuse_op_ino(ctx, ino_in);
  fuse_logger->trace("release({}, flags: {})", ino, flags_to_string(fi->flags));
  fuse_op_record_ino(req, ctx, MountEventRecord::RELEASE, ino);

  NodeHandle* handle = handle_fetch_and_ref(fi->fh);
  if (handle == nullptr) {
    reply_eio_fmt(req, "release: null handle (fh={})", fi->fh);
    return;
  }
  NodeHandle* closing = handle;
  if (close_without_writing(ctx, &closing, mtime_option(keep_mtime))) {
    reply_error(req, 0);
  } else if (!handle_close_and_commit(ctx, &closing, mtime_option(keep_mtime))) {
    reply_eio_fmt(req, "handle_close/txn_commit failed (ino={})", ino);
  } else {
    reply_error(req, 0);
  }
  handle_unref(&handle);
}

void fuse_op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi) {
  fuse_op_fsync_ex(req, ino, datasync, fi, false);
}

void fuse_op_fsync_ex(fuse_req_t req, fuse_ino_t ino_in, int, struct fuse_file_info* fi, bool keep_mtime) {
  fuse_profiler_register_thread<FuseOpsWriteThreads>();
  ProfileScope scope("fuse_op_fsync_ex");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t ino = fuse_op_ino(ctx, ino_in);
  fuse_logger->trace("fsync({})", ino);
  fuse_op_record_ino(req, ctx, MountEventRecord::FSYNC, ino);

  NodeHandle* handle = handle_fetch_and_ref(fi->fh);
  if (handle == nullptr) {
    reply_eio_fmt(req, "fsync: null handle (fh={})", fi->fh);
    return;
  }
  flush_and_reply(req, ctx, handle, ino, HANDLE_FLUSH_SYNC, mtime_option(keep_mtime));
  handle_unref(&handle);
}

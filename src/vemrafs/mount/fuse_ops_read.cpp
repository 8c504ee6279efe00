#include "vemrafs/mount/fuse_ops_read.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "abstract/model/derive.h"
#include "abstract/types/blob_draft.h"
#include "common/db/drive_db_delegate.h"
#include "common/file_io/file_io.h"
#include "common/http2/http_config.h"
#include "common/logging.h"
#include "common/os/file.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/async_request.h"
#include "vemrafs/mount/fuse_logger.h"
#include "vemrafs/mount/fuse_op_common.h"
#include "vemrafs/mount/fuse_ops_open.h"
#include "vemrafs/mount/node_handle.h"
#include "vemrafs/mount/read_event_stream.h"

namespace {

// This file's profiler thread numbering.
struct FuseOpsReadThreads {};

// The priority of a mount read's first request.
constexpr Priority READ_MISS_PRIORITY = 3;

// The size the drive records for the content of ino: a committed blob's
// own size, a draft's recorded size; 0 for a file without content or one
// whose attributes cannot be derived.
uint64_t recorded_file_size(uint64_t ino) {
  DriveDB::Txn txn;
  {
    ProfileScope scope("DriveDB::txn_begin(RDONLY)");
    txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  }
  DriveDBDelegate delegate(txn);
  DeriveAttributes attributes;
  uint64_t size = 0;
  if (derive_attributes(delegate, ino, &attributes, Attr::TYPE) == ModelResult::SUCCESS) {
    const BlobId& blob = attributes.file_blob_id;
    if (BlobId::is_committed(blob)) {
      size = BlobId::get_file_size(blob);
    } else {
      AllocatorFixed<1024> copies;
      const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, blob, &copies);
      if (draft != nullptr) size = draft->file_size;
    }
  }
  DriveDB::txn_abort(&txn);
  return size;
}

// The cache file of the draft that a handle without one follows
// (draft_to_follow), installed in the handle, once the draft's record is
// here: from then on the handle reads the draft like any file, its missing
// bytes fetched from the server or asked of the machine that writes it.
// Empty while the record is not here (the file shows no bytes yet) and
// for a handle that follows no draft.
// REQUIRES: the caller holds handle->writable_mutex; the handle has no
// cache file.
CacheFileRef open_draft_to_follow(NodeHandle* handle) {
  const BlobId draft = handle->draft_to_follow;
  if (BlobId::equal(draft, BLOB_NONE)) return {};
  DriveDB::Txn txn = fuse_op_txn_begin(DriveDB::Txn::READONLY);
  CacheFileRef ref;
  if (open_cache_file_in_txn(txn, draft, &ref) == FileIOResult::SUCCESS) {
    handle_store_original_name(txn, handle->ino, handle->original_name, ref);
    CacheFileRef installed = FileIO::create_ref(ref, false);
    handle_swap_cache_file_ref(handle, &installed);  // the handle had none: installed comes back empty
    handle->draft_to_follow = BLOB_NONE;
  } else {
    give_back(&ref);
  }
  DriveDB::txn_abort(&txn);
  return ref;
}

// A handle without a cache file holds no bytes: right for an empty file
// and for a draft whose record has not arrived (its size shows 0), but a
// file with content whose cache file could not be opened would read as
// silently truncated, so it answers EIO.
void reply_without_cache_file(fuse_req_t req, uint64_t ino) {
  uint64_t size = recorded_file_size(ino);
  if (size == 0) {
    reply_buf(req, nullptr, 0);
  } else {
    reply_eio_fmt(req, "read: no cache file for a file of {} bytes (ino={})", size, ino);
  }
}

// Reports [offset, end) to the handle's read-pattern record when it
// records the blob that was read. The slot is only looked at under the
// record's lock: a close on another thread may free it meanwhile, and
// another handle take it.
void report_read(MountContext* ctx, const NodeHandle* handle, const BlobId& blob_id, uint64_t file_size,
                 uint64_t offset, uint64_t end, ReadEventStream::EventState state) {
  ReadEventStream* stream = handle->read_event_stream.load();
  if (stream == nullptr) return;
  read_event_stream_report(ctx, stream, handle_get_id(handle), blob_id, file_size, offset, end, state);
}

// Adds one to the handle's sequential misses unless it is at 255.
void count_sequential_miss(NodeHandle* handle) {
  uint8_t misses = handle->sequential_misses.load(std::memory_order_relaxed);
  while (misses != UINT8_MAX &&
         !handle->sequential_misses.compare_exchange_weak(misses, misses + 1, std::memory_order_relaxed)) {
  }
}

// Moves read_ahead_end to end unless it already lies at or beyond it.
void extend_read_ahead_end(NodeHandle* handle, int64_t end) {
  int64_t current = handle->read_ahead_end.load(std::memory_order_relaxed);
  while (end > current &&
         !handle->read_ahead_end.compare_exchange_weak(current, end, std::memory_order_relaxed)) {
  }
}

// Parks the missed read [offset, end) of the cache file's blob and asks
// for it with its read-ahead. Nothing is answered now.
void request_missing_range(fuse_req_t req, MountContext* ctx, NodeHandle* handle, const BlobId& blob_id,
                           uint64_t file_size, uint64_t ino, uint64_t offset, uint64_t end) {
  ProfileScope scope("fuse_op_read::miss");
  int64_t now = async_request_clock();
  if (offline_read_gives_up(ctx->drive_number, now)) {
    reply_eio_fmt(req, "read({}): bytes {}:{} are not cached and drive {} is offline", ino, offset, end,
                  ctx->drive_number);
    return;
  }
  fuse_logger->debug("read({}) CACHE_MISS'd, doing async request for byte range {}:{}", ino, offset, end);
  AsyncRequest entry;
  entry.type = ASYNC_READ;
  entry.handle_id = handle_get_id(handle);
  entry.req = req;
  entry.size = end - offset;
  entry.offset = offset;

  ReadAhead ahead = read_ahead_on_miss(handle, file_size, offset, end);
  ReadRequest request{};
  request.priority = READ_MISS_PRIORITY;
  request.drive_number = ctx->drive_number;
  request.read_event_stream = read_event_stream_ref(handle->read_event_stream.load());
  request.blob_id = blob_id;
  request.range_min = offset;
  request.range_max = end;
  request.time_created = now;
  request.deadline = now + g_http_config.fuse_read_active_timeout_ms;
  request.read_ahead_key = handle->ino;
  request.doublings = ahead.doublings;
  request.chunk_size = ahead.chunk_size;
  handle->read_ahead_started.store(true, std::memory_order_relaxed);
  ctx->async_request_start(entry, {1, &request});
}

// The calling thread's read buffer, at least size bytes; it grows to the
// largest read the thread served and is reused, so that a warm read
// allocates nothing.
uint8_t* thread_read_buffer(uint64_t size) {
  thread_local std::unique_ptr<uint8_t[]> buffer;
  thread_local uint64_t capacity = 0;
  if (capacity < size) {
    buffer.reset(new uint8_t[size]);
    capacity = size;
  }
  return buffer.get();
}

// Steps of a read once the handle's cache file is known: lock it, serve
// or park the range, unlock.
void read_cache_file(fuse_req_t req, MountContext* ctx, NodeHandle* handle, CacheFileRef& ref, uint64_t ino,
                     uint64_t size, uint64_t offset) {
  CacheFileLock file_lock = [&] {
    ProfileScope scope("fuse_op_read::acquire");
    return FileIO::acquire(ref);
  }();
  const BlobId blob_id = FileIO::get_blob_id(ref);
  uint64_t file_size = FileIO::get_file_size(file_lock);
  uint64_t requested_end = offset + size;
  if (offset >= file_size) {
    report_read(ctx, handle, blob_id, file_size, offset, requested_end, ReadEventStream::HIT);
    reply_buf(req, nullptr, 0);
    FileIO::release(&file_lock);
    return;
  }
  uint64_t end = std::min(requested_end, file_size);
  OSFile data_file;
  if (FileIO::data_file_range(file_lock, offset, end, &data_file)) {
    // Every byte is in the file's own data file: it goes from there to the
    // kernel without a copy here. The lock is held until the reply is sent,
    // so that no write, truncation or freeing of these pages (all under the
    // lock) can change them before the kernel has them; the reference keeps
    // the descriptor open should the handle switch to another cache file.
    reply_file_bytes(req, data_file.fd, offset, end - offset);
    FileIO::release(&file_lock);
    read_stats_record(true, end - offset);
    report_read(ctx, handle, blob_id, file_size, offset, requested_end, ReadEventStream::HIT);
    return;
  }
  uint8_t* bytes = thread_read_buffer(end - offset);
  uint64_t bytes_read = 0;
  FileIOResult result;
  {
    ProfileScope scope("fuse_op_read::FileIO::read");
    result = FileIO::read(file_lock, offset, end, bytes, &bytes_read);
  }
  if (result == FileIOResult::SUCCESS) {
    // The bytes are copied out: the reply goes without the cache file's
    // lock, which other reads of the file need, and before the read is
    // recorded, which the reader need not wait for.
    FileIO::release(&file_lock);
    reply_buf(req, reinterpret_cast<const char*>(bytes), bytes_read);
    read_stats_record(true, end - offset);
    report_read(ctx, handle, blob_id, file_size, offset, requested_end, ReadEventStream::HIT);
    return;
  } else if (result == FileIOResult::CACHE_MISS) {
    read_stats_record(false, end - offset);
    report_read(ctx, handle, blob_id, file_size, offset, requested_end, ReadEventStream::MISS);
    // The entry is entered while the cache file is still locked: the
    // mount's async_requests_mutex nests inside it.
    request_missing_range(req, ctx, handle, blob_id, file_size, ino, offset, end);
  } else {
    reply_eio_fmt(req, "FileIO::read failed (ino={}): {}", ino, FileIO::result_to_string(result));
  }
  FileIO::release(&file_lock);
}

}  // namespace

ReadAhead read_ahead_on_miss(NodeHandle* handle, uint64_t file_size, uint64_t offset, uint64_t end) {
  int64_t ahead_end = handle->read_ahead_end.load(std::memory_order_relaxed);
  if (ahead_end >= 0 && offset >= static_cast<uint64_t>(ahead_end)) {
    if (offset - static_cast<uint64_t>(ahead_end) <= static_cast<uint64_t>(g_http_config.seq_tolerance.load())) {
      count_sequential_miss(handle);
    } else {
      handle->sequential_misses.store(0, std::memory_order_relaxed);
    }
  }
  uint8_t misses = handle->sequential_misses.load(std::memory_order_relaxed);
  uint64_t warmup = file_size < static_cast<uint64_t>(g_http_config.small_file_threshold.load())
                        ? g_http_config.warmup_chunk_small
                        : g_http_config.warmup_chunk_large;
  // The setting is not trusted to stay within the width of the shift.
  int max_shift = std::clamp<int>(g_http_config.max_doublings.load(), 0, MAX_READ_AHEAD_DOUBLINGS);
  int shift = std::min<int>(misses, max_shift);
  uint64_t ahead = std::max(warmup, end - offset) << shift;
  ahead = (ahead + CACHE_PAGE_SIZE - 1) / CACHE_PAGE_SIZE * CACHE_PAGE_SIZE;
  // The request carries the size in 32 bits.
  ahead = std::min<uint64_t>(ahead, UINT32_MAX / CACHE_PAGE_SIZE * CACHE_PAGE_SIZE);
  extend_read_ahead_end(handle, static_cast<int64_t>(offset + ahead));
  return {static_cast<uint32_t>(ahead), misses};
}

void fuse_op_read(fuse_req_t req, fuse_ino_t ino_in, size_t size, off_t offset, struct fuse_file_info* fi) {
  fuse_profiler_register_thread<FuseOpsReadThreads>();
  ProfileScope scope("fuse_op_read");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t ino = fuse_op_ino(ctx, ino_in);
  MountEventFields fields;
  fields.ino = ino;
  fields.size = size;
  fields.offset = offset;
  fuse_op_record(req, ctx, MountEventRecord::READ, fields);

  if (size == 0) {
    reply_buf(req, nullptr, 0);
    return;
  }
  if (offset < 0) {
    reply_error(req, EINVAL);
    return;
  }
  NodeHandle* handle = handle_fetch_and_ref(fi->fh);
  if (handle == nullptr) {
    reply_eio_fmt(req, "read: null handle (fh={})", fi->fh);
    return;
  }
  CacheFileRef ref = handle_load_cache_file_ref(handle);
  if (!ref) {
    // A remote change may be switching the handle to its new blob's cache
    // file, which it does under writable_mutex: the file shown afterwards.
    std::lock_guard<std::mutex> switched(handle->writable_mutex);
    ref = handle_load_cache_file_ref(handle);
    if (!ref) ref = open_draft_to_follow(handle);
  }
  if (!ref) {
    reply_without_cache_file(req, ino);
  } else {
    read_cache_file(req, ctx, handle, ref, ino, size, static_cast<uint64_t>(offset));
    FileIO::unref(&ref, FileIO::NO_LOCK);
  }
  handle_unref(&handle);
}

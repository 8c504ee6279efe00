#include "vemrafs/mount/async_request.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "abstract/base/assert.h"
#include "common/http2/http_config.h"
#include "common/logging.h"
#include "common/profiler.h"
#include "vemrafs/drive/drive_offline.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/fuse_api.h"
#include "vemrafs/mount/fuse_logger.h"
#include "vemrafs/mount/fuse_op_common.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/node_handle.h"
#include "vemrafs/mount/remote_invalidation.h"
#include "vemrafs/network/downloader.h"

namespace {

// Download errors that may pass: the request is made again while the
// entry is younger than fuse_read_error_timeout_ms.
bool status_is_transient(RequestStatus status) {
  return status == RequestStatus::ERR_TIMED_OUT || status == RequestStatus::ERR_HTTP_NETWORK_FAILED ||
         status == RequestStatus::ERR_HTTP_STATUS_CODE_WRONG || status == RequestStatus::ERR_HTTP_CONTENT_WRONG;
}

uint32_t* first_free_slot(AsyncRequest* request) {
  for (uint32_t& slot : request->read_request_ids) {
    if (slot == 0) return &slot;
  }
  return nullptr;
}

bool waits_for(const AsyncRequest& request, uint32_t id) {
  return std::find(std::begin(request.read_request_ids), std::end(request.read_request_ids), id) !=
         std::end(request.read_request_ids);
}

bool waits_for_any(const AsyncRequest& request) {
  return std::any_of(std::begin(request.read_request_ids), std::end(request.read_request_ids),
                     [](uint32_t id) { return id != 0; });
}

// Gives the copy of read_req a new id, stores it in a free slot of the
// entry and queues it for the downloader.
void dispatch_into_slot(AsyncRequest* request, const ReadRequest& read_req) {
  uint32_t* free_slot = first_free_slot(request);
  VEMRAFS_ASSERT_MSG(free_slot != nullptr, "free_slot != nullptr");
  ReadRequest copy = read_req;
  copy.id = Downloader::get_next_read_request_id();
  copy.status = RequestStatus::INITIAL;
  copy.requester = Requester::MOUNT;
  *free_slot = copy.id;
  ReadRequestStartEmitter::dispatch_event_async(copy);
}

// read_req made again for the same entry: a fresh deadline and the
// priority of a retry; time_created stays that of the first request. While
// the drive is cut off the deadline is no later than the moment the entry
// gives up, so that a download that hangs ends by then.
ReadRequest retry_of(const ReadRequest& read_req, int64_t now) {
  ReadRequest retry = read_req;
  retry.deadline = now + g_http_config.fuse_read_error_timeout_ms;
  int64_t give_up = offline_read_give_up_time(read_req.drive_number);
  if (give_up != 0 && give_up > now) retry.deadline = std::min(retry.deadline, give_up);
  retry.priority = ASYNC_REQUEST_RETRY_PRIORITY;
  return retry;
}

// The library's interrupt callback of a parked request; data is its
// MountContext. The library holds the request while the callback runs, so
// the request stays valid even when it has been answered meanwhile. An
// entry still in the list has not been answered (every answer takes its
// entry out first), so it is withdrawn here and answered EINTR; its read
// requests run on and end in "request was aborted...?".
void withdraw_interrupted_request(fuse_req_t req, void* data) {
  auto* ctx = static_cast<MountContext*>(data);
  AsyncRequest entry;
  {
    AsyncRequestsLock lock(ctx->async_requests_mutex);
    auto found = std::find_if(ctx->async_requests.begin(), ctx->async_requests.end(),
                              [&](const AsyncRequest& waiting) { return waiting.req == req; });
    if (found == ctx->async_requests.end()) return;
    entry = std::move(*found);
    ctx->async_requests.erase(found);
  }
  fuse_logger->info("interrupted: withdrawing the waiting {} of {} bytes at {} (handle_id={})",
                    entry.type == ASYNC_READ ? "read" : "write", entry.size, entry.offset, entry.handle_id);
  reply_error(req, EINTR);
}

}  // namespace

int64_t offline_read_give_up_time(uint32_t drive_number) {
  int64_t since = drive_offline_since_ms(drive_number);
  return since == 0 ? 0 : since + std::max<int32_t>(0, g_http_config.fuse_read_offline_grace_ms);
}

bool offline_read_gives_up(uint32_t drive_number, int64_t now) {
  int64_t give_up = offline_read_give_up_time(drive_number);
  return give_up != 0 && now >= give_up;
}

int64_t async_request_clock_default() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void MountContext::async_request_start(AsyncRequest& request, ConstArray<ReadRequest> read_reqs) {
  VEMRAFS_ASSERT_MSG(read_reqs.size >= 1 && read_reqs.size <= ASYNC_REQUEST_MAX_READS,
                     "read_reqs.size >= 1 && read_reqs.size <= ASYNC_REQUEST_MAX_READS");
  // The callback is registered before the entry is listed: when the
  // request was interrupted already, the library calls it at once, which
  // finds nothing to withdraw, and the check under the mutex below answers
  // instead. An interrupt that comes later finds the entry.
  fuse_req_t req = request.req;
  fuse_req_interrupt_func(req, withdraw_interrupted_request, this);
  AsyncRequestsLock lock(async_requests_mutex);
  if (fuse_req_interrupted(req)) {
    lock.unlock();
    fuse_logger->info("interrupted before it waited: {} bytes at {} (handle_id={})", request.size, request.offset,
                      request.handle_id);
    request = AsyncRequest{};
    reply_error(req, EINTR);
    return;
  }
  async_requests.emplace_back();
  std::swap(async_requests.back(), request);
  for (const ReadRequest& read_req : read_reqs) dispatch_into_slot(&async_requests.back(), read_req);
}

void async_request_dispatch_read(AsyncRequest* request, const ReadRequest& read_req,
                                 const AsyncRequestsLock& lock_async_reqs) {
  VEMRAFS_ASSERT_MSG(lock_async_reqs.owns_lock(), "lock_async_reqs.owns_lock()");
  dispatch_into_slot(request, read_req);
}

void prepare_read_requests_for_cache_misses(const MountContext* ctx, ConstArray<MissingRange> misses,
                                            int64_t time_created, Priority priority, DynamicArray<ReadRequest>* out) {
  int64_t deadline = async_request_clock() + g_http_config.fuse_read_error_timeout_ms;
  for (const MissingRange& miss : misses) {
    ReadRequest request{};
    request.priority = priority;
    request.drive_number = ctx->drive_number;
    request.blob_id = miss.blob_id;
    request.range_min = miss.offset_min;
    request.range_max = miss.offset_max;
    request.time_created = time_created;
    request.deadline = deadline;
    out->push_back(request);
  }
}

void MountContext::async_requests_fail_all() {
  std::vector<AsyncRequest> waiting;
  {
    AsyncRequestsLock lock(async_requests_mutex);
    for (AsyncRequest& request : async_requests) waiting.push_back(std::move(request));
    async_requests.clear();
  }
  // Answered outside the lock: an answer may wake an SMB connection that
  // comes back to this list.
  if (!waiting.empty()) fuse_logger->error("the session ends: {} waiting request(s) answered EIO", waiting.size());
  for (AsyncRequest& request : waiting) reply_error(request.req, EIO);
}

namespace {

// The completion of an entry whose read requests all succeeded: the
// cache file is read (or written) again and the FUSE request answered,
// unless pages are still missing and the entry goes back into the list.
// changed is the read request that succeeded last. Main loop.
void complete_async_request(MountContext* ctx, AsyncRequest entry, const ReadRequest& changed) {
  ProfileScope scope("async_request_complete");
  NodeHandle* handle = handle_fetch_and_ref(entry.handle_id);
  if (handle == nullptr) {
    fuse_logger->error("async: stale handle (handle_id={})", entry.handle_id);
    reply_error(entry.req, EIO);
    return;
  }
  CacheFileRef ref = handle_load_cache_file_ref(handle);
  if (!ref) {
    fuse_logger->error("async: no cache file (handle_id={})", entry.handle_id);
    reply_error(entry.req, EIO);
    handle_unref(&handle);
    return;
  }
  // Read before the file's lock, which comes after the handle's mutex.
  const BlobId private_draft = handle_private_draft(handle);
  CacheFileLock file_lock = FileIO::acquire(ref);
  bool file_locked = true;
  auto unlock_file = [&] {
    FileIO::release(&file_lock);
    file_locked = false;
  };
  bool set_dirty = false;

  if (entry.type == ASYNC_READ) {
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[entry.size]);
    uint64_t bytes_read = 0;
    FileIOResult result = FileIO::read(file_lock, entry.offset, entry.offset + entry.size, bytes.get(), &bytes_read);
    if (result == FileIOResult::CACHE_MISS && entry.redispatches < MAX_CACHE_MISS_REDISPATCHES) {
      ++entry.redispatches;
      fuse_logger->warn("async read: pages not persisted yet for read request {}, redispatch {}/{}", changed.id,
                   entry.redispatches, MAX_CACHE_MISS_REDISPATCHES);
      unlock_file();
      ReadRequest again = retry_of(changed, async_request_clock());
      // The handle may show another blob than the one the read was parked
      // on (its upload was committed meanwhile): the pages it reads now.
      again.blob_id = FileIO::get_blob_id(ref);
      ctx->async_request_start(entry, {1, &again});
    } else if (result != FileIOResult::SUCCESS || bytes_read != entry.size) {
      fuse_logger->error("async read: FileIO::read failed (res={}, size_read={}, expected={})",
                    FileIO::result_to_string(result), bytes_read, entry.size);
      reply_error(entry.req, EIO);
    } else {
      // The bytes are copied out: the reply, which may wait for a slow
      // reader, goes without the cache file's lock.
      unlock_file();
      reply_buf(entry.req, reinterpret_cast<const char*>(bytes.get()), bytes_read);
    }
  } else if (entry.type == ASYNC_WRITE) {
    if (handle->detached.load() && !BlobId::equal(FileIO::get_blob_id(ref), private_draft)) {
      // The file left the tree while the write waited: its draft takes no
      // more bytes (handle_detach), the write goes to the handle's own.
      unlock_file();
      write_again_later(ctx, handle->ino, std::move(entry));
    } else if (!FileIO::is_mutable_ref(ref)) {
      fuse_logger->error("async write: cache file not mutable");
      reply_error(entry.req, EIO);
    } else {
      DynamicArrayFixed<MissingRange, 2> missing;
      FileIOResult result =
          FileIO::write(file_lock, entry.offset, entry.offset + entry.size, entry.data.get(), &missing);
      if (result == FileIOResult::CACHE_MISS && entry.redispatches < MAX_CACHE_MISS_REDISPATCHES &&
          missing.size >= 1 && missing.size <= ASYNC_REQUEST_MAX_READS) {
        ++entry.redispatches;
        fuse_logger->warn("async write: still missing {} range(s) from {} after read request {}, redispatch {}/{}",
                     missing.size, missing[0].offset_min, changed.id, entry.redispatches,
                     MAX_CACHE_MISS_REDISPATCHES);
        unlock_file();
        DynamicArrayFixed<ReadRequest, 2> again;
        prepare_read_requests_for_cache_misses(ctx, missing, changed.time_created, ASYNC_REQUEST_RETRY_PRIORITY,
                                               &again);
        ctx->async_request_start(entry, again);
      } else if (result != FileIOResult::SUCCESS) {
        fuse_logger->error("async write: FileIO::write failed (res={}), dropping {} bytes at {}",
                      FileIO::result_to_string(result), entry.size, entry.offset);
        reply_error(entry.req, EIO);
      } else {
        set_dirty = true;
        reply_write(entry.req, entry.size);
      }
    }
  } else {
    VEMRAFS_ASSERT_MSG(false, "entry.type == ASYNC_READ || entry.type == ASYNC_WRITE");
  }

  if (file_locked) unlock_file();
  FileIO::unref(&ref, FileIO::NO_LOCK);
  if (set_dirty) handle->dirty = true;
  handle_unref(&handle);
}

}  // namespace

void MountContext::on_read_request_change(const ReadRequest& changed) {
  ProfileScope scope("MountContext::on_read_request_change");
  if (changed.requester != Requester::MOUNT || changed.drive_number != drive_number) return;

  AsyncRequestsLock lock(async_requests_mutex);
  auto found = std::find_if(async_requests.begin(), async_requests.end(),
                            [&](const AsyncRequest& entry) { return waits_for(entry, changed.id); });
  if (found == async_requests.end()) {
    fuse_logger->error("request was aborted...?");
    return;
  }
  if (changed.status < RequestStatus::SUCCESS) return;  // still live
  *std::find(std::begin(found->read_request_ids), std::end(found->read_request_ids), changed.id) = 0;

  int64_t now = async_request_clock();
  int64_t error_timeout_ms = g_http_config.fuse_read_error_timeout_ms;
  bool cut_off = offline_read_gives_up(drive_number, now);
  if (status_is_transient(changed.status) && cut_off) {
    fuse_logger->error("giving up read request {} ({}): drive {} offline since {}", changed.id,
                       RequestStatusToString(changed.status), drive_number, drive_offline_since_ms(drive_number));
  } else if (status_is_transient(changed.status) && now - changed.time_created < error_timeout_ms) {
    fuse_logger->warn("http error {}, retried {} times so far, and creating a new async request for read request {}",
                 RequestStatusToString(changed.status), found->http_retries, changed.id);
    ++found->http_retries;
    async_request_dispatch_read(&*found, retry_of(changed, now), lock);
    return;
  }
  if (changed.status == RequestStatus::SUCCESS && waits_for_any(*found)) return;

  AsyncRequest entry = std::move(*found);
  async_requests.erase(found);
  lock.unlock();

  if (changed.status == RequestStatus::ERR_HTTP_NOT_FOUND) {
    fuse_logger->error("HTTP 404 for read request {} - blob not found on server", changed.id);
    global::unreadable_blob_record(changed.blob_id);
    reply_error(entry.req, EIO);
  } else if (request_status_is_error(changed.status)) {
    fuse_logger->error("EIO ERROR: {}, is_timeout: {}", static_cast<int>(changed.status),
                  now - changed.time_created > error_timeout_ms);
    reply_error(entry.req, EIO);
  } else {
    complete_async_request(this, std::move(entry), changed);
  }
  // The entry's data buffer goes with it unless it went back into the list.
}

/*
 * Serves a byte range from a cache file and, when bytes are missing, turns an asynchronous
 * download into a call that blocks its worker thread. The worker publishes a request id under the
 * mutex, starts the request and sleeps on the condition variable; on_change, called from another
 * thread, matches that id and flips the shared state. The bytes themselves never pass through the
 * answer: the worker takes the file lock again and repeats the cache read.
 */
#include "vemrafs/transfers/blocking_read.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "abstract/base/allocator.h"
#include "abstract/base/assert.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/base/profiler_hooks.h"
#include "abstract/types/machine_id.h"
#include "common/io_context.h"
#include "vemrafs/global.h"
#include "vemrafs/network/downloader.h"

namespace {

class DownloaderReadRequests final : public ReadRequestSink {
 public:
  uint32_t next_request_id() override { return Downloader::get_next_read_request_id(); }
  void start_request(const ReadRequest& request) override { ReadRequestStartEmitter::dispatch_event_async(request); }
  void withdraw_request(uint32_t id) override {
    // The id is captured by value because the lambda runs after this call has returned.
    io_context_post([id] { Downloader::abort(static_cast<int>(id)); });
  }
};
DownloaderReadRequests downloader_requests;

int64_t wall_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_draft_of_this_machine(const BlobId& id) {
  return BlobId::is_draft(id) && MachineId::equal(id.hash, global::machine_id);
}

// Takes the file's lock into *lock, which the read released earlier.
void take_lock_again(CacheFileRef& cf_ref, CacheFileLock* lock) {
  // The hold moves from the temporary into the caller's lock object; clearing both fields of the
  // temporary leaves a single owner.
  CacheFileLock again = FileIO::acquire(cf_ref);
  lock->cache_file = again.cache_file;
  lock->is_mutable_ref = again.is_mutable_ref;
  again.cache_file = nullptr;
  again.is_mutable_ref = false;
}

}  // namespace

ReadRequestSink* downloader_read_requests() { return &downloader_requests; }

void BlockingRead::reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  request_id_ = -1;
  state_ = WAITING;
}

void BlockingRead::wake() {
  // Holding the mutex keeps the notification from falling between the loop's stopping() check and
  // its sleep, where it would be lost until the slice ran out.
  std::lock_guard<std::mutex> guard(mutex_);
  answered_.notify_all();
}

bool BlockingRead::wait_for_answer(bool* aborted, bool* abandoned) {
  ProfileScope scope("sleep");
  std::unique_lock<std::mutex> lock(mutex_);
  const auto begin = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(wait_limit_ms);
  // The state is tested before any sleep, so an answer that came before the wait began is seen at
  // once, and a spurious wake-up just goes round again.
  while (state_ == WAITING) {
    // Called with mutex_ held, so stopping() must not call back into reset, wake or on_change.
    if (stopping && stopping()) {
      // Nobody would take the answer: give the request up now instead of
      // holding the shutdown for the whole wait.
      request_id_ = -1;
      *aborted = true;
      *abandoned = true;
      return false;
    }
    const auto waited = std::chrono::steady_clock::now() - begin;
    if (waited >= limit) {
      logger->warn("{}async read timed out after {}ms, treating as read failure", wait_prefix, wait_limit_ms);
      state_ = FAILED;
      request_id_ = -1;
      *abandoned = true;
      break;
    }
    const auto slice = std::chrono::milliseconds(wait_slice_ms);
    // The last slice is cut to the time left: with a 60000 ms limit and 59800 ms waited, it sleeps
    // 200 ms, not 500.
    answered_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(slice, limit - waited));
  }
  return state_ == SUCCEEDED;
}

FileIOResult BlockingRead::read(CacheFileRef& cf_ref, CacheFileLock* lock, uint32_t drive_number, uint64_t min,
                                uint64_t max, uint8_t* out, uint64_t* out_count) {
  ProfileScope scope("async_read_blocking");
  FileIOResult result = FileIO::read(*lock, min, max, out, out_count);
  if (result != FileIOResult::CACHE_MISS) return result;
  logger->info("{}cache miss on [{}-{}]", miss_prefix, min, max);
  AllocatorFixed<1024> allocator;
  DynamicArray<MissingRange> missing(&allocator);
  // The end is clipped to the file size, so a range reaching past the end does not count those
  // bytes as missing.
  FileIO::identify_missing_ranges(&missing, cf_ref, *lock, min, std::min(max, FileIO::get_file_size(*lock)));
  if (missing.size > 0 && is_draft_of_this_machine(missing[0].blob_id)) {
    AllocatorFixed<256> text;
    logger->error("{}cache miss on [{}-{}] sources from un-uploaded local draft blob:{}, unrecoverable", miss_prefix,
                  min, max, to_string_view(BlobId::to_string_short(&text, missing[0].blob_id, true)));
    return FileIOResult::ASYNC_FAILED;
  }
  if (requests == nullptr) return FileIOResult::ASYNC_FAILED;

  FileIO::release(lock);
  ReadRequest request;
  std::memset(&request, 0, sizeof request);
  request.id = requests->next_request_id();
  request.status = RequestStatus::INITIAL;
  request.requester = static_cast<Requester>(requester);
  request.priority = priority;
  request.drive_number = drive_number;
  // The request names the file being read and the whole range; the missing ranges found above
  // serve only the draft check.
  request.blob_id = FileIO::get_blob_id(cf_ref);
  request.range_min = min;
  request.range_max = max;
  if (stamp_times) {
    request.time_created = wall_now_ms();
    request.deadline = request.time_created + wait_limit_ms;
  }
  {
    // Must precede start_request: an answer arriving before the id is set would be dropped as
    // unknown, and the read would wait until its limit.
    std::lock_guard<std::mutex> guard(mutex_);
    state_ = WAITING;
    request_id_ = request.id;
  }
  requests->start_request(request);
  bool aborted = false;
  bool abandoned = false;
  const bool succeeded = wait_for_answer(&aborted, &abandoned);
  if (abandoned) requests->withdraw_request(request.id);
  // Comes before every later return, since the caller expects to hold the lock whatever the
  // outcome.
  take_lock_again(cf_ref, lock);
  if (aborted) return FileIOResult::ASYNC_ABORTED;
  if (!succeeded) return FileIOResult::ASYNC_FAILED;
  result = FileIO::read(*lock, min, max, out, out_count);
  // A second miss becomes ASYNC_FAILED, so callers never see CACHE_MISS.
  return result == FileIOResult::CACHE_MISS ? FileIOResult::ASYNC_FAILED : result;
}

void BlockingRead::on_change(uint8_t request_requester, uint32_t id, uint8_t status) {
  if (request_requester != requester) return;
  std::lock_guard<std::mutex> guard(mutex_);
  // The id is widened to 64 bits so that no unsigned id can equal the -1 of "none awaited".
  if (int64_t{id} != request_id_) {
    logger->warn("received read request change for unknown request id {}", id);
    return;
  }
  switch (status) {
    case STATUS_INITIAL:
      VEMRAFS_ASSERT_MSG(false, "0");
      return;
    case STATUS_PEER_UPLOAD_PENDING:
      logger->log(progress_level, "request peer upload pending");
      return;
    case STATUS_QUEUED:
      logger->log(progress_level, "request queued");
      return;
    case STATUS_ACTIVE:
      logger->log(progress_level, "request active");
      return;
    case STATUS_SUCCESS:
      logger->log(progress_level, "request succeeded");
      state_ = SUCCEEDED;
      answered_.notify_all();
      return;
    default:
      if (status >= STATUS_FIRST_ERROR && status <= STATUS_LAST_ERROR) {
        state_ = FAILED;
        answered_.notify_all();
      }
      return;
  }
}

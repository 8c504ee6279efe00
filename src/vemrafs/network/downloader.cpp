/*
 * Turns read requests into parts, the missing byte ranges of a cache file that downloads have to
 * fetch. An arriving request is answered at once when it fails or nothing is missing; otherwise it
 * is stored with its parts and downloader_tick runs. Ticks also come from a timer that re-arms
 * itself, from every transfers change and from abort. Finished requests and parts stay in their
 * lists until the cleanup timer erases them. The request and part lists are changed here without a
 * lock, so their callers must not overlap.
 */
#include "vemrafs/network/downloader.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "abstract/base/assert.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/base/profiler_hooks.h"
#include "common/event_emitter.h"
#include "common/file_io/cache_file_meta.h"
#include "common/file_io/file_io.h"
#include "common/http2/stats.h"
#include "common/logging.h"
#include "common/types/blob_transfer_state.h"
#include "vemrafs/drive/drive_timer.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/read_event_stream.h"

std::vector<ReadRequest> Downloader::read_requests;
std::vector<RangeRequest> Downloader::range_requests;
std::vector<Box<ResourceRequest>> Downloader::resource_requests;
std::shared_mutex Downloader::lock_resource_requests;
int64_t Downloader::last_update_time = 0;
// Read each time the cleanup timer is armed, so a changed value applies only after the wait
// already running.
int64_t Downloader::cleanup_period_ms = 5000;
std::atomic<uint32_t> Downloader::read_request_id_counter{0};

std::atomic<int32_t> g_active_downloads{0};
// Guarded by g_aborted_ids_mu. A download listed here can still have status ACTIVE, so the status
// alone does not tell whether it may be joined.
std::set<int32_t> g_aborted_ids;
std::mutex g_aborted_ids_mu;

namespace {

std::shared_ptr<spdlog::logger> downloader_logger = create_logger("downloader");

using TransfersChangeEmitter = EventEmitter<TRANSFERS_CHANGE, Origin>;

// Not atomic, so ids must not be drawn concurrently. The first id handed out is 1, which keeps -1
// free for parts without a download.
int32_t next_resource_request_id = 0;

// What init registered and started; destroy takes it down.
struct Running {
  // Doubles as the running flag: init returns when it is set, destroy when it is null.
  std::unique_ptr<DriveTimer> tick_timer;
  std::unique_ptr<DriveTimer> cleanup_timer;
  int read_request_start_listener = 0;
  int read_ahead_cancel_listener = 0;
  int transfers_change_listener = 0;
};
Running running;

// Steady time for the rate-limit check; not comparable with downloader_now_ms, which by default
// counts from the system clock.
int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Every change of the transfer set may unblock a part waiting for a peer.
void on_transfers_change(const Origin&) { downloader_tick(); }

void arm_tick_timer() {
  running.tick_timer->start(Downloader::TICK_PERIOD_MS, [] {
    downloader_tick();
    // The tick runs before the timer is armed again, so the next period starts when the tick has
    // ended. After destroy the pointer is null and the chain stops here.
    if (running.tick_timer) arm_tick_timer();
  });
}

void arm_cleanup_timer() {
  running.cleanup_timer->start(Downloader::cleanup_period_ms, [] {
    downloader_clean_up();
    if (running.cleanup_timer) arm_cleanup_timer();
  });
}

// A new part of the request: all zero but for what it is made of.
void append_part(const ReadRequest& request, const BlobId& blob, uint64_t range_min, uint64_t range_max,
                 bool pinning) {
  RangeRequest part{};
  part.status = RequestStatus::INITIAL;
  // The cast can turn a large id negative; abort casts the request's id to a signed int as well,
  // so the two still match.
  part.read_request_id = static_cast<int32_t>(request.id);
  part.resource_request_id = -1;
  part.drive_number = request.drive_number;
  part.blob_id = blob;
  part.range_min = range_min;
  part.range_max = range_max;
  part.deadline = request.deadline;
  part.is_pinning = pinning ? 1 : 0;
  Downloader::range_requests.push_back(part);
}

// A running download that a part beginning at `from` may take its head
// from: a blob download of the same blob covering `from` but ending before
// range_max, not of priority 1 (the hasher's and uploader's, which must not
// make a reader wait), not aborted, and expected to bring [from, its end)
// no later than a new download would. Null when none. REQUIRES:
// lock_resource_requests held.
const ResourceRequest* download_ahead_of(const BlobId& blob, uint64_t from, uint64_t range_max) {
  for (const Box<ResourceRequest>& box : Downloader::resource_requests) {
    const ResourceRequest* download = box.get();
    if (download->status != RequestStatus::ACTIVE || ResourceRequest::kind_of(download) != ResourceRequest::BLOB ||
        !BlobId::equal(download->blob_id, blob) || download->priority == 1) {
      continue;
    }
    // A download reaching range_max or beyond is passed over because it covers the whole remainder
    // and leaves no head to cut off. One starting after `from` would break the assertion in
    // estimate_time_to_satisfy_range.
    if (download->range_min > from || download->range_max <= from || download->range_max >= range_max) continue;
    {
      // Taken while lock_resource_requests is held; code that needs both locks must keep this
      // order, or the two can deadlock.
      std::lock_guard<std::mutex> aborted(g_aborted_ids_mu);
      if (g_aborted_ids.count(download->id) != 0) continue;
    }
    // Both sides estimate the same bytes. Without bandwidth and round-trip figures, 1 MiB by a new
    // download counts 250 ms plus 500 ms setup. A running download past its first byte with 2 MiB
    // to go needs 500 ms and is taken; with 4 MiB to go it needs 1000 ms and is not.
    if (estimate_time_to_satisfy_range(download, from, download->range_max) >
        estimate_time_of_new_download(from, download->range_max)) {
      continue;
    }
    // The first match in list order, not the fastest one.
    return download;
  }
  return nullptr;
}

// The missing range [range_min, range_max) of a committed blob as parts:
// the head that running downloads already bring is cut off into parts of
// its own, which join those downloads, so that bytes on their way are not
// fetched a second time by a download of the whole range (as when a
// reader's read-ahead and the prefetcher's next piece overlap).
void append_parts_after_downloads(const ReadRequest& request, const BlobId& blob, uint64_t range_min,
                                  uint64_t range_max, bool pinning) {
  uint64_t from = range_min;
  if (!BlobId::is_draft(blob)) {
    std::shared_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
    // Each download found ends after `from` and before range_max, so the loop advances and the
    // last part is never empty. A range of 0-12 MiB with downloads of 0-4 and 4-8 gives parts 0-4,
    // 4-8 and 8-12. The lock is held throughout because `download` points into the list.
    while (const ResourceRequest* download = download_ahead_of(blob, from, range_max)) {
      append_part(request, blob, from, download->range_max, pinning);
      from = download->range_max;
    }
  }
  append_part(request, blob, from, range_max, pinning);
}

// Cuts a pin read's missing range into pieces of the adaptive size (the
// last one shorter), each its own part, so that one slow download does not
// hold a whole file.
void append_pinning_pieces(const ReadRequest& request, const MissingRange& missing, std::string_view blob_text) {
  // The adaptive size can be 0 when there is no estimate and no configured minimum; the floor of
  // one page keeps the loop advancing. With pieces of 4 MiB, 10 MiB missing become 4, 4 and 2.
  uint64_t piece = std::max<uint64_t>(compute_adaptive_chunk_size(), CACHE_PAGE_SIZE);
  for (uint64_t start = missing.offset_min; start < missing.offset_max; start += piece) {
    uint64_t end = std::min(missing.offset_max, start + piece);
    downloader_logger->trace("created pinning chunk request for {}-{} ({} bytes) in cache file {}", start, end, end - start,
                  blob_text);
    append_part(request, missing.blob_id, start, end, true);
  }
}

void append_parts(const ReadRequest& request, ConstArray<MissingRange> missing, std::string_view blob_text) {
  bool pinning = request.requester == Requester::PINNING;
  // A pin read without the flag is split like any other read, but its parts are still marked as
  // pinning.
  bool multipart = pinning && (global::run_flags & global::RUN_FLAG_MULTIPART_PIN) != 0;
  for (const MissingRange& range : missing) {
    downloader_logger->trace("found missing range {}-{} in cache file {}", range.offset_min, range.offset_max, blob_text);
    if (multipart) {
      append_pinning_pieces(request, range, blob_text);
      continue;
    }
    append_parts_after_downloads(request, range.blob_id, range.offset_min, range.offset_max, pinning);
  }
}

void answer(const ReadRequest& request, RequestStatus status) {
  // Listeners get a copy carrying the status. The requests answered through here were not put into
  // read_requests, so no stored entry needs changing.
  ReadRequest copy = request;
  copy.status = status;
  ReadRequestChangeEmitter::dispatch_event(copy);
}

uint64_t round_down_to_page(uint64_t offset) { return offset / CACHE_PAGE_SIZE * CACHE_PAGE_SIZE; }
uint64_t round_up_to_page(uint64_t offset) {
  uint64_t down = round_down_to_page(offset);
  return down == offset ? offset : down + CACHE_PAGE_SIZE;
}

}  // namespace

// ---- Ids, slots, the list -----------------------------------------------------

uint32_t Downloader::get_next_read_request_id() {
  // fetch_add returns the old value, so the first id is 1. With the counter at 4294967295 the sum
  // wraps to 0 and the loop draws again, giving 1.
  uint32_t id = read_request_id_counter.fetch_add(1) + 1;
  // 0 names no request: the wrap hands out the next value instead.
  while (id == 0) id = read_request_id_counter.fetch_add(1) + 1;
  return id;
}

int32_t Downloader::get_next_resource_request_id() { return ++next_resource_request_id; }

bool try_acquire_download_slot() {
  if (Stats::is_rate_limited(Stats::DOWNLOADS_KEY, steady_now_ns())) return false;
  int32_t in_use = g_active_downloads.load();
  // A failed exchange reloads in_use, and the limit is asked for again on every round, so two
  // threads cannot both take the last slot. When the limit drops, slots in use stay valid and new
  // ones wait until the count is below it. Each success needs one release_download_slot.
  while (in_use < Stats::effective_download_concurrency(Stats::DOWNLOADS_KEY)) {
    if (g_active_downloads.compare_exchange_weak(in_use, in_use + 1)) return true;
  }
  return false;
}

void release_download_slot() {
  // A release without a matching acquire would push the count too low and let more downloads run
  // than the limit allows.
  VEMRAFS_ASSERT_MSG(g_active_downloads.load(std::memory_order_relaxed) > 0,
                     "g_active_downloads.load(std::memory_order_relaxed) > 0");
  g_active_downloads.fetch_sub(1);
}

ResourceRequest* find_resource_request(int32_t id) {
  // Takes no lock itself: the caller must keep the list from changing while it searches and while
  // it uses the pointer.
  for (Box<ResourceRequest>& box : Downloader::resource_requests) {
    if (box->id == id) return box.get();
  }
  return nullptr;
}

// ---- Lifecycle ------------------------------------------------------------------

void Downloader::init() {
  // A second call would otherwise register every listener twice and lose the first ids, which
  // destroy needs.
  if (running.tick_timer) return;
  running.read_request_start_listener = ReadRequestStartEmitter::add_listener(&read_request_start);
  running.read_ahead_cancel_listener = ReadAheadCancelEmitter::add_listener(&read_ahead_cancel);
  running.transfers_change_listener = TransfersChangeEmitter::add_listener(&on_transfers_change);
  running.tick_timer = main_loop_timer_factory()->create_timer();
  running.cleanup_timer = main_loop_timer_factory()->create_timer();
  arm_tick_timer();
  arm_cleanup_timer();
}

void Downloader::destroy() {
  if (!running.tick_timer) return;
  running.tick_timer->cancel();
  running.cleanup_timer->cancel();
  running.tick_timer.reset();
  running.cleanup_timer.reset();
  ReadRequestStartEmitter::remove_listener(running.read_request_start_listener);
  ReadAheadCancelEmitter::remove_listener(running.read_ahead_cancel_listener);
  TransfersChangeEmitter::remove_listener(running.transfers_change_listener);
  // Clears the listener ids as well, so that init can start afresh. The request and part lists are
  // not emptied.
  running = Running{};
}

void Downloader::abort(int id) {
  auto read = std::find_if(read_requests.begin(), read_requests.end(),
                           [id](const ReadRequest& r) { return static_cast<int>(r.id) == id; });
  // The request and its parts go together, so no part is left naming a request that is gone. No
  // answer is dispatched. An unknown id removes nothing but still causes a tick.
  if (read != read_requests.end()) read_requests.erase(read);
  std::erase_if(range_requests, [id](const RangeRequest& part) { return part.read_request_id == id; });
  downloader_tick();
}

void downloader_clean_up() {
  ProfileScope scope("Downloader::clean_up");
  // Relies on the order of RequestStatus: every value from SUCCESS on counts as finished, so a new
  // unfinished state must be placed before it.
  std::erase_if(Downloader::read_requests, [](const ReadRequest& r) { return r.status >= RequestStatus::SUCCESS; });
  std::erase_if(Downloader::range_requests,
                [](const RangeRequest& part) { return part.status >= RequestStatus::SUCCESS; });
}

// ---- Arrival ----------------------------------------------------------------------

void read_request_start(const ReadRequest& req) {
  ProfileScope scope("Downloader::read_request_start");
  VEMRAFS_ASSERT_MSG(req.status == RequestStatus::INITIAL, "req.status == RequestStatus::INITIAL");
  VEMRAFS_ASSERT_MSG(req.drive_number != 0, "req.drive_number != 0");
  VEMRAFS_ASSERT_MSG(!BlobId::equal(req.blob_id, BLOB_NONE), "!BlobId::equal(req.blob_id, BLOB_NONE)");
  VEMRAFS_ASSERT_MSG(req.id != 0, "req.id != 0");
  VEMRAFS_ASSERT_MSG(req.range_min <= req.range_max, "req.range_min <= req.range_max");

  Allocator scratch;
  std::string_view blob_text = to_string_view(BlobId::to_string(&scratch, req.blob_id));
  CacheFileRef ref;
  // A committed blob gets its cache file created when there is none; a draft without a file is
  // answered with an error instead.
  FileIOResult opened = BlobId::is_draft(req.blob_id) ? FileIO::open_if_exists(FileIO::NO_LOCK, req.blob_id, &ref)
                                                       : FileIO::open_or_create(FileIO::NO_LOCK, nullptr, req.blob_id, &ref);
  if (opened != FileIOResult::SUCCESS) {
    downloader_logger->error("failed to open cache file for {}, error: {}", blob_text, file_io_result_to_string(opened));
    answer(req, RequestStatus::ERR_CACHE_FILE_OPEN);
    return;
  }
  downloader_logger->trace("checking for missing ranges between {}-{} in cache file {} from requester {}", req.range_min,
                req.range_max, blob_text, RequesterToString(req.requester));

  ReadRequest kept = req;
  DynamicArray<MissingRange> missing(&scratch);
  // One lock spans the size and the missing ranges, so both describe the same state of the file.
  // It is released before any answer, since listeners run inside that call.
  CacheFileLock lock = FileIO::acquire(ref);
  uint64_t file_size = FileIO::get_file_size(lock);
  kept.range_min = round_down_to_page(req.range_min);
  // Whole pages, except at the end of the file. If pages were 1000 bytes and the file 2500, a read
  // of 1200-2100 would become 1000-2500.
  kept.range_max = std::min(round_up_to_page(req.range_max), file_size);
  // A read past the end is refused, not shortened: in that example, one up to 2600 fails. So does
  // an empty read on a page boundary, such as 2000-2000, whose rounded range stays empty.
  bool outside = kept.range_max < req.range_max || kept.range_min >= kept.range_max;
  if (!outside) FileIO::identify_missing_ranges(&missing, ref, lock, kept.range_min, kept.range_max);
  FileIO::release(&lock);
  FileIO::unref(&ref, FileIO::NO_LOCK);

  if (outside) {
    answer(kept, RequestStatus::ERR_CACHE_FILE_OPEN);
    return;
  }
  if (missing.empty()) {
    // The reader's stream learns that this range needed no download; a
    // stale reference or one of another blob is ignored there.
    read_event_stream_update(kept.read_event_stream, kept.blob_id, kept.range_min, kept.range_max,
                             ReadEventStream::HIT);
    answer(kept, RequestStatus::SUCCESS);
    return;
  }
  // Request and parts are both in place before the tick, so it finds them together and need not
  // wait for the timer.
  Downloader::read_requests.push_back(kept);
  append_parts(kept, ConstArray<MissingRange>(missing.size, missing.data), blob_text);
  downloader_tick();
}

// ---- Read-ahead cancel ------------------------------------------------------------

void read_ahead_cancel(const uint64_t& key) {
  ProfileScope scope("Downloader::read_ahead_cancel");
  std::shared_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
  for (Box<ResourceRequest>& box : Downloader::resource_requests) {
    ResourceRequest& download = *box.get();
    if (download.status > RequestStatus::ACTIVE || download.trackers.size == 0) continue;
    Array<ResourceRequest::ReadAheadTracker> trackers = download.trackers.get();
    uint32_t kept = 0;
    for (uint64_t i = 0; i < trackers.size; ++i) {
      // Compacts in place and keeps the order: cancelling key 7 in 7, 9, 7, 4 leaves 9, 4 and a
      // size of 2. The write index never passes the read index, so no unread tracker is
      // overwritten. The download's status is not changed.
      if (trackers[i].key != key) trackers[kept++] = trackers[i];
    }
    download.trackers.size = kept;
  }
}

// ---- Clock --------------------------------------------------------------------------

int64_t downloader_clock_default() {
  // Wall-clock time, so a change of the system clock shifts it.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// estimate_time_to_satisfy_range subtracts this from a download's time_started, so both must come
// from the same clock and be in milliseconds.
int64_t downloader_now_ms() { return downloader_clock(); }

// Downloader: the daemon's single scheduler of downloads.
//
// Read requests (read_request.h) arrive with READ_REQUEST_START; each is
// split into range requests, one per missing part of the blob's cache
// file. Every scheduling pass (downloader_tick) decides for each part
// whether it waits, asks a peer machine to upload a draft's chunk, joins a
// download that is already running, starts a new download (a resource
// request, resource_request.h), preempts a less urgent download, or fails.
// It keeps the download concurrency that the HTTP statistics allow, sizes
// downloads adaptively and with read-ahead, applies deadlines, and answers
// every status change of a read request with READ_REQUEST_CHANGE.
//
// Passes run every TICK_PERIOD_MS, after every arrival and withdrawal, on
// every TRANSFERS_CHANGE, when a download finishes and when a download has
// stored the bytes a part waits for. A READ_REQUEST_CHANGE listener may
// withdraw requests (Downloader::abort) or cause a nested pass; every walk
// of the pass looks its entries up again after such a call, and a nested
// pass never repeats an event.
//
// Thread safety: main event loop, except where noted.
// lock_resource_requests guards resource_requests against readers off the
// loop (the network status): changes of the list's membership and of
// priorities take it exclusively, scans and in-place updates of the loop
// take it shared. g_active_downloads is atomic; g_aborted_ids has its own
// mutex. get_next_read_request_id may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include "abstract/base/box.h"
#include "abstract/types/blob_id.h"
#include "vemrafs/network/read_request.h"
#include "vemrafs/network/resource_request.h"

// One missing part of a read request's range. 104 bytes, little-endian;
// copied whole into the network status, so the layout is fixed. A new part
// is all zero but for status INITIAL, read_request_id, resource_request_id
// -1, drive_number, blob_id, the range, deadline and is_pinning.
struct RangeRequest {
  RequestStatus status;
  uint8_t reserved_1[3];
  int32_t read_request_id;
  int32_t resource_request_id;  // the download serving the part; -1 = none
  uint32_t drive_number;
  BlobId blob_id;               // the blob that lacks the bytes (a draft's committed parent, maybe)
  uint64_t range_min;
  uint64_t range_max;           // exclusive
  int64_t not_before;           // wall-clock ms before which the part must not start; 0 = at once
  int64_t deadline;             // wall-clock ms; 0 = none; pushed later while a download serves it
  uint8_t is_pinning;
  uint8_t reserved_89[7];
  uint64_t reserved_96;
};
static_assert(sizeof(RangeRequest) == 104);
static_assert(offsetof(RangeRequest, blob_id) == 16);
static_assert(offsetof(RangeRequest, range_min) == 56);
static_assert(offsetof(RangeRequest, not_before) == 72);
static_assert(offsetof(RangeRequest, deadline) == 80);
static_assert(offsetof(RangeRequest, is_pinning) == 88);
static_assert(sizeof(RangeRequest) == NetworkState::RANGE_REQUEST_SIZE);

class Downloader {
 public:
  // Period of the pass timer.
  static constexpr int64_t TICK_PERIOD_MS = 50;
  // DOWNLOADER_UPDATE follows a pass only after a longer gap than this.
  static constexpr int64_t UPDATE_GAP_MS = 250;
  // More user parts (not pinning) than this pause the pinning downloads,
  // at most PINNING_ABORTS_PER_TICK of them per pass.
  static constexpr size_t USER_PARTS_BEFORE_PINNING_PAUSE = 10;
  static constexpr size_t PINNING_ABORTS_PER_TICK = 15;
  // Final read and range requests are forgotten this often (tests shorten it).
  static int64_t cleanup_period_ms;

  // Registers the listeners (READ_REQUEST_START, READ_AHEAD_CANCEL and
  // TRANSFERS_CHANGE of every origin) and starts the pass timer (first
  // expiry TICK_PERIOD_MS later) and the clean-up timer (cleanup_period_ms
  // later). Nothing when it runs already.
  static void init();
  // Cancels both timers and removes the listeners, so that a later init
  // (the services run again in one process) does not listen twice.
  // Requests in flight stay listed; nothing when init has not run.
  static void destroy();
  // Withdraws the first read request with that id and all its range
  // requests, whatever their status, then runs a pass. The downloads that
  // served them run on. No READ_REQUEST_CHANGE follows for it.
  static void abort(int id);

  // The next read request id of the process: 1, 2, ...; 0 is skipped when
  // the counter wraps. Any thread.
  static uint32_t get_next_read_request_id();
  // The next resource request id: 1, 2, ... Main loop.
  static int32_t get_next_resource_request_id();

  // Copies of the read requests in arrival order, with their rounded range.
  static std::vector<ReadRequest> read_requests;
  // The missing parts of the read requests; sorted by every pass.
  static std::vector<RangeRequest> range_requests;
  // The downloads, in creation order; each record a heap copy owned here.
  static std::vector<Box<ResourceRequest>> resource_requests;
  static std::shared_mutex lock_resource_requests;
  // Wall-clock ms at the end of the previous pass.
  static int64_t last_update_time;

  // The counter behind get_next_read_request_id (the last id handed out);
  // tests set it near the wrap.
  static std::atomic<uint32_t> read_request_id_counter;
};

// Download slots in use.
extern std::atomic<int32_t> g_active_downloads;
// Ids of resource requests whose slot an abort already gave back, so that
// their completion does not give it back a second time.
extern std::set<int32_t> g_aborted_ids;
extern std::mutex g_aborted_ids_mu;

// Takes a download slot: false inside the downloads pool's HTTP 429
// back-off window, or when every slot the pool's statistics allow is taken.
bool try_acquire_download_slot();
// Gives a slot back. REQUIRES: one is taken (assertion).
void release_download_slot();

// The listed record with that id, or null. REQUIRES: lock_resource_requests
// held (either way).
ResourceRequest* find_resource_request(int32_t id);

// The READ_REQUEST_START listener: checks the record (assertions), rounds
// its range to pages within the cache file and answers at once when the
// file cannot be opened, the range is empty or beyond the file
// (ERR_CACHE_FILE_OPEN) or nothing is missing (SUCCESS, not stored);
// otherwise lists the request and its missing parts and runs a pass.
void read_request_start(const ReadRequest& request);
// The READ_AHEAD_CANCEL listener: drops the trackers of that key from every
// download that has not ended.
void read_ahead_cancel(const uint64_t& key);

// One scheduling pass (see the header comment). Main loop.
void downloader_tick();
// Forgets every read and range request whose status is final. Nothing is
// dispatched. (The clean-up timer's work.)
void downloader_clean_up();

// ---- Sizing and estimates --------------------------------------------------

// The download size the bandwidth allows: the best estimate's bytes per
// second times its round trip, rounded down to 16 KiB and clamped to
// [min_chunk_size, max_chunk_size] (upper clamp first); min_chunk_size
// without an estimate.
uint64_t compute_adaptive_chunk_size();
// Where a new blob download for the part [range_min, range_max) of `read`
// ends: the requested or adaptive size, doubled `doublings` times (at most
// max_doublings), at most max_chunk_size, never short of the part and never
// beyond file_size; when it reaches past the part, it stops where the
// first missing range from range_min ends (the bytes after it are present
// already). `cache_file` and `lock` are the blob's open cache file.
uint64_t blob_download_end(const ReadRequest& read, uint64_t range_min, uint64_t range_max, uint64_t file_size,
                           const CacheFileRef& cache_file, const CacheFileLock& lock);
// Where the read-ahead of a new download of part `self` (an index into
// range_requests), which ends at range_max, must stop at the latest:
// `end`, cut at the start of every other part of the same blob still
// waiting to start and of every running download of it that begins in
// [range_max, end); a running download that already holds range_max stops
// the read-ahead there. Those bytes come with their own download, so none
// is fetched twice. Never before range_max.
uint64_t read_ahead_end(size_t self, const BlobId& blob, uint64_t range_max, uint64_t end);
// Milliseconds a running download is expected to need until it has stored
// [range_min, range_max), from the average estimates (250 ms of latency and
// 250 ms per MiB without). REQUIRES: the download covers the range
// (assertions).
double estimate_time_to_satisfy_range(const ResourceRequest* download, uint64_t range_min, uint64_t range_max);
// Milliseconds a new download of [range_min, range_max) is expected to need.
double estimate_time_of_new_download(uint64_t range_min, uint64_t range_max);

// ---- Clock -------------------------------------------------------------------

// Wall-clock milliseconds since the epoch, through downloader_clock.
int64_t downloader_now_ms();
int64_t downloader_clock_default();
// The downloader's clock; tests install their own before the pass runs.
inline int64_t (*downloader_clock)() = downloader_clock_default;

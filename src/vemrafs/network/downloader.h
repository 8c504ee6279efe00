// Downloader: the daemon's single scheduler of downloads, and the state it
// shares with the resource requests (resource_request.h) that it runs.
//
// Read requests (read_request.h) are split into range requests, one per
// missing part of a cache file; each scheduling pass (downloader_tick)
// joins parts to running downloads or starts resource requests within the
// download slots. This header holds the downloader's lists, the slot count
// and the hand-over of aborted ids, which the resource requests change, and
// the part of the pass that follows running downloads: their progress and
// the outcome their attached parts take. Accepting read requests, starting
// downloads and folding the parts back into their read requests belong to
// the rest of the pass.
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
  BlobId blob_id;               // the blob that lacks the bytes
  uint64_t range_min;
  uint64_t range_max;           // exclusive
  int64_t not_before;           // wall-clock ms before which the part must not start; 0 = at once
  int64_t deadline;             // wall-clock ms; 0 = none
  uint8_t is_pinning;
  uint8_t reserved_89[7];
  uint64_t reserved_96;
};
static_assert(sizeof(RangeRequest) == 104);
static_assert(offsetof(RangeRequest, blob_id) == 16);
static_assert(offsetof(RangeRequest, not_before) == 72);
static_assert(offsetof(RangeRequest, is_pinning) == 88);

class Downloader {
 public:
  // The next read request id of the process: 1, 2, ...; 0 is skipped when
  // the counter wraps. Any thread.
  static uint32_t get_next_read_request_id();
  // The next resource request id: 1, 2, ... Main loop.
  static int32_t get_next_resource_request_id();

  // Copies of the read requests in arrival order, with their rounded range.
  static std::vector<ReadRequest> read_requests;
  // The missing parts of the read requests.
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

// One scheduling pass; the part built here: the progress of running
// downloads (range_current from their streams, time_to_first_byte, SUCCESS
// once the range is stored, and a download of priority 0 without read-ahead
// tracker that still misses more than 4 MiB cut short) and the outcome of
// the ACTIVE parts attached to them. Main loop.
void downloader_tick();

// Wall-clock milliseconds since the epoch.
int64_t downloader_now_ms();

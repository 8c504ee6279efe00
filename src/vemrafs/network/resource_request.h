// ResourceRequest: one HTTP download that the downloader runs for one or
// more parts of read requests: a byte range of a committed blob from the
// drive server's blob storage (kind BLOB), or one whole chunk of a blob
// draft that its machine has uploaded (kind CHUNK).
//
// The record is built by ResourceRequestBuilder in the caller's allocator,
// copied into Downloader::resource_requests with status ACTIVE, and then
// handed to queue, which starts a network-to-disk file stream over the
// range and the HTTP request that fills it. The stream's end comes back to
// the main loop, sets the record's final status, runs one scheduling pass
// so that the attached parts take the outcome, and removes the record.
//
// The records are copied whole into the daemon's network status, which
// IPC clients read, so the drive token never enters a record: its `token`
// array stays empty and queue takes the token beside the record.
//
// Layout: 192 fixed bytes, little-endian, then the variable parts (URL,
// trackers), each 4-byte aligned and referenced by a RelArray. The first
// word holds the kind in its low byte and the record's size in its upper
// 24 bits.
//
// Thread safety: the records live in Downloader::resource_requests on the
// main event loop (see downloader.h for the lock). queue, abort, erase and
// arm_persist_signal run on the main loop; the completions and persist
// signals they register run on file-stream workers and only post to the
// main loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/hash.h"
#include "abstract/types/rel_pointer.h"
#include "common/file_io/file_io.h"
#include "common/types/network_state.h"
#include "vemrafs/network/read_request.h"

// A pinning part whose download was aborted waits this long before it may
// start again, so that user reads get the slots first.
inline constexpr int64_t PINNING_RETRY_DELAY_MS = 10000;

struct ResourceRequest {
  enum Kind : uint8_t { KIND_NONE = 0, BLOB = 1, CHUNK = 2 };
  static constexpr uint32_t FIXED_SIZE = 192;

  // A read-ahead tracker: the open-file handle (key) whose sequential reads
  // the download serves and the page its part started at.
  struct ReadAheadTracker {
    uint64_t key;
    int32_t page;
    float weight;
  };
  struct TrackerCompare {
    bool operator()(const ReadAheadTracker& a, const ReadAheadTracker& b) const {
      return a.key != b.key ? a.key < b.key : a.page < b.page;
    }
  };

  uint32_t type_and_size;  // kind (low byte), record size (upper 24 bits)
  int32_t id;              // unique while the daemon runs
  uint8_t is_pinning;      // serves parts of PINNING reads
  uint8_t is_prefetch;     // serves a PREFETCHER read, or prefetches the next pinning chunk
  RequestStatus status;    // ACTIVE from creation until it ends
  Priority priority;
  uint32_t reserved_12;
  uint64_t range_min;      // first byte downloaded
  uint64_t range_max;      // end of the download, exclusive
  uint64_t range_current;  // stored in the cache file up to here; starts at range_min
  uint64_t file_size;      // of the blob's cache file
  uint64_t half_end;       // ceil(end / 2) for the downloader's blob requests; not interpreted
  uint32_t drive_num;      // drive whose token authorises the download
  uint32_t reserved_60;
  BlobId blob_id;                      // the blob whose cache file receives the bytes
  RelArray<char> url;                  // no terminator
  RelArray<char> token;                // always empty: the token stays out of the record
  int64_t time_started;                // wall-clock ms when the URL was set
  int64_t time_queued;                 // wall-clock ms when the HTTP layer took it
  uint64_t reserved_136;
  int64_t time_to_first_header;        // not filled (0)
  int64_t time_to_first_byte;          // wall-clock ms of the first tick that saw data; 0 before
  int64_t time_to_last_byte;           // wall-clock ms when the download finished
  RelArray<ReadAheadTracker> trackers;
  uint64_t file_stream_id;             // the network-to-disk FileStream
  uint64_t http_request_id;            // the HTTP request; 0 once it has finished

  static uint64_t size_of(const ResourceRequest* request) { return request->type_and_size >> 8; }
  static void set_size_of(ResourceRequest* request, uint32_t size) {
    request->type_and_size = (size << 8) | (request->type_and_size & 0xFF);
  }
  static Kind kind_of(const ResourceRequest* request) { return static_cast<Kind>(request->type_and_size & 0xFF); }
  static void set_kind(ResourceRequest* request, Kind kind) {
    request->type_and_size = (request->type_and_size & ~0xFFu) | kind;
  }
};
static_assert(sizeof(ResourceRequest) == ResourceRequest::FIXED_SIZE);
static_assert(sizeof(ResourceRequest::ReadAheadTracker) == 16);
static_assert(offsetof(ResourceRequest, range_min) == 16);
static_assert(offsetof(ResourceRequest, half_end) == 48);
static_assert(offsetof(ResourceRequest, drive_num) == 56);
static_assert(offsetof(ResourceRequest, blob_id) == 64);
static_assert(offsetof(ResourceRequest, url) == 104);
static_assert(offsetof(ResourceRequest, token) == 112);
static_assert(offsetof(ResourceRequest, time_started) == 120);
static_assert(offsetof(ResourceRequest, time_to_first_header) == 144);
static_assert(offsetof(ResourceRequest, trackers) == 168);
static_assert(offsetof(ResourceRequest, file_stream_id) == 176);
static_assert(offsetof(ResourceRequest, http_request_id) == 184);
// The network status validates these records by the sizes it knows.
static_assert(ResourceRequest::FIXED_SIZE == NetworkState::RESOURCE_REQUEST_FIXED_SIZE);
static_assert(offsetof(ResourceRequest, url) == NetworkState::RESOURCE_REQUEST_URL_OFFSET);
static_assert(sizeof(ReadRequest) == NetworkState::READ_REQUEST_SIZE);

// Builds one record in an allocator owned by the caller. The caller fills
// id, is_pinning, is_prefetch, status, priority, drive_num, blob_id and
// file_size of `request` directly, calls one init_*_request, adds trackers
// and calls finish.
class ResourceRequestBuilder {
 public:
  // REQUIRES: allocator not null (assertion "this->allocator != nullptr").
  explicit ResourceRequestBuilder(Allocator* allocator);
  ResourceRequestBuilder(const ResourceRequestBuilder&) = delete;
  ResourceRequestBuilder& operator=(const ResourceRequestBuilder&) = delete;

  // Kind BLOB over [range_min, range_max) with the URL
  // "<remote_uri>/blob/<blob id text>.data" of the record's blob_id;
  // time_started = now. Set blob_id first.
  void init_blob_request(ConstArray<char> remote_uri, uint64_t range_min, uint64_t range_max);
  // Kind CHUNK over [chunk_index x 8 MiB, + chunk_size) with the URL
  // "<remote_uri>/chunk/<chunk_size>-<32 hex digits of chunk_id>.data";
  // time_started = now.
  void init_chunk_request(ConstArray<char> remote_uri, int chunk_index, int chunk_size, const Hash16& chunk_id);
  // Inserts the tracker in (key, page) order, replacing an equal one.
  void add_tracker(const ResourceRequest::ReadAheadTracker& tracker);

  // The record with its trackers appended, valid until the allocator is
  // reset. REQUIRES: range_min < range_max <= file_size (assertions).
  ResourceRequest* finish();

  ResourceRequest* request;

 private:
  void append_url(ConstArray<char> url);

  Allocator* allocator;
  DynamicArraySet<ResourceRequest::ReadAheadTracker, ResourceRequest::TrackerCompare> trackers;
};

// Copies the built record into Downloader::resource_requests under the
// exclusive lock and returns the list's copy (valid until it is erased).
ResourceRequest* store_resource_request(const ResourceRequest* built);

// Starts the download of a record already in the list: a network-to-disk
// stream over [range_min, range_max) of cache_file (taken over) and a GET of
// the record's URL into it, with "Authorization: Bearer <token>" and the
// daemon's User-Agent. A chunk, or a blob request for the whole file, asks
// without a range and accepts only 200; any other blob request asks for the
// range and accepts only 206. True once the HTTP layer took it; false with
// status ERR when no stream or no HTTP request could be made (the download
// slot is given back either way). REQUIRES: main loop; a download slot
// taken for the record.
bool queue(CacheFileRef cache_file, ResourceRequest* request, ConstArray<char> token);

// Gives the record's slot back at once when it is ACTIVE (its completion
// will not give it back again), aborts its HTTP request and sends the
// ACTIVE parts attached to it back to QUEUED: from the persisted offset
// when that lies inside the part, and a pinning part not before
// PINNING_RETRY_DELAY_MS from now. The record's status is left for its
// completion. REQUIRES: main loop.
void abort_resource_request(const ResourceRequest* request);

// Removes the record from the list under the exclusive lock and frees it;
// nothing when it is not there.
void erase_resource_request(ResourceRequest* request);

// Posts a scheduling pass once the record's stream has stored the bytes up
// to the absolute file offset `position`, or at once when the stream is
// gone or has stored them already. REQUIRES: main loop.
void arm_persist_signal(const ResourceRequest* request, uint64_t position);

// The final status of a finished download (what its completion stores):
// an ERR_HTTP_NOT_FOUND already recorded stays; SUCCESS when every byte is
// stored; another error already recorded stays; otherwise by the HTTP
// state: DONE (completed short) ERR_HTTP_NETWORK_FAILED, ERR_TIMEOUT
// ERR_TIMED_OUT, ABORTED ERR_HTTP_ABORTED, a failure with HTTP 404
// ERR_HTTP_NOT_FOUND, anything else ERR_HTTP_NETWORK_FAILED.
RequestStatus resource_request_final_status(RequestStatus recorded, uint64_t range_current, uint64_t range_max,
                                            uint8_t http_state, int http_status);

// The two HTTP steps that bring one chunk of a local draft to blob
// storage, and the per-chunk state the upload pipeline keeps around them.
//
// A presign request POSTs to the chunk's address on the drive server
// ("<drive uri>/chunk/<length>-<md5 hex>.data") with the drive token; the
// answer is a JSON object {"url", "headers"} naming where and how to PUT
// the chunk. The PUT then streams the chunk's bytes from the cache file
// (a disk-to-network FileStream) to that URL with those headers.
//
// Both completions (presign_done, upload_done) run on the main loop and
// move the chunk's state; presign_done runs a pipeline pass, upload_done
// queues a success for the next pass to store (chunk_results.h) and asks
// for that pass. A failed chunk gets a retry time from its RetryTracker:
// 5 s after the first failure, doubling up to 240 s, also when the
// failure sends the chunk back to be hashed again (its failures keep
// counting across the rehash; the pass hashes it at its retry time).
// clear_additional_chunk_state drops what is kept for a chunk that was
// written again (its URL, its requests, its tracker);
// clear_additional_transfer_state what is kept for a whole draft.
//
// Times are wall-clock milliseconds of uploader_clock, which tests
// replace, so that URL ages, retry times and the PUT watchdog never wait
// for real minutes.
//
// Thread safety: main event loop only. The HTTP layer posts the
// completions there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "abstract/base/array.h"
#include "abstract/base/thread_safe_entity_pool.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/hash.h"
#include "abstract/types/token.h"
#include "common/db/drive_db.h"
#include "common/file_io/file_io.h"
#include "common/http2/file_stream.h"
#include "common/http2/http2.h"
#include "common/logging.h"
#include "common/os/resource_limits.h"
#include "common/types/blob_transfer_state.h"
#include "vemrafs/transfers/freezing_queue.h"
#include "vemrafs/transfers/transfers_manager.h"

// A presigned upload target, kept until a PUT takes it.
struct PresignedUrl {
  std::string url;
  std::map<std::string, std::string> headers;  // ordered by name
  int64_t time_obtained_ms = 0;
  // The database transaction whose records (the draft, its chunk hashes)
  // the presign was made from: the upload waits until it is on disk.
  uint64_t records_commit = 0;
};

// One PUT in flight, in start order.
struct UploadRequest {
  ThreadSafeEntityId http_request_id;
  BlobId blob_id;
  int32_t chunk_idx = 0;
  CacheFileRef cache_file_ref;  // held until the completion
  int64_t deadline_ms = 0;
  bool aborted = false;  // the watchdog aborted it
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  int64_t last_progress_ms = 0;  // 0: not yet seen
};

// How often a chunk failed and when it may be tried again.
struct RetryTracker {
  int32_t attempts = 0;
  int64_t next_retry_ms = 0;
};

template <typename T>
using ChunkMap = std::map<BlobIdAndChunkIdx, T, BlobIdAndChunkIdx::Compare>;

// The presigned URLs by chunk, with a bound on when the oldest of them was
// obtained: a pass learns in constant time that none expired, instead of
// looking at every URL waiting for its upload. A URL's time_obtained_ms is
// set before it goes in and not changed through find's iterator; one
// reached through operator[] may be changed at will, so the bound is
// dropped then and the next expiry looks at every URL.
class PresignedUrls {
 public:
  using Map = ChunkMap<PresignedUrl>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  iterator begin() { return urls_.begin(); }
  iterator end() { return urls_.end(); }
  const_iterator begin() const { return urls_.begin(); }
  const_iterator end() const { return urls_.end(); }
  iterator find(const BlobIdAndChunkIdx& key) { return urls_.find(key); }
  size_t count(const BlobIdAndChunkIdx& key) const { return urls_.count(key); }
  size_t size() const { return urls_.size(); }
  bool empty() const { return urls_.empty(); }

  std::pair<iterator, bool> emplace(const BlobIdAndChunkIdx& key, PresignedUrl url) {
    earliest_obtained_ms_ = std::min(earliest_obtained_ms_, url.time_obtained_ms);
    return urls_.emplace(key, std::move(url));
  }
  PresignedUrl& operator[](const BlobIdAndChunkIdx& key) {
    earliest_obtained_ms_ = INT64_MIN;
    return urls_[key];
  }
  iterator erase(iterator it) { return urls_.erase(it); }
  size_t erase(const BlobIdAndChunkIdx& key) { return urls_.erase(key); }
  void clear() {
    urls_.clear();
    earliest_obtained_ms_ = INT64_MAX;
  }

  // Removes the URLs obtained life_ms or more before now, calling
  // dropped(key) for each before it goes; their number.
  template <typename Dropped>
  size_t expire(int64_t now, int64_t life_ms, Dropped dropped) {
    if (earliest_obtained_ms_ > now - life_ms) return 0;
    size_t removed = 0;
    int64_t earliest = INT64_MAX;
    for (auto it = urls_.begin(); it != urls_.end();) {
      if (it->second.time_obtained_ms + life_ms > now) {
        earliest = std::min(earliest, it->second.time_obtained_ms);
        ++it;
        continue;
      }
      dropped(it->first);
      it = urls_.erase(it);
      removed++;
    }
    earliest_obtained_ms_ = earliest;
    return removed;
  }

 private:
  Map urls_;
  int64_t earliest_obtained_ms_ = INT64_MAX;  // no URL here was obtained before
};

// A cache file kept open from its hash to its upload.
struct HeldFile {
  CacheFileRef ref;
  int64_t held_at_ms = 0;
  // The record of its transfer, or null when the set has none; looked up
  // again whenever the set's notes name its id (a stored record may move).
  const BlobTransferState* transfer = nullptr;
};

// The work in flight and the kept state of the pipeline.
struct UploadPipelineState {
  ChunkMap<ThreadSafeEntityId> presign_chunk_requests;
  ChunkMap<uint64_t> presign_async_ids;  // profiling scope of each presign
  PresignedUrls presigned_urls;
  ChunkMap<uint64_t> presign_records_commits;  // records_commit of each presign in flight
  // The newest transaction a database sync was asked for on behalf of the
  // uploads; 0 when none is awaited.
  uint64_t records_sync_awaited = 0;
  // Transfers of one chunk whose URL waits for its records to be on disk,
  // by the commit it waits for. They are set aside from the transfers the
  // passes walk (a burst of small files keeps thousands of them waiting for
  // a sync, and every pass would walk them all only to pass them over), and
  // taken back once that commit is on disk or their URL goes. An entry may
  // outlive its reason (the record stored again, taken back already): its
  // take-back then changes nothing.
  std::multimap<uint64_t, BlobId> sync_waiters;
  std::vector<UploadRequest> put_chunk_requests;
  ChunkMap<uint32_t> upload_read_requests;  // read request fetching a chunk's bytes
  ChunkMap<RetryTracker> retry_trackers;
  FreezingQueue freezing_queue;
  // Cache files the hasher let go of, kept open for their chunks' uploads:
  // a small file is then opened, mapped and unmapped once from its hash to
  // its upload instead of twice (each unmapping interrupts every CPU that
  // ran the daemon). At most HELD_FILES_MAX, each for HELD_FILE_MAX_MS.
  std::map<BlobId, HeldFile, BlobId::Compare> held_files;
};

namespace upload_pipeline {

inline constexpr int64_t PRESIGNED_URL_LIFE_MS = 1800000;
inline constexpr int64_t PUT_NO_PROGRESS_MS = 90000;
inline constexpr int64_t PUT_DEADLINE_MS = 300000;
inline constexpr int64_t DATA_FETCH_DEADLINE_MS = 120000;
// The fewest presigns the pass lets run at once (presign_window).
inline constexpr size_t MIN_PRESIGNS_IN_FLIGHT = 2;
inline constexpr int64_t FREEZE_DELAY_MS = 3000;
// How many hashed files stay open for their uploads at most, and for how
// long (a stalled upload gives its file back).
inline constexpr size_t HELD_FILES_MAX = 64;
inline constexpr int64_t HELD_FILE_MAX_MS = 10000;
// How many files the store keeps open after their writers' close for their
// hashes, and for how long (FileIO::keep_after_last_writer): a burst of
// small files is hashed in the order it was written, a file at a time.
// Each holds two descriptors: at most one in KEPT_FILES_SHARE of the
// process's open-file limit goes to them.
inline constexpr size_t KEPT_FILES_MAX = 256;
inline constexpr uint64_t KEPT_FILES_SHARE = 16;
inline constexpr int64_t KEPT_FILE_MAX_MS = 10000;
// KEPT_FILES_MAX within the share of the limit.
size_t kept_files_max(const OpenFileLimit& limit);
inline constexpr int64_t RETRY_BASE_MS = 5000;
inline constexpr int64_t RETRY_MAX_MS = 240000;
// Bytes of a failed PUT's answer kept for the log.
inline constexpr size_t FAILURE_BODY_BYTES = 200;
// The priority of the pipeline's own read requests.
inline constexpr uint8_t DATA_FETCH_PRIORITY = 1;

int64_t system_clock_ms();
// The pipeline's clock (wall-clock ms); tests install their own.
inline int64_t (*uploader_clock)() = system_clock_ms;
// What is left, by uploader_clock, of a wait of wait_ms that began at
// started_ms; 0 once it is over. A clock that went back counts as a wait
// that is over.
inline int64_t wait_remaining_ms(int64_t started_ms, int64_t wait_ms) {
  const int64_t waited = uploader_clock() - started_ms;
  return waited < 0 || waited >= wait_ms ? 0 : wait_ms - waited;
}

// Writes the draft in the caller's read-write transaction, which the
// caller commits; false when the write fails. Tests replace it to make the
// write fail.
bool store_draft_default(DriveDB::Txn* txn, const BlobId& blob_id, const BlobDraft* draft);
inline bool (*store_draft)(DriveDB::Txn* txn, const BlobId& blob_id, const BlobDraft* draft) = store_draft_default;

UploadPipelineState& state();

// How many presigns may be in flight at once: the upload window (the
// adaptive upload concurrency), never fewer than MIN_PRESIGNS_IN_FLIGHT.
// A small file is one chunk, so with fewer presigns than upload slots the
// slots would wait for URLs.
size_t presign_window();

// The logger "transfers".
std::shared_ptr<spdlog::logger>& logger();
// "<short blob id>" in its local form.
std::string blob_text(const BlobId& id);

}  // namespace upload_pipeline

// Reads a presign answer into out (see the header comment); false, logged,
// when it is not an object with a string "url" and an optional object
// "headers" of strings.
bool parse_presign_response(ConstArray<char> body, PresignedUrl* out);

// Counts a failure of the chunk and sets its next retry time.
void retry_tracker_schedule(const BlobId& blob_id, int chunk_index);
void retry_tracker_clear(const BlobId& blob_id, int chunk_index);
// Makes every chunk waiting for its retry due now, its attempts counted
// from zero again.
void retry_failed_chunks_now();

void clear_additional_chunk_state(const BlobId& blob_id, int chunk_index);
void clear_additional_transfer_state(const BlobId& blob_id);

// Queues the presign request of chunk chunk_index (id chunk_id) of a draft
// of file_size bytes; the null id when the HTTP layer refused it.
ThreadSafeEntityId queue_presign_request(const Token* token, uint64_t file_size, int chunk_index,
                                         const Hash16& chunk_id);
// Queues the PUT of [range_min, range_max) from the file stream to url;
// the null id when the HTTP layer refused it.
ThreadSafeEntityId queue_put_request(const PresignedUrl& url, ThreadSafeEntityId stream, uint64_t range_min,
                                     uint64_t range_max);

namespace upload_pipeline {
// The two pool-bound steps of a PUT start; tests replace them to stand for
// a full stream or request pool (null stream, null id).
inline FileStream* (*start_put_stream)(CacheFileRef ref, uint64_t offset_min,
                                       uint64_t offset_max) = FileStream::start_disk_to_net;
inline ThreadSafeEntityId (*queue_put)(const PresignedUrl& url, ThreadSafeEntityId stream, uint64_t range_min,
                                       uint64_t range_max) = queue_put_request;
}  // namespace upload_pipeline

// The HTTP completions (user_data is ignored).
void presign_done(ThreadSafeEntityId id, Http2Request::State state, void* user_data);
void upload_done(ThreadSafeEntityId id, Http2Request::State state, void* user_data);

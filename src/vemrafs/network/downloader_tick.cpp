// The scheduling pass: the eleven steps of downloader_tick, in order. A
// step that changes a part's status is seen by every later step.
#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "abstract/base/assert.h"
#include "abstract/base/profiler_hooks.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/embed.h"
#include "common/db/drive_db.h"
#include "common/event_emitter.h"
#include "common/file_io/cache_file_meta.h"
#include "common/file_io/file_io.h"
#include "common/http2/file_stream.h"
#include "common/http2/http2.h"
#include "common/http2/http_config.h"
#include "common/logging.h"
#include "vemrafs/auth/auth.h"
#include "vemrafs/drive/drive_connection.h"
#include "vemrafs/global.h"
#include "vemrafs/network/downloader.h"

namespace {

std::shared_ptr<spdlog::logger> tick_logger = create_logger("downloader");

// A running download that no reader follows (priority 0, no read-ahead
// tracker) is cut once it has stored the bytes that a reader is likely to
// wait for; beyond this much it would only hold a slot.
constexpr uint64_t UNFOLLOWED_DOWNLOAD_CUT_BYTES = 4 * 1024 * 1024;
// Wherever the pass needs the requester or priority of a read request it
// no longer knows.
constexpr Requester UNKNOWN_REQUESTER = Requester::MOUNT;
constexpr Priority UNKNOWN_PRIORITY = 2;
// The prefetch of a pin read's next piece is as urgent as a pin read.
constexpr Priority PINNING_PREFETCH_PRIORITY = 2;

bool is_live(RequestStatus status) { return status <= RequestStatus::ACTIVE; }

ResourceRequest::Kind kind_of_part(const RangeRequest& part) {
  return BlobId::is_draft(part.blob_id) ? ResourceRequest::CHUNK : ResourceRequest::BLOB;
}

// The first listed read request with that id, or null. The pointer is valid
// until the list changes (any dispatch may change it).
ReadRequest* find_read_request(int32_t id) {
  for (ReadRequest& read : Downloader::read_requests) {
    if (static_cast<int32_t>(read.id) == id) return &read;
  }
  return nullptr;
}

bool drive_is_online(uint32_t drive) {
  DriveConnection* connection = global::get_drive_connection_for_drive(drive);
  return connection != nullptr && connection->is_online();
}

// The pass's read-only transaction, begun on first use (most passes need
// none) and ended before the pass dispatches its events, so that a
// listener may begin transactions of its own.
class TickTxn {
 public:
  TickTxn() = default;
  TickTxn(const TickTxn&) = delete;
  TickTxn& operator=(const TickTxn&) = delete;
  ~TickTxn() { end(); }

  // False when the daemon has no database.
  bool get(DriveDB::Txn* out) {
    if (global::db == nullptr) return false;
    if (!begun_) {
      txn_ = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
      begun_ = true;
    }
    *out = txn_;
    return true;
  }
  void end() {
    if (begun_) DriveDB::txn_abort(&txn_);
    begun_ = false;
  }

 private:
  DriveDB::Txn txn_{};
  bool begun_ = false;
};

// The part's cache file. A committed blob's file that is on neither disk
// nor in memory is opened as a memory-only file, whose data file the
// download creates with its first page; a draft's file must exist.
FileIOResult open_part_cache_file(const BlobId& blob, CacheFileRef* out) {
  if (BlobId::is_draft(blob)) return FileIO::open_if_exists(FileIO::NO_LOCK, blob, out);
  return FileIO::open_or_create(FileIO::NO_LOCK, nullptr, blob, out);
}

// ---- 1. Progress of running downloads ------------------------------------------

// The bytes the download's stream has stored, as an absolute offset; the
// recorded value when the stream is gone.
uint64_t bytes_persisted_of(const ResourceRequest& request) {
  FileStream* stream = FileStream::fetch_and_ref(ThreadSafeEntityId(request.file_stream_id));
  if (stream == nullptr) return request.range_current;
  uint64_t persisted = FileStream::get_bytes_persisted(stream);
  FileStream::unref(ThreadSafeEntityId(request.file_stream_id));
  return persisted;
}

void follow_running_downloads() {
  std::shared_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
  for (Box<ResourceRequest>& box : Downloader::resource_requests) {
    ResourceRequest& request = *box.get();
    if (request.status != RequestStatus::ACTIVE || request.http_request_id == 0) continue;
    ThreadSafeEntityId http_id(request.http_request_id);
    Http2Request* http = Http2::fetch_and_ref(http_id);
    if (http == nullptr) continue;
    request.range_current = bytes_persisted_of(request);
    if (request.time_to_first_byte == 0 && http->bytes_received.load() > 0) {
      request.time_to_first_byte = downloader_now_ms();
    }
    Http2::unref(http_id);
    if (request.range_current >= request.range_max) {
      Http2::abort(http_id);
      request.status = RequestStatus::SUCCESS;
      continue;
    }
    if (request.priority == 0 && request.trackers.size == 0 &&
        request.range_max - request.range_current > UNFOLLOWED_DOWNLOAD_CUT_BYTES) {
      Http2::abort(http_id);
      request.status = RequestStatus::SUCCESS;
    }
  }
}

// ---- 3. Order ---------------------------------------------------------------------

// MOUNT first, UPLOADER (and unknown requesters above it) last; within a
// requester the most urgent first.
void sort_parts() {
  struct Keyed {
    uint8_t requester;
    Priority priority;
    RangeRequest part;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(Downloader::range_requests.size());
  for (const RangeRequest& part : Downloader::range_requests) {
    const ReadRequest* read = find_read_request(part.read_request_id);
    keyed.push_back({static_cast<uint8_t>(read ? read->requester : UNKNOWN_REQUESTER),
                     read ? read->priority : UNKNOWN_PRIORITY, part});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.requester != b.requester) return a.requester < b.requester;
    return a.priority > b.priority;
  });
  for (size_t i = 0; i < keyed.size(); ++i) Downloader::range_requests[i] = keyed[i].part;
}

// ---- 4. Peer parts ------------------------------------------------------------------

// The next status of a part of another machine's draft, asking the peer
// for the chunk the first time it is needed.
RequestStatus settle_peer_part(const RangeRequest& part) {
  auto entry = global::transfers.find(part.blob_id);
  if (entry == global::transfers.end()) return RequestStatus::ERR_PEER;
  const BlobTransferState* transfer = entry->second.get();
  uint64_t chunk = part.range_min / BlobDraft::CHUNK_SIZE;
  if (transfer->status == BlobTransferState::FINISHED || chunk >= transfer->chunk_states.size) {
    return RequestStatus::ERR_PEER;
  }
  if (transfer->chunk_states[chunk] == ChunkState::UPLOAD_DONE) return RequestStatus::QUEUED;
  DriveConnection* connection = global::get_drive_connection_for_drive(part.drive_number);
  if (connection == nullptr || !connection->is_online()) return RequestStatus::ERR_DRIVE_CONN_OFFLINE;
  // The server announces no peers, so an owner that is gone cannot be told
  // from one that is uploading: the wait ends at the part's deadline.
  if (part.status == RequestStatus::INITIAL) {
    connection->request_chunk_from_peer(part.blob_id, static_cast<int>(chunk), nullptr);
  }
  return RequestStatus::PEER_UPLOAD_PENDING;
}

// A queued part of another machine's draft whose chunk the draft no longer
// has: the owner shrank the file while the part waited for a slot.
bool chunk_gone_from_draft(const RangeRequest& part) {
  auto entry = global::transfers.find(part.blob_id);
  if (entry == global::transfers.end()) return false;
  return part.range_min / BlobDraft::CHUNK_SIZE >= entry->second->chunk_states.size;
}

void settle_new_and_peer_parts() {
  for (size_t i = 0; i < Downloader::range_requests.size(); ++i) {
    RangeRequest& part = Downloader::range_requests[i];
    if (part.status == RequestStatus::QUEUED && BlobId::is_draft(part.blob_id) && chunk_gone_from_draft(part)) {
      part.status = RequestStatus::ERR_PEER;
      continue;
    }
    if (part.status != RequestStatus::INITIAL && part.status != RequestStatus::PEER_UPLOAD_PENDING) continue;
    if (!BlobId::is_draft(part.blob_id)) {
      part.status = RequestStatus::QUEUED;
    } else if (Hash::equal(part.blob_id.hash, global::machine_id)) {
      part.status = RequestStatus::ERR_PEER;  // our own draft: no other machine has its bytes
    } else {
      RequestStatus next = settle_peer_part(part);
      Downloader::range_requests[i].status = next;
    }
  }
}

// ---- 5. Deadlines ---------------------------------------------------------------------

// Whether someone waits on the part's read: a reader of the mount, the
// hasher or the uploader. Their parts end at the deadline even while the
// drive is online (waiting for a peer, a token or a slot); pin reads and
// read-ahead may wait on.
bool part_has_waiter(const RangeRequest& part) {
  const ReadRequest* read = find_read_request(part.read_request_id);
  Requester requester = read != nullptr ? read->requester : UNKNOWN_REQUESTER;
  return requester == Requester::MOUNT || requester == Requester::HASHER || requester == Requester::UPLOADER;
}

void apply_deadlines(int64_t now) {
  std::shared_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
  for (RangeRequest& part : Downloader::range_requests) {
    if (!is_live(part.status) || part.deadline == 0 || part.deadline >= now) continue;
    if (part.resource_request_id == -1) {
      if (!drive_is_online(part.drive_number)) {
        part.status = RequestStatus::ERR_DRIVE_CONN_OFFLINE;
      } else if (part_has_waiter(part)) {
        tick_logger->warn("range request for read_req {} timed out after {}ms without a download",
                          part.read_request_id, now - part.deadline);
        part.status = RequestStatus::ERR_TIMED_OUT;
      }
      continue;
    }
    ResourceRequest* download = find_resource_request(part.resource_request_id);
    if (download == nullptr) continue;
    tick_logger->warn("range request for read_req {} timed out after {}ms with resource_req {}, aborting HTTP download",
                 part.read_request_id, now - part.deadline + g_http_config.download_active_expiry_ms, download->id);
    if (download->http_request_id != 0) Http2::abort(ThreadSafeEntityId(download->http_request_id));
    download->status = RequestStatus::ERR_TIMED_OUT;
  }
}

// ---- 6. Outcome of running parts ------------------------------------------------------

void settle_running_parts() {
  std::shared_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
  for (RangeRequest& part : Downloader::range_requests) {
    if (part.status != RequestStatus::ACTIVE) continue;
    VEMRAFS_ASSERT_MSG(part.resource_request_id != -1, "range_req.resource_request_id != -1");
    const ResourceRequest* download = find_resource_request(part.resource_request_id);
    VEMRAFS_ASSERT_MSG(download != nullptr, "resource_req != nullptr");
    if (download->range_current >= part.range_max) {
      part.status = RequestStatus::SUCCESS;
    } else if (download->status == RequestStatus::SUCCESS) {
      part.status = RequestStatus::ERR_HTTP_CONTENT_WRONG;
    } else if (request_status_is_error(download->status)) {
      part.status = download->status;
    }
  }
}

// ---- 7. Priorities ----------------------------------------------------------------------

void update_priorities() {
  std::unique_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
  for (Box<ResourceRequest>& box : Downloader::resource_requests) {
    ResourceRequest& download = *box.get();
    if (download.status != RequestStatus::ACTIVE) continue;
    bool attached = false;
    Priority priority = download.priority;
    for (const RangeRequest& part : Downloader::range_requests) {
      if (part.resource_request_id != download.id) continue;
      attached = true;
      const ReadRequest* read = find_read_request(part.read_request_id);
      if (read != nullptr && is_live(read->status)) priority = std::max(priority, read->priority);
    }
    download.priority = attached ? priority : UNKNOWN_PRIORITY;
  }
}

// ---- 8. Room for user reads ----------------------------------------------------------

// True when pinning parts must not start in this pass.
bool pause_pinning_downloads() {
  size_t user_parts = std::count_if(Downloader::range_requests.begin(), Downloader::range_requests.end(),
                                    [](const RangeRequest& part) { return part.is_pinning == 0; });
  if (user_parts <= Downloader::USER_PARTS_BEFORE_PINNING_PAUSE) return false;
  std::shared_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
  size_t aborted = 0;
  for (Box<ResourceRequest>& box : Downloader::resource_requests) {
    if (aborted == Downloader::PINNING_ABORTS_PER_TICK) break;
    if (!box->is_pinning) continue;
    abort_resource_request(box.get());
    ++aborted;
  }
  return true;
}

// ---- 9. Starting parts ------------------------------------------------------------------

// Everything a part's new download needs besides the part.
struct DownloadStart {
  const ReadRequest* read;
  CacheFileRef* cache_file;  // taken over by queue
  uint64_t file_size;
  ConstArray<char> remote_uri;
  ConstArray<char> token;
};

// Joins the part at index i to a download: its id, a deadline pushed to at
// least the download's expiry, ACTIVE, and a pass once the download has
// stored the part.
void attach_part(size_t i, const ResourceRequest* download, int64_t now) {
  RangeRequest& part = Downloader::range_requests[i];
  part.resource_request_id = download->id;
  if (part.deadline != 0) part.deadline = std::max<int64_t>(part.deadline, now + g_http_config.download_active_expiry_ms);
  part.status = RequestStatus::ACTIVE;
  arm_persist_signal(download, part.range_max);
}

bool aborted_already(int32_t id) {
  std::lock_guard<std::mutex> lock(g_aborted_ids_mu);
  return g_aborted_ids.count(id) != 0;
}

// The first running download that a part may join: same kind and blob,
// covering the part, not of priority 1 (the hasher's and uploader's, which
// must not make a reader wait), and expected no later than a new one. An
// aborted download stays ACTIVE until its completion arrives; a part that
// joined it would only take its abort.
const ResourceRequest* find_download_to_join(const RangeRequest& part) {
  std::shared_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
  ResourceRequest::Kind kind = kind_of_part(part);
  for (Box<ResourceRequest>& box : Downloader::resource_requests) {
    const ResourceRequest* download = box.get();
    if (download->status != RequestStatus::ACTIVE || ResourceRequest::kind_of(download) != kind) continue;
    if (download->range_min > part.range_min || part.range_max > download->range_max) continue;
    if (!BlobId::equal(download->blob_id, part.blob_id) || download->priority == 1) continue;
    if (aborted_already(download->id)) continue;
    if (estimate_time_to_satisfy_range(download, part.range_min, part.range_max) >
        estimate_time_of_new_download(part.range_min, part.range_max)) {
      continue;
    }
    return download;
  }
  return nullptr;
}

// Makes room for a read of that priority by aborting a less urgent download,
// of another blob if there is one, and takes the slot it gave back. A
// download already aborted holds no slot and is no victim.
bool preempt_for(const ReadRequest& read) {
  std::shared_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
  const ResourceRequest* victim = nullptr;
  for (int pass = 0; pass < 2 && victim == nullptr; ++pass) {
    for (Box<ResourceRequest>& box : Downloader::resource_requests) {
      const ResourceRequest* download = box.get();
      if (download->status >= RequestStatus::SUCCESS || download->priority >= read.priority) continue;
      if (pass == 0 && BlobId::equal(download->blob_id, read.blob_id)) continue;
      if (aborted_already(download->id)) continue;
      tick_logger->trace("need to abort a resource request to make room for new request");
      victim = download;
      break;
    }
  }
  if (victim == nullptr) return false;
  tick_logger->trace("aborting resource request {} to make room for new request, its priority is {}", victim->id,
                victim->priority);
  abort_resource_request(victim);
  return try_acquire_download_slot();
}

// Builds, lists and queues a download for the part at index i and attaches
// the part; null (the slot given back by queue) when it could not be
// queued.
const ResourceRequest* start_download(size_t i, const DownloadStart& start, ResourceRequest::Kind kind,
                                      uint64_t range_min, uint64_t range_max, int chunk_index, const Hash16& chunk_id,
                                      uint8_t is_prefetch, Priority priority, int64_t now) {
  const RangeRequest& part = Downloader::range_requests[i];
  Allocator allocator;
  ResourceRequestBuilder builder(&allocator);
  ResourceRequest* record = builder.request;
  record->id = Downloader::get_next_resource_request_id();
  record->is_pinning = part.is_pinning;
  record->is_prefetch = is_prefetch;
  record->status = RequestStatus::ACTIVE;
  record->priority = priority;
  record->drive_num = part.drive_number;
  record->blob_id = part.blob_id;
  record->file_size = start.file_size;
  if (kind == ResourceRequest::CHUNK) {
    builder.init_chunk_request(start.remote_uri, chunk_index, static_cast<int>(range_max - range_min), chunk_id);
  } else {
    builder.init_blob_request(start.remote_uri, range_min, range_max);
    // (The builder moves the record as it grows: write through it.)
    builder.request->half_end = (range_max + 1) / 2;
  }
  if (start.read->read_ahead_key != 0) {
    builder.add_tracker({start.read->read_ahead_key, static_cast<int32_t>(part.range_min / CACHE_PAGE_SIZE), 1.0f});
  }
  ResourceRequest* listed = store_resource_request(builder.finish());
  if (!queue(std::move(*start.cache_file), listed, start.token)) {
    erase_resource_request(listed);
    return nullptr;
  }
  attach_part(i, listed, now);
  return listed;
}

// A draft's part: one chunk request for the 8 MiB chunk holding it (the
// parts of a draft never cross a chunk). False, with the part failed, when
// the chunk lies at or past the draft's current end (its owner shrank the
// file since the part arrived: ERR_PEER) or the draft record or its chunk
// id is missing (ERR).
bool start_chunk_download(size_t i, const DownloadStart& start, DriveDB::Txn txn, int64_t now) {
  const RangeRequest& part = Downloader::range_requests[i];
  uint64_t index = part.range_min / BlobDraft::CHUNK_SIZE;
  uint64_t chunk_start = index * BlobDraft::CHUNK_SIZE;
  Allocator scratch;
  std::string_view blob_text = to_string_view(BlobId::to_string(&scratch, part.blob_id));
  // The size comes from the peer's latest blob update, not from us.
  if (chunk_start >= start.file_size) {
    tick_logger->warn("chunk {} of draft {} lies past its current size {}", index, blob_text, start.file_size);
    Downloader::range_requests[i].status = RequestStatus::ERR_PEER;
    return false;
  }
  uint64_t chunk_end = std::min(chunk_start + BlobDraft::CHUNK_SIZE, start.file_size);
  Allocator copies;
  const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, part.blob_id, &copies);
  // The record comes from the drive server: a chunk it does not name is a
  // failed part, not a broken invariant.
  Hash16 chunk_id = draft != nullptr && index < draft->chunk_ids.size
                        ? BlobDraft::get_chunk_id(draft, static_cast<int>(index))
                        : CHUNK_NONE;
  if (Hash16::equal(chunk_id, CHUNK_NONE)) {
    if (draft != nullptr) tick_logger->error("no chunk id for chunk {} of draft {}", index, blob_text);
    Downloader::range_requests[i].status = RequestStatus::ERR;
    return false;
  }
  tick_logger->trace("starting chunk request for chunk {} in cache file {}", index, blob_text);
  start_download(i, start, ResourceRequest::CHUNK, chunk_start, chunk_end, static_cast<int>(index), chunk_id,
                 start.read->requester == Requester::PREFETCHER, start.read->priority, now);
  return true;
}

// A committed blob's part: a download from the part's start to the end
// that the read's sizing gives. Releases the lock before the download
// takes the file over.
void start_blob_download(size_t i, const DownloadStart& start, CacheFileLock* lock, int64_t now) {
  const RangeRequest& part = Downloader::range_requests[i];
  uint64_t end = blob_download_end(*start.read, part.range_min, part.range_max, start.file_size, *start.cache_file,
                                   *lock);
  FileIO::release(lock);
  end = read_ahead_end(i, part.blob_id, part.range_max, end);
  Allocator scratch;
  std::string_view blob_text = to_string_view(BlobId::to_string(&scratch, part.blob_id));
  if (part.is_pinning) {
    tick_logger->trace("starting pinning request for {}-{} ({} bytes) in cache file {}", part.range_min, end,
                  end - part.range_min, blob_text);
  } else {
    tick_logger->trace("starting blob request for {}-{} ({} bytes) in cache file {}", part.range_min, end,
                  end - part.range_min, blob_text);
  }
  start_download(i, start, ResourceRequest::BLOB, part.range_min, end, 0, CHUNK_NONE,
                 start.read->requester == Requester::PREFETCHER, start.read->priority, now);
}

// After a pinning part of a committed blob started: the next piece of the
// same read (QUEUED, pinning, starting where that part ends) starts too, as
// a prefetch of the adaptive size. Only the first candidate whose cache
// file opens is considered.
void start_next_pinning_chunk(size_t started, const ReadRequest& read, ConstArray<char> remote_uri,
                              ConstArray<char> token, int64_t now) {
  int32_t read_id = Downloader::range_requests[started].read_request_id;
  uint64_t from = Downloader::range_requests[started].range_max;
  for (size_t i = 0; i < Downloader::range_requests.size(); ++i) {
    const RangeRequest& next = Downloader::range_requests[i];
    if (next.read_request_id != read_id || next.status != RequestStatus::QUEUED || !next.is_pinning ||
        next.range_min != from || BlobId::is_draft(next.blob_id)) {
      continue;
    }
    CacheFileRef cache_file;
    if (open_part_cache_file(next.blob_id, &cache_file) != FileIOResult::SUCCESS) continue;
    if (!try_acquire_download_slot()) {
      FileIO::unref(&cache_file, FileIO::NO_LOCK);
      return;
    }
    CacheFileLock lock = FileIO::acquire(cache_file);
    uint64_t file_size = FileIO::get_file_size(lock);
    FileIO::release(&lock);
    uint64_t end = std::min(std::max(next.range_min + compute_adaptive_chunk_size(), next.range_max), file_size);
    Allocator scratch;
    tick_logger->trace("prefetching next pinning chunk: {}-{} ({} bytes) in cache file {}", next.range_min, end,
                  end - next.range_min, to_string_view(BlobId::to_string(&scratch, next.blob_id)));
    DownloadStart start{&read, &cache_file, file_size, remote_uri, token};
    start_download(i, start, ResourceRequest::BLOB, next.range_min, end, 0, CHUNK_NONE, 1, PINNING_PREFETCH_PRIORITY,
                   now);
    return;
  }
}

// Fills the part from the program's own bytes. The slot is not needed.
RequestStatus serve_built_in(const RangeRequest& part, ConstArray<unsigned char> data, CacheFileLock& lock) {
  if (data.size < part.range_max) return RequestStatus::ERR;
  uint64_t end_page = (part.range_max + CACHE_PAGE_SIZE - 1) / CACHE_PAGE_SIZE;
  for (uint64_t page = part.range_min / CACHE_PAGE_SIZE; page < end_page; ++page) {
    uint64_t start = page * CACHE_PAGE_SIZE;
    uint64_t end = std::min<uint64_t>(start + CACHE_PAGE_SIZE, data.size);
    uint8_t state = 0;
    if (FileIO::write_page(lock, start, end, data.data + start, PAGE_WRITE_FETCHED, &state) != FileIOResult::SUCCESS) {
      return RequestStatus::ERR_CACHE_FILE_WRITE;
    }
  }
  return RequestStatus::SUCCESS;
}

// Steps 9.4 to 9.9 for the part at index i, with a slot taken. True when
// the slot went to a queued download (or its failed queueing gave it back).
bool start_part_with_slot(size_t i, const ReadRequest& read, TickTxn* txn, int64_t now) {
  BlobId blob = Downloader::range_requests[i].blob_id;
  uint32_t drive = Downloader::range_requests[i].drive_number;
  CacheFileRef cache_file;
  if (open_part_cache_file(blob, &cache_file) != FileIOResult::SUCCESS) {
    Downloader::range_requests[i].status = RequestStatus::ERR_CACHE_FILE_OPEN;
    return false;
  }
  CacheFileLock lock = FileIO::acquire(cache_file);
  uint64_t file_size = FileIO::get_file_size(lock);
  bool slot_used = false;
  ConstArray<unsigned char> built_in;
  DriveDB::Txn db_txn;
  const Token* token = nullptr;
  if (!BlobId::is_draft(blob) && Embed::lookup_embed(blob, &built_in)) {
    Downloader::range_requests[i].status = serve_built_in(Downloader::range_requests[i], built_in, lock);
  } else if (!txn->get(&db_txn) || !Auth::get_drive_token(db_txn, drive, &token)) {
    tick_logger->trace("no auth token, can't start request");
  } else {
    DownloadStart start{&read, &cache_file, file_size, token->uri.get(), token->value.plain.get()};
    if (BlobId::is_draft(blob)) {
      FileIO::release(&lock);
      slot_used = start_chunk_download(i, start, db_txn, now);
    } else {
      start_blob_download(i, start, &lock, now);
      slot_used = true;
      if (Downloader::range_requests[i].is_pinning) start_next_pinning_chunk(i, read, start.remote_uri, start.token, now);
    }
  }
  if (lock.cache_file != nullptr) FileIO::release(&lock);
  // queue took the reference over when a download started.
  if (cache_file) FileIO::unref(&cache_file, FileIO::NO_LOCK);
  return slot_used;
}

void start_parts(bool pinning_paused, TickTxn* txn, int64_t now) {
  // Nothing in this walk dispatches an event, but each iteration reads its
  // part by index again after every call, and the bound is re-read.
  for (size_t i = 0; i < Downloader::range_requests.size(); ++i) {
    const RangeRequest& part = Downloader::range_requests[i];
    if (part.status != RequestStatus::QUEUED || part.not_before > now) continue;
    if (pinning_paused && part.is_pinning) continue;
    const ReadRequest* found = find_read_request(part.read_request_id);
    if (found == nullptr) {
      Downloader::range_requests[i].status = RequestStatus::ERR_HTTP_ABORTED;
      continue;
    }
    ReadRequest read = *found;
    if (const ResourceRequest* download = find_download_to_join(part)) {
      attach_part(i, download, now);
      continue;
    }
    if (!try_acquire_download_slot() && !preempt_for(read)) continue;
    if (!start_part_with_slot(i, read, txn, now)) release_download_slot();
  }
}

// ---- 10. Status of read requests -----------------------------------------------------

// The first error decides; then SUCCESS when every part succeeded (or none
// is left); then PEER_UPLOAD_PENDING, ACTIVE, QUEUED.
RequestStatus status_from_parts(int32_t read_id) {
  bool all_success = true, peer = false, active = false;
  for (const RangeRequest& part : Downloader::range_requests) {
    if (part.read_request_id != read_id) continue;
    if (part.status > RequestStatus::SUCCESS) return part.status;
    if (part.status != RequestStatus::SUCCESS) all_success = false;
    peer |= part.status == RequestStatus::PEER_UPLOAD_PENDING;
    active |= part.status == RequestStatus::ACTIVE;
  }
  if (all_success) return RequestStatus::SUCCESS;
  if (peer) return RequestStatus::PEER_UPLOAD_PENDING;
  if (active) return RequestStatus::ACTIVE;
  return RequestStatus::QUEUED;
}

// A listener may withdraw requests or run a nested pass during each
// dispatch, so the walk goes by the ids listed when it began and looks
// each up again; the status is stored before its event goes out, so a
// nested pass never announces it a second time.
void announce_read_request_changes() {
  std::vector<uint32_t> ids;
  ids.reserve(Downloader::read_requests.size());
  for (const ReadRequest& read : Downloader::read_requests) ids.push_back(read.id);
  for (uint32_t id : ids) {
    ReadRequest* read = find_read_request(static_cast<int32_t>(id));
    if (read == nullptr) continue;
    RequestStatus status = status_from_parts(static_cast<int32_t>(id));
    if (status == read->status) continue;
    read->status = status;
    ReadRequest copy = *read;
    ReadRequestChangeEmitter::dispatch_event(copy);
  }
}

}  // namespace

void downloader_tick() {
  ProfileScope scope("Downloader::downloader_tick");
  follow_running_downloads();
  TickTxn txn;
  sort_parts();
  settle_new_and_peer_parts();
  int64_t now = downloader_now_ms();
  apply_deadlines(now);
  settle_running_parts();
  update_priorities();
  bool pinning_paused = pause_pinning_downloads();
  start_parts(pinning_paused, &txn, now);
  txn.end();
  announce_read_request_changes();
  int64_t end = downloader_now_ms();
  bool announce = end - Downloader::last_update_time > Downloader::UPDATE_GAP_MS;
  Downloader::last_update_time = end;
  if (announce) DownloaderUpdateEmitter::dispatch_event();
}

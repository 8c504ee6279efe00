#include "vemrafs/transfers/uploader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "abstract/base/assert.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/base/profiler_hooks.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/machine_id.h"
#include "common/db/db_flusher.h"
#include "common/event_emitter.h"
#include "common/http2/file_stream.h"
#include "common/http2/stats.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "common/os/os_random.h"
#include "vemrafs/auth/auth.h"
#include "vemrafs/global.h"
#include "vemrafs/network/downloader.h"
#include "vemrafs/network/read_request.h"
#include "vemrafs/transfers/chunk_results.h"
#include "vemrafs/transfers/draft_freezing.h"
#include "vemrafs/transfers/draft_restart.h"
#include "vemrafs/transfers/inode_changes.h"
#include "vemrafs/transfers/transfers_sorted.h"
#include "vemrafs/transfers/transfers_stages.h"
#include "vemrafs/transfers/upload_requests.h"

using upload_pipeline::blob_text;
using upload_pipeline::logger;

namespace {

// The hasher's read requests, served by the downloader.
class DownloaderHasherReads final : public HasherReadRequests {
 public:
  uint32_t next_request_id() override { return downloader_read_requests()->next_request_id(); }
  void start_request(const ReadRequest& request) override { downloader_read_requests()->start_request(request); }
  void withdraw_request(uint32_t id) override { downloader_read_requests()->withdraw_request(id); }
  int add_change_listener() override { return ReadRequestChangeEmitter::add_listener(&forward); }
  void remove_change_listener(int listener_id) override { ReadRequestChangeEmitter::remove_listener(listener_id); }

 private:
  static void forward(const ReadRequest& request) {
    HasherThread::on_read_request_change(static_cast<uint8_t>(request.requester), request.id,
                                         static_cast<uint8_t>(request.status));
  }
};
DownloaderHasherReads hasher_reads;

int64_t now_ms() { return upload_pipeline::uploader_clock(); }

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

UploadPipelineState& state() { return upload_pipeline::state(); }

BlobTransferState* find_transfer(const BlobId& blob_id) {
  auto it = global::transfers.find(blob_id);
  return it == global::transfers.end() ? nullptr : it->second.get();
}

// Whether chunk_index of the blob's transfer exists and is in state wanted.
bool chunk_in_state(const BlobId& blob_id, int chunk_index, ChunkState wanted) {
  const BlobTransferState* transfer = find_transfer(blob_id);
  return transfer != nullptr && chunk_index >= 0 && uint64_t(chunk_index) < transfer->chunk_states.size &&
         transfer->chunk_states[chunk_index] == wanted;
}

bool is_own_draft(const BlobId& id) { return BlobId::is_draft(id) && MachineId::equal(id.hash, global::machine_id); }

// Whether the transfer reads an outside file that changed since its import
// (change given): its chunk hashes no longer match what the server would
// receive, so the transfer is parked and its draft restarted from the
// outside file as it is now (draft_restart.h). change NONE asks the file.
bool restarted_for_outside_change(BlobTransferState* transfer,
                                  FileIO::OutsideChange change = FileIO::OutsideChange::NONE) {
  if (change == FileIO::OutsideChange::NONE) change = FileIO::check_outside_file(transfer->blob_id);
  if (change == FileIO::OutsideChange::NONE) return false;
  park_transfer(transfer);
  queue_outside_draft_restart(transfer->blob_id, change);
  return true;
}

// The pass's reference when it holds the blob's file (taken over), else
// the one held since its hash, else the one the store kept since the
// writer's close, else a fresh one from the store. The kept one serves one
// take only: it is given back when another reference serves.
FileIOResult take_or_open(CacheFileRef* pass_ref, const BlobId& blob_id, CacheFileRef* out) {
  CacheFileRef kept;
  FileIO::take_kept(blob_id, &kept);
  auto held = state().held_files.find(blob_id);
  if (pass_ref != nullptr && *pass_ref && BlobId::equal(FileIO::get_blob_id(*pass_ref), blob_id)) {
    *out = std::move(*pass_ref);
  } else if (held != state().held_files.end()) {
    *out = std::move(held->second.ref);
    state().held_files.erase(held);
  } else if (kept) {
    *out = std::move(kept);
  } else {
    return FileIO::open_if_exists(FileIO::NO_LOCK, blob_id, out);
  }
  FileIO::unref(&kept, FileIO::NO_LOCK);
  return FileIOResult::SUCCESS;
}

// Keeps the hasher's reference for the chunk's upload when there is room
// (ref is left empty then); the caller lets go of what is left.
void hold_for_upload(const BlobId& blob_id, CacheFileRef* ref) {
  auto& held = state().held_files;
  if (held.size() >= upload_pipeline::HELD_FILES_MAX || held.count(blob_id) != 0) return;
  held[blob_id] = HeldFile{std::move(*ref), now_ms(), find_transfer(blob_id)};
}

// Whether a chunk of the transfer still waits for its upload to start.
bool awaits_upload(const BlobTransferState* transfer) {
  for (ChunkState s : transfer->chunk_states.get()) {
    if (s == ChunkState::HASHING || s == ChunkState::READY_TO_PRESIGN || s == ChunkState::PRESIGNING ||
        s == ChunkState::READY_TO_UPLOAD) {
      return true;
    }
  }
  return false;
}

// Looks up again the records of the held files that the set stored or
// erased since the last look: a pass looks up only what changed, not
// every held file's record in the whole set.
void follow_held_transfers() {
  auto& held = state().held_files;
  std::vector<BlobId> noted;
  bool cleared = false;
  global::transfers.take_notes(TransferMap::HELD_FILES, &noted, &cleared);
  if (cleared) {
    for (auto& [blob_id, file] : held) file.transfer = find_transfer(blob_id);
    return;
  }
  if (held.empty()) return;
  for (const BlobId& blob_id : noted) {
    auto it = held.find(blob_id);
    if (it != held.end()) it->second.transfer = find_transfer(blob_id);
  }
}

// Gives back the held files whose upload will not come soon: the transfer
// left or has nothing left to send, or the file was held too long.
void release_idle_held_files() {
  FileIO::release_expired_kept();
  follow_held_transfers();
  auto& held = state().held_files;
  const int64_t now = now_ms();
  for (auto it = held.begin(); it != held.end();) {
    const BlobTransferState* transfer = it->second.transfer;
    const bool keep = transfer != nullptr && !transfer->is_unlinked && awaits_upload(transfer) &&
                      now >= it->second.held_at_ms && now - it->second.held_at_ms < upload_pipeline::HELD_FILE_MAX_MS;
    if (keep) {
      ++it;
      continue;
    }
    FileIO::unref(&it->second.ref, FileIO::NO_LOCK);
    it = held.erase(it);
  }
}

void release_held_files() {
  for (auto& [blob_id, file] : state().held_files) FileIO::unref(&file.ref, FileIO::NO_LOCK);
  state().held_files.clear();
}

// ---- Expiry and aborts --------------------------------------------------------

bool cleanup_presigned_urls_set() {
  const size_t removed =
      state().presigned_urls.expire(now_ms(), upload_pipeline::PRESIGNED_URL_LIFE_MS, [](const BlobIdAndChunkIdx& key) {
        logger()->debug("removing presigned URL for chunk:{}[{}] (expired)", blob_text(key.blob_id), key.chunk_idx);
        transfers_sorted_take_back(key.blob_id);
      });
  return removed != 0;
}

bool find_presign_tasks_to_abort() {
  std::vector<std::pair<BlobIdAndChunkIdx, ThreadSafeEntityId>> stale;
  for (const auto& [key, id] : state().presign_chunk_requests) {
    if (!chunk_in_state(key.blob_id, key.chunk_idx, ChunkState::PRESIGNING)) stale.emplace_back(key, id);
  }
  for (const auto& [key, id] : stale) {
    state().presign_chunk_requests.erase(key);
    state().presign_records_commits.erase(key);
    Http2::abort(id);
  }
  return !stale.empty();
}

// The watchdog of one PUT; true when it aborted it now.
bool watch_put(UploadRequest* put) {
  const int64_t now = now_ms();
  Http2Request* request = Http2::fetch_and_ref(put->http_request_id);
  if (request != nullptr) {
    const uint64_t sent = request->bytes_sent.load();
    const uint64_t received = request->bytes_received.load();
    Http2::unref(put->http_request_id);
    if (put->last_progress_ms == 0 || sent > put->bytes_sent || received != put->bytes_received) {
      put->bytes_sent = sent;
      put->bytes_received = received;
      put->last_progress_ms = now;
    }
  }
  if (put->aborted) return false;
  const char* reason = nullptr;
  if (put->last_progress_ms != 0 && now - put->last_progress_ms > upload_pipeline::PUT_NO_PROGRESS_MS) {
    reason = "made no progress";
  } else if (now > put->deadline_ms) {
    reason = "ran past its deadline";
  }
  if (reason == nullptr) return false;
  logger()->warn("blob:{}[{}] upload {} ({} bytes sent), aborting PUT", blob_text(put->blob_id), put->chunk_idx,
                 reason, put->bytes_sent);
  put->aborted = true;
  Http2::abort(put->http_request_id);
  return true;
}

bool find_upload_tasks_to_abort() {
  bool changed = false;
  auto& puts = state().put_chunk_requests;
  for (auto it = puts.begin(); it != puts.end();) {
    if (chunk_in_state(it->blob_id, it->chunk_idx, ChunkState::UPLOADING)) {
      changed |= watch_put(&*it);
      ++it;
      continue;
    }
    const ThreadSafeEntityId id = it->http_request_id;
    FileIO::unref(&it->cache_file_ref, FileIO::NO_LOCK);
    it = puts.erase(it);
    Http2::abort(id);
    changed = true;
  }
  auto& fetches = state().upload_read_requests;
  for (auto it = fetches.begin(); it != fetches.end();) {
    if (chunk_in_state(it->first.blob_id, it->first.chunk_idx, ChunkState::FETCHING_FOR_UPLOAD)) {
      ++it;
      continue;
    }
    Downloader::abort(int(it->second));
    it = fetches.erase(it);
    changed = true;
  }
  return changed;
}

// ---- Draft checks shared by the presign and upload finders ---------------------

enum class DraftCheck { USE, SKIP_CHUNK, SKIP_TRANSFER };

// Looks the draft up and reads the chunk's id. finder names the finder in
// the log ("find_presign_tasks", "find_upload_tasks").
DraftCheck check_draft(DriveDB::Txn txn, const BlobTransferState* transfer, int chunk_index, const char* finder,
                       Allocator* allocator, const BlobDraft** draft_out, Hash16* chunk_id) {
  const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, transfer->blob_id, allocator);
  if (draft == nullptr || BlobDraft::is_finished(draft)) {
    logger()->info("blob:{}[{}] {}: blob is {}, skipping", blob_text(transfer->blob_id), chunk_index, finder,
                   draft == nullptr ? "missing" : "finished");
    return DraftCheck::SKIP_TRANSFER;
  }
  if (uint64_t(chunk_index) >= BlobDraft::num_chunks(draft)) return DraftCheck::SKIP_TRANSFER;
  *chunk_id = uint64_t(chunk_index) < draft->chunk_ids.size ? BlobDraft::get_chunk_id(draft, chunk_index)
                                                             : CHUNK_NONE;
  if (Hash16::equal(*chunk_id, CHUNK_NONE)) {
    logger()->warn("CHUNK NONE found in blob draft {}", blob_text(transfer->blob_id));
    return DraftCheck::SKIP_CHUNK;
  }
  *draft_out = draft;
  return DraftCheck::USE;
}

// ---- Finders -----------------------------------------------------------------------

// Starts the fetch of the chunk's missing bytes, or parks the transfer when
// only this machine's never-uploaded draft had them. True when the fetch
// started (the URL is to be kept).
bool fetch_missing_bytes(BlobTransferState* transfer, int chunk_index, uint64_t range_min, uint64_t range_max,
                         const DynamicArray<MissingRange>& missing) {
  const BlobId source = missing[0].blob_id;
  const std::string blob = blob_text(transfer->blob_id);
  if (BlobId::is_draft(source) && is_own_draft(source)) {
    logger()->error("chunk {} of blob:{} is missing ranges whose source blob:{} is an un-uploaded local draft, data "
                    "is unrecoverable, parking transfer",
                    chunk_index, blob, blob_text(source));
    park_transfer(transfer);
    return false;
  }
  logger()->info("chunk {} has {} missing ranges for blob:{} (source blob:{}), fetching from cloud before upload",
                 chunk_index, missing.size, blob, blob_text(source));
  ReadRequest request;
  std::memset(&request, 0, sizeof request);
  request.id = Downloader::get_next_read_request_id();
  request.status = RequestStatus::INITIAL;
  request.requester = Requester::UPLOADER;
  request.priority = upload_pipeline::DATA_FETCH_PRIORITY;
  request.drive_number = transfer->drive_number;
  request.blob_id = transfer->blob_id;
  request.range_min = range_min;
  request.range_max = range_max;
  request.time_created = now_ms();
  request.deadline = request.time_created + upload_pipeline::DATA_FETCH_DEADLINE_MS;
  ReadRequestStartEmitter::dispatch_event_async(request);
  state().upload_read_requests[{transfer->blob_id, chunk_index}] = request.id;
  transfer->chunk_states[chunk_index] = ChunkState::FETCHING_FOR_UPLOAD;
  return true;
}

// Whether the records a URL's presign was made from are on disk. When they
// are not, one database sync is asked for (for any number of URLs and
// passes) and the pass goes on without waiting: the sync's end, on the
// flusher's thread, posts a pass onto the main loop. A failed sync posts
// nothing; the periodic pass asks again.
bool presign_records_on_disk(uint64_t records_commit) {
  return DbFlusher::records_on_disk_or_ask(records_commit, &state().records_sync_awaited, [](bool on_disk) {
    io_context_post([on_disk] {
      state().records_sync_awaited = 0;
      if (!on_disk) {
        logger()->error("uploads wait: the database sync failed");
        return;
      }
      run_pass_and_announce(nullptr, true);
    });
  });
}

// Takes back the transfers set aside for a sync that is done, in the
// order of their commits; the first one still waiting asks for its sync
// as its own walk would have.
void take_back_synced_waiters() {
  auto& waiters = state().sync_waiters;
  while (!waiters.empty() && presign_records_on_disk(waiters.begin()->first)) {
    transfers_sorted_take_back(waiters.begin()->second);
    waiters.erase(waiters.begin());
  }
}

// Sets aside a transfer of one chunk whose URL waits for its records.
void set_aside_until_synced(const BlobTransferState* transfer, const PresignedUrl& url) {
  if (transfer->chunk_states.size != 1) return;
  state().sync_waiters.emplace(url.records_commit, transfer->blob_id);
  transfers_sorted_set_aside(transfer->blob_id);
}

enum class UploadStart { STARTED, NEXT, STOP };

// Steps 3 to 7 of an upload start for one chunk whose URL was taken.
UploadStart start_upload(BlobTransferState* transfer, int chunk_index, PresignedUrl url, CacheFileRef* pass_ref) {
  const BlobIdAndChunkIdx key{transfer->blob_id, chunk_index};
  const std::string blob = blob_text(transfer->blob_id);
  CacheFileRef ref;
  FileIOResult opened = take_or_open(pass_ref, transfer->blob_id, &ref);
  if (opened != FileIOResult::SUCCESS) {
    logger()->warn("failed to open cache file for uploading for blob:{} ({})", blob, FileIO::result_to_string(opened));
    if (!restarted_for_outside_change(transfer)) park_transfer(transfer);
    return UploadStart::NEXT;
  }
  // The chunk's id was taken of the outside file as it was: the server
  // would refuse the bytes it holds now.
  if (FileIO::is_external(ref) && restarted_for_outside_change(transfer)) {
    FileIO::unref(&ref, FileIO::NO_LOCK);
    return UploadStart::NEXT;
  }
  CacheFileLock lock = FileIO::acquire(ref);
  const uint64_t size = FileIO::get_file_size(lock);
  const uint64_t range_min = uint64_t(chunk_index) * BlobDraft::CHUNK_SIZE;
  const uint64_t range_max = std::min(range_min + BlobDraft::CHUNK_SIZE, size);
  Allocator scratch;
  DynamicArray<MissingRange> missing(&scratch);
  if (range_min < range_max) FileIO::identify_missing_ranges(&missing, ref, lock, range_min, range_max);
  FileIO::release(&lock);

  UploadStart result = UploadStart::NEXT;
  if (range_min >= range_max) {
    // Nothing to send; the URL is dropped.
  } else if (missing.size != 0) {
    if (fetch_missing_bytes(transfer, chunk_index, range_min, range_max, missing)) {
      state().presigned_urls.emplace(key, std::move(url));
      result = UploadStart::STARTED;
    }
  } else {
    FileStream* stream = upload_pipeline::start_put_stream(FileIO::create_ref(ref, false), range_min, range_max);
    if (stream == nullptr) {
      logger()->warn("blob:{}[{}] file stream pool exhausted, will retry next tick", blob, chunk_index);
      state().presigned_urls.emplace(key, std::move(url));
      FileIO::unref(&ref, FileIO::NO_LOCK);
      return UploadStart::STOP;
    }
    const ThreadSafeEntityId stream_id = FileStream::get_file_stream_id(stream);
    const ThreadSafeEntityId id = upload_pipeline::queue_put(url, stream_id, range_min, range_max);
    if (!id) {
      FileStream::unref(stream_id);
      state().presigned_urls.emplace(key, std::move(url));
      logger()->warn("blob:{}[{}] http2 queue failed (pool exhausted), will retry next tick", blob, chunk_index);
      FileIO::unref(&ref, FileIO::NO_LOCK);
      return UploadStart::STOP;
    }
    UploadRequest put;
    put.http_request_id = id;
    put.blob_id = transfer->blob_id;
    put.chunk_idx = chunk_index;
    put.cache_file_ref = std::move(ref);
    put.deadline_ms = now_ms() + upload_pipeline::PUT_DEADLINE_MS;
    state().put_chunk_requests.push_back(std::move(put));
    transfer->chunk_states[chunk_index] = ChunkState::UPLOADING;
    return UploadStart::STARTED;
  }
  FileIO::unref(&ref, FileIO::NO_LOCK);
  return result;
}

// ---- Retries and finished drafts ------------------------------------------------

// Whether the chunk failed and its retry time has not come yet.
bool retry_pending(const BlobId& blob_id, int chunk_index) {
  auto tracker = state().retry_trackers.find({blob_id, chunk_index});
  return tracker != state().retry_trackers.end() && tracker->second.next_retry_ms > now_ms();
}

bool find_failed_uploads_to_retry() {
  bool changed = false;
  const int64_t now = now_ms();
  for (const BlobId& blob_id : ChunksPassScope::retry_candidates()) {
    BlobTransferState* transfer = global::transfers.get(blob_id);
    if (transfer == nullptr || !transfer->is_local || transfer->is_unlinked) continue;
    for (uint64_t i = 0; i < transfer->chunk_states.size; i++) {
      if (transfer->chunk_states[i] != ChunkState::UPLOAD_FAILED) continue;
      auto tracker = state().retry_trackers.find({blob_id, int(i)});
      if (tracker == state().retry_trackers.end()) {
        retry_tracker_schedule(blob_id, int(i));
      } else if (tracker->second.next_retry_ms <= now) {
        transfer->chunk_states[i] = ChunkState::READY_TO_PRESIGN;
        ChunksPassScope::note_ready(ChunkState::READY_TO_PRESIGN, blob_id);
        changed = true;
      }
    }
  }
  return changed;
}

bool find_transfers_to_finish(DriveDB::Txn txn) {
  bool changed = false;
  // A draft waiting for its freeze is set aside from the transfers the
  // passes walk: the freeze either fixes it, or takes it back when it does
  // not happen. One stored again meanwhile (a new record of the same
  // draft) is found here and set aside again, unless it changed so much
  // that it is no candidate any more.
  for (const BlobId& blob_id : ChunksPassScope::freeze_candidates()) {
    if (state().freezing_queue.contains(blob_id)) {
      transfers_sorted_set_aside(blob_id);
      continue;
    }
    const BlobTransferState* transfer = global::transfers.get(blob_id);
    if (transfer == nullptr || !transfer->is_local || transfer->is_unlinked ||
        transfer->status == BlobTransferState::FINISHED || transfer->status == BlobTransferState::ERR_CACHE_FILE) {
      continue;
    }
    ConstArray<ChunkState> states = transfer->chunk_states.get();
    if (!std::all_of(states.begin(), states.end(), [](ChunkState s) { return s == ChunkState::UPLOAD_DONE; })) continue;
    Allocator allocator;
    const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, blob_id, &allocator);
    if (draft != nullptr && (BlobDraft::flags_of(draft) & (BlobDraft::FLAG_FROZEN | BlobDraft::FLAG_FINISHED))) {
      // Fixed for good: not looked up again until its transfer is stored.
      transfers_sorted_mark_fixed(blob_id);
      continue;
    }
    if (cache_file_has_writer(blob_id)) continue;
    const int64_t now = now_ms();
    state().freezing_queue.push_back(
        {blob_id, now + upload_pipeline::FREEZE_DELAY_MS, now, cache_file_write_count(blob_id)});
    transfers_sorted_set_aside(blob_id);
    TransfersManager::freeze_delay_timer_set();
    logger()->debug("blob:{} queued for freezing after upload completion", blob_text(blob_id));
    changed = true;
  }
  return changed;
}

// The hasher takes its next chunk. While it hashes it, the queued hash
// results wait for its result, to be stored with it in one commit (at the
// latest when the results timer runs a pass); so do results that came
// within the gap after the last store, for the results of the files closed
// next. Otherwise they are stored now, and the pass goes on in a fresh
// transaction that sees them. True when something changed.
bool start_hashing_or_store_results(DriveDB::Txn* txn, CacheFileRef* cf_ref) {
  bool changed = find_hasher_tasks_to_start(*txn, 3, cf_ref);
  changed |= find_hasher_tasks_to_start(*txn, 1, cf_ref);
  int64_t wait_left_ms = 0;
  int64_t gap_left_ms = 0;
  if (chunk_results_may_wait(&wait_left_ms)) {
    if (HasherThread::status() == HasherThread::BUSY) {
      TransfersManager::results_timer_set(wait_left_ms);
      return changed;
    }
    if (chunk_results_within_gap(&gap_left_ms)) {
      TransfersManager::results_timer_set(std::min(wait_left_ms, gap_left_ms));
      return changed;
    }
  }
  DriveDB::txn_abort(txn);
  if (store_chunk_results()) {
    ChunksPassScope::retake();
    changed = true;
  }
  *txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  return changed;
}

bool run_finders(DriveDB::Txn txn, uint8_t priority, CacheFileRef* cf_ref) {
  bool changed = find_hasher_tasks_to_start(txn, priority, cf_ref);
  changed |= find_presign_tasks_to_start(txn, priority);
  changed |= find_upload_tasks_to_start(txn, priority, cf_ref);
  return changed;
}

void forget_freeze(const BlobId& blob_id) {
  if (state().freezing_queue.erase(blob_id)) transfers_sorted_take_back(blob_id);
}

}  // namespace

// The uploads still in flight when the manager stops: aborted, their
// cache files given back (the pipeline's state outlives the daemon, and a
// reference still held at exit is a fault).
namespace {

void drop_uploads_in_flight() {
  // What finished is kept.
  store_chunk_results();
  release_held_files();
  // Taken out first: an abort may complete its request at once.
  std::vector<UploadRequest> puts;
  puts.swap(state().put_chunk_requests);
  for (UploadRequest& put : puts) {
    FileIO::unref(&put.cache_file_ref, FileIO::NO_LOCK);
    Http2::abort(put.http_request_id);
  }
}

}  // namespace

void install_upload_pipeline() {
  transfers_stages::pipeline_pass = transfers_manager_tick;
  transfers_stages::drop_in_flight = drop_uploads_in_flight;
  transfers_stages::clear_additional_chunk_state = clear_additional_chunk_state;
  transfers_stages::freezing_queue_remove = forget_freeze;
  transfers_stages::on_upload_read_request_change = on_upload_read_request_change;
  HasherThread::set_read_requests(&hasher_reads);
  install_draft_freezing();
  install_inode_changes();
}

bool cache_file_has_writer(const BlobId& blob_id) {
  CacheFileRef ref;
  if (FileIO::open_if_already_open(FileIO::NO_LOCK, blob_id, &ref) != FileIOResult::SUCCESS) return false;
  const bool writer = FileIO::mutable_ref_count(ref) > 0;
  FileIO::unref(&ref, FileIO::NO_LOCK);
  return writer;
}

uint64_t cache_file_write_count(const BlobId& blob_id) {
  uint64_t write_count = 0;
  CacheFileRef ref;
  if (FileIO::open_if_already_open(FileIO::NO_LOCK, blob_id, &ref) == FileIOResult::SUCCESS) {
    FileIO::peek_meta_data(ref, nullptr, &write_count, nullptr, nullptr, nullptr, nullptr, nullptr);
    FileIO::unref(&ref, FileIO::NO_LOCK);
  } else {
    FileIO::peek_meta_data(blob_id, nullptr, &write_count, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  return write_count;
}

void park_transfer(BlobTransferState* transfer) {
  transfer->status = BlobTransferState::ERR_CACHE_FILE;
  transfer->hash_failures++;
  clear_additional_transfer_state(transfer->blob_id);
}

void run_pass_and_announce(CacheFileRef* cf_ref, bool changed) {
  if (transfers_manager_tick(cf_ref)) changed = true;
  if (changed) EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
}

bool transfers_manager_tick(CacheFileRef* cf_ref_in) {
  ProfileScope scope("transfers_manager_tick");
  ChunksPassScope census;
  CacheFileRef cf_ref;
  if (cf_ref_in != nullptr) cf_ref = std::move(*cf_ref_in);
  // The results of the last turn first, so that their chunks take part;
  // hash results that may wait for the next one let the hasher take its
  // chunk first.
  bool changed = false;
  const bool may_wait = chunk_results_may_wait(nullptr);
  if (!may_wait) changed |= store_chunk_results();
  release_idle_held_files();
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  if (may_wait) changed |= start_hashing_or_store_results(&txn, &cf_ref);
  changed |= cleanup_presigned_urls_set();
  changed |= find_presign_tasks_to_abort();
  changed |= find_upload_tasks_to_abort();
  changed |= run_finders(txn, 3, &cf_ref);
  changed |= find_failed_uploads_to_retry();
  changed |= run_finders(txn, 1, &cf_ref);
  changed |= find_transfers_to_finish(txn);
  changed |= transfers_stages::cleanup_transfers_set(txn);
  DriveDB::txn_abort(&txn);
  if (cf_ref) FileIO::unref(&cf_ref, FileIO::NO_LOCK);
  return changed;
}

bool find_hasher_tasks_to_start(DriveDB::Txn, uint8_t priority, CacheFileRef* cf_ref) {
  bool changed = false;
  ChunksIterator chunks;
  BlobTransferState* transfer = nullptr;
  int chunk_index = 0;
  while (HasherThread::is_waiting_for_work() && chunks.find_next(ChunkState::READY_TO_HASH, priority, &transfer,
                                                                 &chunk_index)) {
    // A chunk sent back here by a failed upload waits for its retry time
    // like any failed chunk: hashing it at once would ask the server again
    // at once, as often as the loop turns.
    if (retry_pending(transfer->blob_id, chunk_index)) continue;
    CacheFileRef ref;
    FileIOResult opened = take_or_open(cf_ref, transfer->blob_id, &ref);
    if (opened != FileIOResult::SUCCESS) {
      logger()->warn("failed to open cache file for hashing for blob:{} ({})", blob_text(transfer->blob_id),
                     FileIO::result_to_string(opened));
      // An outside file whose size changed no longer opens as the draft's.
      if (!restarted_for_outside_change(transfer)) park_transfer(transfer);
      changed = true;
      continue;
    }
    // A result still waiting for this chunk hashed bytes since written.
    forget_chunk_results(transfer->blob_id, chunk_index);
    transfer->chunk_states[chunk_index] = ChunkState::HASHING;
    HasherThread::compute_chunk_hash(std::move(ref), transfer->drive_number, chunk_index, hasher_done);
    changed = true;
  }
  return changed;
}

bool find_presign_tasks_to_start(DriveDB::Txn txn, uint8_t priority) {
  bool changed = false;
  ChunksIterator chunks;
  BlobTransferState* transfer = nullptr;
  int chunk_index = 0;
  const size_t window = upload_pipeline::presign_window();
  while (state().presign_chunk_requests.size() < window &&
         chunks.find_next(ChunkState::READY_TO_PRESIGN, priority, &transfer, &chunk_index)) {
    Allocator allocator;
    const BlobDraft* draft = nullptr;
    Hash16 chunk_id;
    DraftCheck check = check_draft(txn, transfer, chunk_index, "find_presign_tasks", &allocator, &draft, &chunk_id);
    if (check == DraftCheck::SKIP_TRANSFER) chunks.skip_transfer();
    if (check != DraftCheck::USE) continue;
    const Token* token = nullptr;
    if (!Auth::get_drive_token(txn, transfer->drive_number, &token)) {
      logger()->warn("no auth token, can't start upload");
      logger()->trace("no auth token, can't start upload");
      chunks.skip_transfer();
      continue;
    }
    const ThreadSafeEntityId id = queue_presign_request(token, draft->file_size, chunk_index, chunk_id);
    if (!id) break;
    const BlobIdAndChunkIdx key{transfer->blob_id, chunk_index};
    state().presign_chunk_requests[key] = id;
    state().presign_records_commits[key] = mdb_txn_id(txn.txn);
    ConstArray<char> uri = token->uri.get();
    state().presign_async_ids[key] = profiler_begin("presign", create_random_uint64() | (uint64_t{1} << 63), true,
                                                    uri.data, uri.size);
    transfer->chunk_states[chunk_index] = ChunkState::PRESIGNING;
    changed = true;
  }
  return changed;
}

bool find_upload_tasks_to_start(DriveDB::Txn txn, uint8_t priority, CacheFileRef* cf_ref) {
  if (TransfersManager::is_stopping() || Stats::is_rate_limited(Stats::UPLOADS_KEY, steady_now_ns())) return false;
  const size_t limit = size_t(std::max(0, Stats::effective_upload_concurrency(Stats::UPLOADS_KEY)));
  if (state().put_chunk_requests.size() >= limit) return false;
  take_back_synced_waiters();
  bool changed = false;
  ChunksIterator chunks;
  BlobTransferState* transfer = nullptr;
  int chunk_index = 0;
  while (state().put_chunk_requests.size() < limit &&
         chunks.find_next(ChunkState::READY_TO_UPLOAD, priority, &transfer, &chunk_index)) {
    // Nothing leaves the machine before the records it depends on are on
    // disk; the chunk keeps its URL for the pass after the sync. Asked
    // before the draft is read: a burst of small files keeps many chunks
    // waiting for one sync, and every pass meanwhile would read each of
    // their drafts again only to pass them over (a small file's transfer
    // is set aside until then, and no pass walks it).
    auto url = state().presigned_urls.find({transfer->blob_id, chunk_index});
    if (url != state().presigned_urls.end() && !presign_records_on_disk(url->second.records_commit)) {
      set_aside_until_synced(transfer, url->second);
      continue;
    }
    Allocator allocator;
    const BlobDraft* draft = nullptr;
    Hash16 chunk_id;
    DraftCheck check = check_draft(txn, transfer, chunk_index, "find_upload_tasks", &allocator, &draft, &chunk_id);
    if (check == DraftCheck::SKIP_TRANSFER) chunks.skip_transfer();
    if (check != DraftCheck::USE) continue;
    if (url == state().presigned_urls.end()) {
      transfer->chunk_states[chunk_index] = ChunkState::READY_TO_PRESIGN;
      ChunksPassScope::note_ready(ChunkState::READY_TO_PRESIGN, transfer->blob_id);
      changed = true;
      continue;
    }
    PresignedUrl taken = std::move(url->second);
    state().presigned_urls.erase(url);
    changed = true;
    if (start_upload(transfer, chunk_index, std::move(taken), cf_ref) == UploadStart::STOP) break;
  }
  return changed;
}

void hasher_done(HasherThread::Result result, CacheFileRef cf_ref, int chunk_index, const Hash16& md5) {
  const BlobId blob_id = FileIO::get_blob_id(cf_ref);
  BlobTransferState* transfer = find_transfer(blob_id);
  const bool in_range = transfer != nullptr && chunk_index >= 0 && uint64_t(chunk_index) < transfer->chunk_states.size;
  bool changed = false;
  if (transfer != nullptr && result == HasherThread::OUTSIDE_CHANGED && restarted_for_outside_change(transfer)) {
    changed = true;
  } else if (transfer != nullptr && result != HasherThread::HASHED) {
    if (result != HasherThread::CHUNK_CHANGED && result != HasherThread::OUTSIDE_CHANGED) {
      transfer->hash_failures++;
    }
    // Only a chunk still waiting for this hash goes back to be hashed: one
    // written meanwhile (DIRTY) must wait for its writer, whose later writes
    // raise no new change event when their chunk bits are the same.
    if (in_range && transfer->chunk_states[chunk_index] == ChunkState::HASHING) {
      transfer->chunk_states[chunk_index] = ChunkState::READY_TO_HASH;
    }
    changed = true;
  } else if (in_range && transfer->chunk_states[chunk_index] == ChunkState::HASHING) {
    // Stored by the pass asked for below, with the other results of this
    // turn; the chunk stays HASHING until then.
    queue_chunk_result({ChunkResult::HASHED, blob_id, chunk_index, md5});
    hold_for_upload(blob_id, &cf_ref);
  }
  if (cf_ref) FileIO::unref(&cf_ref, FileIO::NO_LOCK);
  if (changed) EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
  TransfersManager::request_pipeline_pass();
}

void on_upload_read_request_change(ConstArray<unsigned char> payload) {
  if (payload.size != sizeof(ReadRequest)) return;
  ReadRequest request;
  std::memcpy(&request, payload.data, sizeof request);
  if (request.requester != Requester::UPLOADER || request.status <= RequestStatus::ACTIVE) return;
  auto& fetches = state().upload_read_requests;
  auto entry = std::find_if(fetches.begin(), fetches.end(), [&](const auto& item) { return item.second == request.id; });
  if (entry == fetches.end()) {
    logger()->warn("received read request change ({}) event not associated with a chunk, ignoring...", request.id);
    return;
  }
  const BlobIdAndChunkIdx key = entry->first;
  fetches.erase(entry);
  const std::string blob = blob_text(key.blob_id);
  BlobTransferState* transfer = find_transfer(key.blob_id);
  if (!chunk_in_state(key.blob_id, key.chunk_idx, ChunkState::FETCHING_FOR_UPLOAD)) {
    logger()->warn("data fetch for chunk:{}[{}] change, but transfer/chunk was removed, ignoring...", blob,
                   key.chunk_idx);
    return;
  }
  if (request.status == RequestStatus::SUCCESS) {
    logger()->info("data fetch for chunk:{}[{}] succeeded, resuming upload", blob, key.chunk_idx);
    transfer->chunk_states[key.chunk_idx] = ChunkState::READY_TO_UPLOAD;
  } else {
    VEMRAFS_ASSERT_MSG(request.status >= RequestStatus::ERR, "read_req.status >= RequestStatus::ERR");
    logger()->warn("data fetch for chunk:{}[{}] failed, scheduled for retry", blob, key.chunk_idx);
    transfer->chunk_states[key.chunk_idx] = ChunkState::UPLOAD_FAILED;
    retry_tracker_schedule(key.blob_id, key.chunk_idx);
  }
  run_pass_and_announce(nullptr, true);
}

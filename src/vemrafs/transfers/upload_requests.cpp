/*
 * Queues the two HTTP requests a chunk needs, a presign POST and then a PUT of its bytes, and
 * turns their completions into chunk states. Presigned URLs, requests in flight and retry waits
 * sit in one shared state, mostly keyed by blob and chunk. A completion finds its entry there by
 * request id, removes it, and touches the chunk only if it is still in the state that the request
 * belongs to. A good presign leads to READY_TO_UPLOAD and a good PUT to a queued result, while a
 * failure sets the state to retry from and schedules a wait. Both completions end by asking for a
 * pipeline pass, which takes the next step.
 */
#include "vemrafs/transfers/upload_requests.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "abstract/base/assert.h"
#include "abstract/base/profiler_hooks.h"
#include "abstract/types/blob_draft.h"
#include "common/event_emitter.h"
#include "common/http2/http_config.h"
#include "common/http2/stats.h"
#include "common/logging.h"
#include "vemrafs/global.h"
#include "vemrafs/transfers/chunk_results.h"
#include "vemrafs/transfers/transfers_sorted.h"
#include "vemrafs/transfers/uploader.h"

namespace upload_pipeline {

// Wall-clock time, so it can jump when the system time is set.
int64_t system_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool store_draft_default(DriveDB::Txn* txn, const BlobId& blob_id, const BlobDraft* draft) {
  return DriveDB::insert_blob_draft(*txn, blob_id, draft);
}

// Built at the first call, so it does not depend on the order in which static objects are
// initialized. No lock is taken here.
UploadPipelineState& state() {
  static UploadPipelineState instance;
  return instance;
}

// An unknown or unlimited open-file limit gives the full KEPT_FILES_MAX; a finite one can only
// lower it, to the soft limit divided by KEPT_FILES_SHARE.
size_t kept_files_max(const OpenFileLimit& limit) {
  if (!limit.known || !limit.finite) return KEPT_FILES_MAX;
  return std::min<uint64_t>(KEPT_FILES_MAX, limit.soft / KEPT_FILES_SHARE);
}

size_t presign_window() {
  const int uploads = Stats::effective_upload_concurrency(Stats::UPLOADS_KEY);
  // A negative concurrency is raised to 0 before the cast, since as a size_t it would turn into a
  // huge window. The window follows the upload concurrency but does not drop below
  // MIN_PRESIGNS_IN_FLIGHT.
  return std::max(MIN_PRESIGNS_IN_FLIGHT, size_t(std::max(0, uploads)));
}

std::shared_ptr<spdlog::logger>& logger() {
  static std::shared_ptr<spdlog::logger> instance = create_logger("transfers");
  return instance;
}

std::string blob_text(const BlobId& id) {
  AllocatorFixed<256> allocator;
  // Copied into a string because the allocator ends with this function.
  return std::string(to_string_view(BlobId::to_string_short(&allocator, id, true)));
}

}  // namespace upload_pipeline

using upload_pipeline::blob_text;
using upload_pipeline::logger;

namespace {

// Negative settings become 0; converted directly, -1 would be an enormous unsigned wait.
uint64_t config_ms(int32_t value) { return static_cast<uint64_t>(std::max<int32_t>(0, value)); }

// The retry settings shared by presigns and PUTs.
void set_retries(Http2RequestParams* params) {
  // A count rather than a time, but it needs the same clamp: -1 gives no retries instead of about
  // four billion.
  params->max_retries = static_cast<uint32_t>(config_ms(g_http_config.max_retries));
  params->retry_base_ms = config_ms(g_http_config.retry_base_delay_ms);
  params->retry_max_ms = config_ms(g_http_config.retry_max_delay_ms);
  params->overload_base_ms = HttpConfig::OVERLOAD_BASE_MS;
  params->overload_max_ms = config_ms(g_http_config.retry_max_overload_backoff_ms);
  // upload_done judges a PUT by its final state alone and does not look at the HTTP status, so it
  // relies on this flag.
  params->require_2xx = true;
}

// Guards the completions against a chunk that has moved on or whose transfer is gone. Writes out
// only when it returns true; the pointer is borrowed from global::transfers and must not be used
// after the record is erased.
bool chunk_is(const BlobId& blob_id, int chunk_index, ChunkState wanted, BlobTransferState** out) {
  auto it = global::transfers.find(blob_id);
  if (it == global::transfers.end()) return false;
  BlobTransferState* transfer = it->second.get();
  // The sign is tested first, because the cast would turn a negative index into a large one.
  if (chunk_index < 0 || uint64_t(chunk_index) >= transfer->chunk_states.size) return false;
  if (transfer->chunk_states[chunk_index] != wanted) return false;
  *out = transfer;
  return true;
}

// The HTTP status and the start of the answer of a finished request; -1
// and empty when the HTTP layer no longer knows it.
void read_failure(ThreadSafeEntityId id, int* status, std::string* body) {
  *status = -1;
  body->clear();
  Http2Request* request = Http2::fetch_and_ref(id);
  if (request == nullptr) return;
  {
    // The inner block releases the lock before the unref below, since the mutex lives inside the
    // request.
    std::lock_guard<std::mutex> lock(request->mutex);
    *status = request->http_status;
    // Only the start of the answer is kept, which bounds what goes into the log lines.
    const size_t size = std::min<size_t>(request->response_body.size, upload_pipeline::FAILURE_BODY_BYTES);
    body->assign(request->response_body.data, size);
  }
  Http2::unref(id);
}

std::string failure_reason(Http2Request::State state) {
  if (state == Http2Request::ABORTED) return "aborted";
  if (state == Http2Request::ERR_TIMEOUT) return "timed out";
  return "failed";
}

// Status 403 with body "denied" gives " (HTTP 403): denied"; status -1 with an empty body gives an
// empty string.
std::string failure_detail(int status, const std::string& body) {
  std::string detail;
  if (status >= 0) detail = " (HTTP " + std::to_string(status) + ")";
  if (!body.empty()) detail += ": " + body;
  return detail;
}

// Whether the stored draft of the blob is frozen or finished (its chunk
// hashes can no longer change).
bool draft_is_fixed(const BlobId& blob_id) {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  Allocator allocator;
  const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, blob_id, &allocator);
  // Worked out while the transaction is still open, so that the draft is not read after it ends. A
  // missing draft counts as not fixed.
  const bool fixed = draft != nullptr && (BlobDraft::flags_of(draft) & (BlobDraft::FLAG_FROZEN | BlobDraft::FLAG_FINISHED));
  DriveDB::txn_abort(&txn);
  return fixed;
}

// Chooses where a failed PUT resumes. A 429 says nothing against the content, and a fixed draft
// cannot get new hashes, so both become UPLOAD_FAILED and keep their hash; anything else goes back
// to READY_TO_HASH. Each branch ends in a scheduled wait. The caller must still hold its request
// reference, because the status and body are read through the id.
void upload_failed(ThreadSafeEntityId id, Http2Request::State state, const BlobId& blob_id, int chunk_index,
                   BlobTransferState* transfer) {
  const std::string blob = blob_text(blob_id);
  int status = -1;
  std::string body;
  read_failure(id, &status, &body);
  const std::string reason = failure_reason(state);
  const std::string detail = failure_detail(status, body);
  logger()->error("blob:{}[{}] upload {}{}", blob, chunk_index, reason, detail);
  if (status == 429) {
    logger()->error("blob:{}[{}] received 429 rate limit, will retry without rehashing", blob, chunk_index);
    transfer->chunk_states[chunk_index] = ChunkState::UPLOAD_FAILED;
  } else if (draft_is_fixed(blob_id)) {
    logger()->error("blob:{}[{}] upload {} and can't be rehashed{}", blob, chunk_index, reason, detail);
    transfer->chunk_states[chunk_index] = ChunkState::UPLOAD_FAILED;
  } else {
    transfer->chunk_states[chunk_index] = ChunkState::READY_TO_HASH;
    // Affects the log line only; the chunk is rehashed either way.
    if (body.find("SignatureDoesNotMatch") != std::string::npos) {
      logger()->info("blob:{}[{}] signature mismatch, rehashing{}", blob, chunk_index, detail);
    } else {
      logger()->debug("blob:{}[{}] upload {}, rehashing{}", blob, chunk_index, reason, detail);
    }
    // The stored content may no longer match its hash. The failures so far
    // still count: a server that keeps refusing the chunk is asked again
    // ever later, not at the old chunk's first wait each time.
    auto& trackers = upload_pipeline::state().retry_trackers;
    const auto tracker = trackers.find({blob_id, chunk_index});
    // Taken by value before the clear below, which erases the tracker and leaves the iterator
    // invalid. With 2 earlier failures, 2 is put back, and the schedule call at the end makes it
    // 3, for a wait of four times the base.
    const int32_t attempts = tracker == trackers.end() ? 0 : tracker->second.attempts;
    clear_additional_chunk_state(blob_id, chunk_index);
    trackers[{blob_id, chunk_index}].attempts = attempts;
  }
  retry_tracker_schedule(blob_id, chunk_index);
}

}  // namespace

bool parse_presign_response(ConstArray<char> body, PresignedUrl* out) {
  // With exceptions turned off, malformed JSON comes back as a discarded value instead of
  // throwing.
  nlohmann::json answer = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (answer.is_discarded()) {
    logger()->warn("presign response error (JSON parse error)");
    return false;
  }
  if (!answer.is_object()) {
    logger()->critical("presign response error (not a JSON object)");
    return false;
  }
  auto url = answer.find("url");
  if (url == answer.end() || !url->is_string()) {
    logger()->critical("presign response error (no url key found)");
    return false;
  }
  // Gathered locally so that out is untouched when a later check fails. An answer without headers
  // is accepted and leaves this map empty.
  std::map<std::string, std::string> headers;
  auto found = answer.find("headers");
  if (found != answer.end()) {
    if (!found->is_object()) {
      logger()->critical("presign response error (no 'headers' should be an object)");
      return false;
    }
    for (const auto& [name, value] : found->items()) {
      if (!value.is_string()) {
        logger()->critical("presign response error (headers must be strings)");
        return false;
      }
      headers[name] = value.get<std::string>();
    }
  }
  out->url = url->get<std::string>();
  out->headers = std::move(headers);
  // The age of the URL counts from the parsing of the answer, not from the sending of the request.
  out->time_obtained_ms = upload_pipeline::uploader_clock();
  return true;
}

// Counts one more failure and doubles the wait: the first waits RETRY_BASE_MS, the second twice
// that, the third four times, up to RETRY_MAX_MS. The tracker is created if the chunk has none.
void retry_tracker_schedule(const BlobId& blob_id, int chunk_index) {
  RetryTracker& tracker = upload_pipeline::state().retry_trackers[{blob_id, chunk_index}];
  tracker.attempts++;
  // Capped so that a long run of failures cannot shift the base out of range; from the 17th
  // attempt on, the shift stays at 16.
  const int shift = std::min(tracker.attempts - 1, 16);
  const int64_t wait = std::min(upload_pipeline::RETRY_BASE_MS << shift, upload_pipeline::RETRY_MAX_MS);
  tracker.next_retry_ms = upload_pipeline::uploader_clock() + wait;
}

void retry_failed_chunks_now() {
  const int64_t now = upload_pipeline::uploader_clock();
  for (auto& [key, tracker] : upload_pipeline::state().retry_trackers) {
    tracker.attempts = 0;
    // The minimum keeps a chunk that is already overdue at its earlier time. With attempts at 0,
    // the next failure waits only the base again.
    tracker.next_retry_ms = std::min(tracker.next_retry_ms, now);
  }
}

void retry_tracker_clear(const BlobId& blob_id, int chunk_index) {
  upload_pipeline::state().retry_trackers.erase({blob_id, chunk_index});
}

// Drops what was obtained for the chunk's old content. Requests in flight are aborted but their
// entries stay, because the completions look them up by id and remove them. The retry count goes
// too, so a caller that wants to keep it must save it first, as upload_failed does.
void clear_additional_chunk_state(const BlobId& blob_id, int chunk_index) {
  UploadPipelineState& s = upload_pipeline::state();
  const BlobIdAndChunkIdx key{blob_id, chunk_index};
  const std::string blob = blob_text(blob_id);
  if (s.presigned_urls.erase(key) != 0) {
    logger()->debug("removing presigned URL for chunk:{}[{}] (chunk changed)", blob, chunk_index);
    // It may have waited aside for a sync; what comes of it next is the
    // passes' to find.
    transfers_sorted_take_back(blob_id);
  }
  auto presign = s.presign_chunk_requests.find(key);
  if (presign != s.presign_chunk_requests.end()) {
    logger()->debug("aborting presign request for chunk:{}[{}] (chunk changed)", blob, chunk_index);
    Http2::abort(presign->second);
  }
  // The scan goes on after a match, so every PUT of this chunk is aborted.
  for (const UploadRequest& put : s.put_chunk_requests) {
    if (put.chunk_idx != chunk_index || !BlobId::equal(put.blob_id, blob_id)) continue;
    logger()->debug("aborting put chunk request for chunk:{}[{}] (chunk changed)", blob, chunk_index);
    Http2::abort(put.http_request_id);
  }
  retry_tracker_clear(blob_id, chunk_index);
}

// Covers all chunks of the blob and its place in the freezing queue. Unlike the per-chunk version
// it aborts no requests; a completion that comes later is checked against the chunk's state, and
// does nothing to it if the transfer is gone.
void clear_additional_transfer_state(const BlobId& blob_id) {
  UploadPipelineState& s = upload_pipeline::state();
  const std::string blob = blob_text(blob_id);
  auto in_blob = [&](const BlobIdAndChunkIdx& key) { return BlobId::equal(key.blob_id, blob_id); };
  for (auto it = s.presigned_urls.begin(); it != s.presigned_urls.end();) {
    if (!in_blob(it->first)) {
      ++it;
      continue;
    }
    logger()->debug("removing presigned URL for chunk:{}[{}] (clear transfer)", blob, it->first.chunk_idx);
    // erase returns the following entry, so the loop must not advance again.
    it = s.presigned_urls.erase(it);
    transfers_sorted_take_back(blob_id);
  }
  for (auto it = s.retry_trackers.begin(); it != s.retry_trackers.end();) {
    it = in_blob(it->first) ? s.retry_trackers.erase(it) : std::next(it);
  }
  // Back among the transfers the passes walk, for what comes of it next.
  if (s.freezing_queue.erase(blob_id)) transfers_sorted_take_back(blob_id);
}

ThreadSafeEntityId queue_presign_request(const Token* token, uint64_t file_size, int chunk_index,
                                         const Hash16& chunk_id) {
  // Widened before multiplying, so that the offset of a high chunk index does not overflow an int.
  const uint64_t range_min = uint64_t(chunk_index) * BlobDraft::CHUNK_SIZE;
  // The last chunk ends at the file size and may be shorter than CHUNK_SIZE.
  const uint64_t range_max = std::min(range_min + BlobDraft::CHUNK_SIZE, file_size);
  // Fails for an index at or past the end of the file, and for an empty file, where chunk 0 would
  // span 0 to 0.
  VEMRAFS_ASSERT_MSG(range_max > range_min, "range_max > range_min");
  AllocatorFixed<4096> allocator;
  ConstArray<char> uri = token->uri.get();
  ConstArray<char> hex = Hash16::to_string(&allocator, chunk_id);
  char url[1024];
  // The name carries the chunk's length and hash: a last chunk of 1000 bytes asks for
  // "/chunk/1000-", then the hash in hex and ".data". Lengths are passed explicitly because the
  // arrays come with a size.
  std::snprintf(url, sizeof url, "%.*s/chunk/%d-%.*s.data", int(uri.size), uri.data, int(range_max - range_min),
                int(hex.size), hex.data);
  Http2RequestBuilder builder(&allocator);
  ConstArray<char> value = token->value.plain.get();
  const std::string authorization = "Bearer " + std::string(value.data, value.size);
  builder.set_header("Authorization", str(authorization));
  builder.set_timeout(g_http_config.presign_request_timeout_ms);
  Http2RequestParams* params = builder.params;
  params->method = Http2Request::POST;
  params->url = str(url);
  set_retries(params);
  params->callback = presign_done;
  // The caller has to file this id under the chunk in presign_chunk_requests; presign_done ignores
  // the answer to an id it does not find there.
  return Http2::queue(params);
}

ThreadSafeEntityId queue_put_request(const PresignedUrl& url, ThreadSafeEntityId stream, uint64_t range_min,
                                     uint64_t range_max) {
  AllocatorFixed<8192> allocator;
  Http2RequestBuilder builder(&allocator);
  builder.params->method = Http2Request::PUT;
  builder.params->url = str(url.url);
  builder.set_send_file_stream(stream);
  builder.set_range(int64_t(range_min), int64_t(range_max));
  builder.set_header("User-Agent", str(global::user_agent));
  set_retries(builder.params);
  builder.params->callback = upload_done;
  // The signature of a presigned URL can cover headers, so those named in the presign answer have
  // to go out with the PUT.
  for (const auto& [name, value] : url.headers) builder.set_header(str(name), str(value));
  return Http2::queue(builder.params);
}

void presign_done(ThreadSafeEntityId id, Http2Request::State state, void*) {
  UploadPipelineState& s = upload_pipeline::state();
  // The table is keyed by chunk while the callback knows only the request id, hence the linear
  // search.
  auto entry = std::find_if(s.presign_chunk_requests.begin(), s.presign_chunk_requests.end(),
                            [&](const auto& item) { return item.second.raw == id.raw; });
  bool changed = false;
  if (entry != s.presign_chunk_requests.end()) {
    // Copied, since the erase on the next line destroys the entry that holds it.
    const BlobIdAndChunkIdx key = entry->first;
    s.presign_chunk_requests.erase(entry);
    uint64_t records_commit = 0;
    auto records = s.presign_records_commits.find(key);
    if (records != s.presign_records_commits.end()) {
      records_commit = records->second;
      s.presign_records_commits.erase(records);
    }
    auto scope = s.presign_async_ids.find(key);
    if (scope != s.presign_async_ids.end()) {
      profiler_end(scope->second, 0, true);
      s.presign_async_ids.erase(scope);
    }
    BlobTransferState* transfer = nullptr;
    // A chunk written again meanwhile is no longer PRESIGNING, and its answer, signed for the old
    // hash, is dropped.
    if (chunk_is(key.blob_id, key.chunk_idx, ChunkState::PRESIGNING, &transfer)) {
      const std::string blob = blob_text(key.blob_id);
      bool success = false;
      if (state == Http2Request::ABORTED) {
        logger()->error("blob:{}[{}] presign aborted", blob, key.chunk_idx);
      } else {
        PresignedUrl url;
        Http2Request* request = state <= Http2Request::LAST_PROGRESS_STATE ? Http2::fetch_and_ref(id) : nullptr;
        if (request != nullptr) {
          std::string body;
          int status = -1;
          {
            std::lock_guard<std::mutex> lock(request->mutex);
            status = request->http_status;
            // Copied under the lock so that parsing runs without holding it.
            body.assign(request->response_body.data, request->response_body.size);
          }
          Http2::unref(id);
          // Stricter than the request's own 2xx rule: a 204, or a 200 with an empty body, counts
          // as a failed presign.
          success = status == 200 && !body.empty() && parse_presign_response(str(body), &url);
        }
        if (success) {
          logger()->debug("blob:{}[{}] presign success", blob, key.chunk_idx);
          url.records_commit = records_commit;
          transfer->chunk_states[key.chunk_idx] = ChunkState::READY_TO_UPLOAD;
          s.presigned_urls.emplace(key, std::move(url));
        } else {
          logger()->error("blob:{}[{}] presign failed", blob, key.chunk_idx);
        }
      }
      if (!success) {
        // Not READY_TO_HASH, as after most failed PUTs: no bytes were sent, so nothing puts the
        // hash in doubt.
        transfer->chunk_states[key.chunk_idx] = ChunkState::UPLOAD_FAILED;
        retry_tracker_schedule(key.blob_id, key.chunk_idx);
      }
      changed = true;
    }
  }
  // The presigns that end in one turn of the loop share one pass, as the
  // hash and upload results do.
  if (changed) EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
  TransfersManager::request_pipeline_pass();
  Http2::unref(id);
}

void upload_done(ThreadSafeEntityId id, Http2Request::State state, void*) {
  UploadPipelineState& s = upload_pipeline::state();
  auto entry = std::find_if(s.put_chunk_requests.begin(), s.put_chunk_requests.end(),
                            [&](const UploadRequest& put) { return put.http_request_id.raw == id.raw; });
  CacheFileRef cf_ref;
  bool changed = false;
  if (entry != s.put_chunk_requests.end()) {
    // These copies and the moved file reference must be taken before the erase, which destroys the
    // entry.
    const BlobId blob_id = entry->blob_id;
    const int chunk_index = entry->chunk_idx;
    cf_ref = std::move(entry->cache_file_ref);
    s.put_chunk_requests.erase(entry);
    BlobTransferState* transfer = nullptr;
    // If the chunk changed state while the PUT ran, the result is dropped, so that old bytes are
    // not recorded as the chunk's upload.
    if (chunk_is(blob_id, chunk_index, ChunkState::UPLOADING, &transfer)) {
      if (state == Http2Request::DONE) {
        // The uploaded bit is stored by the pass asked for below, with the
        // other results of this turn; the chunk stays UPLOADING until then.
        logger()->debug("blob:{}[{}] upload success", blob_text(blob_id), chunk_index);
        queue_chunk_result({ChunkResult::UPLOADED, blob_id, chunk_index, CHUNK_NONE});
      } else {
        upload_failed(id, state, blob_id, chunk_index, transfer);
        // Set on failure only; after a success the state has not changed yet, so there is nothing
        // to announce here.
        changed = true;
      }
    }
  }
  // Reached on every path, so the file reference is given back whether the PUT succeeded, failed
  // or no longer mattered.
  FileIO::unref(&cf_ref, FileIO::NO_LOCK);
  if (changed) EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
  TransfersManager::request_pipeline_pass();
  // Comes last because upload_failed still reads the request through this id.
  Http2::unref(id);
}

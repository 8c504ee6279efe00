/*
 * Carries one HTTP download from a built record to its final status. The builder assembles the
 * record in the caller's allocator, store_resource_request copies it into the shared list, and
 * queue ties that copy to a file stream and an HTTP request. When the stream ends, its callback
 * posts download_finished to the main loop, which settles the status, runs a tick and drops the
 * record. An abort and a completion can meet on the same download, so a shared set of aborted ids
 * decides which of them returns the download slot.
 */
#include "vemrafs/network/resource_request.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <spdlog/spdlog.h>

#include "abstract/base/assert.h"
#include "abstract/base/profiler_hooks.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/record_builder.h"
#include "common/http2/file_stream.h"
#include "common/http2/http2.h"
#include "common/http2/http_config.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "vemrafs/global.h"
#include "vemrafs/network/downloader.h"

namespace {

std::shared_ptr<spdlog::logger> resource_logger = create_logger("downloader");

// Static storage matters here: the request parameters keep a pointer to these arrays, not a copy.
constexpr int kWholeStatus[] = {200};
constexpr int kRangeStatus[] = {206};

// Appends the texts into one new string of the allocator.
ConstArray<char> concat(Allocator* allocator, std::initializer_list<ConstArray<char>> parts) {
  // Sizes are summed first so that a single allocation fits the whole text.
  uint64_t size = 0;
  for (ConstArray<char> part : parts) size += part.size;
  Array<char> out = allocator->alloc_array<char>(size);
  uint64_t at = 0;
  for (ConstArray<char> part : parts) {
    // An empty part may carry a null pointer, which memcpy must not receive even for zero bytes.
    if (part.size) std::memcpy(out.data + at, part.data, part.size);
    at += part.size;
  }
  return out;
}

// A view, not a copy: the string must outlive each use of the result.
ConstArray<char> text_of(const std::string& text) { return {text.size(), text.data()}; }

// On the main loop, once the download's stream has ended: the final status
// of the record, the download slot, one pass for the attached parts, and
// the record's removal.
void download_finished(int32_t id, uint64_t persisted, Http2Request::State state, int http_status) {
  ProfileScope scope("download_finished");
  bool found = false;
  {
    std::shared_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
    if (ResourceRequest* request = find_resource_request(id)) {
      found = true;
      // A zero id makes a later abort_resource_request skip the HTTP layer for this record.
      request->http_request_id = 0;
      request->range_current = persisted;
      request->time_to_last_byte = downloader_now_ms();
      resource_logger->trace("download finished for resource request {} (persisted {})", id, persisted);
      request->status = resource_request_final_status(request->status, persisted, request->range_max, state,
                                                      http_status);
    }
  }
  bool slot_given_back_by_abort;
  {
    std::lock_guard<std::mutex> lock(g_aborted_ids_mu);
    // An id found here was put in by abort_resource_request, which has already released the slot.
    // Erasing it settles the account, so the slot is not released twice.
    slot_given_back_by_abort = g_aborted_ids.erase(id) > 0;
  }
  // Runs before the check for a missing record, because a download whose record was erased early
  // still holds its slot.
  if (!slot_given_back_by_abort) release_download_slot();
  if (!found) return;
  // The tick comes before the removal so that attached parts can still read the final status. The
  // shared lock must be gone by now, since a shared_mutex cannot be upgraded to the exclusive lock
  // taken next.
  downloader_tick();
  std::unique_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
  std::erase_if(Downloader::resource_requests, [id](const Box<ResourceRequest>& box) { return box->id == id; });
}

}  // namespace

// ---- Builder -----------------------------------------------------------------

ResourceRequestBuilder::ResourceRequestBuilder(Allocator* allocator_in)
    : allocator(allocator_in), trackers(allocator_in) {
  VEMRAFS_ASSERT(this->allocator != nullptr);
  trackers.array.reserve(8);
  request = static_cast<ResourceRequest*>(allocator->alloc_zeroed(ResourceRequest::FIXED_SIZE));
  // The size sits above the kind byte: 192 gives 0xC000, and setting kind BLOB then makes it
  // 0xC001.
  ResourceRequest::set_size_of(request, ResourceRequest::FIXED_SIZE);
}

void ResourceRequestBuilder::append_url(ConstArray<char> url) {
  // The helper receives the address of the request pointer and may replace it, so read the member
  // again afterwards instead of keeping an older pointer.
  Array<char> copy = copy_array_into<char>(allocator, &request, url, 4);
  request->url.set(copy);
}

void ResourceRequestBuilder::init_blob_request(ConstArray<char> remote_uri, uint64_t range_min, uint64_t range_max) {
  ResourceRequest::set_kind(request, ResourceRequest::BLOB);
  request->time_started = downloader_now_ms();
  request->range_min = range_min;
  request->range_current = range_min;
  request->range_max = range_max;
  ConstArray<char> blob_text = BlobId::to_string(allocator, request->blob_id);
  append_url(concat(allocator, {remote_uri, str("/blob/"), blob_text, str(".data")}));
}

void ResourceRequestBuilder::init_chunk_request(ConstArray<char> remote_uri, int chunk_index, int chunk_size,
                                                const Hash16& chunk_id) {
  ResourceRequest::set_kind(request, ResourceRequest::CHUNK);
  request->time_started = downloader_now_ms();
  // Widened before multiplying: index 256 times 8 MiB is 2^31, which no longer fits a 32-bit int.
  // Index 3 starts at byte 25165824.
  request->range_min = static_cast<uint64_t>(chunk_index) * BlobDraft::CHUNK_SIZE;
  request->range_current = request->range_min;
  request->range_max = request->range_min + static_cast<uint64_t>(chunk_size);
  // The chunk's address names its length in bytes and its MD5 id.
  std::string length = std::to_string(chunk_size);
  ConstArray<char> id_text = Hash16::to_string(allocator, chunk_id);
  append_url(concat(allocator, {remote_uri, str("/chunk/"), text_of(length), str("-"), id_text, str(".data")}));
}

void ResourceRequestBuilder::add_tracker(const ResourceRequest::ReadAheadTracker& tracker) { trackers.set(tracker); }

ResourceRequest* ResourceRequestBuilder::finish() {
  VEMRAFS_ASSERT(this->request->range_min < this->request->range_max);
  VEMRAFS_ASSERT(this->request->range_max <= this->request->file_size);
  // 8-byte aligned (so also 4-byte aligned): the trackers hold u64 keys.
  ConstArray<ResourceRequest::ReadAheadTracker> sorted(trackers.array.size, trackers.array.data);
  // Trackers are held apart in the ordered set until now, so one added after this call does not
  // reach the record.
  Array<ResourceRequest::ReadAheadTracker> copy =
      copy_array_into<ResourceRequest::ReadAheadTracker>(allocator, &request, sorted, 8);
  request->trackers.set(copy);
  return request;
}

// ---- The list ----------------------------------------------------------------

ResourceRequest* store_resource_request(const ResourceRequest* built) {
  std::unique_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
  Downloader::resource_requests.push_back(Box<ResourceRequest>::create(built));
  return Downloader::resource_requests.back().get();
}

void erase_resource_request(ResourceRequest* request) {
  std::unique_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
  // Matches by address, so the caller's pointer dangles once this returns.
  std::erase_if(Downloader::resource_requests,
                [request](const Box<ResourceRequest>& box) { return box.get() == request; });
}

// ---- Queueing, completion, abort -----------------------------------------------

bool queue(CacheFileRef cache_file, ResourceRequest* request, ConstArray<char> token) {
  ProfileScope scope("Downloader::queue");
  // The callback captures the id and not the pointer, because the record may be erased before the
  // stream ends.
  int32_t id = request->id;
  FileStream* stream = FileStream::start_net_to_disk(
      std::move(cache_file), request->range_min, request->range_max,
      [id](uint64_t persisted, Http2Request::State state, int http_status) {
        io_context_post([=] { download_finished(id, persisted, state, http_status); });
      });
  if (stream == nullptr) {
    resource_logger->error("no file stream for resource request {}", id);
    request->status = RequestStatus::ERR;
    // Without a stream no completion will come to return the slot, so it is done here.
    release_download_slot();
    return false;
  }
  ThreadSafeEntityId stream_id = FileStream::get_file_stream_id(stream);

  AllocatorFixed<4096> allocator;
  Http2RequestBuilder builder(&allocator);
  builder.set_header("Authorization", concat(&allocator, {str("Bearer "), token}))
      .set_header("User-Agent", text_of(global::user_agent));
  Http2RequestParams* params = builder.params;
  params->url = request->url.get();
  params->receive_file_stream = stream_id;
  params->use_signed_url_cache = true;
  // A negative setting is raised to 0 before the cast; otherwise -1 would become 4294967295
  // retries.
  params->max_retries = static_cast<uint32_t>(std::max<int32_t>(0, g_http_config.max_retries));
  params->retry_base_ms = static_cast<uint64_t>(std::max<int32_t>(0, g_http_config.retry_base_delay_ms));
  params->retry_max_ms = static_cast<uint64_t>(std::max<int32_t>(0, g_http_config.retry_max_delay_ms));
  params->overload_base_ms = HttpConfig::OVERLOAD_BASE_MS;
  params->overload_max_ms = static_cast<uint64_t>(std::max<int32_t>(0, g_http_config.retry_max_overload_backoff_ms));
  // For a chunk, range_min is its place in the blob, not in the fetched object, so sending it as a
  // range would ask for the wrong bytes. For a blob of 1000 bytes, 0 to 1000 goes without a range,
  // while 0 to 500 needs one.
  bool whole_object = ResourceRequest::kind_of(request) == ResourceRequest::CHUNK ||
                      (request->range_min == 0 && request->range_max == request->file_size);
  if (whole_object) {
    params->accepted_statuses = {1, kWholeStatus};
  } else {
    builder.set_range(static_cast<int64_t>(request->range_min), static_cast<int64_t>(request->range_max));
    // A 200 reply would carry the object from byte 0, and those bytes would be stored from
    // range_min on.
    params->accepted_statuses = {1, kRangeStatus};
  }

  ThreadSafeEntityId http_id = Http2::queue(params);
  if (!http_id) {
    resource_logger->error("the HTTP layer refused resource request {}", id);
    // The stream's completion, run by this last release, gives the slot back.
    FileStream::unref(stream_id);
    // The completion is only posted, so it runs after this line. If the record is still listed, it
    // finds ERR and resource_request_final_status keeps it.
    request->status = RequestStatus::ERR;
    return false;
  }
  request->time_queued = downloader_now_ms();
  // The completion is posted to the loop this function runs on, so it cannot clear the id before
  // it is written here.
  request->http_request_id = http_id.raw;
  request->file_stream_id = stream_id.raw;
  return true;
}

RequestStatus resource_request_final_status(RequestStatus recorded, uint64_t range_current, uint64_t range_max,
                                            uint8_t http_state, int http_status) {
  if (recorded == RequestStatus::ERR_HTTP_NOT_FOUND) return recorded;
  // Stored bytes outweigh a recorded error other than not-found: with range_max 1000, reaching
  // 1000 is SUCCESS even after ERR_TIMED_OUT, while 600 goes on to the checks below.
  if (range_current >= range_max) return RequestStatus::SUCCESS;
  // ACTIVE, the usual recorded status, is below SUCCESS and falls through to the HTTP state.
  if (recorded > RequestStatus::SUCCESS) return recorded;
  switch (http_state) {
    case Http2Request::DONE: return RequestStatus::ERR_HTTP_NETWORK_FAILED;  // completed, but short
    case Http2Request::ERR_TIMEOUT: return RequestStatus::ERR_TIMED_OUT;
    case Http2Request::ABORTED: return RequestStatus::ERR_HTTP_ABORTED;
    default: break;
  }
  if (http_state > Http2Request::LAST_PROGRESS_STATE && http_status == 404) return RequestStatus::ERR_HTTP_NOT_FOUND;
  return RequestStatus::ERR_HTTP_NETWORK_FAILED;
}

void abort_resource_request(const ResourceRequest* request) {
  int32_t id = request->id;
  if (request->status == RequestStatus::ACTIVE) {
    bool first_abort;
    {
      std::lock_guard<std::mutex> lock(g_aborted_ids_mu);
      // The status stays ACTIVE after an abort, so a second call would pass the check above. Only
      // the first insertion of the id releases the slot.
      first_abort = g_aborted_ids.insert(id).second;
    }
    if (first_abort) release_download_slot();
  }
  // Fallback when the request or its stream can no longer be resolved: the last recorded progress,
  // but never below the start.
  uint64_t persisted = std::max(request->range_min, request->range_current);
  if (request->http_request_id != 0) {
    ThreadSafeEntityId http_id(request->http_request_id);
    if (Http2::fetch_and_ref(http_id) != nullptr) {
      ThreadSafeEntityId stream_id(request->file_stream_id);
      if (FileStream* stream = FileStream::fetch_and_ref(stream_id)) {
        // Progress is read before the abort below, while the stream can still be reached.
        persisted = FileStream::get_bytes_persisted(stream);
        FileStream::unref(stream_id);
      }
      Http2::unref(http_id);
    }
    Http2::abort(http_id);
  }
  int64_t now = downloader_now_ms();
  for (RangeRequest& part : Downloader::range_requests) {
    if (part.status != RequestStatus::ACTIVE || part.resource_request_id != id) continue;
    part.status = RequestStatus::QUEUED;
    // Detaching the part keeps the aborted download's outcome from being applied to it.
    part.resource_request_id = -1;
    if (part.is_pinning) part.not_before = now + PINNING_RETRY_DELAY_MS;
    // A part from 100 to 1000 with 400 persisted resumes at 400. The strict bounds keep the start
    // from moving backwards and the part from becoming empty.
    if (part.range_min < persisted && persisted < part.range_max) part.range_min = persisted;
  }
}

void arm_persist_signal(const ResourceRequest* request, uint64_t position) {
  ThreadSafeEntityId stream_id(request->file_stream_id);
  bool armed = false;
  if (FileStream* stream = FileStream::fetch_and_ref(stream_id)) {
    // The callback captures nothing, so it stays valid even if the record is erased before the
    // signal fires.
    armed = FileStream::set_signal_disk(stream, position, [] { io_context_post(downloader_tick); });
    FileStream::unref(stream_id);
  }
  // No signal will fire in this case, so the pass is posted here or the waiter would miss it.
  // Posting also keeps it from running inside the caller.
  if (!armed) io_context_post(downloader_tick);
}

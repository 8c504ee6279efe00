#include "vemrafs/network/downloader.h"

#include <chrono>

#include "abstract/base/assert.h"
#include "common/http2/file_stream.h"
#include "common/http2/http2.h"
#include "common/http2/stats.h"
#include "abstract/base/profiler_hooks.h"

std::vector<ReadRequest> Downloader::read_requests;
std::vector<RangeRequest> Downloader::range_requests;
std::vector<Box<ResourceRequest>> Downloader::resource_requests;
std::shared_mutex Downloader::lock_resource_requests;
int64_t Downloader::last_update_time = 0;
std::atomic<uint32_t> Downloader::read_request_id_counter{0};

std::atomic<int32_t> g_active_downloads{0};
std::set<int32_t> g_aborted_ids;
std::mutex g_aborted_ids_mu;

namespace {

// A running download that no reader follows (priority 0, no read-ahead
// tracker) is cut once it has stored the bytes that a reader is likely to
// wait for; beyond this much it would only hold a slot.
constexpr uint64_t UNFOLLOWED_DOWNLOAD_CUT_BYTES = 4 * 1024 * 1024;

int32_t next_resource_request_id = 0;

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

void settle_running_parts() {
  std::shared_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
  for (RangeRequest& part : Downloader::range_requests) {
    if (part.status != RequestStatus::ACTIVE) continue;
    VEMRAFS_ASSERT(part.resource_request_id != -1);
    const ResourceRequest* download = find_resource_request(part.resource_request_id);
    VEMRAFS_ASSERT(download != nullptr);
    if (download->range_current >= part.range_max) {
      part.status = RequestStatus::SUCCESS;
    } else if (download->status == RequestStatus::SUCCESS) {
      part.status = RequestStatus::ERR_HTTP_CONTENT_WRONG;
    } else if (request_status_is_error(download->status)) {
      part.status = download->status;
    }
  }
}

}  // namespace

uint32_t Downloader::get_next_read_request_id() {
  uint32_t id = read_request_id_counter.fetch_add(1) + 1;
  // 0 names no request: the wrap hands out the next value instead.
  while (id == 0) id = read_request_id_counter.fetch_add(1) + 1;
  return id;
}

int32_t Downloader::get_next_resource_request_id() { return ++next_resource_request_id; }

bool try_acquire_download_slot() {
  if (Stats::is_rate_limited(Stats::DOWNLOADS_KEY, steady_now_ns())) return false;
  int32_t in_use = g_active_downloads.load();
  while (in_use < Stats::effective_download_concurrency(Stats::DOWNLOADS_KEY)) {
    if (g_active_downloads.compare_exchange_weak(in_use, in_use + 1)) return true;
  }
  return false;
}

void release_download_slot() {
  VEMRAFS_ASSERT(g_active_downloads.load(std::memory_order_relaxed) > 0);
  g_active_downloads.fetch_sub(1);
}

ResourceRequest* find_resource_request(int32_t id) {
  for (Box<ResourceRequest>& box : Downloader::resource_requests) {
    if (box->id == id) return box.get();
  }
  return nullptr;
}

void downloader_tick() {
  ProfileScope scope("Downloader::downloader_tick");
  follow_running_downloads();
  settle_running_parts();
  Downloader::last_update_time = downloader_now_ms();
}

int64_t downloader_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

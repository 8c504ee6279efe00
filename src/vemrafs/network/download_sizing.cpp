// How large a new download is, and how long a download is expected to take:
// the adaptive size, the end of a blob download and the time estimates
// that decide whether a part joins a running download.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "abstract/base/assert.h"
#include "abstract/base/dynamic_array.h"
#include "common/file_io/cache_file_meta.h"
#include "common/file_io/file_io.h"
#include "common/http2/http_config.h"
#include "common/http2/stats.h"
#include "vemrafs/network/downloader.h"

namespace {

constexpr uint64_t PAGE_MASK = CACHE_PAGE_SIZE - 1;
// Without estimates: this much latency, and this long per MiB.
constexpr double DEFAULT_LATENCY_MS = 250.0;
constexpr float DEFAULT_MS_PER_MIB = 250.0f;
constexpr float MIB = 1048576.0f;
// A new download waits for its connection on top of the round trip.
constexpr double NEW_DOWNLOAD_SETUP_MS = 250.0;

uint64_t config_size(int64_t value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }

// Milliseconds to transfer that many bytes at b bytes per second.
double transfer_ms(uint64_t bytes, double bandwidth_bps) {
  if (bandwidth_bps > 0) return static_cast<double>(bytes) / bandwidth_bps * 1000.0;
  return static_cast<float>(bytes) / MIB * DEFAULT_MS_PER_MIB;
}

}  // namespace

uint64_t compute_adaptive_chunk_size() {
  uint64_t min_size = config_size(g_http_config.min_chunk_size);
  uint64_t max_size = config_size(g_http_config.max_chunk_size);
  double bandwidth_bps = 0, rtt_s = 0;
  Stats::get_best_estimate(&bandwidth_bps, &rtt_s);
  if (bandwidth_bps <= 0 || rtt_s <= 0) return min_size;
  auto size = static_cast<uint64_t>(bandwidth_bps * rtt_s) & ~PAGE_MASK;
  size = std::min(size, max_size);
  return std::max(size, min_size);
}

uint64_t blob_download_end(const ReadRequest& read, uint64_t range_min, uint64_t range_max, uint64_t file_size,
                           const CacheFileRef& cache_file, const CacheFileLock& lock) {
  uint64_t size = read.chunk_size;
  if (size == 0) {
    size = std::max(range_max - range_min, compute_adaptive_chunk_size());
    if (size < CACHE_PAGE_SIZE + 1) size = CACHE_PAGE_SIZE;
    int32_t doublings = std::clamp<int32_t>(std::min<int32_t>(read.doublings, g_http_config.max_doublings), 0, 32);
    size <<= doublings;
  }
  uint64_t capped = std::min(size, config_size(g_http_config.max_chunk_size));
  capped = (capped + PAGE_MASK) & ~PAGE_MASK;
  uint64_t end = std::min(std::max(range_min + capped, range_max), file_size);
  if (end <= range_max) return end;

  // Read ahead only into the gap the part begins: bytes present beyond it
  // are not fetched again.
  AllocatorFixed<1024> scratch;
  DynamicArray<MissingRange> missing(&scratch);
  FileIO::identify_missing_ranges(&missing, cache_file, lock, range_min, end);
  if (!missing.empty() && missing[0].offset_min <= range_max && range_max <= missing[0].offset_max) {
    return missing[0].offset_max;
  }
  return range_max;
}

uint64_t read_ahead_end(size_t self, const BlobId& blob, uint64_t range_max, uint64_t end) {
  auto stop_at = [&](uint64_t begin, uint64_t finish) {
    if (finish <= range_max || begin >= end) return;
    end = std::max(begin, range_max);
  };
  for (size_t i = 0; i < Downloader::range_requests.size(); ++i) {
    const RangeRequest& other = Downloader::range_requests[i];
    if (i == self || other.status != RequestStatus::QUEUED || !BlobId::equal(other.blob_id, blob)) continue;
    stop_at(other.range_min, other.range_max);
  }
  std::shared_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
  for (const Box<ResourceRequest>& box : Downloader::resource_requests) {
    const ResourceRequest* download = box.get();
    if (download->status != RequestStatus::ACTIVE || !BlobId::equal(download->blob_id, blob)) continue;
    stop_at(download->range_min, download->range_max);
  }
  return end;
}

double estimate_time_to_satisfy_range(const ResourceRequest* download, uint64_t range_min, uint64_t range_max) {
  VEMRAFS_ASSERT_MSG(download->range_min <= range_min, "resource_req->range_min <= range_min");
  VEMRAFS_ASSERT_MSG(download->range_max >= range_max, "resource_req->range_max >= range_max");
  double bandwidth_bps = 0, rtt_s = 0;
  Stats::get_average_estimate(&bandwidth_bps, &rtt_s);
  double latency_ms = rtt_s > 0 ? rtt_s * 1000.0 : DEFAULT_LATENCY_MS;
  double ms = 0;
  if (download->time_to_first_byte == 0) {
    ms = std::max(0.0, static_cast<double>(download->time_started) + latency_ms -
                           static_cast<double>(downloader_now_ms()));
  }
  if (download->range_current < range_max) ms += transfer_ms(range_max - download->range_current, bandwidth_bps);
  return ms;
}

double estimate_time_of_new_download(uint64_t range_min, uint64_t range_max) {
  double bandwidth_bps = 0, rtt_s = 0;
  Stats::get_average_estimate(&bandwidth_bps, &rtt_s);
  double setup_ms = rtt_s > 0 ? rtt_s * 1000.0 + NEW_DOWNLOAD_SETUP_MS : 2 * NEW_DOWNLOAD_SETUP_MS;
  return transfer_ms(range_max - range_min, bandwidth_bps) + setup_ms;
}

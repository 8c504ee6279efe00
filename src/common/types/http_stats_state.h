// HttpStatsState and HttpPoolStats: the HTTP client's statistics answer
// ("status:http"), one HttpPoolStats per statistics entry (connection pool)
// and a snapshot of the HTTP tuning in force; and their builders.
//
// HttpPoolStats (344 bytes, little-endian):
//   0    u32       record size, always 344
//   4    char[256] pool name, zero-terminated within the 256 bytes
//   260  4 zero bytes
//   264  i64       statistics key
//   272  double    bandwidth estimate, bytes per second
//   280  double    last, 288 minimum, 296 smoothed and 304 slowly smoothed
//                  round-trip time, seconds
//   312  u32       active connections
//   316  u32       effective download and 320 upload concurrency
//   324  u32       consecutive HTTP 429 answers, 328 HTTP 5xx answers,
//                  332 transport errors
//   336  i64       end of the rate limiting, steady-clock nanoseconds
// HttpStatsState (200-byte fixed part):
//   0    u32       record size; 4 zero bytes
//   8    i64       captured time, steady-clock nanoseconds
//   16..187        the tuning snapshot (fields below, in order); it holds
//                  neither initial AIMD window, keeps the two low-speed
//                  settings as limit then time, and seq_tolerance as its
//                  low 32 bits
//   188  RelArray<RelPointer<HttpPoolStats>> the pools
//   196  4 zero bytes
// Inside an HttpStatsState a pool is only 4-byte aligned: read its 64-bit
// fields with memcpy or from an aligned copy.
//
// Thread safety: a received record is immutable; validators only read. A
// builder and its allocator belong to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/types/rel_pointer.h"

struct HttpPoolStats {
  static constexpr uint64_t NAME_BYTES = 256;

  uint32_t record_size;
  char name[NAME_BYTES];
  uint8_t reserved_260[4];
  int64_t key;
  double bandwidth_bps;
  double last_rtt_s;
  double min_rtt_s;
  double rtt_short_s;
  double rtt_long_s;
  uint32_t active_connections;
  uint32_t effective_downloads;
  uint32_t effective_uploads;
  uint32_t consecutive_429s;
  uint32_t count_5xx;
  uint32_t count_transport_errors;
  int64_t rate_limited_until_ns;

  static uint32_t size_of(const HttpPoolStats* stats) { return stats->record_size; }

  // A zeroed record of size 344 in the allocator holding the name (cut to
  // 255 bytes); the caller fills the figures.
  static HttpPoolStats* build(Allocator* allocator, ConstArray<char> name);

  // The fixed part and the declared size lie in the buffer.
  static bool is_valid(const HttpPoolStats* stats, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(HttpPoolStats) == 344);
static_assert(offsetof(HttpPoolStats, key) == 264);
static_assert(offsetof(HttpPoolStats, rtt_short_s) == 296);
static_assert(offsetof(HttpPoolStats, active_connections) == 312);
static_assert(offsetof(HttpPoolStats, count_transport_errors) == 332);
static_assert(offsetof(HttpPoolStats, rate_limited_until_ns) == 336);

struct HttpStatsState {
  uint32_t record_size;
  uint8_t reserved_4[4];
  int64_t captured_time_ns;
  int32_t max_connections;
  int32_t max_concurrent_downloads;
  int32_t max_concurrent_uploads;
  int32_t low_speed_limit_bytes;
  int32_t low_speed_time_sec;
  uint32_t max_retries;
  int32_t retry_base_delay_ms;
  int32_t retry_max_delay_ms;
  int32_t retry_max_overload_backoff_ms;
  int32_t file_stream_threads;
  uint64_t warmup_chunk_small;
  uint64_t warmup_chunk_large;
  uint64_t small_file_threshold;
  uint64_t small_file_bulk_chunk;
  uint64_t seed_chunk;
  int32_t max_doublings;
  int32_t seq_tolerance;
  uint64_t prefetch_trigger_distance_bytes;
  int32_t parallel_prefetches;
  uint8_t reserved_116[4];
  uint64_t min_chunk_size;
  uint64_t max_chunk_size;
  double ewma_alpha;
  int32_t aimd_floor;
  int32_t aimd_additive_increase;
  int32_t aimd_successes_to_grow;
  int32_t fuse_read_error_timeout_ms;
  int32_t fuse_read_active_timeout_ms;
  uint32_t winfsp_read_error_timeout_ms;
  uint32_t winfsp_read_active_timeout_ms;
  int32_t presign_request_timeout_ms;
  int32_t download_active_expiry_ms;
  int32_t rate_limit_backoff_base_ms;
  int32_t rate_limit_backoff_max_ms;
  RelArray<RelPointer<HttpPoolStats>> pools;
  uint8_t reserved_196[4];

  static uint32_t size_of(const HttpStatsState* state) { return state->record_size; }
  static void set_size_of(HttpStatsState* state, uint32_t size) { state->record_size = size; }

  // The fixed part and declared size lie in the buffer, and every element
  // of the pool table names an HttpPoolStats that passes its check. Null
  // elements fail.
  static bool is_valid(const HttpStatsState* state, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(HttpStatsState) == 200);
static_assert(offsetof(HttpStatsState, captured_time_ns) == 8);
static_assert(offsetof(HttpStatsState, low_speed_limit_bytes) == 28);
static_assert(offsetof(HttpStatsState, warmup_chunk_small) == 56);
static_assert(offsetof(HttpStatsState, seq_tolerance) == 100);
static_assert(offsetof(HttpStatsState, prefetch_trigger_distance_bytes) == 104);
static_assert(offsetof(HttpStatsState, min_chunk_size) == 120);
static_assert(offsetof(HttpStatsState, ewma_alpha) == 136);
static_assert(offsetof(HttpStatsState, fuse_read_error_timeout_ms) == 156);
static_assert(offsetof(HttpStatsState, rate_limit_backoff_max_ms) == 184);
static_assert(offsetof(HttpStatsState, pools) == 188);

// Builds an HttpStatsState in the caller's allocator: it starts as 200 zero
// bytes of size 200 with the captured time. The caller fills the tuning
// snapshot through record() after set_pools (the record may move while it
// grows: only the pointer that record() returned last is valid).
class HttpStatsStateBuilder {
 public:
  HttpStatsStateBuilder(Allocator* allocator, int64_t captured_time_ns);
  HttpStatsStateBuilder(const HttpStatsStateBuilder&) = delete;
  HttpStatsStateBuilder& operator=(const HttpStatsStateBuilder&) = delete;

  // Copies the pools in the given order. REQUIRES: called at most once.
  void set_pools(ConstArray<const HttpPoolStats*> pools);
  HttpStatsState* record() { return record_; }

 private:
  Allocator* allocator_;
  HttpStatsState* record_;
};

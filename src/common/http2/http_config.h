// HttpConfig: the one process-wide record of HTTP and transfer tuning values
// (connection limits, low-speed limits, retry policy, file-stream threads,
// read-ahead and chunk sizes, prefetching, adaptive concurrency, mount read
// timeouts). Its single instance g_http_config starts with the compiled-in
// defaults below; nothing loads it from a file or the database. The
// config:http command changes fields of the running daemon; the HTTP layer,
// the file streams, authentication, the transfer engine and the file-system
// read path read the fields whenever they need them, so a change takes
// effect at the next read. Two fields are read once at start-up only:
// max_connections (when the HTTP thread makes its multi handle) and
// file_stream_threads (when the file-stream workers start).
//
// Thread safety: any thread may read or write any field at any time. Each
// field is its own relaxed atomic: a reader sees either the old or the new
// value of a field, never a torn one, and may see a new value of one field
// beside an old value of another. No reader relies on two fields changing
// together.
//
// Invariants the readers assume but nothing enforces: sizes are positive,
// min_chunk_size <= max_chunk_size, aimd_floor <= both concurrency maxima,
// ewma_alpha lies in (0, 1].
#pragma once

#include <atomic>
#include <cstdint>

// A field of HttpConfig: reads and writes are relaxed atomic operations
// that look like plain ones (`int n = g_http_config.max_retries;`,
// `g_http_config.max_retries = 5;`).
template <typename T>
class HttpConfigField {
 public:
  constexpr HttpConfigField(T initial) : value_(initial) {}  // NOLINT: implicit for the defaults
  HttpConfigField(const HttpConfigField&) = delete;
  HttpConfigField& operator=(const HttpConfigField&) = delete;

  T load() const { return value_.load(std::memory_order_relaxed); }
  void store(T value) { value_.store(value, std::memory_order_relaxed); }

  operator T() const { return load(); }  // NOLINT: reads like the plain field
  HttpConfigField& operator=(T value) {
    store(value);
    return *this;
  }

 private:
  std::atomic<T> value_;
  static_assert(std::atomic<T>::is_always_lock_free);
};

struct HttpConfig {
  // Connection pool.
  HttpConfigField<int32_t> max_connections{81};           // read at HTTP thread start only
  HttpConfigField<int32_t> max_concurrent_downloads{60};  // upper bound of the download window
  HttpConfigField<int32_t> max_concurrent_uploads{20};    // upper bound of the upload window
  // Curl per-request.
  HttpConfigField<int32_t> low_speed_time_sec{30};     // seconds below the limit before a timeout
  HttpConfigField<int32_t> low_speed_limit_bytes{100};  // bytes per second counted as too slow
  // Retry policy (copied into each request's params by its creator).
  HttpConfigField<int32_t> max_retries{3};
  HttpConfigField<int32_t> retry_base_delay_ms{1000};
  HttpConfigField<int32_t> retry_max_delay_ms{16000};
  HttpConfigField<int32_t> retry_max_overload_backoff_ms{300000};  // cap after HTTP 429 or 502
  // Disk I/O.
  HttpConfigField<int32_t> file_stream_threads{4};  // read when the workers start only
  // Chunk policy (bytes).
  HttpConfigField<int64_t> warmup_chunk_small{4194304};
  HttpConfigField<int64_t> warmup_chunk_large{8388608};
  HttpConfigField<int64_t> small_file_threshold{268435456};
  HttpConfigField<int64_t> small_file_bulk_chunk{8388608};
  HttpConfigField<int64_t> seed_chunk{1048576};
  HttpConfigField<int32_t> max_doublings{4};
  HttpConfigField<int64_t> seq_tolerance{65536};
  // Prefetcher.
  HttpConfigField<int64_t> prefetch_trigger_distance_bytes{8388608};
  HttpConfigField<int32_t> parallel_prefetches{8};
  // Adaptive chunk sizing (bytes).
  HttpConfigField<int64_t> min_chunk_size{8388608};
  HttpConfigField<int64_t> max_chunk_size{33554432};
  // EWMA / AIMD.
  HttpConfigField<double> ewma_alpha{0.25};
  HttpConfigField<int32_t> aimd_floor{2};
  HttpConfigField<int32_t> aimd_additive_increase{1};
  HttpConfigField<int32_t> aimd_successes_to_grow{8};
  HttpConfigField<int32_t> aimd_initial_uploads{16};    // 0 or less: max_concurrent_uploads
  HttpConfigField<int32_t> aimd_initial_downloads{16};  // 0 or less: max_concurrent_downloads
  // Mount read timeouts (ms).
  HttpConfigField<int32_t> fuse_read_error_timeout_ms{360000};
  HttpConfigField<int32_t> fuse_read_active_timeout_ms{15000};
  // A read of missing bytes gives up this long after its drive's connection
  // was cut off from the server, rather than waiting out the error time-out.
  HttpConfigField<int32_t> fuse_read_offline_grace_ms{15000};
  // Counterparts for a mount driver this system does not have; kept so the
  // printed and reported layout is complete.
  HttpConfigField<int32_t> winfsp_read_error_timeout_ms{30000};
  HttpConfigField<int32_t> winfsp_read_active_timeout_ms{5000};
  // Per-direction tuning (ms).
  HttpConfigField<int32_t> presign_request_timeout_ms{60000};
  HttpConfigField<int32_t> download_active_expiry_ms{120000};
  HttpConfigField<int32_t> rate_limit_backoff_base_ms{1000};  // first pause after HTTP 429
  HttpConfigField<int32_t> rate_limit_backoff_max_ms{64000};

  // The overload backoff base that request creators put into their params
  // beside the three retry fields above.
  static constexpr uint64_t OVERLOAD_BASE_MS = 10000;
};

extern HttpConfig g_http_config;

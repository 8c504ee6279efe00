// Stats: per-pool transfer statistics and adaptive concurrency.
//
// For each stats key the table keeps smoothed estimates of bandwidth and
// first-byte delay, counters of overload signals (HTTP 429, 5xx, transport
// errors), a pause after HTTP 429, and two AIMD concurrency windows that
// grow by a step after a run of clean completions and halve on any
// overload. The HTTP thread feeds one sample per completed stream transfer;
// the transfer engine asks how many downloads and uploads may run, whether a
// pool is paused, and for estimates to size its chunks. Two keys are in use:
// -2, the pool "downloads" (every request without a send stream), and -3,
// the pool "uploads" (POST or PUT reading a send stream).
//
// The tuning values (windows, floor, step, alpha, 429 backoff) are read from
// g_http_config at each use.
//
// Thread safety: every function may be called on any thread. g_table_mutex
// guards entry creation, the floating-point estimates and the queries over
// them; connection counts, counters, windows and the 429 pause are atomics
// changed without it. record_completion runs only on the HTTP thread, so a
// window's read-modify-write has one writer apart from the clamp.
#pragma once

#include <atomic>
#include <cstdint>

struct HostContext {
  uint64_t key;     // 0 = free entry
  char name[256];   // NUL-terminated
  double bandwidth_bps;  // smoothed throughput; 0 = no sample yet
  double last_rtt_s;     // last first-byte delay
  double min_rtt_s;
  double rtt_short_s;    // first-byte delay smoothed with ewma_alpha
  double rtt_long_s;     // ... with half of ewma_alpha
  std::atomic<int32_t> active_connections;
  std::atomic<int64_t> rate_limited_until_ns;  // steady clock
  std::atomic<int32_t> consecutive_429s;
  std::atomic<int32_t> count_5xx;
  std::atomic<int32_t> count_curl_errors;
  std::atomic<int32_t> eff_dl;  // download window
  std::atomic<int32_t> eff_ul;  // upload window
  std::atomic<int32_t> dl_successes;
  std::atomic<int32_t> ul_successes;
};

struct Stats {
  static constexpr uint64_t DOWNLOADS_KEY = static_cast<uint64_t>(-2);
  static constexpr uint64_t UPLOADS_KEY = static_cast<uint64_t>(-3);
  static constexpr uint64_t TABLE_SIZE = 64;

  // One completed stream transfer, as the HTTP thread reports it.
  struct Sample {
    uint64_t key;
    int64_t start_ns;       // steady clock when added to the multi handle
    int64_t first_byte_ns;  // steady clock of the first response header line
    int64_t end_ns;
    uint64_t bytes_down;
    uint64_t bytes_up;
    int32_t http_status;
    int32_t curl_code;
    bool is_upload;
  };

  // Clears every entry, then sets up "downloads" and "uploads". True.
  static bool init();
  // Clears every entry.
  static void destroy();

  // 64-bit FNV-1a of the bytes; 0 becomes 1; null gives 0.
  static uint64_t hash_hostname(const char* name);
  // Null for key 0; else the key's entry, taken over (cleared) when another
  // key holds it, with the name (at most 255 characters) and start windows.
  static HostContext* get_or_create(uint64_t key, const char* name);
  // The entry only when it holds exactly this nonzero key; no lock.
  static HostContext* get(uint64_t key);

  // Folds one sample into its key's estimates, counters, 429 pause and
  // window. Samples of keys without an entry are ignored. HTTP thread.
  static void record_completion(const Sample* sample);

  static bool is_rate_limited(uint64_t key, int64_t now_ns);
  // The download window, never below 4; max_concurrent_downloads for a key
  // without an entry.
  static int effective_download_concurrency(uint64_t key);
  // The upload window; max_concurrent_uploads for a key without an entry.
  static int effective_upload_concurrency(uint64_t key);

  static void connection_opened(uint64_t key);
  // A decrement from 0 or below leaves 0.
  static void connection_closed(uint64_t key);

  // Lowers every window to the configured maxima.
  static void clamp_effective_to_configured();
  // Puts the key's upload window back to its start value: the failures of
  // a time the server could not be reached say nothing of its load.
  static void restart_upload_window(uint64_t key);

  // Mean bandwidth and mean short delay over entries with a sample; 0 and 0
  // when none. Either output may be null.
  static void get_average_estimate(double* bandwidth_bps, double* rtt_s);
  // The highest bandwidth and its entry's short delay (first in table order
  // on a tie); 0 and 0 when none. Either output may be null.
  static void get_best_estimate(double* bandwidth_bps, double* rtt_s);

  // Calls fn with every entry that has a key, in table order, under the lock.
  static void for_each_host(void (*fn)(const HostContext* host, void* user_data), void* user_data);
};

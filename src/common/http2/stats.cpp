/*
 * Keeps a fixed table of 64 entries addressed by the low bits of the key, without probing, so a
 * slot serves one key at a time. init makes the two pool entries and has to run before the first
 * sample is reported, since samples for a key without an entry are dropped. Each sample updates
 * the estimates under the mutex, is then classed as overload or success, may set the 429 pause,
 * and finally moves the concurrency window that the query functions report.
 */
#include "common/http2/stats.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/http2/http_config.h"

namespace {

constexpr uint64_t FNV_OFFSET_BASIS = 14695981039346656037ull;
constexpr uint64_t FNV_PRIME = 1099511628211ull;
// A reported download window below this reads as this.
constexpr int32_t MIN_REPORTED_DOWNLOAD_CONCURRENCY = 4;
// Samples shorter than this give no throughput: the rate would be noise.
constexpr double MIN_THROUGHPUT_INTERVAL_S = 0.001;
// Bounds the shift in record_completion, so a long run of 429s cannot shift a 64-bit value by its
// full width.
constexpr uint32_t MAX_RATE_LIMIT_DOUBLINGS = 30;

HostContext g_table[Stats::TABLE_SIZE];
std::mutex g_table_mutex;

// The mask equals a modulo only while TABLE_SIZE is a power of two. Key -2 lands in slot 62 and -3
// in slot 61. Keys with equal low six bits share a slot, so callers must compare the stored key
// before using the entry.
HostContext& entry_for(uint64_t key) { return g_table[key & (Stats::TABLE_SIZE - 1)]; }

// An initial value of 0 or less means starting at the maximum. The cap is applied after the floor,
// so the maximum wins when they conflict: initial 2, floor 4 and maximum 3 give 3.
int32_t aimd_start_window(int32_t initial, int32_t maximum) {
  int32_t window = initial > 0 ? initial : maximum;
  window = std::max<int32_t>(window, g_http_config.aimd_floor);
  return std::min(window, maximum);
}

// REQUIRES: g_table_mutex held.
void clear_entry(HostContext* host) {
  host->key = 0;
  std::memset(host->name, 0, sizeof(host->name));
  host->bandwidth_bps = host->last_rtt_s = host->min_rtt_s = host->rtt_short_s = host->rtt_long_s = 0;
  host->active_connections = 0;
  host->rate_limited_until_ns = 0;
  host->consecutive_429s = 0;
  host->count_5xx = 0;
  host->count_curl_errors = 0;
  host->eff_dl = 0;
  host->eff_ul = 0;
  host->dl_successes = 0;
  host->ul_successes = 0;
}

// REQUIRES: g_table_mutex held.
void set_start_windows(HostContext* host) {
  host->eff_dl = aimd_start_window(g_http_config.aimd_initial_downloads, g_http_config.max_concurrent_downloads);
  host->eff_ul = aimd_start_window(g_http_config.aimd_initial_uploads, g_http_config.max_concurrent_uploads);
}

// REQUIRES: g_table_mutex held.
void set_key(HostContext* host, uint64_t key, const char* name) {
  host->key = key;
  std::memset(host->name, 0, sizeof(host->name));
  if (name) std::strncpy(host->name, name, sizeof(host->name) - 1);
}

// An average of 0 means no sample yet, so the first sample is taken whole instead of being blended
// with zero. With alpha 0.25, an average of 100 and a sample of 200 give 125.
double ewma(double sample, double average, double alpha) {
  return average <= 0 ? sample : alpha * sample + (1 - alpha) * average;
}

}  // namespace

bool Stats::init() {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  for (HostContext& host : g_table) {
    clear_entry(&host);
    set_start_windows(&host);
  }
  set_key(&entry_for(DOWNLOADS_KEY), DOWNLOADS_KEY, "downloads");
  set_key(&entry_for(UPLOADS_KEY), UPLOADS_KEY, "uploads");
  return true;
}

void Stats::destroy() {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  for (HostContext& host : g_table) clear_entry(&host);
}

uint64_t Stats::hash_hostname(const char* name) {
  if (!name) return 0;
  uint64_t hash = FNV_OFFSET_BASIS;
  for (const char* p = name; *p; ++p) {
    hash ^= static_cast<uint8_t>(*p);
    hash *= FNV_PRIME;
  }
  // Key 0 marks a free entry and is refused by get, so a real name must never hash to it.
  return hash == 0 ? 1 : hash;
}

HostContext* Stats::get_or_create(uint64_t key, const char* name) {
  if (key == 0) return nullptr;
  std::lock_guard<std::mutex> lock(g_table_mutex);
  HostContext* host = &entry_for(key);
  if (host->key == key) return host;
  // A colliding key evicts the old one together with its statistics. The returned pointer names
  // the slot, not the key, so a pointer kept from before the eviction shows the new key's data.
  clear_entry(host);
  set_key(host, key, name);
  set_start_windows(host);
  return host;
}

HostContext* Stats::get(uint64_t key) {
  if (key == 0) return nullptr;
  HostContext* host = &entry_for(key);
  return host->key == key ? host : nullptr;
}

void Stats::record_completion(const Sample* sample) {
  if (!sample || sample->key == 0) return;
  HostContext* host = get(sample->key);
  if (!host) return;
  double alpha = g_http_config.ewma_alpha;
  {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    // Without a first byte after the start there is no delay to measure, and the delay estimates
    // stay as they were.
    if (sample->start_ns > 0 && sample->first_byte_ns > sample->start_ns) {
      double delay = static_cast<double>(sample->first_byte_ns - sample->start_ns) / 1e9;
      host->last_rtt_s = delay;
      if (host->min_rtt_s <= 0 || delay < host->min_rtt_s) host->min_rtt_s = delay;
      host->rtt_short_s = ewma(delay, host->rtt_short_s, alpha);
      host->rtt_long_s = ewma(delay, host->rtt_long_s, alpha / 2);
    }
    // An upload's bytes flow from the start, a download's from its first
    // response byte.
    uint64_t bytes = sample->is_upload ? sample->bytes_up : sample->bytes_down;
    int64_t start = sample->is_upload ? sample->start_ns : sample->first_byte_ns;
    // The result is in bytes per second: 1000000 bytes over 0.5 s make a sample of 2000000.
    // Missing or reversed times and empty transfers leave the estimate alone.
    if (start > 0 && start < sample->end_ns && bytes != 0) {
      double seconds = static_cast<double>(sample->end_ns - start) / 1e9;
      if (seconds > MIN_THROUGHPUT_INTERVAL_S) {
        host->bandwidth_bps = ewma(static_cast<double>(bytes) / seconds, host->bandwidth_bps, alpha);
      }
    }
  }

  bool overload = false;
  if (sample->http_status == 429) {
    host->consecutive_429s.fetch_add(1);
    overload = true;
  } else {
    // Any other outcome ends the run, a transport error included, so the next 429 starts again
    // from the base pause.
    host->consecutive_429s = 0;
  }
  if (sample->http_status >= 500 && sample->http_status <= 599) {
    host->count_5xx.fetch_add(1);
    overload = true;
  }
  // Counts a transport error only when no final status arrived. A 5xx that also carries a curl
  // error is therefore counted once, and a transfer that broke off after a 200 is not treated as
  // overload.
  if (sample->curl_code != 0 && sample->http_status < 200) {
    host->count_curl_errors.fetch_add(1);
    overload = true;
  }

  if (sample->http_status == 429) {
    int64_t run = host->consecutive_429s.load();
    // The first 429 of a run doubles nothing. With a base of 500 ms, the third in a row has two
    // doublings and pauses for 2000 ms, unless the configured maximum is lower.
    uint32_t doublings = static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(run - 1, 0), MAX_RATE_LIMIT_DOUBLINGS));
    int64_t pause_ms = std::min<int64_t>(int64_t{g_http_config.rate_limit_backoff_base_ms} << doublings,
                                         g_http_config.rate_limit_backoff_max_ms);
    int64_t from = sample->end_ns > 0 ? sample->end_ns : sample->start_ns;
    host->rate_limited_until_ns = from + pause_ms * 1000000;
  }

  std::atomic<int32_t>& window = sample->is_upload ? host->eff_ul : host->eff_dl;
  std::atomic<int32_t>& successes = sample->is_upload ? host->ul_successes : host->dl_successes;
  int32_t maximum = sample->is_upload ? g_http_config.max_concurrent_uploads : g_http_config.max_concurrent_downloads;
  // The configured maximum may have dropped since the window was stored, so it is applied before
  // halving or growing.
  int32_t current = std::min(window.load(), maximum);
  if (overload) {
    // Integer halving takes a window of 9 to 4, but not below the floor. The success count
    // restarts too, so growth needs a full new run.
    current = std::max<int32_t>(g_http_config.aimd_floor, current / 2);
    successes = 0;
  } else if (successes.fetch_add(1) + 1 >= g_http_config.aimd_successes_to_grow) {
    successes = 0;
    // The last step is cut short at the maximum: window 10, step 4 and maximum 12 give 12.
    current = std::min<int32_t>(current + g_http_config.aimd_additive_increase, maximum);
  }
  window = current;
}

bool Stats::is_rate_limited(uint64_t key, int64_t now_ns) {
  HostContext* host = get(key);
  return host && now_ns < host->rate_limited_until_ns.load();
}

int Stats::effective_download_concurrency(uint64_t key) {
  HostContext* host = get(key);
  if (!host) return g_http_config.max_concurrent_downloads;
  // Only the reported number is raised to 4; the stored window may be lower and has to grow from
  // there.
  return std::max(host->eff_dl.load(), MIN_REPORTED_DOWNLOAD_CONCURRENCY);
}

int Stats::effective_upload_concurrency(uint64_t key) {
  HostContext* host = get(key);
  if (!host) return g_http_config.max_concurrent_uploads;
  return host->eff_ul.load();
}

void Stats::connection_opened(uint64_t key) {
  if (HostContext* host = get(key)) host->active_connections.fetch_add(1);
}

void Stats::connection_closed(uint64_t key) {
  HostContext* host = get(key);
  if (!host) return;
  // fetch_sub returns the value before the decrement: 1 goes to 0 and stays, while 0 goes to -1
  // and is set back to 0.
  if (host->active_connections.fetch_sub(1) <= 0) host->active_connections = 0;
}

void Stats::clamp_effective_to_configured() {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  int32_t max_dl = g_http_config.max_concurrent_downloads;
  int32_t max_ul = g_http_config.max_concurrent_uploads;
  for (HostContext& host : g_table) {
    // Windows are only lowered here; after the maximum is raised they reach it through growth in
    // record_completion.
    if (host.eff_dl > max_dl) host.eff_dl = max_dl;
    if (host.eff_ul > max_ul) host.eff_ul = max_ul;
  }
}

void Stats::restart_upload_window(uint64_t key) {
  HostContext* host = get(key);
  if (!host) return;
  host->eff_ul = aimd_start_window(g_http_config.aimd_initial_uploads, g_http_config.max_concurrent_uploads);
  host->ul_successes = 0;
}

void Stats::get_average_estimate(double* bandwidth_bps, double* rtt_s) {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  double bandwidth_sum = 0, rtt_sum = 0;
  int count = 0;
  for (const HostContext& host : g_table) {
    // Entries without a throughput sample are left out of the count as well, so idle hosts do not
    // pull the mean towards zero.
    if (host.key == 0 || host.bandwidth_bps <= 0) continue;
    bandwidth_sum += host.bandwidth_bps;
    rtt_sum += host.rtt_short_s;
    ++count;
  }
  if (bandwidth_bps) *bandwidth_bps = count ? bandwidth_sum / count : 0;
  if (rtt_s) *rtt_s = count ? rtt_sum / count : 0;
}

void Stats::get_best_estimate(double* bandwidth_bps, double* rtt_s) {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  const HostContext* best = nullptr;
  for (const HostContext& host : g_table) {
    if (host.key == 0 || host.bandwidth_bps <= 0) continue;
    if (!best || host.bandwidth_bps > best->bandwidth_bps) best = &host;
  }
  if (bandwidth_bps) *bandwidth_bps = best ? best->bandwidth_bps : 0;
  if (rtt_s) *rtt_s = best ? best->rtt_short_s : 0;
}

void Stats::for_each_host(void (*fn)(const HostContext* host, void* user_data), void* user_data) {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  for (const HostContext& host : g_table) {
    // The mutex is not recursive and is held during the call, so fn must not call a Stats function
    // that locks it, such as get_or_create or record_completion.
    if (host.key != 0) fn(&host, user_data);
  }
}

/*
 * Pins the default values of the HTTP settings and checks that a field can be read on one thread
 * while another writes it. Both tests build their own HttpConfig instead of using a shared record.
 * The first converts the fields in its table to double and compares them with literals; the second
 * lets a writer thread race the reading main thread and counts values that nobody stored.
 */
#include "common/http2/http_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Brings integer and fractional fields to one type so that they fit the same table. The largest
// default, 256 << 20 = 268435456, is far below 2^53 and 0.25 is a power of two, so the conversion
// is exact and EXPECT_EQ needs no tolerance.
template <typename T>
double d(const HttpConfigField<T>& field) {
  return static_cast<double>(field.load());
}

TEST(HttpConfig, StartsWithTheDocumentedDefaults) {
  HttpConfig config;  // a fresh record, untouched by other tests
  struct Case {
    const char* name;
    double actual;
    double expected;
  } cases[] = {
      {"max_connections", d(config.max_connections), 81},
      {"max_concurrent_downloads", d(config.max_concurrent_downloads), 60},
      {"max_concurrent_uploads", d(config.max_concurrent_uploads), 20},
      {"low_speed_time_sec", d(config.low_speed_time_sec), 30},
      {"low_speed_limit_bytes", d(config.low_speed_limit_bytes), 100},
      {"max_retries", d(config.max_retries), 3},
      {"retry_base_delay_ms", d(config.retry_base_delay_ms), 1000},
      {"retry_max_delay_ms", d(config.retry_max_delay_ms), 16000},
      {"retry_max_overload_backoff_ms", d(config.retry_max_overload_backoff_ms), 300000},
      {"file_stream_threads", d(config.file_stream_threads), 4},
      {"warmup_chunk_small", d(config.warmup_chunk_small), 4 << 20},
      {"warmup_chunk_large", d(config.warmup_chunk_large), 8 << 20},
      {"small_file_threshold", d(config.small_file_threshold), 256 << 20},
      {"small_file_bulk_chunk", d(config.small_file_bulk_chunk), 8 << 20},
      {"seed_chunk", d(config.seed_chunk), 1 << 20},
      {"max_doublings", d(config.max_doublings), 4},
      {"seq_tolerance", d(config.seq_tolerance), 64 << 10},
      {"prefetch_trigger_distance_bytes", d(config.prefetch_trigger_distance_bytes), 8 << 20},
      {"parallel_prefetches", d(config.parallel_prefetches), 8},
      {"min_chunk_size", d(config.min_chunk_size), 8 << 20},
      {"max_chunk_size", d(config.max_chunk_size), 32 << 20},
      {"ewma_alpha", d(config.ewma_alpha), 0.25},
      {"aimd_floor", d(config.aimd_floor), 2},
      {"aimd_additive_increase", d(config.aimd_additive_increase), 1},
      {"aimd_successes_to_grow", d(config.aimd_successes_to_grow), 8},
      {"aimd_initial_uploads", d(config.aimd_initial_uploads), 16},
      {"aimd_initial_downloads", d(config.aimd_initial_downloads), 16},
      {"fuse_read_error_timeout_ms", d(config.fuse_read_error_timeout_ms), 360000},
      {"fuse_read_active_timeout_ms", d(config.fuse_read_active_timeout_ms), 15000},
      {"fuse_read_offline_grace_ms", d(config.fuse_read_offline_grace_ms), 15000},
      {"winfsp_read_error_timeout_ms", d(config.winfsp_read_error_timeout_ms), 30000},
      {"winfsp_read_active_timeout_ms", d(config.winfsp_read_active_timeout_ms), 5000},
      {"presign_request_timeout_ms", d(config.presign_request_timeout_ms), 60000},
      {"download_active_expiry_ms", d(config.download_active_expiry_ms), 120000},
      {"rate_limit_backoff_base_ms", d(config.rate_limit_backoff_base_ms), 1000},
      {"rate_limit_backoff_max_ms", d(config.rate_limit_backoff_max_ms), 64000},
  };
  // Guards the table itself: a row added or dropped without changing this number fails. A new
  // field in HttpConfig is not noticed here, so its row must be added by hand.
  EXPECT_EQ(std::size(cases), 36u);
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Fields are written by the command thread while the HTTP thread and the
// file-system threads read them; each read sees one whole value that some
// writer stored (the sanitizer build checks there is no data race).
TEST(HttpConfig, FieldsAreSafeToReadWhileAnotherThreadWrites) {
  HttpConfig config;
  // The two values differ in both 32-bit halves, so a mixture such as 0x01234567FFFFFFFF equals
  // neither and is recognised as torn.
  constexpr int64_t A = 0x0123456789ABCDEF, B = -1;
  // Stored before the writer starts, because an early read of the default, 32 << 20, would be
  // counted as torn. The default of ewma_alpha is already one of the two accepted values.
  config.max_chunk_size = A;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200000; ++i) {
      config.max_chunk_size = (i & 1) ? A : B;
      config.ewma_alpha = (i & 1) ? 0.5 : 0.25;
    }
    stop = true;
  });
  int64_t torn = 0;
  while (!stop) {
    int64_t seen = config.max_chunk_size;
    double alpha = config.ewma_alpha;
    // The fields are judged separately. Seeing A together with 0.25 is fine, since the writer
    // stores them one after the other and nothing ties the two reads together.
    if ((seen != A && seen != B) || (alpha != 0.5 && alpha != 0.25)) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace

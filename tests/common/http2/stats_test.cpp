/*
 * Checks how finished transfers steer the client: each recorded sample feeds a concurrency window,
 * a pause after HTTP 429 and running estimates of bandwidth and delay. The tests build samples
 * with invented times, hand them to Stats::record_completion and read back the host record or the
 * getters derived from it. Stats and g_http_config are global, so the fixture sets up Stats before
 * each test and puts changed settings back afterwards.
 */
#include "common/http2/stats.h"

#include <gtest/gtest.h>

#include <climits>

#include "common/http2/http_config.h"

namespace {

// Samples carry nanoseconds while the settings are in milliseconds; this factor converts between
// them.
constexpr int64_t MS = 1000000;

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override { Stats::init(); }
  void TearDown() override {
    // These are the settings that tests in this fixture change. A test that changes another one
    // must restore it here too, or later tests start from the altered value.
    g_http_config.max_concurrent_uploads = 20;
    g_http_config.max_concurrent_downloads = 60;
    g_http_config.rate_limit_backoff_base_ms = 1000;
    g_http_config.rate_limit_backoff_max_ms = 64000;
    g_http_config.aimd_initial_downloads = 16;
    Stats::destroy();
  }

  // The times give round figures: 50 ms until the first byte, then exactly one second of data. A
  // status of -1 with a non-zero curl_code is used below for a transfer that failed without an
  // HTTP answer.
  static Stats::Sample download(int32_t status, int32_t curl_code = 0) {
    Stats::Sample sample{};
    sample.key = Stats::DOWNLOADS_KEY;
    sample.start_ns = 1000 * MS;
    sample.first_byte_ns = 1050 * MS;
    sample.end_ns = 2050 * MS;
    sample.bytes_down = 1 << 20;
    sample.http_status = status;
    sample.curl_code = curl_code;
    return sample;
  }
};

TEST_F(StatsTest, WindowsStartAt16AndUnknownKeysReportTheMaxima) {
  EXPECT_EQ(Stats::effective_download_concurrency(Stats::DOWNLOADS_KEY), 16);
  EXPECT_EQ(Stats::effective_upload_concurrency(Stats::UPLOADS_KEY), 16);
  EXPECT_EQ(Stats::effective_download_concurrency(12345), 60);
  EXPECT_EQ(Stats::effective_upload_concurrency(12345), 20);
  EXPECT_STREQ(Stats::get(Stats::DOWNLOADS_KEY)->name, "downloads");
  EXPECT_STREQ(Stats::get(Stats::UPLOADS_KEY)->name, "uploads");
  EXPECT_EQ(Stats::get(Stats::DOWNLOADS_KEY + 64), nullptr);  // same entry, other key

  // A zero initial window means the maximum, and the floor never wins over
  // the maximum.
  g_http_config.aimd_initial_downloads = 0;
  g_http_config.max_concurrent_downloads = 1;
  // The initial window is worked out when init runs, so the two changed settings need this second
  // call. The maximum of 1 must hold although aimd_floor is 2 by default.
  Stats::init();
  EXPECT_EQ(Stats::get(Stats::DOWNLOADS_KEY)->eff_dl.load(), 1);
}

TEST_F(StatsTest, WindowGrowsAfterEightCleanCompletionsAndHalvesOnOverload) {
  Stats::Sample clean = download(206);
  // aimd_successes_to_grow is 8 by default, so seven successes change nothing and the eighth adds
  // aimd_additive_increase, which is 1.
  for (int i = 0; i < 7; ++i) Stats::record_completion(&clean);
  EXPECT_EQ(Stats::effective_download_concurrency(Stats::DOWNLOADS_KEY), 16);
  Stats::record_completion(&clean);
  EXPECT_EQ(Stats::effective_download_concurrency(Stats::DOWNLOADS_KEY), 17);

  // A server error, a 429 and a failed connection all count as overload, and each halves the
  // window: 16, 8, 4, 2.
  Stats::Sample overloads[] = {download(503), download(429), download(-1, 7)};
  Stats::record_completion(&overloads[0]);
  EXPECT_EQ(Stats::get(Stats::DOWNLOADS_KEY)->eff_dl.load(), 8);
  Stats::record_completion(&overloads[1]);
  Stats::record_completion(&overloads[2]);
  EXPECT_EQ(Stats::get(Stats::DOWNLOADS_KEY)->eff_dl.load(), 2);
  Stats::record_completion(&overloads[0]);
  EXPECT_EQ(Stats::get(Stats::DOWNLOADS_KEY)->eff_dl.load(), 2);  // the floor
  // The getter answers 4 while the stored window is 2, so the small values around here are read
  // from eff_dl itself.
  EXPECT_EQ(Stats::effective_download_concurrency(Stats::DOWNLOADS_KEY), 4);
  // The 503 sample was recorded twice. The 429 is not counted among the 5xx answers.
  EXPECT_EQ(Stats::get(Stats::DOWNLOADS_KEY)->count_5xx.load(), 2);
  EXPECT_EQ(Stats::get(Stats::DOWNLOADS_KEY)->count_curl_errors.load(), 1);

  // An overload resets the run of successes: seven more clean ones do not
  // grow the window, the eighth does.
  for (int i = 0; i < 7; ++i) Stats::record_completion(&clean);
  EXPECT_EQ(Stats::get(Stats::DOWNLOADS_KEY)->eff_dl.load(), 2);
  Stats::record_completion(&clean);
  EXPECT_EQ(Stats::get(Stats::DOWNLOADS_KEY)->eff_dl.load(), 3);

  // Uploads have their own window.
  EXPECT_EQ(Stats::effective_upload_concurrency(Stats::UPLOADS_KEY), 16);
}

TEST_F(StatsTest, Each429InARowDoublesThePauseUntilAnotherStatusResetsIt) {
  Stats::Sample limited = download(429);
  int64_t expected_ms[] = {1000, 2000, 4000};
  for (int64_t pause : expected_ms) {
    Stats::record_completion(&limited);
    // The pause is counted from the end time of the sample, not from the wall clock, so the
    // expected value is exact.
    EXPECT_EQ(Stats::get(Stats::DOWNLOADS_KEY)->rate_limited_until_ns.load(), limited.end_ns + pause * MS);
  }
  EXPECT_TRUE(Stats::is_rate_limited(Stats::DOWNLOADS_KEY, limited.end_ns + 3999 * MS));
  // The end of the pause is exclusive: at exactly 4000 ms the host may be used again.
  EXPECT_FALSE(Stats::is_rate_limited(Stats::DOWNLOADS_KEY, limited.end_ns + 4000 * MS));
  EXPECT_FALSE(Stats::is_rate_limited(Stats::UPLOADS_KEY, limited.end_ns));

  Stats::Sample ok = download(200);
  Stats::record_completion(&ok);
  Stats::record_completion(&limited);
  // Without the reset by the 200 this fourth 429 would pause for 8000 ms.
  EXPECT_EQ(Stats::get(Stats::DOWNLOADS_KEY)->rate_limited_until_ns.load(), limited.end_ns + 1000 * MS);

  // The cap; and past 31 in a row the doubling stops at 2^30 times the base.
  for (int i = 0; i < 10; ++i) Stats::record_completion(&limited);
  // This is the eleventh 429 in a row, so doubling alone would give 1000 * 2^10 = 1024000 ms.
  EXPECT_EQ(Stats::get(Stats::DOWNLOADS_KEY)->rate_limited_until_ns.load(), limited.end_ns + 64000 * MS);
  g_http_config.rate_limit_backoff_base_ms = 1;
  // With the cap at 2^31 - 1 ms, the 2^30 ms expected below can only come from the limit on the
  // doubling.
  g_http_config.rate_limit_backoff_max_ms = INT32_MAX;
  for (int i = 0; i < 30; ++i) Stats::record_completion(&limited);
  EXPECT_EQ(Stats::get(Stats::DOWNLOADS_KEY)->rate_limited_until_ns.load(),
            limited.end_ns + (int64_t{1} << 30) * MS);
}

TEST_F(StatsTest, EstimatesFollowSamplesAndIgnoreTooShortOnes) {
  // Starting from -1 shows that the call really writes zeros when there is no data yet.
  double bandwidth = -1, delay = -1;
  Stats::get_best_estimate(&bandwidth, &delay);
  EXPECT_EQ(bandwidth, 0);
  EXPECT_EQ(delay, 0);

  Stats::Sample first = download(200);  // 1 MiB in 1 s after a 50 ms first byte
  Stats::record_completion(&first);
  HostContext* host = Stats::get(Stats::DOWNLOADS_KEY);
  // The first sample is taken over as it is, not blended with the initial zero.
  EXPECT_DOUBLE_EQ(host->bandwidth_bps, 1048576.0);
  EXPECT_DOUBLE_EQ(host->rtt_short_s, 0.05);
  EXPECT_DOUBLE_EQ(host->min_rtt_s, 0.05);

  Stats::Sample second = download(200);  // 10 ms first byte, 2 MiB/s
  second.first_byte_ns = second.start_ns + 10 * MS;
  second.end_ns = second.first_byte_ns + 500 * MS;
  Stats::record_completion(&second);
  // New samples weigh 0.25, the default of ewma_alpha: 524288 + 786432 = 1310720 bytes per second.
  // The short delay becomes 0.04 s the same way, while the long one uses a weight of 1/8 and moves
  // only to 0.045 s.
  EXPECT_DOUBLE_EQ(host->bandwidth_bps, 0.25 * 2097152.0 + 0.75 * 1048576.0);
  EXPECT_DOUBLE_EQ(host->rtt_short_s, 0.25 * 0.01 + 0.75 * 0.05);
  EXPECT_DOUBLE_EQ(host->rtt_long_s, 0.125 * 0.01 + 0.875 * 0.05);
  EXPECT_DOUBLE_EQ(host->min_rtt_s, 0.01);

  double before_bw = host->bandwidth_bps, before_rtt = host->rtt_short_s;
  Stats::Sample no_first_byte = download(200);
  no_first_byte.first_byte_ns = 0;
  Stats::Sample too_short = download(200);
  // 1 MiB within 1 ms would read as about 1 GB/s, so such a short transfer must not touch the
  // bandwidth.
  too_short.end_ns = too_short.first_byte_ns + 1 * MS;
  Stats::record_completion(&no_first_byte);
  Stats::record_completion(&too_short);
  EXPECT_EQ(host->bandwidth_bps, before_bw);
  EXPECT_NE(host->rtt_short_s, before_rtt);  // too_short still had a delay
  EXPECT_DOUBLE_EQ(host->last_rtt_s, 0.05);

  // An upload counts its bytes from the start of the transfer.
  Stats::Sample upload{};
  upload.key = Stats::UPLOADS_KEY;
  upload.is_upload = true;
  upload.start_ns = 1000 * MS;
  upload.first_byte_ns = 3000 * MS;
  // The end equals the first byte, so measuring as for downloads would leave no duration at all.
  // Counted from the start, 8 MiB in 2 s gives 4194304 bytes per second.
  upload.end_ns = 3000 * MS;
  upload.bytes_up = 8 << 20;
  upload.http_status = 200;
  Stats::record_completion(&upload);
  EXPECT_DOUBLE_EQ(Stats::get(Stats::UPLOADS_KEY)->bandwidth_bps, 4194304.0);

  Stats::get_best_estimate(&bandwidth, &delay);
  EXPECT_DOUBLE_EQ(bandwidth, 4194304.0);
  // The delay belongs to the host with the best bandwidth, here the upload's 2 s, and is not the
  // lowest delay seen.
  EXPECT_DOUBLE_EQ(delay, 2.0);
  Stats::get_average_estimate(&bandwidth, nullptr);
  // Each host counts once, however many samples it has: (4194304 + 1310720) / 2 = 2752512. A null
  // pointer leaves out the value that is not wanted.
  EXPECT_DOUBLE_EQ(bandwidth, (4194304.0 + before_bw) / 2);
}

TEST_F(StatsTest, ClampLowersWindowsToLoweredMaximaAndConnectionCountsStayNonNegative) {
  g_http_config.max_concurrent_uploads = 4;
  Stats::clamp_effective_to_configured();
  EXPECT_EQ(Stats::effective_upload_concurrency(Stats::UPLOADS_KEY), 4);
  g_http_config.max_concurrent_uploads = 20;
  Stats::clamp_effective_to_configured();
  EXPECT_EQ(Stats::effective_upload_concurrency(Stats::UPLOADS_KEY), 4);  // grows back step by step only

  Stats::connection_opened(Stats::UPLOADS_KEY);
  Stats::connection_closed(Stats::UPLOADS_KEY);
  Stats::connection_closed(Stats::UPLOADS_KEY);
  EXPECT_EQ(Stats::get(Stats::UPLOADS_KEY)->active_connections.load(), 0);
  Stats::connection_opened(Stats::UPLOADS_KEY);
  // Had the extra close pushed the count to -1, this open would bring it only to 0.
  EXPECT_EQ(Stats::get(Stats::UPLOADS_KEY)->active_connections.load(), 1);
}

TEST_F(StatsTest, HostKeysHashWithFnv1aAndTakeOverTheirEntry) {
  // Published FNV-1a 64-bit values.
  EXPECT_EQ(Stats::hash_hostname(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(Stats::hash_hostname("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Stats::hash_hostname("foobar"), 0x85944171f73967e8ull);
  // A null name hashes to 0, the very key that get_or_create turns down below, so it cannot claim
  // an entry.
  EXPECT_EQ(Stats::hash_hostname(nullptr), 0u);

  EXPECT_EQ(Stats::get_or_create(0, "x"), nullptr);
  // The low six bits of the key pick the entry. Setting bit 12 changes the key but not the entry,
  // which forces a collision.
  uint64_t key = (Stats::DOWNLOADS_KEY & 63) | 0x1000;  // shares the downloads entry
  HostContext* host = Stats::get_or_create(key, "example.test");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host, Stats::get_or_create(key, "ignored"));
  EXPECT_STREQ(host->name, "example.test");
  // The entry stores its full key, so after the takeover the old key finds nothing, and the new
  // host begins with a fresh window of 16.
  EXPECT_EQ(Stats::get(Stats::DOWNLOADS_KEY), nullptr);
  EXPECT_EQ(host->eff_dl.load(), 16);

  int seen = 0;
  // The callback takes a void pointer for its state because a lambda passed as a plain function
  // cannot capture. The two hosts seen are the uploads entry and example.test.
  Stats::for_each_host([](const HostContext*, void* count) { ++*static_cast<int*>(count); }, &seen);
  EXPECT_EQ(seen, 2);
}

}  // namespace

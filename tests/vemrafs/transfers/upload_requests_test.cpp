// The presign answer's parser, the retry backoff, the expiry of kept URLs
// and the clean-ups of a chunk's and a transfer's kept state.
#include "vemrafs/transfers/upload_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

int64_t fixed_now = 5000000;
int64_t upload_requests_fixed_clock() { return fixed_now; }

BlobId blob(uint8_t fill) {
  Hash hash;
  std::memset(hash.bytes, fill, sizeof hash.bytes);
  return BlobId::create(hash, 1);
}

class UploadRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { upload_pipeline::uploader_clock = upload_requests_fixed_clock; }
  void TearDown() override {
    upload_pipeline::uploader_clock = upload_pipeline::system_clock_ms;
    UploadPipelineState& s = upload_pipeline::state();
    s.presigned_urls.clear();
    s.retry_trackers.clear();
    s.freezing_queue.clear();
  }
};

TEST_F(UploadRequestsTest, PresignAnswersAreCheckedMemberByMember) {
  struct Case {
    const char* body;
    bool accepted;
    const char* log;  // the message of a refusal
  };
  const Case cases[] = {
      {R"({"url":"https://s/put?sig=1","headers":{"B":"2","A":"1"},"other":3})", true, nullptr},
      {R"({"url":"https://s/put"})", true, nullptr},
      {R"({"url":5})", false, "presign response error (no url key found)"},
      {R"({"headers":{}})", false, "presign response error (no url key found)"},
      {R"(["https://s/put"])", false, "presign response error (not a JSON object)"},
      {R"({"url":"https://s/put","headers":["A"]})", false,
       "presign response error (no 'headers' should be an object)"},
      {R"({"url":"https://s/put","headers":{"A":1}})", false, "presign response error (headers must be strings)"},
      {R"({"url":)", false, "presign response error (JSON parse error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    LogCapture capture(upload_pipeline::logger());
    PresignedUrl url;
    EXPECT_EQ(parse_presign_response(str(c.body), &url), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(url.time_obtained_ms, fixed_now);
      EXPECT_EQ(url.url.rfind("https://s/put", 0), 0u);
      EXPECT_TRUE(capture.messages().empty());
    } else {
      EXPECT_EQ(capture.messages(), std::vector<std::string>{c.log});
      EXPECT_EQ(url.time_obtained_ms, 0);
    }
  }
  PresignedUrl url;
  ASSERT_TRUE(parse_presign_response(str(cases[0].body), &url));
  EXPECT_EQ(url.headers, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
}

TEST_F(UploadRequestsTest, RetryWaitsDoubleFromFiveSecondsUpToFourMinutes) {
  const std::vector<int64_t> waits = {5000, 10000, 20000, 40000, 80000, 160000, 240000, 240000, 240000};
  for (size_t i = 0; i < waits.size(); i++) {
    retry_tracker_schedule(blob(1), 3);
    const RetryTracker& tracker = upload_pipeline::state().retry_trackers.at({blob(1), 3});
    EXPECT_EQ(tracker.attempts, int(i + 1));
    EXPECT_EQ(tracker.next_retry_ms - fixed_now, waits[i]) << "attempt " << i + 1;
  }
  // Attempts far beyond the cap keep the cap.
  for (int i = 0; i < 100; i++) retry_tracker_schedule(blob(1), 3);
  EXPECT_EQ(upload_pipeline::state().retry_trackers.at({blob(1), 3}).next_retry_ms - fixed_now, 240000);
  retry_tracker_clear(blob(1), 3);
  EXPECT_TRUE(upload_pipeline::state().retry_trackers.empty());
}

TEST_F(UploadRequestsTest, ClearingAChunkOrATransferDropsOnlyItsOwnState) {
  UploadPipelineState& s = upload_pipeline::state();
  for (int chunk : {0, 1}) {
    s.presigned_urls[{blob(1), chunk}] = PresignedUrl{"u", {}, fixed_now};
    s.presigned_urls[{blob(2), chunk}] = PresignedUrl{"u", {}, fixed_now};
    retry_tracker_schedule(blob(1), chunk);
    retry_tracker_schedule(blob(2), chunk);
  }
  s.freezing_queue.push_back({blob(1), fixed_now + 3000, fixed_now});
  s.freezing_queue.push_back({blob(2), fixed_now + 3000, fixed_now});

  clear_additional_chunk_state(blob(1), 1);
  EXPECT_EQ(s.presigned_urls.size(), 3u);
  EXPECT_EQ(s.presigned_urls.count({blob(1), 1}), 0u);
  EXPECT_EQ(s.retry_trackers.count({blob(1), 1}), 0u);
  EXPECT_EQ(s.freezing_queue.size(), 2u);

  clear_additional_transfer_state(blob(2));
  ASSERT_EQ(s.presigned_urls.size(), 1u);
  EXPECT_TRUE(BlobId::equal(s.presigned_urls.begin()->first.blob_id, blob(1)));
  ASSERT_EQ(s.retry_trackers.size(), 1u);
  ASSERT_EQ(s.freezing_queue.size(), 1u);
  EXPECT_TRUE(BlobId::equal(s.freezing_queue[0].blob_id, blob(1)));
}

// A URL goes at the first expiry at or after the end of its life, however
// the URLs came and went before: the expiry that finds none due must not
// hide one that comes due later.
TEST(PresignedUrlsTest, EachUrlExpiresAtTheEndOfItsLifeAndNotBefore) {
  constexpr int64_t life = 1000;
  PresignedUrls urls;
  auto add = [&](uint8_t fill, int64_t obtained) { urls.emplace({blob(fill), 0}, PresignedUrl{"u", {}, obtained}); };
  std::vector<int> dropped;
  auto expire_at = [&](int64_t now) {
    dropped.clear();
    return urls.expire(now, life, [&](const BlobIdAndChunkIdx& key) { dropped.push_back(key.blob_id.hash.bytes[0]); });
  };

  add(1, 100);
  add(2, 300);
  add(3, 200);
  EXPECT_EQ(expire_at(1099), 0u) << "none due yet";
  EXPECT_EQ(expire_at(1100), 1u);
  EXPECT_EQ(dropped, std::vector<int>{1});
  EXPECT_EQ(expire_at(1199), 0u) << "the next one is not due yet";
  // The earliest left goes by a PUT taking it: the later one still expires
  // at its own time.
  urls.erase(urls.find({blob(3), 0}));
  EXPECT_EQ(expire_at(1299), 0u);
  EXPECT_EQ(expire_at(1300), 1u);
  EXPECT_EQ(dropped, std::vector<int>{2});
  EXPECT_TRUE(urls.empty());

  // One obtained earlier than every URL seen so far, after an expiry that
  // found none due.
  add(4, 2000);
  EXPECT_EQ(expire_at(2500), 0u);
  add(5, 1000);
  EXPECT_EQ(expire_at(2000), 1u);
  EXPECT_EQ(dropped, std::vector<int>{5});

  // A URL changed in place through operator[] is looked at again.
  urls[{blob(4), 0}].time_obtained_ms = 500;
  EXPECT_EQ(expire_at(2000), 1u);
  EXPECT_EQ(dropped, std::vector<int>{4});

  // A wall clock set back expires nothing that is not due.
  add(6, 5000);
  EXPECT_EQ(expire_at(4000), 0u);
  EXPECT_EQ(expire_at(6000), 1u);
  urls.clear();
  EXPECT_EQ(expire_at(INT64_MAX / 2), 0u);
}

// The files kept open for their hashes take two descriptors each: their
// number stays within a share of the open-file limit, however low it is.
TEST(KeptFilesTest, TheirNumberFitsTheOpenFileLimit) {
  struct Case {
    OpenFileLimit limit;
    size_t kept;
  };
  const Case cases[] = {
      {{false, false, 0, 0}, upload_pipeline::KEPT_FILES_MAX},     // unknown
      {{true, false, 0, UINT64_MAX}, upload_pipeline::KEPT_FILES_MAX},  // unlimited
      {{true, true, 4096, 4096}, upload_pipeline::KEPT_FILES_MAX},
      {{true, true, 256, 10240}, 16},
      {{true, true, 10, 10}, 0},  // none: the limit has no room for them
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit.soft);
    EXPECT_EQ(upload_pipeline::kept_files_max(c.limit), c.kept);
  }
}

}  // namespace

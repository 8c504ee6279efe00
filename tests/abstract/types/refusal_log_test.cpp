/*
 * Drives the refusal limiter with a hand-set clock and compares what it logs, then checks how mute
 * scopes nest. count() returns true while refusals are still to be logged in full and false
 * afterwards, when it writes a summary once the interval has passed. The clock function reads the
 * shared fake_now_ms, so the test sets that before it builds the limiter.
 */
#include "abstract/types/refusal_log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

int64_t fake_now_ms = 0;
int64_t fake_clock() { return fake_now_ms; }

TEST(RefusalLogLimit, FirstRefusalsInFullThenOneSummaryPerInterval) {
  fake_now_ms = 1000;
  LogCapture capture;
  RefusalLogLimit limit(fake_clock);
  spdlog::logger* logger = spdlog::default_logger_raw();

  for (uint32_t i = 0; i < RefusalLogLimit::LOGGED_IN_FULL; ++i) {
    EXPECT_TRUE(limit.next_is_logged());
    EXPECT_TRUE(limit.count(logger));
  }
  EXPECT_FALSE(limit.next_is_logged());
  // A flood within the interval writes nothing.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limit.count(logger));
  fake_now_ms += RefusalLogLimit::SUMMARY_INTERVAL_MS - 1;
  EXPECT_FALSE(limit.count(logger));
  EXPECT_TRUE(capture.messages().empty());

  // The first refusal once the interval is over brings the summary.
  fake_now_ms += 1;
  EXPECT_FALSE(limit.count(logger));
  // The 5 logged in full are left out of the first number: 1000 + 1 + 1 = 1002, and 1002 + 5 =
  // 1007.
  EXPECT_EQ(capture.messages(spdlog::level::critical),
            std::vector<std::string>{"1002 more refused messages were not logged one by one (1007 refused in all)"});

  capture.clear();
  fake_now_ms += RefusalLogLimit::SUMMARY_INTERVAL_MS / 2;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(limit.count(logger));
  EXPECT_TRUE(capture.messages().empty());
  fake_now_ms += RefusalLogLimit::SUMMARY_INTERVAL_MS / 2;
  EXPECT_FALSE(limit.count(logger));
  // The unlogged count starts again after a summary, 10 + 1 = 11, while the total runs on: 1007 +
  // 11 = 1018.
  EXPECT_EQ(capture.messages(spdlog::level::critical),
            std::vector<std::string>{"11 more refused messages were not logged one by one (1018 refused in all)"});
  EXPECT_EQ(limit.refused(), 1018u);
  EXPECT_FALSE(limit.next_is_logged());
}

TEST(RefusalLogLimit, MuteScopesNestPerThread) {
  EXPECT_FALSE(refusal_log::muted());
  {
    refusal_log::MuteScope outer(true);
    EXPECT_TRUE(refusal_log::muted());
    {
      // A false scope does not lift the mute of the scope around it.
      refusal_log::MuteScope inner(false);
      EXPECT_TRUE(refusal_log::muted());
    }
    {
      refusal_log::MuteScope inner(true);
      EXPECT_TRUE(refusal_log::muted());
    }
    EXPECT_TRUE(refusal_log::muted());
  }
  EXPECT_FALSE(refusal_log::muted());
}

}  // namespace

/*
 * Checks how milliseconds become hours, minutes and seconds, with and without zero padding.
 */
#include "abstract/utils/duration_string.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(DurationString, Unpadded) {
  // Milliseconds are cut, not rounded, and zero seconds at the end are dropped: 3660000 gives
  // "1h01m".
  const std::pair<int64_t, const char*> cases[] = {
      {300000, "5m"},       {3605000, "1h00m05s"}, {45000, "45s"},      {0, ""},
      {999, ""},            {3600000, "1h"},       {3660000, "1h01m"},  {65000, "1m05s"},
      {-3605000, "-1h00m05s"},
  };
  Allocator allocator;
  for (auto [ms, text] : cases) EXPECT_STREQ(duration_string(&allocator, ms, false), text) << ms;
}

TEST(DurationString, Padded) {
  // INT64_MIN has no positive counterpart in int64_t, so it tests the sign handling.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "00h00m00s"}, {45000, "00h00m45s"}, {3605000, "01h00m05s"}, {INT64_MIN, "-2562047788015h12m55s"},
  };
  Allocator allocator;
  for (auto [ms, text] : cases) EXPECT_STREQ(duration_string(&allocator, ms, true), text) << ms;
}

}  // namespace

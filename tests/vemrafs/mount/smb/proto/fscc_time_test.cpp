// FILETIME conversions: the Unix epoch, the 1601 floor (nothing negative
// ever reaches the wire), rounding of negative milliseconds, and inputs that
// would overflow.

#include "vemrafs/mount/smb/proto/fscc_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// In units of 100 ns: 11644473600 seconds times 10000000 gives 116444736000000000, the FILETIME of
// 1970-01-01.
constexpr uint64_t EPOCH = 116444736000000000ull;
// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t SECONDS_1601 = 11644473600;

// One second is worth 10000000 units and nanoseconds are divided by 100. Results that would fall
// before 1601 are clamped to 0, and those too large to the biggest int64_t, so neither end wraps
// around.
TEST(FsccTimeTest, UnixSecondsAndNanosecondsBecomeFiletimes) {
  struct Case {
    int64_t seconds, nanoseconds;
    uint64_t expected;
  } cases[] = {
      {0, 0, EPOCH},
      {1, 0, EPOCH + 10000000},
      {1700000000, 123456789, EPOCH + 17000000000000000ull + 1234567},  // sub-100-ns part dropped
      {-1, 0, EPOCH - 10000000},
      {-SECONDS_1601, 0, 0},    // 1601-01-01 itself is not positive
      {-SECONDS_1601, 100, 1},  // one unit after it
      {-SECONDS_1601 - 1, 0, 0},
      {std::numeric_limits<int64_t>::min(), 0, 0},
      {std::numeric_limits<int64_t>::max(), 999999999, uint64_t(std::numeric_limits<int64_t>::max())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " s " << c.nanoseconds << " ns");
    EXPECT_EQ(unix_to_nt_time(c.seconds, c.nanoseconds), c.expected);
  }
}

// For example, -1500 ms splits into -2 s and 500 ms, and -20000000 + 5000000 gives the expected
// -15000000.
TEST(FsccTimeTest, MillisecondsRoundDownToWholeSecondsBeforeTheRemainder) {
  struct Case {
    int64_t milliseconds;
    uint64_t expected;
  } cases[] = {
      {0, EPOCH},
      {-1, EPOCH - 10000},  // -1 s and 999 ms
      {1500, EPOCH + 15000000},
      {-1500, EPOCH - 15000000},
      {-SECONDS_1601 * 1000, 0},
      {-SECONDS_1601 * 1000 + 1, 10000},
      {std::numeric_limits<int64_t>::min(), 0},
      {std::numeric_limits<int64_t>::max(), uint64_t(std::numeric_limits<int64_t>::max())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.milliseconds);
    EXPECT_EQ(unix_millis_to_nt_time(c.milliseconds), c.expected);
  }
}

TEST(FsccTimeTest, FiletimesBecomeMillisecondsAndRoundTrip) {
  // Zero is a special case: unlike the value 1 below, it does not become a date in 1601.
  EXPECT_EQ(nt_time_to_unix_millis(0), 0) << "no time stays no time";
  EXPECT_EQ(nt_time_to_unix_millis(EPOCH), 0);
  EXPECT_EQ(nt_time_to_unix_millis(EPOCH + 12345678), 1234) << "units below a millisecond dropped";
  // Rounds down: truncating the signed distance from the epoch would give -11644473599999 instead.
  EXPECT_EQ(nt_time_to_unix_millis(1), -SECONDS_1601 * 1000);
  EXPECT_EQ(nt_time_to_unix_millis(std::numeric_limits<uint64_t>::max()), 1844674407370955 - SECONDS_1601 * 1000);
  // A millisecond is exactly 10000 units, so the round trip loses nothing, on either side of 1970.
  for (int64_t ms : {int64_t{1}, int64_t{-1}, int64_t{999}, int64_t{-1001}, int64_t{1700000000123}}) {
    EXPECT_EQ(nt_time_to_unix_millis(unix_millis_to_nt_time(ms)), ms) << ms;
  }
}

}  // namespace

/*
 * Checks the two outputs of a failed assertion: the message printed before the abort, matched in
 * death tests, and the text recorded per thread, which is read back directly.
 */
#include "abstract/base/assert.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

void fail_on_purpose(int value) { VEMRAFS_ASSERT(value == 42); }

TEST(AssertDeathTest, PrintsExpressionFunctionFileAndLineThenAborts) {
  EXPECT_DEATH(fail_on_purpose(7),
               "Assertion failed: \\(value == 42\\), function fail_on_purpose, file .*assert_test\\.cpp, line [0-9]+\\.");
}

TEST(AssertDeathTest, MissingTextsPrintAsQuestionMarks) {
  // Printing replaces null texts with "?", whereas the recorded text uses "unknown".
  EXPECT_DEATH(__assert_rtn(nullptr, nullptr, 3, nullptr),
               "Assertion failed: \\(\\?\\), function \\?, file \\?, line 3\\.");
}

TEST(Assert, PassingAssertionRecordsNothing) {
  VEMRAFS_ASSERT(1 + 1 == 2);
  // Death tests abort in a child process, so their failures leave no record here.
  EXPECT_FALSE(vemrafs::has_assert_info);
  EXPECT_EQ(vemrafs::last_assert_info, "");
}

TEST(Assert, RecordedTextBelongsToTheFailingThread) {
  std::thread([] {
    vemrafs::set_assert_info_internal("x > 0", "src/a", 12, "f");
    EXPECT_TRUE(vemrafs::has_assert_info);
    EXPECT_EQ(vemrafs::last_assert_info, "Assertion failed: (x > 0), function f, file src/a, line 12.");
    vemrafs::set_assert_info_internal(nullptr, nullptr, 3, nullptr);
    EXPECT_EQ(vemrafs::last_assert_info, "Assertion failed: (unknown), function unknown, file unknown, line 3.");
  }).join();
  // The join comes first, so the other thread has certainly recorded its text by now, and this
  // thread still sees none.
  EXPECT_FALSE(vemrafs::has_assert_info);
}

}  // namespace

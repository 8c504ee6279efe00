#include "abstract/base/assert.h"

#include <gtest/gtest.h>

namespace {

void fail_on_purpose(int value) { VEMRAFS_ASSERT(value == 42); }

TEST(AssertDeathTest, PrintsExpressionFunctionFileAndLineThenAborts) {
  EXPECT_DEATH(fail_on_purpose(7),
               "Assertion failed: \\(value == 42\\), function fail_on_purpose, file .*assert_test\\.cpp, line 7\\.");
}

TEST(AssertDeathTest, MissingTextsPrintAsQuestionMarks) {
  EXPECT_DEATH(__assert_rtn(nullptr, nullptr, 3, nullptr),
               "Assertion failed: \\(\\?\\), function \\?, file \\?, line 3\\.");
}

TEST(Assert, PassingAssertionRecordsNothing) {
  VEMRAFS_ASSERT(1 + 1 == 2);
  EXPECT_EQ(vemrafs::last_assertion(), nullptr);
}

}  // namespace

/*
 * Tests how relative pointers turn an address into a signed 32-bit distance from the field that
 * stores it, and back. to_offset maps null to 0; for a distance that does not fit it also returns
 * 0 and prints a report to standard output. Capturing that output shows that the two extreme
 * distances pass silently. The second test moves a record with memcpy and follows its references
 * in the copy.
 */
#include "abstract/types/rel_pointer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Adds on integers because the targets lie far outside the array, where pointer arithmetic would
// be undefined.
const void* at_distance(const void* field, int64_t distance) {
  return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(field) + distance);
}

TEST(RelPointer, ToOffsetRange) {
  alignas(8) uint8_t record[64] = {};
  const void* field = record + 8;
  EXPECT_EQ(RelPointer<int>::to_offset(field, nullptr), 0);
  EXPECT_EQ(RelPointer<int>::to_offset(field, record + 40), 32);
  EXPECT_EQ(RelPointer<int>::to_offset(field, record), -8);

  testing::internal::CaptureStdout();
  EXPECT_EQ(RelPointer<int>::to_offset(field, at_distance(field, INT32_MIN)), INT32_MIN);
  EXPECT_EQ(RelPointer<int>::to_offset(field, at_distance(field, INT32_MAX)), INT32_MAX);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  // One more than INT32_MAX: cut to 32 bits, the distance would turn negative and point the wrong
  // way.
  EXPECT_EQ(RelPointer<int>::to_offset(field, at_distance(field, int64_t{1} << 31)), 0);
  std::string report = testing::internal::GetCapturedStdout();
  EXPECT_EQ(report.rfind("<<<< INVALID OFFSET >>>>\n    base   = ", 0), 0u) << report;
  EXPECT_NE(report.find("\n    offset = 2147483648\n"), std::string::npos) << report;

  testing::internal::CaptureStdout();
  EXPECT_EQ(RelPointer<int>::to_offset(field, at_distance(field, -(int64_t{1} << 31) - 1)), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("offset = -2147483649"), std::string::npos);
}

// A reference stays valid when the record moves, and may point backwards.
TEST(RelPointer, SurvivesCopyAndPointsBothWays) {
  struct Record {
    int32_t before;
    RelPointer<int32_t> back;
    RelArray<char> name;
    char bytes[8];
  };
  Record r{};
  r.before = 41;
  r.back.set(&r.before);
  memcpy(r.bytes, "hello", 5);
  r.name.set(ConstArray<char>(5, r.bytes));
  EXPECT_EQ(r.back.offset, -4);

  Record copy;
  memcpy(&copy, &r, sizeof(r));
  // The offset -4 now counts from copy.back, so it reaches copy.before and not r.before.
  EXPECT_EQ(copy.back.get(), &copy.before);
  EXPECT_EQ(*copy.back.get(), 41);
  EXPECT_EQ(copy.name.get(), str("hello"));
  EXPECT_EQ(copy.name.to_bytes().size, 5u);

  copy.name.set(ConstArray<char>());
  EXPECT_EQ(copy.name.size, 0u);
  EXPECT_EQ(copy.name.data.offset, 0);
  EXPECT_EQ(copy.name.get().data, nullptr);
}

}  // namespace

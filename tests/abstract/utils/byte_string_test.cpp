#include "abstract/utils/byte_string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ByteString, UnitsAndBoundaries) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 bytes"},
      {1, "1 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.00 kiB"},
      {1536, "1.50 kiB"},
      {1048575, "1024.00 kiB"},  // the unit is chosen before rounding
      {1048576, "1.00 MiB"},
      {5368709120, "5.00 GiB"},
      {uint64_t{1} << 50, "1024.00 TiB"},
      {UINT64_MAX, "16777216.00 TiB"},
  };
  Allocator allocator;
  for (auto [bytes, text] : cases) EXPECT_STREQ(byte_string(&allocator, bytes), text) << bytes;
}

// Two sizes of one line or table keep their own texts.
TEST(ByteString, TextsOfOneLineStayApart) {
  Allocator allocator;
  const char* first = byte_string(&allocator, 1024);
  const char* second = byte_string(&allocator, 5);
  EXPECT_STREQ(first, "1.00 kiB");
  EXPECT_STREQ(second, "5 bytes");
}

}  // namespace

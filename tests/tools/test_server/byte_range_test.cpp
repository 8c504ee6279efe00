#include "byte_range.h"

#include <gtest/gtest.h>

namespace test_server {
namespace {

TEST(ByteRange, ResolvesAgainstTheFileSize) {
  struct Case {
    const char* header;  // null: no Range header
    uint64_t size;
    ByteRange::Kind kind;
    uint64_t first, last;
  };
  constexpr auto W = ByteRange::WHOLE;
  constexpr auto P = ByteRange::PARTIAL;
  constexpr auto U = ByteRange::UNSATISFIABLE;
  const Case cases[] = {
      {nullptr, 1000, W, 0, 0},
      {"bytes=0-0", 1000, P, 0, 0},          // first byte
      {"bytes=999-999", 1000, P, 999, 999},  // last byte
      {"bytes=999-", 1000, P, 999, 999},
      {"bytes=-1", 1000, P, 999, 999},
      {"bytes=0-", 1000, P, 0, 999},
      {"bytes=10-19", 1000, P, 10, 19},
      {"bytes=0-5000", 1000, P, 0, 999},  // end beyond the file is clamped
      {"bytes=-5000", 1000, P, 0, 999},   // suffix longer than the file
      {"bytes=1000-", 1000, U, 0, 0},     // first byte past the end
      {"bytes=1000-1000", 1000, U, 0, 0},
      {"bytes=-0", 1000, U, 0, 0},
      {"bytes=0-", 0, U, 0, 0},  // nothing to serve from an empty file
      {"bytes=-1", 0, U, 0, 0},
      // Malformed or unsupported headers are ignored: the whole file.
      {"bytes=5-2", 1000, W, 0, 0},
      {"bytes=0-1,5-6", 1000, W, 0, 0},
      {"items=0-1", 1000, W, 0, 0},
      {"bytes=a-b", 1000, W, 0, 0},
      {"bytes=1", 1000, W, 0, 0},
      {"bytes=-", 1000, W, 0, 0},
      {"bytes=99999999999999999999-", 1000, W, 0, 0},
  };
  for (const auto& c : cases) {
    std::string header = c.header ? c.header : "";
    ByteRange range = resolve_byte_range(c.header ? &header : nullptr, c.size);
    SCOPED_TRACE(header + " of " + std::to_string(c.size));
    ASSERT_EQ(range.kind, c.kind);
    if (c.kind == P) {
      EXPECT_EQ(range.first, c.first);
      EXPECT_EQ(range.last, c.last);
    }
  }
}

}  // namespace
}  // namespace test_server

/*
 * Checks how raw bytes are read as a profiler user-data record. A builder from the frames header
 * makes a valid record, check_signature returns an optional view of it, and entry(i) gives a key
 * and its value. The refusal test damages copies of one valid record at chosen offsets, so a
 * wrongly accepted copy points to one field.
 */
#include "common/net_monitoring/profiler_user_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/net_monitoring/profiler_frames.h"

namespace {

std::string text(ConstArray<char> view) { return std::string(view.data, view.size); }

// The four bytes from at must already lie inside the record, because the string is not grown.
// memcpy needs no alignment and keeps the machine's own byte order.
void put(std::string* record, size_t at, uint32_t value) { std::memcpy(&(*record)[at], &value, 4); }

TEST(ProfilerUserData, ReadsTheEntriesOfAValidRecord) {
  std::string record = profiler_test::user_data({{"drive", "d1"}, {"path", "/a/b"}, {"", "no key"}});
  auto parsed = ProfilerUserData::check_signature(record.data(), record.size());
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->entry_count, 3u);
  EXPECT_EQ(text(parsed->entry(0).key), "drive");
  EXPECT_EQ(text(parsed->entry(0).value), "d1");
  EXPECT_EQ(text(parsed->entry(1).key), "path");
  EXPECT_EQ(text(parsed->entry(1).value), "/a/b");
  EXPECT_EQ(text(parsed->entry(2).value), "no key");

  // A record without entries is still valid: the optional holds a view whose count is 0, whereas a
  // refused record gives an empty optional.
  std::string empty = profiler_test::user_data({});
  auto none = ProfilerUserData::check_signature(empty.data(), empty.size());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->entry_count, 0u);
}

TEST(ProfilerUserData, RefusesBytesThatAreNotARecord) {
  const std::string valid = profiler_test::user_data({{"key", "value"}});
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string wrong_magic = valid;
  put(&wrong_magic, 0, 0x50554401);
  std::string longer_size = valid;
  put(&longer_size, 4, static_cast<uint32_t>(valid.size() + 1));
  std::string entries_outside = valid;
  put(&entries_outside, 8, 100);  // 100 entries do not fit
  std::string key_outside = valid;
  put(&key_outside, 16, 1000);  // key length beyond the record
  std::string value_before = valid;
  // As an unsigned field -100 is 4294967196, so it lies before the record when read as signed and
  // far beyond it when read as unsigned.
  put(&value_before, 28, static_cast<uint32_t>(-100));  // value offset before the record
  std::string no_entries_offset = valid;
  put(&no_entries_offset, 12, 0);
  const Case cases[] = {
      {"plain bytes", "0123456789"},
      {"shorter than the header", valid.substr(0, 15)},
      {"another magic", wrong_magic},
      {"size field differs from the length", longer_size},
      {"entries reach outside", entries_outside},
      {"key reaches outside", key_outside},
      {"value starts before the record", value_before},
      {"entries without an offset", no_entries_offset},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ProfilerUserData::check_signature(c.bytes.data(), c.bytes.size()).has_value()) << c.what;
  }
  EXPECT_FALSE(ProfilerUserData::check_signature(nullptr, 16).has_value());
}

}  // namespace

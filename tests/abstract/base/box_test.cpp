#include "abstract/base/box.h"

#include <gtest/gtest.h>

#include <vector>

namespace test_records {

// A record that states its size in its first word, like the stored records.
struct SizedTestRecord {
  uint32_t size;
  uint8_t first_byte;
  static uint64_t size_of(const SizedTestRecord* record) { return record->size; }
};

// A record whose size follows from a count, like BitField.
struct CountedBits {
  uint32_t count;
  static uint64_t size_of(const CountedBits* bits) { return 4 + (bits->count + 7) / 8; }
};

std::vector<uint8_t> make_record(uint32_t size, uint8_t fill) {
  std::vector<uint8_t> bytes(size, fill);
  std::memcpy(bytes.data(), &size, 4);
  return bytes;
}

}  // namespace test_records

namespace {

using test_records::CountedBits;
using test_records::make_record;
using test_records::SizedTestRecord;

const SizedTestRecord* as_record(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const SizedTestRecord*>(bytes.data());
}

TEST(Box, CreateCopiesTheRecordBytes) {
  auto bytes = make_record(40, 0xAB);
  Box<SizedTestRecord> box = Box<SizedTestRecord>::create(as_record(bytes));
  ASSERT_FALSE(box == nullptr);
  EXPECT_NE(box.get(), as_record(bytes));
  EXPECT_EQ(box.capacity, 40u);
  EXPECT_EQ(std::memcmp(box.get(), bytes.data(), 40), 0);

  EXPECT_TRUE(Box<SizedTestRecord>::create(nullptr) == nullptr);
  box.store(nullptr);
  EXPECT_TRUE(box == nullptr);
  EXPECT_EQ(box.capacity, 0u);
}

TEST(Box, StoreReallocatesOnlyWhenTooSmallOrTenTimesTooLarge) {
  struct Case {
    uint32_t held, stored, capacity_after;
  };
  const Case cases[] = {
      {2000, 100, 100},   // more than ten times too large: shrinks
      {1000, 100, 1000},  // exactly ten times: kept
      {100, 101, 101},    // too small: grows
      {100, 60, 100},     // smaller but close: kept
  };
  for (const Case& c : cases) {
    auto held = make_record(c.held, 1);
    auto stored = make_record(c.stored, 2);
    Box<SizedTestRecord> box = Box<SizedTestRecord>::create(as_record(held));
    box.store(as_record(stored));
    EXPECT_EQ(box.capacity, c.capacity_after) << c.held << " <- " << c.stored;
    EXPECT_EQ(std::memcmp(box.get(), stored.data(), c.stored), 0) << c.held << " <- " << c.stored;
  }
}

TEST(Box, CopiesByTheSizeTheTypeComputes) {
  alignas(4) uint8_t bytes[6] = {9, 0, 0, 0, 0xFF, 0x01};  // 9 bits: 4 + 2 bytes
  Box<CountedBits> box = Box<CountedBits>::create(reinterpret_cast<CountedBits*>(bytes));
  EXPECT_EQ(box.capacity, 6u);
  Box<CountedBits> moved = std::move(box);
  EXPECT_TRUE(box == nullptr);
  EXPECT_EQ(std::memcmp(moved.get(), bytes, 6), 0);
}

}  // namespace

#include "abstract/types/record_builder.h"

#include <gtest/gtest.h>

#include "abstract/types/path.h"

namespace {

// A record whose size word is the whole first u32 (a Path) serves as the
// test record.
Path* new_record(Allocator* a) {
  auto* record = static_cast<Path*>(a->alloc(Path::FIXED_SIZE));
  memset(record, 0, Path::FIXED_SIZE);
  record->record_size = Path::FIXED_SIZE;
  return record;
}

TEST(RecordBuilder, AllocIntoPadsWithZeros) {
  AllocatorFixed<256> a;
  memset(a.buffer_begin, 0xAA, 256);  // stale bytes where the record grows
  Path* record = new_record(&a);
  auto* first = static_cast<uint8_t*>(alloc_into(&a, &record, 14, 1));
  ASSERT_EQ(first, reinterpret_cast<uint8_t*>(record) + 12);
  memset(first, 0xFF, 14);
  ASSERT_EQ(Path::size_of(record), 26u);

  auto* second = static_cast<uint8_t*>(alloc_into(&a, &record, 4, 4));
  auto* bytes = reinterpret_cast<uint8_t*>(record);
  EXPECT_EQ(second, bytes + 28);
  EXPECT_EQ(bytes[26], 0);
  EXPECT_EQ(bytes[27], 0);
  EXPECT_EQ(Path::size_of(record), 32u);

  uint8_t* cursor = a.cursor;
  EXPECT_EQ(alloc_into(&a, &record, 0, 8), nullptr);
  EXPECT_EQ(Path::size_of(record), 32u);
  EXPECT_EQ(a.cursor, cursor);
}

// The record moves when it is not the allocator's last block; the content
// and the new size come along.
TEST(RecordBuilder, AppendsFollowAMovedRecord) {
  AllocatorFixed<512> a;
  Path* record = new_record(&a);
  Path* original = record;
  copy_into(&a, &record, "abc", 3, 1);
  a.alloc(8);  // someone else allocates in between
  Array<uint32_t> words = copy_array_into(&a, &record, ConstArray<uint32_t>(2, (const uint32_t[]){7, 9}), 8);
  EXPECT_NE(record, original);
  auto* bytes = reinterpret_cast<uint8_t*>(record);
  EXPECT_EQ(memcmp(bytes + 12, "abc", 3), 0);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(words.data), bytes + 16);
  EXPECT_EQ(words[1], 9u);
  EXPECT_EQ(Path::size_of(record), 24u);

  Array<uint32_t> none = copy_array_into(&a, &record, ConstArray<uint32_t>(), 4);
  EXPECT_EQ(none.size, 0u);
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(alloc_array_into<uint64_t>(&a, &record, 2, 8).data, reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(record) + 24));
}

}  // namespace

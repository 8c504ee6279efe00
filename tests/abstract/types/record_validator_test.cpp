/*
 * Checks the bounds functions against a small record and a byte view of it, moving sizes and
 * offsets just past a limit. check_bounds_fixed looks at the fixed part alone,
 * check_bounds_dynamic at the size the record declares, and the other two at single references.
 * Offsets are relative to the field that holds them, so the tests can edit them in place.
 */
#include "abstract/types/record_validator.h"

#include <gtest/gtest.h>

#include "abstract/types/path.h"

namespace {

struct Record {
  uint32_t record_size;
  RelArray<uint32_t> words;
  uint32_t storage[4];
  static uint32_t size_of(const Record* r) { return r->record_size; }
};

ConstArray<unsigned char> whole(const Record& r, uint64_t size = sizeof(Record)) {
  return {size, reinterpret_cast<const unsigned char*>(&r)};
}

TEST(RecordValidator, DeclaredSizeMustFitTheBuffer) {
  Record r{};
  r.record_size = sizeof(Record);
  EXPECT_TRUE(check_bounds_fixed(whole(r), &r));
  EXPECT_TRUE(check_bounds_dynamic(whole(r), &r));
  r.record_size = sizeof(Record) + 1;  // every reference inside, size beyond the end
  EXPECT_TRUE(check_bounds_fixed(whole(r), &r));
  EXPECT_FALSE(check_bounds_dynamic(whole(r), &r));
  // Eight bytes cannot hold the fixed part, whatever size the record declares.
  EXPECT_FALSE(check_bounds_fixed(whole(r, 8), &r));
  r.record_size = 0xFFFFFFFF;
  EXPECT_FALSE(check_bounds_dynamic(whole(r), &r));
}

TEST(RecordValidator, ArraysAndPointers) {
  Record r{};
  r.record_size = sizeof(Record);
  r.words.set(ConstArray<uint32_t>(4, r.storage));
  EXPECT_TRUE(check_bounds_array(whole(r), r.words));
  r.words.size = 5;
  EXPECT_FALSE(check_bounds_array(whole(r), r.words));
  // Times 4 bytes this is 0x1FFFFFFFC; cut to 32 bits it would be 0xFFFFFFFC, so the byte count
  // must not wrap.
  r.words.size = 0x7FFFFFFF;
  EXPECT_FALSE(check_bounds_array(whole(r), r.words));

  // An empty array's offset is never followed, wherever it points.
  r.words.size = 0;
  r.words.data.offset = 1 << 30;
  EXPECT_TRUE(check_bounds_array(whole(r), r.words));

  // A target before the field is fine; before the buffer is not.
  RelPointer<uint32_t>& pointer = r.words.data;
  pointer.set(&r.record_size);
  EXPECT_LT(pointer.offset, 0);
  EXPECT_TRUE(check_relative_ptr_bounds(whole(r), pointer));
  pointer.offset -= 1;
  EXPECT_FALSE(check_relative_ptr_bounds(whole(r), pointer));
  pointer.set(&r.storage[3]);
  EXPECT_TRUE(check_relative_ptr_bounds(whole(r), pointer));
  // storage[3] is the record's last 4 bytes; one byte further, the target still starts inside the
  // buffer but ends outside.
  pointer.offset += 1;
  EXPECT_FALSE(check_relative_ptr_bounds(whole(r), pointer));
  pointer.offset = 0;
  EXPECT_TRUE(check_relative_ptr_bounds(whole(r), pointer));
}

}  // namespace

/*
 * Checks that the 32-byte id takes its identity from the leading 20 bytes and that its text forms
 * parse and shorten as expected. The fixture helper varies those 20 bytes and the 12-byte tail
 * separately, so a test can change one while holding the other.
 */
#include "abstract/types/object_id.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

namespace {

ObjectIdV1 make_id(uint8_t first, uint8_t tail) {
  ObjectIdV1 id;
  // Bytes 0..19 count up from first and bytes 20..31 all hold tail: make_id(1, 0xFF) gives 01 to
  // 14 in hex, then twelve ff bytes.
  for (int i = 0; i < 32; ++i) id.bytes[i] = i < 20 ? uint8_t(first + i) : tail;
  return id;
}

// Identity lies in the first 20 bytes: equality, order and hashing agree
// when only bytes 20..31 differ.
TEST(ObjectIdV1, OnlyTheFirstTwentyBytesCount) {
  ObjectIdV1 a = make_id(1, 0x00), b = make_id(1, 0xFF), c = make_id(2, 0x00);
  EXPECT_TRUE(ObjectIdV1::equal(a, b));
  EXPECT_TRUE(ObjectId::equal(a, b));
  EXPECT_EQ(ObjectIdV1::cmp(a, b), 0);
  EXPECT_FALSE(ObjectIdV1::Compare{}(a, b));
  EXPECT_FALSE(ObjectIdV1::Compare{}(b, a));
  EXPECT_TRUE(ObjectIdV1::Compare{}(a, c));
  EXPECT_FALSE(ObjectIdV1::equal(a, c));

  std::unordered_map<ObjectIdV1, int, ObjectIdV1::HashCmp, ObjectIdV1::Equal> map;
  map[a] = 1;
  map[b] = 2;
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map[a], 2);

  EXPECT_TRUE(ObjectIdV2::equal(ObjectIdV1::to_v2(a), ObjectIdV1::to_v2(b)));
  EXPECT_TRUE(ObjectIdV1::equal(OBJECT_NONE, ObjectIdV1::from_hash(HASH_NONE)));
}

TEST(ObjectIdV1, TextForms) {
  AllocatorFixed<512> a;
  ObjectIdV1 id = make_id(0xa0, 0x5c);
  std::string text = ObjectIdV1::to_string(&a, id).data;
  EXPECT_EQ(text, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b35c5c5c5c5c5c5c5c5c5c5c5c");
  EXPECT_EQ(std::string(ObjectIdV1::to_string_short(&a, id).data), "a0a1a2a3a4a5a6a7");
  ObjectIdV1 parsed;
  ASSERT_TRUE(ObjectIdV1::from_string(&parsed, str(text)));
  EXPECT_EQ(memcmp(parsed.bytes, id.bytes, 32), 0);
  // Forty digits spell out all 20 identity bytes, yet the parser must refuse them because the tail
  // is absent.
  EXPECT_FALSE(ObjectIdV1::from_string(&parsed, str(text.substr(0, 40))));

  ObjectIdV2 v2 = ObjectIdV1::to_v2(id);
  EXPECT_EQ(std::string(ObjectIdV2::to_string(&a, v2).data), text.substr(0, 40));
  EXPECT_EQ(std::string(ObjectIdV2::to_string_short(&a, v2).data), text.substr(0, 16));
}

}  // namespace

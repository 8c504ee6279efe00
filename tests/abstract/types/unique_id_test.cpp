/*
 * Pins the binary and text forms of a 16-byte id: the bits that creation fixes, the bytes that
 * print as plain text, and the strings that parse. The two helpers turn short byte strings into
 * ids and ids into std::string, so the tables can state both sides as literals. Printing and
 * parsing are not exact inverses, and the rejected list holds one such text.
 */
#include "abstract/types/unique_id.h"

#include <gtest/gtest.h>

#include <string>

namespace {

UniqueId from_bytes(std::string bytes) {
  UniqueId id{};
  // Copies at most 16 bytes; a shorter string leaves the rest of the zero-initialised id at 0.
  memcpy(id.bytes, bytes.data(), std::min<size_t>(bytes.size(), 16));
  return id;
}

std::string text_of(const UniqueId& id) {
  AllocatorFixed<128> a;
  ConstArray<char> text = UniqueId::to_string(&a, id);
  // The terminator sits one past size, so size does not count it.
  EXPECT_EQ(text.data[text.size], '\0');
  return std::string(text.data, text.size);
}

TEST(UniqueId, VersionAndVariantBits) {
  Hash machine;
  for (int i = 0; i < 32; ++i) machine.bytes[i] = uint8_t(0xff - i);
  // Random bits can match by chance, one time in four for a two-bit check, so one round would
  // prove little.
  for (int round = 0; round < 200; ++round) {
    UniqueId v4 = UniqueId::create_random_v4();
    ASSERT_EQ(v4.bytes[6] >> 4, 4);
    ASSERT_EQ(v4.bytes[8] >> 6, 2);

    UniqueId v8 = UniqueId::create_random_v8(machine);
    ASSERT_EQ(memcmp(v8.bytes, machine.bytes, 6), 0);
    ASSERT_EQ(v8.bytes[7], machine.bytes[7]);
    // The high nibble is the version and the low one stays the machine's: bytes[6] is 0xf9 here,
    // which gives 0x89.
    ASSERT_EQ(v8.bytes[6], 0x80 | (machine.bytes[6] & 0x0F));
    ASSERT_EQ(v8.bytes[8] >> 6, 2);
  }
}

TEST(UniqueId, ToString) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"abcd", "abcd"},
      {"0123456789abcdef", "0123456789abcdef"},
      {"abc", "61626300-0000-0000-0000-000000000000"},
      {std::string("abcd\0x", 6), "61626364-0078-0000-0000-000000000000"},
      {"ab d", "61622064-0000-0000-0000-000000000000"},  // a space is not printable here
      {"", "00000000-0000-0000-0000-000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(from_bytes(c.bytes)), c.text) << c.text;
}

TEST(UniqueId, FromString) {
  UniqueId id;
  // 32 digits with the four dashes anywhere.
  ASSERT_TRUE(UniqueId::from_string(&id, str("0123456789ABCDEF0123456789abcdef----")));
  EXPECT_EQ(text_of(id), "01234567-89ab-cdef-0123-456789abcdef");
  ASSERT_TRUE(UniqueId::from_string(&id, str("01234567-89ab-cdef-0123-456789abcdef")));
  EXPECT_EQ(id.bytes[15], 0xef);

  ASSERT_TRUE(UniqueId::from_string(&id, str("abc")));
  // The id still held the value parsed above, so this also shows that the unused tail is zeroed.
  EXPECT_EQ(memcmp(id.bytes, "abc\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
  ASSERT_TRUE(UniqueId::from_string(&id, str("")));
  EXPECT_EQ(text_of(id), "00000000-0000-0000-0000-000000000000");

  const char* rejected[] = {
      "01234567-89ab-cdef-0123-456789abcde",    // 35
      "01234567-89ab-cdef-0123-456789abcdef0",  // 37
      "0123456789abcdef",                       // 16 printable bytes print but do not parse
      "01234567-89ab-cdef-0123-456789abcdeg",   // bad digit
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa---",   // 33 digits
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-----",   // 31 digits
  };
  for (const char* text : rejected) EXPECT_FALSE(UniqueId::from_string(&id, str(text))) << text;
}

}  // namespace

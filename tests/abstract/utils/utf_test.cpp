/*
 * Checks conversion between UTF-8 and UTF-32 in both directions, and the choice of a cut position
 * that keeps characters whole. Decoding is lenient about values but strict about the shape of
 * sequences, while encoding refuses values outside 0 to 0x10FFFF. Both converters return false on
 * failure and leave the output argument as it was. Results live in the allocator passed in, so
 * each case reads them before its allocator ends.
 */
#include "abstract/utils/utf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Utf8ToUtf32, DecodesSequencesLeniently) {
  struct Case {
    std::string utf8;
    std::vector<int> code_points;
  };
  const Case cases[] = {
      {"", {}},
      {"a\xC3\xA9", {0x61, 0xE9}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xF0\x9F\x98\x80z", {0x1F600, 'z'}},
      {"\xC0\x80", {0}},                  // overlong forms decode as they are
      {"\xE0\x80\xAF", {0x2F}},
      {"\xED\xA0\x80", {0xD800}},         // surrogates too
      {"\xF7\xBF\xBF\xBF", {0x1FFFFF}},   // and values beyond U+10FFFF
  };
  for (const Case& c : cases) {
    AllocatorFixed<64> allocator;
    ConstArray<int> out;
    ASSERT_TRUE(convert_utf8_to_utf32(&allocator, str(c.utf8), &out)) << c.utf8;
    EXPECT_EQ(std::vector<int>(out.begin(), out.end()), c.code_points) << c.utf8;
  }
}

TEST(Utf8ToUtf32, RejectsWhatCannotBeSplitIntoSequences) {
  // Literals such as "\xBF" "b" are split because a hex escape takes in every hex digit that
  // follows it.
  const std::string cases[] = {
      "ab\xC3",             // cut by the end
      "\xE2\x82",           // cut by the end
      "\x80",               // stray continuation byte
      "a\xBF" "b",
      "\xF8\x88\x80\x80\x80",  // five-byte lead
      "\xFF",
      "\xC3" "a",           // continuation missing
      "\xE2\x82" "a",
      "\xF0\x9F\x98" "a",
  };
  for (const std::string& text : cases) {
    AllocatorFixed<64> allocator;
    uint8_t* cursor = allocator.cursor;
    // A recognizable old value in out shows that a failed call does not touch it; the saved cursor
    // does the same for the allocator.
    const int sentinel[] = {7};
    ConstArray<int> out{1, sentinel};
    EXPECT_FALSE(convert_utf8_to_utf32(&allocator, str(text), &out)) << text;
    EXPECT_EQ(out.data, sentinel) << "out is left unchanged";
    EXPECT_EQ(allocator.cursor, cursor) << "nothing stays allocated";
  }
}

TEST(Utf32ToUtf8, EncodesLengthBoundaries) {
  struct Case {
    int code_point;
    std::string utf8;
  };
  // Pairs on either side of each length change: 0x7F takes one byte and 0x80 two, 0x7FF two and
  // 0x800 three, 0xFFFF three and 0x10000 four. The surrogate 0xD800 is encoded like any other
  // three-byte value.
  const Case cases[] = {
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    AllocatorFixed<64> allocator;
    ConstArray<char> out;
    ASSERT_TRUE(convert_utf32_to_utf8(&allocator, {1, &c.code_point}, &out));
    EXPECT_EQ(to_string_view(out), c.utf8);
    EXPECT_EQ(out.data[out.size], '\0');
  }
}

TEST(Utf32ToUtf8, RejectsValuesOutsideUnicodeAndRoundTrips) {
  for (int bad : {0x110000, 0x1FFFFF, -1}) {
    AllocatorFixed<64> allocator;
    // The bad value comes second, so the failure is met after a valid character.
    const int code_points[] = {'a', bad};
    ConstArray<char> out;
    EXPECT_FALSE(convert_utf32_to_utf8(&allocator, {2, code_points}, &out)) << bad;
    EXPECT_EQ(out.data, nullptr);
  }

  // Covers all four sequence lengths and ends with U+D7FF, the last value before the surrogates.
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF";
  AllocatorFixed<256> allocator;
  ConstArray<int> code_points;
  ASSERT_TRUE(convert_utf8_to_utf32(&allocator, str(text), &code_points));
  ConstArray<char> back;
  ASSERT_TRUE(convert_utf32_to_utf8(&allocator, code_points, &back));
  EXPECT_EQ(to_string_view(back), text);

  // A long input is encoded without running out of stack.
  std::vector<int> many(1 << 20, 0x10FFFF);
  Allocator heap;
  ConstArray<char> big;
  ASSERT_TRUE(convert_utf32_to_utf8(&heap, {many.size(), many.data()}, &big));
  // Each of the 2^20 code points takes four bytes.
  EXPECT_EQ(big.size, 4u << 20);
}

TEST(Utf8PrefixLength, CutsBeforeALeadByteNeverInsideACharacter) {
  // "a" then the 4-byte smiley, the 2-byte u-umlaut and "z".
  const std::string text = "a\xF0\x9F\x98\x80\xC3\xBCz";
  struct Case {
    uint64_t max_bytes;
    uint64_t expected;
  };
  // The characters start at bytes 0, 1, 5 and 7. Limit 6 falls inside the u-umlaut and drops back
  // to 5, limit 4 falls inside the smiley and drops back to 1, and limit 7 is already a boundary.
  const Case cases[] = {{100, 8}, {8, 8}, {7, 7}, {6, 5}, {5, 5}, {4, 1}, {2, 1}, {1, 1}, {0, 0}};
  for (const Case& c : cases) EXPECT_EQ(utf8_prefix_length(str(text), c.max_bytes), c.expected) << c.max_bytes;

  // A run of continuation bytes longer than any sequence is not UTF-8: the
  // limit cuts it where it falls.
  const std::string stray = "ab\x80\x80\x80\x80\x80";
  EXPECT_EQ(utf8_prefix_length(str(stray), 6), 6u);
  // At limit 4 the 'b' is only three bytes back, yet the result stays 4 and does not drop to 1.
  EXPECT_EQ(utf8_prefix_length(str(stray), 4), 4u);
}

}  // namespace

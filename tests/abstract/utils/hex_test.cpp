/*
 * Checks hex encoding and decoding over raw buffers, where the caller passes a count of bytes and
 * no terminator is written. The tests also fix what a buffer holds after an empty or failed call.
 */
#include "abstract/utils/hex.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Hex, EncodesLowercaseHighNibbleFirstWithoutTerminator) {
  const uint8_t bytes[] = {0x00, 0x0F, 0xAB, 0xF0, 0xFF};
  char out[12];
  // Five bytes make ten digits, so the last two '#' show that nothing is written past them.
  std::memset(out, '#', sizeof(out));
  hex_encode(out, bytes, 5);
  EXPECT_EQ(std::string(out, 12), "000fabf0ff##");

  std::memset(out, '#', sizeof(out));
  hex_encode(out, bytes, 0);
  hex_encode(out, bytes, -3);
  EXPECT_EQ(out[0], '#');
}

TEST(Hex, DecodeAcceptsBothCasesAndRejectsEverythingElse) {
  struct Case {
    const char* text;
    // Counts bytes to decode, not characters: the text needs 2 * n digits.
    int n;
    bool ok;
    uint8_t first;
  };
  const Case cases[] = {
      {"aB", 1, true, 0xAB},
      {"09", 1, true, 0x09},
      {"Ff", 1, true, 0xFF},
      {"0G", 1, false, 0},
      {"g0", 1, false, 0},
      {" 1", 1, false, 0},
      {"\xC2\xB9", 1, false, 0},  // superscript one is not a digit
      {"a", 1, false, 0},         // terminator in place of the second digit
  };
  for (const Case& c : cases) {
    uint8_t out[1] = {0};
    EXPECT_EQ(hex_decode(out, c.text, c.n), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out[0], c.first) << c.text;
    }
  }
  uint8_t untouched = 0x5A;
  // "zz" is not hex, so success shows that a count of zero or less never judges the text.
  EXPECT_TRUE(hex_decode(&untouched, "zz", 0));
  EXPECT_TRUE(hex_decode(&untouched, "zz", -1));
  EXPECT_EQ(untouched, 0x5A);
}

TEST(Hex, DecodeFailureLeavesEarlierBytesWritten) {
  uint8_t out[3] = {0, 0, 0};
  // Pairs are stored as they are decoded: 12 and 34 are in place before 'x' stops the third.
  EXPECT_FALSE(hex_decode(out, "1234x6", 3));
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[1], 0x34);
  EXPECT_EQ(out[2], 0);
}

TEST(Hex, RoundTripsEveryByte) {
  uint8_t bytes[256];
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
  char text[512];
  hex_encode(text, bytes, 256);
  uint8_t back[256];
  ASSERT_TRUE(hex_decode(back, text, 256));
  EXPECT_EQ(std::memcmp(bytes, back, 256), 0);
}

}  // namespace

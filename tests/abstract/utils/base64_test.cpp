/*
 * Checks Base64 with the URL-safe alphabet in both directions, including how input ends. The
 * helpers size their buffers with the library's own length functions, so each conversion also
 * tests those. Encoding must fill its buffer exactly, while decoding only has to fit.
 */
#include "abstract/utils/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string encode(const std::string& bytes) {
  // The filler is not zero, so a terminator found later must have been written by the call.
  std::vector<char> out(Base64encode_len(static_cast<int>(bytes.size())), '\x7f');
  int written = Base64encode(out.data(), bytes.data(), static_cast<int>(bytes.size()));
  EXPECT_EQ(written + 1, static_cast<int>(out.size())) << "length formula is exact for padded output";
  EXPECT_EQ(out[written], '\0');
  return std::string(out.data(), written);
}

std::string decode(const std::string& text) {
  std::vector<char> out(Base64decode_len(text.c_str()), '\x7f');
  int written = Base64decode(out.data(), text.c_str());
  // The decode length is an upper bound that counts the terminator: "-_8=" reserves 4 bytes and
  // yields 2.
  EXPECT_LT(written, static_cast<int>(out.size()));
  EXPECT_EQ(out[written], '\0');
  return std::string(out.data(), written);
}

// RFC 4648 test vectors (section 10), plus bytes that hit the two characters
// where base64url differs from standard base64.
TEST(Base64, EncodesPublishedVectorsAndUrlSafeCharacters) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "-_8="},
      {"\xFB\xEF\xBE", "----"},
      {"\xFF\xFF\xFF", "____"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, DecodeStopsAtFirstByteOutsideAlphabet) {
  struct Case {
    std::string text;
    std::string bytes;
    // Three bytes for each started group of four alphabet characters, plus the terminator: "Zm9vY"
    // has five characters, so 2 * 3 + 1 = 7.
    int decode_len;
  };
  const Case cases[] = {
      {"-_8", "\xFB\xFF", 4},        // unpadded
      {"-_8=", "\xFB\xFF", 4},       // padded: '=' ends the input
      {"ab+c", "i", 4},              // standard alphabet '+' ends it after "ab"
      {"ab/c", "i", 4},
      {"Zm9v YmFy", "foo", 4},       // white space ends it
      {"Zm9vYmFy\nZm9v", "foobar", 7},
      {"Q", "", 4},                  // one character carries no byte
      {"Zm9vY", "foo", 7},
      {"", "", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64decode_len(c.text.c_str()), c.decode_len) << c.text;
    EXPECT_EQ(decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // 37 leaves remainder 1 when divided by 3, so successive lengths go through all three padding
  // cases.
  for (size_t length = 0; length <= bytes.size(); length += 37) {
    std::string part = bytes.substr(bytes.size() - length);
    std::string text = encode(part);
    EXPECT_EQ(text.find_first_of("+/"), std::string::npos);
    EXPECT_EQ(decode(text), part);
    // Unpadded text, as JSON web tokens carry it, decodes alike.
    EXPECT_EQ(decode(text.substr(0, text.find('='))), part);
  }
}

}  // namespace

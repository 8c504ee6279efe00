/*
 * Checks the hex text of hashes and object ids: printing gives lower case with two digits a byte,
 * and parsing insists on the exact number of digits.
 */
#include "abstract/types/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "abstract/types/object_id.h"

namespace {

Hash counting_hash() {
  Hash h;
  // The bytes run from 0xe0 to 0xff, so the top bit is set in each, which would expose a signed
  // byte being widened while printing.
  for (int i = 0; i < 32; ++i) h.bytes[i] = uint8_t(0xe0 + i);
  return h;
}

TEST(Hash, TextFormsRoundTrip) {
  AllocatorFixed<512> a;
  Hash h = counting_hash();
  ConstArray<char> text = Hash::to_string(&a, h);
  // Building the string from the bare pointer also relies on the NUL behind the text.
  EXPECT_EQ(std::string(text.data), "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  EXPECT_EQ(text.size, 64u);
  EXPECT_EQ(std::string(Hash::to_string_short(&a, h).data), "e0e1e2e3e4e5e6e7");

  Hash parsed{};
  ASSERT_TRUE(Hash::from_string(&parsed, str("E0E1E2E3E4E5E6E7E8E9EAEBECEDEEEFf0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")));
  EXPECT_TRUE(Hash::equal(parsed, h));

  Hash16 h16;
  for (int i = 0; i < 16; ++i) h16.bytes[i] = uint8_t(0xf0 - i);
  ConstArray<char> text16 = Hash16::to_string(&a, h16);
  EXPECT_EQ(std::string(text16.data), "f0efeeedecebeae9e8e7e6e5e4e3e2e1");
  Hash16 parsed16{};
  ASSERT_TRUE(Hash16::from_string(&parsed16, text16));
  EXPECT_TRUE(Hash16::equal(parsed16, h16));
}

TEST(Hash, ParsersRejectWrongLengthsAndDigits) {
  std::string good(64, 'a');
  // The third and fourth texts keep the length at 64 and spoil one character. The space matters
  // because number parsers often skip it.
  const std::string bad[] = {good.substr(1), good + "a", good.substr(2) + "0g", good.substr(2) + " 1", ""};
  Hash h;
  for (const std::string& text : bad) EXPECT_FALSE(Hash::from_string(&h, str(text))) << text;
  Hash16 h16;
  EXPECT_FALSE(Hash16::from_string(&h16, str(good)));
  EXPECT_FALSE(Hash16::from_string(&h16, str(std::string(31, '1'))));
  ObjectIdV2 v2;
  EXPECT_FALSE(ObjectIdV2::from_string(&v2, str(good)));
  EXPECT_TRUE(ObjectIdV2::from_string(&v2, str(std::string(40, 'F'))));
}

}  // namespace

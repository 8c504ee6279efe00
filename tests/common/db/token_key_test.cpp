/*
 * Builds keys from a type and a URI, either of which may be empty, and checks their exact bytes: a
 * 16-byte header of two length and offset pairs, then both texts with nothing between them. The
 * keys are copied out as strings, so the tests compare raw memory as well as the accessors' views.
 */
#include "common/db/token_key.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Layout {
  uint32_t type_length;
  // Counts from the field itself, not from the start of the key: this field lies at byte 4, so 12
  // leads to byte 16. With "drive" and a URI, uri_offset at byte 12 holds 9 and leads to byte 21.
  int32_t type_offset;
  uint32_t uri_length;
  int32_t uri_offset;
};

// The key's bytes, read at the fixed offsets rather than through the struct.
std::string key_bytes(const TokenKey* key) {
  return std::string(reinterpret_cast<const char*>(key), TokenKey::size_of(key));
}

Layout header_of(const std::string& bytes) {
  Layout layout;
  // Copied out, since a string's buffer promises no alignment for Layout.
  std::memcpy(&layout, bytes.data(), sizeof layout);
  return layout;
}

TEST(TokenKey, LayoutForEachCombinationOfEmptyTexts) {
  struct Case {
    std::string type, uri;
    Layout header;
    std::string tail;
  } cases[] = {
      {"", "", {0, 0, 0, 0}, ""},
      {"", "u", {0, 0, 1, 4}, "u"},  // URI right after the header
      {"drive", "", {5, 12, 0, 0}, "drive"},
      {"drive", "wss://h/d", {5, 12, 9, 9}, "drivewss://h/d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + "|" + c.uri);
    AllocatorFixed<256> allocator;
    TokenKey* key = TokenKey::build(&allocator, str(c.type), str(c.uri));
    std::string bytes = key_bytes(key);
    ASSERT_EQ(bytes.size(), 16 + c.type.size() + c.uri.size());
    Layout header = header_of(bytes);
    EXPECT_EQ(header.type_length, c.header.type_length);
    EXPECT_EQ(header.type_offset, c.header.type_offset);
    EXPECT_EQ(header.uri_length, c.header.uri_length);
    EXPECT_EQ(header.uri_offset, c.header.uri_offset);
    EXPECT_EQ(bytes.substr(16), c.tail);
    EXPECT_EQ(to_string_view(key->type.get()), c.type);
    EXPECT_EQ(to_string_view(key->uri.get()), c.uri);
  }
}

TEST(TokenKey, SplitBetweenTypeAndUriIsPartOfTheKey) {
  // "ab"+"c" and "a"+"bc" have the same tail bytes but different keys.
  AllocatorFixed<128> allocator;
  std::string first = key_bytes(TokenKey::build(&allocator, str("ab"), str("c")));
  std::string second = key_bytes(TokenKey::build(&allocator, str("a"), str("bc")));
  EXPECT_EQ(first.substr(16), second.substr(16));
  EXPECT_NE(first, second);
}

}  // namespace

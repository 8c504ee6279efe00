/*
 * Builds token records and checks their bytes, their validation and the reading of their values.
 * TokenBuilder appends type, uri and value behind a 48-byte fixed part, whose size and offset
 * words refer to them relative to themselves, so a record can be copied as plain bytes and read
 * elsewhere. A value is stored either as plain text or as an embedded Secret that get_value opens
 * with a key. TokenOnHeap holds the same data as ordinary members, takes its times from a JWT if
 * the value is one, and writes the same layout through to_stack_token.
 */
#include "abstract/types/token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "abstract/types/jwt.h"

namespace {

// Seeds are spread 31 apart, so keys for different small seeds differ in every byte: seed 1 starts
// at 31, seed 2 at 62.
Hash token_key_of(uint8_t seed) {
  Hash key;
  for (int i = 0; i < 32; ++i) key.bytes[i] = static_cast<uint8_t>(seed * 31 + i);
  return key;
}

// Reads a raw word by its byte offset, so the tests pin the layout itself and not just the member
// names; memcpy makes any offset allowed.
uint32_t word_at(const Token* token, size_t offset) {
  uint32_t word;
  std::memcpy(&word, reinterpret_cast<const uint8_t*>(token) + offset, sizeof(word));
  return word;
}

// The view's length is the size the record declares, so is_valid on it can only fail on what lies
// inside; a buffer that is too short has to be passed by hand.
ConstArray<unsigned char> bytes_of(const Token* token) {
  return {Token::size_of(token), reinterpret_cast<const unsigned char*>(token)};
}

// A copy of the record in fresh aligned memory: records hold no pointers.
std::vector<uint64_t> relocate(const Token* token) {
  // Rounds up to whole 8-byte words, which keeps the copy aligned for the record's 64-bit times:
  // 86 bytes take 11 words.
  std::vector<uint64_t> copy((Token::size_of(token) + 7) / 8);
  std::memcpy(copy.data(), token, Token::size_of(token));
  return copy;
}

TEST(Token, PlainRecordLayout) {
  AllocatorFixed<512> allocator;
  TokenBuilder builder(&allocator);
  builder.set_type(str(Auth::DRIVE_TOKEN_TYPE));
  builder.set_uri(str("wss://drive.example/d/1"));
  builder.set_time_issued(1700000000000);
  builder.set_time_expiry(1700003600000);
  builder.set_value_plain(str("value-text"));
  Token* token = builder.finish();

  EXPECT_EQ(word_at(token, 0) & 0xFF, 0x01u);
  // 48 + 5 + 23 + 10 = 86 bytes, with the value starting at 48 + 28 = 76.
  EXPECT_EQ(Token::size_of(token), 48u + 5 + 23 + 10);
  EXPECT_EQ(word_at(token, 4), 0u);
  EXPECT_FALSE(Token::is_encrypted(token));
  EXPECT_EQ(token->time_issued, 1700000000000);
  EXPECT_EQ(token->time_expiry, 1700003600000);
  // Texts follow the fixed part in the order they were set, unterminated.
  const char* bytes = reinterpret_cast<const char*>(token);
  EXPECT_EQ(std::string(bytes + 48, 38), "drivewss://drive.example/d/1value-text");
  EXPECT_EQ(token->type.size, 5u);
  EXPECT_EQ(token->type.data.offset, 48 - 28);  // from the offset field at 28
  // An offset counts from its own field, here at byte 44: 76 - 44 = 32.
  EXPECT_EQ(token->value.plain.data.offset, 48 + 28 - 44);
  ASSERT_TRUE(Token::is_valid(token, bytes_of(token)));

  std::vector<uint64_t> moved = relocate(token);
  auto* copy = reinterpret_cast<const Token*>(moved.data());
  ConstArray<char> value;
  // A plain value needs no key, hence the null pointer.
  ASSERT_TRUE(Token::get_value(copy, &allocator, &value, nullptr));
  EXPECT_EQ(to_string_view(value), "value-text");
  EXPECT_EQ(value.data, reinterpret_cast<const char*>(copy) + 76) << "a plain value points into the record";
  EXPECT_EQ(to_string_view(copy->uri.get()), "wss://drive.example/d/1");
}

TEST(Token, EmptyTextsAppendNothing) {
  AllocatorFixed<256> allocator;
  TokenBuilder builder(&allocator);
  builder.set_type(str(""));
  builder.set_value_plain(str(""));
  Token* token = builder.finish();
  EXPECT_EQ(Token::size_of(token), 48u);
  EXPECT_EQ(token->value.plain.size, 0u);
  EXPECT_EQ(token->value.plain.data.offset, 0);
  EXPECT_EQ(token->type.data.offset, 0);
  ASSERT_TRUE(Token::is_valid(token, bytes_of(token)));
  // Filled beforehand so that the size of 0 below must have been written by get_value.
  ConstArray<char> value{3, "abc"};
  ASSERT_TRUE(Token::get_value(token, &allocator, &value, nullptr));
  EXPECT_EQ(value.size, 0u);
}

TEST(Token, EncryptedValueNeedsTheKey) {
  const Hash machine_key = token_key_of(1);
  // Every length around the block size, and a type whose length leaves the
  // embedded Secret at an odd offset.
  for (size_t length : {0, 1, 15, 16, 17, 200}) {
    std::string text(length, 'v');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    AllocatorFixed<1024> allocator;
    TokenBuilder builder(&allocator);
    // 17 characters here and 20 in the uri put the Secret at 48 + 17 + 20 = 85.
    builder.set_type(str("vemra-auth:access"));
    builder.set_uri(str("https://auth.example"));
    builder.set_value_encrypted(machine_key, str(text));
    Token* token = builder.finish();

    EXPECT_EQ(word_at(token, 0) & 0xFF, 0x11u);
    EXPECT_TRUE(Token::is_encrypted(token));
    // An encrypted value uses only the word at 40, as the offset of the Secret; the word at 44,
    // which holds the offset of a plain value, stays zero.
    EXPECT_EQ(word_at(token, 44), 0u);
    // The Secret is made in the text form, so padding is always added: length 200 gives 13 blocks,
    // 208 bytes, and a record of 85 + 24 + 208 = 317.
    EXPECT_EQ(Token::size_of(token), 48u + 17 + 20 + Secret::FIXED_SIZE + (length / 16 + 1) * 16);
    ASSERT_TRUE(Token::is_valid(token, bytes_of(token))) << length;
    // Shorter texts prove nothing: an empty one is found in any string, and a single letter can
    // turn up in the ciphertext by chance.
    if (length >= 8) {
      std::string stored(reinterpret_cast<const char*>(token) + 85, Token::size_of(token) - 85);
      EXPECT_EQ(stored.find(text.substr(0, 8)), std::string::npos) << "the value is not stored in the clear";
    }

    std::vector<uint64_t> moved = relocate(token);
    auto* copy = reinterpret_cast<const Token*>(moved.data());
    ConstArray<char> value;
    // The copy is read at a new address, so the embedded Secret has to be found through the
    // relative offset.
    EXPECT_FALSE(Token::get_value(copy, &allocator, &value, nullptr)) << "no key";
    Hash other = token_key_of(2);
    EXPECT_FALSE(Token::get_value(copy, &allocator, &value, &other)) << "wrong key";
    ASSERT_TRUE(Token::get_value(copy, &allocator, &value, &machine_key)) << length;
    EXPECT_EQ(to_string_view(value), text) << "padding removed";
  }
}

TEST(Token, ValidatorAndReaderRefuseDamage) {
  const Hash machine_key = token_key_of(3);
  AllocatorFixed<1024> allocator;
  TokenBuilder builder(&allocator);
  builder.set_type(str("drive"));
  builder.set_value_encrypted(machine_key, str("secret value"));
  Token* built = builder.finish();
  const uint32_t size = Token::size_of(built);
  // No uri is set, so the Secret follows the 5 bytes of the type. Its 12 characters pad to 16,
  // making it 40 bytes long and the whole record 93.
  const size_t secret_at = 48 + 5;

  struct Case {
    const char* what;
    // Works on the raw bytes of a copy. The cases have no captures, which lets them convert to
    // this plain function pointer.
    void (*damage)(uint8_t* bytes, uint32_t size, size_t secret_at);
    bool readable;  // get_value may still succeed when only the outer record is damaged
  };
  // Byte 0 of a header holds version and kind, and the size follows from byte 1 in little-endian
  // order. So b[1] = 40 declares less than the fixed 48, b[at + 2] = 0x10 adds 4096 to the
  // Secret's 40 bytes, and b[at + 1] -= 1 leaves a payload of 15. The type of 200 bytes would end
  // at 248 of 93. The pointer past the end gets offset 45 and lands on byte 85, where only 8 bytes
  // remain for a Secret's 24 fixed ones.
  const Case cases[] = {
      {"version 2", [](uint8_t* b, uint32_t, size_t) { b[0] = 0x12; }, true},
      {"size below the fixed part", [](uint8_t* b, uint32_t, size_t) { b[1] = 40; b[2] = 0; }, false},
      {"type beyond the record", [](uint8_t* b, uint32_t, size_t) { b[24] = 200; }, true},
      {"secret pointer null", [](uint8_t* b, uint32_t, size_t) { std::memset(b + 40, 0, 4); }, false},
      {"secret pointer past the end", [](uint8_t* b, uint32_t s, size_t) {
         int32_t offset = static_cast<int32_t>(s - 40 - 8);
         std::memcpy(b + 40, &offset, 4);
       }, false},
      {"secret size beyond the record", [](uint8_t* b, uint32_t, size_t at) { b[at + 2] = 0x10; }, false},
      {"secret payload not whole blocks", [](uint8_t* b, uint32_t, size_t at) { b[at + 1] -= 1; }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one damage from hiding another.
    std::vector<uint64_t> moved = relocate(built);
    auto* bytes = reinterpret_cast<uint8_t*>(moved.data());
    c.damage(bytes, size, secret_at);
    auto* token = reinterpret_cast<const Token*>(bytes);
    // Passes the true size, since the one in the header may be what was damaged.
    EXPECT_FALSE(Token::is_valid(token, {size, bytes})) << c.what;
    // Where readable is true nothing is asserted about get_value; such a record only has to fail
    // validation.
    if (!c.readable) {
      ConstArray<char> value;
      EXPECT_FALSE(Token::get_value(token, &allocator, &value, &machine_key)) << c.what;
    }
  }
  EXPECT_FALSE(Token::is_valid(built, {size - 1, reinterpret_cast<const unsigned char*>(built)}))
      << "declared size beyond the buffer";
}

TEST(TokenOnHeap, TakesTimesFromJwtValues) {
  AllocatorFixed<2048> allocator;
  JWTBuilder jwt(&allocator);
  jwt.alg = JWT::HS256;
  jwt.iat = 1700000000000;
  jwt.exp = 1700086400000;
  ConstArray<char> jwt_text;
  ASSERT_EQ(jwt.finish(str("k"), &jwt_text), JWT_OK);

  // Taken after the JWT text is built, so the comparison covers just what the constructor
  // allocates.
  uint8_t* cursor = allocator.cursor;
  TokenOnHeap from_jwt(&allocator, str("https://auth.example"), jwt_text, "vemra-auth:access");
  EXPECT_EQ(allocator.cursor, cursor) << "decoding scratch is released";
  EXPECT_EQ(from_jwt.time_issued, 1700000000000);
  EXPECT_EQ(from_jwt.time_expiry, 1700086400000);
  EXPECT_EQ(from_jwt.value, to_string_view(jwt_text));
  EXPECT_EQ(from_jwt.uri, "https://auth.example");
  EXPECT_EQ(from_jwt.type, "vemra-auth:access");

  // A value that is no JWT is accepted as it is, and its times stay 0.
  TokenOnHeap opaque(&allocator, str("u"), str("not-a-jwt"), "vemra-auth:access");
  EXPECT_EQ(opaque.time_issued, 0);
  EXPECT_EQ(opaque.time_expiry, 0);
  EXPECT_EQ(opaque.value, "not-a-jwt");
}

// The record layout other processes read: fixed part, then type, uri and
// value packed one behind the other.
TEST(TokenOnHeap, ToStackTokenLayout) {
  Allocator allocator;
  TokenOnHeap token(&allocator, str("https://h"), str("secret"), "vemra-auth:access");
  // The value is not a JWT, so the times are set by hand; small distinct numbers would show a
  // swap.
  token.time_issued = 11;
  token.time_expiry = 22;

  const Token* built = token.to_stack_token(&allocator);
  ASSERT_TRUE(Token::is_valid(built, bytes_of(built)));
  const uint32_t type_size = 17, uri_size = 9, value_size = 6;
  EXPECT_EQ(word_at(built, 0) & 0xFF, 1u) << "plain";
  EXPECT_EQ(Token::size_of(built), 48 + type_size + uri_size + value_size);
  EXPECT_EQ(built->time_issued, 11);
  EXPECT_EQ(built->time_expiry, 22);
  EXPECT_EQ(word_at(built, 24), type_size);
  // With sizes 17, 9 and 6 the texts start at 48, 65 and 74, so the offsets are 20, 29 and 30, and
  // the record ends at 80.
  EXPECT_EQ(word_at(built, 28), 48u - 28u);
  EXPECT_EQ(word_at(built, 32), uri_size);
  EXPECT_EQ(word_at(built, 36), 48u + type_size - 36u);
  EXPECT_EQ(word_at(built, 40), value_size);
  EXPECT_EQ(word_at(built, 44), 48u + type_size + uri_size - 44u);
  ConstArray<char> value;
  ASSERT_TRUE(Token::get_value(built, &allocator, &value, nullptr));
  EXPECT_EQ(to_string_view(value), "secret");

  // Passing false leaves the value out: the record shrinks to 74 bytes and both value words are
  // zero, while type and uri remain.
  const Token* shown = token.to_stack_token(&allocator, false);
  ASSERT_TRUE(Token::is_valid(shown, bytes_of(shown)));
  EXPECT_EQ(Token::size_of(shown), 48 + type_size + uri_size);
  EXPECT_EQ(word_at(shown, 40), 0u);
  EXPECT_EQ(word_at(shown, 44), 0u);
  EXPECT_EQ(to_string_view(shown->uri.get()), "https://h");

  TokenOnHeap empty(&allocator, {}, {}, "");
  const Token* bare = empty.to_stack_token(&allocator);
  EXPECT_EQ(Token::size_of(bare), 48u);
  // Covers the size and offset words of type, uri and value: empty texts leave null offsets, not
  // offsets to the record's end.
  for (size_t offset = 24; offset < 48; offset += 4) EXPECT_EQ(word_at(bare, offset), 0u) << offset;
}

}  // namespace

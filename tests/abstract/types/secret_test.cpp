/*
 * Encrypts values into Secret records and checks their layout, their decryption and the refusal of
 * damaged ones. A record is 24 fixed bytes, with header, checksum and IV, followed by an
 * AES-256-CBC payload of whole 16-byte blocks. The overload taken decides the padding: bytes are
 * filled up with zeros, text gets PKCS#7 padding that decryption strips again. The openssl tool
 * serves as a second opinion on the cipher, so the first test needs it on the path. Within a test
 * the records and decrypted values share one fixed-size allocator.
 */
#include "abstract/types/secret.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_directory.h"

namespace {

// Gives 32 consecutive byte values starting at fill, so different fills give different keys; 0x40
// yields 0x40 to 0x5F.
Hash secret_key_of(uint8_t fill) {
  Hash key;
  for (int i = 0; i < 32; ++i) key.bytes[i] = static_cast<uint8_t>(fill + i);
  return key;
}

std::string hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// The result borrows the string's memory, so the string must outlive it.
ConstArray<unsigned char> secret_bytes_of(const std::string& text) {
  return {text.size(), reinterpret_cast<const unsigned char*>(text.data())};
}

// Decrypts the record's payload with the openssl command-line tool, an
// implementation independent of ours; extra_options "-nopad" keeps the
// padding, "" lets openssl check and strip PKCS#7 padding.
std::string openssl_decrypt(const Secret* secret, const Hash& key, const std::string& extra_options) {
  ScratchDirectory dir;
  ConstArray<unsigned char> payload = Secret::payload(secret);
  // The stream is a temporary: it is flushed and closed at the end of this statement, before
  // openssl opens the file.
  std::ofstream(dir.file("payload"), std::ios::binary)
      .write(reinterpret_cast<const char*>(payload.data), static_cast<std::streamsize>(payload.size));
  std::string command = "openssl enc -d -aes-256-cbc " + extra_options + " -K " + hex(key.bytes, 32) + " -iv " +
                        hex(secret->iv, 16) + " -in " + dir.file("payload") + " -out " + dir.file("plain");
  // Without -nopad, openssl also exits with an error when the padding is malformed, so this line
  // checks the padding too.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(dir.file("plain"), std::ios::binary);
  std::stringstream plain;
  plain << in.rdbuf();
  return plain.str();
}

TEST(Secret, PayloadDecryptsWithOpenssl) {
  AllocatorFixed<256> allocator;
  Hash key = secret_key_of(0x40);

  std::string bytes = "twenty bytes of data";  // zero padded to 32
  Secret* secret = Secret::symmetric_encrypt(&allocator, key, secret_bytes_of(bytes));
  EXPECT_EQ(Secret::size_of(secret), 24u + 32u);
  EXPECT_EQ(secret->header & 0xFF, 0x11u);
  // Zero fill is not PKCS#7, so openssl must leave it alone: 20 bytes of data come back with 12
  // zeros.
  EXPECT_EQ(openssl_decrypt(secret, key, "-nopad"), bytes + std::string(12, '\0'));

  // The text form pads as PKCS#7, which openssl checks and strips.
  for (std::string text : {std::string("a token value"), std::string(16, 'x'), std::string()}) {
    Secret* text_secret = Secret::symmetric_encrypt(&allocator, key, str(text));
    // Padding is added even to full blocks: 13 characters give a 16-byte payload, 16 give 32, and
    // none give 16.
    EXPECT_EQ(Secret::size_of(text_secret), 24 + (text.size() / 16 + 1) * 16);
    EXPECT_EQ(openssl_decrypt(text_secret, key, ""), text);
  }
}

TEST(Secret, RoundTripsAndKeepsTheChecksumOfThePlaintext) {
  AllocatorFixed<512> allocator;
  Hash key = secret_key_of(1);
  // Words 1, 2, 4, 8 little-endian: their XOR is 15.
  const unsigned char words[16] = {1, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0};
  Secret* secret = Secret::symmetric_encrypt(&allocator, key, ConstArray<unsigned char>{16, words});
  EXPECT_EQ(Secret::size_of(secret), 40u);  // no padding block
  EXPECT_EQ(secret->checksum, 15u);
  Array<unsigned char> plain;
  ASSERT_TRUE(Secret::symmetric_decrypt(secret, &allocator, key, &plain));
  EXPECT_EQ(hex(plain.data, plain.size), hex(words, 16));

  Secret* empty = Secret::symmetric_encrypt(&allocator, key, ConstArray<unsigned char>{});
  EXPECT_EQ(Secret::size_of(empty), 24u);
  EXPECT_EQ(empty->checksum, 0u);
  // Starts with a wrong size so that the check below proves decryption sets the output even for an
  // empty value; text is prepared the same way further down.
  plain = {5, nullptr};
  ASSERT_TRUE(Secret::symmetric_decrypt(empty, &allocator, key, &plain));
  EXPECT_EQ(plain.size, 0u);

  Secret* empty_text = Secret::symmetric_encrypt(&allocator, key, str(""));
  // Unlike the empty bytes record of 24 bytes, empty text carries one block of pure padding: 24 +
  // 16 = 40.
  EXPECT_EQ(Secret::size_of(empty_text), 40u);
  ConstArray<char> text{5, "xxxxx"};
  ASSERT_TRUE(Secret::symmetric_decrypt(empty_text, &allocator, key, &text));
  EXPECT_EQ(text.size, 0u);

  std::string long_text(100, 'q');
  Secret* long_secret = Secret::symmetric_encrypt(&allocator, key, str(long_text));
  ASSERT_TRUE(Secret::symmetric_decrypt(long_secret, &allocator, key, &text));
  EXPECT_EQ(std::string(to_string_view(text)), long_text);

  // Two records of one value differ: each has its own IV.
  Secret* again = Secret::symmetric_encrypt(&allocator, key, str(long_text));
  EXPECT_NE(hex(again->iv, 16), hex(long_secret->iv, 16));
}

TEST(Secret, TextFormRemovesOnlyWellFormedPadding) {
  AllocatorFixed<256> allocator;
  Hash key = secret_key_of(2);
  // The last byte names the padding length n, and the last n bytes must all equal it, with n from
  // 1 to 16. In the second case n is 5, but the last five bytes are 'l', 1, 5, 5, 5, so nothing is
  // removed. 0 and 0x11 (17) are out of range, and sixteen bytes of 0x10 leave empty text.
  // Malformed padding is no error: the text comes back whole.
  struct Case {
    std::string plaintext;  // encrypted in the bytes form, already 16 bytes
    std::string text;       // what the text form gives back
  } cases[] = {
      {std::string("abcdefghijk") + std::string(5, '\x05'), "abcdefghijk"},
      {std::string("abcdefghijkl") + "\x01\x05\x05\x05", std::string("abcdefghijkl") + "\x01\x05\x05\x05"},
      {std::string("abcdefghijklmno") + '\x00', std::string("abcdefghijklmno") + '\x00'},
      {std::string("abcdefghijklmno") + '\x11', std::string("abcdefghijklmno") + '\x11'},
      {std::string(16, '\x10'), ""},
  };
  for (const Case& c : cases) {
    // Sixteen bytes fill a block exactly, so the bytes form adds nothing and the case's own ending
    // is what the text form sees.
    Secret* secret = Secret::symmetric_encrypt(&allocator, key, secret_bytes_of(c.plaintext));
    ConstArray<char> text;
    ASSERT_TRUE(Secret::symmetric_decrypt(secret, &allocator, key, &text));
    EXPECT_EQ(std::string(to_string_view(text)), c.text);
  }
}

TEST(Secret, RefusesWrongKeysKindsAndDamagedRecords) {
  AllocatorFixed<512> allocator;
  Hash key = secret_key_of(3);
  Secret* secret = Secret::symmetric_encrypt(&allocator, key, str("a drive token"));
  uint32_t size = Secret::size_of(secret);
  ConstArray<unsigned char> buffer{size, reinterpret_cast<const unsigned char*>(secret)};
  ASSERT_TRUE(Secret::is_valid(secret, buffer));

  ConstArray<char> text;
  // Since bad padding is not refused, the checksum is what gives a wrong key away.
  EXPECT_FALSE(Secret::symmetric_decrypt(secret, &allocator, secret_key_of(4), &text));  // checksum mismatch

  // Each case replaces the header of a copy; the copy's buffer is large
  // enough for any size the cases declare.
  struct Case {
    // valid is the answer expected from is_valid, which judges sizes only: an unknown version or
    // type passes there and is turned down by decryption. Sizes fail when the part after the 24
    // fixed bytes is not a multiple of 16, as with 20 or 1, or when the size is under 24, where
    // subtracting the fixed part would wrap.
    const char* what;
    uint32_t header;
    bool valid;
  } cases[] = {
      {"low byte 0x12 (version 2)", (size << 8) | 0x12, true},
      {"low byte 0x21 (another type)", (size << 8) | 0x21, true},
      {"payload of 20 bytes", ((24 + 20) << 8) | 0x11, false},
      {"payload of 1 byte", ((24 + 1) << 8) | 0x11, false},
      {"size below the fixed part", (10 << 8) | 0x11, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> copy(buffer.data, buffer.data + size);
    copy.resize(64);
    // Only the header changes; IV, checksum and payload stay intact, so a refusal comes from the
    // header alone.
    std::memcpy(copy.data(), &c.header, 4);
    auto* damaged = reinterpret_cast<const Secret*>(copy.data());
    EXPECT_EQ(Secret::is_valid(damaged, {copy.size(), copy.data()}), c.valid);
    Array<unsigned char> plain;
    EXPECT_FALSE(Secret::symmetric_decrypt(damaged, &allocator, key, &plain));
    EXPECT_FALSE(Secret::symmetric_decrypt(damaged, &allocator, key, &text));
  }

  // The record declares 40 bytes and the buffer has 39; the next buffer, of 23, cannot even hold
  // the fixed part.
  EXPECT_FALSE(Secret::is_valid(secret, {buffer.size - 1, buffer.data}));
  EXPECT_FALSE(Secret::is_valid(secret, {23, buffer.data}));
}

}  // namespace

#include "abstract/crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "abstract/crypto/md5.h"
#include "support/hex.h"

namespace {

std::string sha256_hex(const std::string& message, size_t piece) {
  SHA256 sha;
  SHA256::init(&sha);
  for (size_t i = 0; i < message.size(); i += piece) {
    SHA256::update(&sha, message.data() + i, std::min(piece, message.size() - i));
  }
  Hash out;
  SHA256::finalize(&sha, &out);
  return test_hex::encode(out);
}

std::string md5_hex(const std::string& message, size_t piece) {
  MD5 md5;
  MD5::init(&md5);
  for (size_t i = 0; i < message.size(); i += piece) {
    MD5::update(&md5, message.data() + i, std::min(piece, message.size() - i));
  }
  Hash16 out;
  MD5::finalize(&md5, &out);
  return test_hex::encode(out);
}

struct Vector {
  std::string message;
  const char* digest;
};

// FIPS 180-4 example messages (and the usual long ones).
TEST(SHA256, PublishedVectorsInOneOrManyPieces) {
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.message.substr(0, 20));
    EXPECT_EQ(sha256_hex(v.message, v.message.size() + 1), v.digest);
    EXPECT_EQ(sha256_hex(v.message, 7), v.digest);
  }
}

// The full RFC 1321 test suite.
TEST(MD5, Rfc1321TestSuiteInOneOrManyPieces) {
  const Vector vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.message);
    EXPECT_EQ(md5_hex(v.message, v.message.size() + 1), v.digest);
    EXPECT_EQ(md5_hex(v.message, 3), v.digest);
  }
}

// A state is reused after finalize by calling init again: the reused
// context must not carry anything over from the previous digest.
TEST(SHA256, StateRestartsCleanlyAfterFinalize) {
  SHA256 sha;
  Hash first, second;
  SHA256::init(&sha);
  SHA256::update(&sha, "junk", 4);
  SHA256::finalize(&sha, &first);
  SHA256::init(&sha);
  SHA256::update(&sha, "abc", 3);
  SHA256::finalize(&sha, &second);
  EXPECT_EQ(test_hex::encode(second), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  MD5 md5;
  Hash16 digest;
  MD5::init(&md5);
  MD5::update(&md5, "junk", 4);
  MD5::init(&md5);
  MD5::update(&md5, "abc", 3);
  MD5::finalize(&md5, &digest);
  EXPECT_EQ(test_hex::encode(digest), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace

#include "abstract/crypto/sha256_short.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/hex.h"

namespace {

// Oracle: OpenSSL's one-shot digest through the EVP interface.
Hash openssl_sha256(const void* data, size_t n) {
  Hash out;
  EVP_Digest(data, n, out.bytes, nullptr, EVP_sha256(), nullptr);
  return out;
}

std::vector<uint8_t> sha256_short_random_bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// Runs a check once on the CPU's SHA instructions (where the machine has
// them) and once on the fallback, whatever the machine.
class Sha256ShortTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    previous_ = sha256_use_cpu_extensions(GetParam());
    if (GetParam() && !sha256_cpu_extensions_enabled()) GTEST_SKIP() << "this CPU has no SHA instructions";
  }
  void TearDown() override { sha256_use_cpu_extensions(previous_); }

 private:
  bool previous_ = true;
};

TEST_P(Sha256ShortTest, SwitchSaysWhichPathRuns) {
  EXPECT_EQ(sha256_cpu_extensions_enabled(), GetParam());
}

TEST_P(Sha256ShortTest, DigestMatchesPublishedVectorsAndOpenSSL) {
  struct Vector {
    std::string message;
    const char* digest;
  };
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Vector& v : vectors) {
    Hash out;
    sha256_digest(v.message.data(), v.message.size(), &out);
    EXPECT_EQ(test_hex::encode(out), v.digest) << v.message;
  }
  // Every length around the block and padding boundaries (55/56, 63/64,
  // 119/120, 127/128), at an odd address and into an odd address.
  std::mt19937 rng(7);
  std::vector<uint8_t> data = sha256_short_random_bytes(rng, 300);
  for (size_t length = 0; length <= 260; ++length) {
    alignas(16) uint8_t out[1 + sizeof(Hash)];
    sha256_digest(data.data() + 1, length, reinterpret_cast<Hash*>(out + 1));
    Hash expected = openssl_sha256(data.data() + 1, length);
    ASSERT_EQ(0, std::memcmp(out + 1, expected.bytes, sizeof(Hash))) << "length " << length;
  }
}

TEST_P(Sha256ShortTest, JoinMatchesOpenSSLOverRandomMessages) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    // Offsets 0..15 so the message and the digest are unaligned too.
    std::vector<uint8_t> buffer = sha256_short_random_bytes(rng, 64 + 32 + 32);
    size_t in_offset = round % 16, out_offset = 64 + 16 + (round * 7) % 16;
    Hash expected = openssl_sha256(buffer.data() + in_offset, 64);
    sha256_join64(buffer.data() + in_offset, buffer.data() + out_offset);
    ASSERT_EQ(0, std::memcmp(buffer.data() + out_offset, expected.bytes, 32)) << "round " << round;

    Hash left, right, joined;
    std::memcpy(left.bytes, buffer.data(), 32);
    std::memcpy(right.bytes, buffer.data() + 32, 32);
    sha256_join(left, right, &joined);
    ASSERT_TRUE(Hash::equal(joined, openssl_sha256(buffer.data(), 64)));
  }
}

TEST_P(Sha256ShortTest, JoinMayWriteOverItsOwnMessage) {
  std::mt19937 rng(13);
  std::vector<uint8_t> message = sha256_short_random_bytes(rng, 64);
  Hash expected = openssl_sha256(message.data(), 64);
  sha256_join64(message.data(), message.data() + 16);
  EXPECT_EQ(0, std::memcmp(message.data() + 16, expected.bytes, 32));
}

// Every count up to a few groups of interleaved joins, so each remainder
// of a group takes its turn, into a separate buffer and folded in place.
TEST_P(Sha256ShortTest, JoinManyMatchesOpenSSLForEveryCountInPlaceOrNot) {
  std::mt19937 rng(17);
  for (size_t count = 0; count <= 19; ++count) {
    for (size_t offset : {size_t{0}, size_t{3}}) {
      std::vector<uint8_t> messages = sha256_short_random_bytes(rng, offset + 64 * count);
      std::vector<Hash> expected(count);
      for (size_t i = 0; i < count; ++i) expected[i] = openssl_sha256(messages.data() + offset + 64 * i, 64);

      std::vector<uint8_t> separate(offset + 32 * count + 1);
      sha256_join_many(messages.data() + offset, separate.data() + offset, count);
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(0, std::memcmp(separate.data() + offset + 32 * i, expected[i].bytes, 32))
            << "count " << count << " offset " << offset << " digest " << i;
      }

      sha256_join_many(messages.data() + offset, messages.data() + offset, count);
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(0, std::memcmp(messages.data() + offset + 32 * i, expected[i].bytes, 32))
            << "in place, count " << count << " offset " << offset << " digest " << i;
      }
    }
  }
}

// Short and long messages mixed, so single-block groups fill, flush and
// leave every remainder while longer messages pass between them.
TEST_P(Sha256ShortTest, DigestManyMatchesOpenSSLForMixedLengths) {
  std::mt19937 rng(19);
  std::vector<uint8_t> data = sha256_short_random_bytes(rng, 4096);
  for (size_t count = 0; count <= 13; ++count) {
    std::vector<ConstArray<uint8_t>> messages;
    for (size_t i = 0; i < count; ++i) {
      // Mostly one-block lengths (0..55), some at 56..64 and beyond.
      size_t length = (i % 5 == 4) ? 56 + rng() % 100 : rng() % 56;
      size_t offset = rng() % (data.size() - length);
      messages.push_back({length, data.data() + offset});
    }
    std::vector<Hash> digests(count);
    sha256_digest_many(messages.data(), count, digests.data());
    for (size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(Hash::equal(digests[i], openssl_sha256(messages[i].data, messages[i].size)))
          << "count " << count << " message " << i << " length " << messages[i].size;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Sha256ShortTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("CpuExtensions") : std::string("Fallback");
                         });

}  // namespace

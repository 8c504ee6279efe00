/*
 * Checks AES-256 against published vectors in ECB, CBC and CTR mode, with all work done in place
 * on the caller's buffer. A context is set up with a key, and for CBC and CTR also with an IV that
 * moves on as data is processed. That running IV lets several calls form one stream, and it must
 * be set back before the same data is decrypted.
 */
#include "abstract/crypto/aes.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Reads two digits per byte. The i + 1 bound drops an odd last digit, so "abc" gives the single
// byte 0xab, and an empty string gives no bytes.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string to_hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}
std::string to_hex(const std::vector<uint8_t>& bytes) { return to_hex(bytes.data(), bytes.size()); }

TEST(Aes, Fips197Aes256Block) {
  std::vector<uint8_t> key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::vector<uint8_t> block = from_hex("00112233445566778899aabbccddeeff");
  AES_ctx ctx;
  AES_init_ctx(&ctx, key.data());
  AES_ECB_encrypt(&ctx, block.data());
  EXPECT_EQ(to_hex(block), "8ea2b7ca516745bfeafc49904b496089");
  AES_ECB_decrypt(&ctx, block.data());
  EXPECT_EQ(to_hex(block), "00112233445566778899aabbccddeeff");
}

// The AES-256 examples of NIST SP 800-38A (F.1.5/F.1.6, F.2.5/F.2.6,
// F.5.5/F.5.6): one key and plaintext, three modes.
const char kKey[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// 128 hex digits, which is 64 bytes or four AES blocks.
const char kPlaintext[] =
    "6bc1bee22e409f96e93d7e117393172a" "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef" "f69f2445df4f9b17ad2b417be66c3710";

TEST(Aes, Sp80038aVectors) {
  enum Mode { ECB, CBC, CTR };
  struct Case {
    Mode mode;
    const char* iv;
    const char* ciphertext;
  } cases[] = {
      {ECB, nullptr,
       "f3eed1bdb5d2a03c064b5a7e3db181f8" "591ccb10d410ed26dc5ba74a31362870"
       "b6ed21b99ca6f4f9f153e7b1beafed1d" "23304b7a39f9f3ff067d8d8f9e24ecc7"},
      {CBC, "000102030405060708090a0b0c0d0e0f",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd6" "9cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461" "b2eb05e2c39be9fcda6c19078c6a9d1b"},
      {CTR, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "601ec313775789a5b7a7f504bbf3d228" "f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988d" "dfc9c58db67aada613c2dd08457941a6"},
  };
  std::vector<uint8_t> key = from_hex(kKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<uint8_t> buffer = from_hex(kPlaintext);
    AES_ctx ctx;
    if (c.iv) {
      // The vector made by from_hex lives only until this statement ends, so the call must have
      // taken what it needs from the pointer by then.
      AES_init_ctx_iv(&ctx, key.data(), from_hex(c.iv).data());
    } else {
      AES_init_ctx(&ctx, key.data());
    }
    switch (c.mode) {
      case ECB:
        // The ECB functions handle one 16-byte block per call, so the loop walks the buffer block
        // by block.
        for (size_t i = 0; i < buffer.size(); i += 16) AES_ECB_encrypt(&ctx, buffer.data() + i);
        break;
      case CBC:
        // Two calls chain into one stream.
        AES_CBC_encrypt_buffer(&ctx, buffer.data(), 32);
        AES_CBC_encrypt_buffer(&ctx, buffer.data() + 32, 32);
        // After CBC the context's IV is the last ciphertext block, which the next call would chain
        // on. Offset 96 in hex digits is byte 48, the start of the fourth block.
        EXPECT_EQ(to_hex(ctx.Iv, 16), std::string(c.ciphertext + 96, 32));
        break;
      case CTR:
        AES_CTR_xcrypt_buffer(&ctx, buffer.data(), buffer.size());
        break;
    }
    EXPECT_EQ(to_hex(buffer), c.ciphertext);

    // Encrypting has moved the IV on, so decryption would start from the wrong value without this
    // reset. ECB has no IV to restore.
    if (c.iv) AES_ctx_set_iv(&ctx, from_hex(c.iv).data());
    switch (c.mode) {
      case ECB:
        for (size_t i = 0; i < buffer.size(); i += 16) AES_ECB_decrypt(&ctx, buffer.data() + i);
        break;
      case CBC:
        AES_CBC_decrypt_buffer(&ctx, buffer.data(), buffer.size());
        break;
      case CTR:
        // CTR only XORs a keystream into the data, so the same call with the same starting counter
        // undoes it.
        AES_CTR_xcrypt_buffer(&ctx, buffer.data(), buffer.size());
        break;
    }
    EXPECT_EQ(to_hex(buffer), kPlaintext);
  }
}

TEST(Aes, CounterCarriesAcrossBytesAndPartialBlocksUseAPrefix) {
  std::vector<uint8_t> key = from_hex(kKey);
  // The low nine bytes are eight ff and one fe. The first increment makes them all ff, and the
  // second carries through all nine into the byte above.
  std::vector<uint8_t> counter = from_hex("00000000000000fffffffffffffffffe");
  // Keystream model: ECB of the counter values, counted by hand.
  const char* counters[] = {"00000000000000fffffffffffffffffe", "00000000000000ffffffffffffffffff",
                            "00000000000001000000000000000000"};
  AES_ctx ecb;
  AES_init_ctx(&ecb, key.data());
  std::vector<uint8_t> expected;
  for (const char* value : counters) {
    std::vector<uint8_t> block = from_hex(value);
    AES_ECB_encrypt(&ecb, block.data());
    expected.insert(expected.end(), block.begin(), block.end());
  }

  std::vector<uint8_t> zeros(40, 0);  // 2.5 blocks: keystream shows through
  AES_ctx ctx;
  AES_init_ctx_iv(&ctx, key.data(), counter.data());
  AES_CTR_xcrypt_buffer(&ctx, zeros.data(), zeros.size());
  EXPECT_EQ(to_hex(zeros), to_hex(expected.data(), 40));
  // The 40 bytes use three counter values, so the counter has advanced three times, although the
  // third block supplied only 8 bytes.
  EXPECT_EQ(to_hex(ctx.Iv, 16), "00000000000001000000000000000001");
}

TEST(AesDeathTest, CbcNeedsWholeBlocks) {
  // A buffer of 20 bytes is one block and 4 bytes over.
  std::vector<uint8_t> key(32, 1), iv(16, 2), buffer(20, 0);
  AES_ctx ctx;
  AES_init_ctx_iv(&ctx, key.data(), iv.data());
  EXPECT_DEATH(AES_CBC_decrypt_buffer(&ctx, buffer.data(), buffer.size()), "length % AES_BLOCKLEN == 0");
}

}  // namespace

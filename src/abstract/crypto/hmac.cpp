#include "abstract/crypto/hmac.h"

#include <cstring>

#include "abstract/crypto/sha256.h"

namespace {
constexpr size_t HMAC_BLOCK_SIZE = 64;
constexpr uint8_t INNER_PAD = 0x36;
constexpr uint8_t OUTER_PAD = 0x5C;
}  // namespace

Hash hmac_sha256(ConstArray<unsigned char> message, ConstArray<unsigned char> key) {
  uint8_t key_block[HMAC_BLOCK_SIZE] = {};
  SHA256 sha;
  if (key.size > HMAC_BLOCK_SIZE) {
    Hash key_hash;
    SHA256::init(&sha);
    SHA256::update(&sha, key.data, key.size);
    SHA256::finalize(&sha, &key_hash);
    std::memcpy(key_block, key_hash.bytes, Hash::SIZE);
  } else if (key.size) {
    std::memcpy(key_block, key.data, key.size);
  }

  uint8_t pad[HMAC_BLOCK_SIZE];
  for (size_t i = 0; i < HMAC_BLOCK_SIZE; ++i) pad[i] = key_block[i] ^ INNER_PAD;
  Hash inner;
  SHA256::init(&sha);
  SHA256::update(&sha, pad, HMAC_BLOCK_SIZE);
  if (message.size) SHA256::update(&sha, message.data, message.size);
  SHA256::finalize(&sha, &inner);

  for (size_t i = 0; i < HMAC_BLOCK_SIZE; ++i) pad[i] = key_block[i] ^ OUTER_PAD;
  Hash result;
  SHA256::init(&sha);
  SHA256::update(&sha, pad, HMAC_BLOCK_SIZE);
  SHA256::update(&sha, inner.bytes, Hash::SIZE);
  SHA256::finalize(&sha, &result);
  return result;
}

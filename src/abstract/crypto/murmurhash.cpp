/*
 * Hashes the key in whole four-byte blocks, folds in the one to three bytes left over, then mixes
 * in the length and spreads the bits.
 */
#include "abstract/crypto/murmurhash.h"

#include <cstring>

namespace {

constexpr uint32_t C1 = 0xcc9e2d51;
constexpr uint32_t C2 = 0x1b873593;

inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline uint32_t scramble(uint32_t k) {
  k *= C1;
  k = rotl32(k, 15);
  return k * C2;
}

inline uint32_t final_mix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

}  // namespace

uint32_t murmurhash(const void* key, uint32_t length, uint32_t seed) {
  const auto* bytes = static_cast<const uint8_t*>(key);
  const uint32_t block_count = length / 4;
  uint32_t h = seed;

  for (uint32_t i = 0; i < block_count; ++i) {
    uint32_t k;
    std::memcpy(&k, bytes + 4 * i, 4);  // little-endian host
    h ^= scramble(k);
    h = rotl32(h, 13);
    h = h * 5 + 0xe6546b64;
  }

  // For length 7, block_count is 1 and the tail starts at byte 4; 7 & 3 is 3, so the cases fall
  // through bytes 6, 5 and 4 before one scramble.
  const uint8_t* tail = bytes + 4 * block_count;
  uint32_t k = 0;
  switch (length & 3) {
    case 3:
      k ^= uint32_t{tail[2]} << 16;
      [[fallthrough]];
    case 2:
      k ^= uint32_t{tail[1]} << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      h ^= scramble(k);
  }

  // A zero tail byte adds nothing to k, so only the length tells a key from the same key with that
  // byte appended.
  h ^= length;
  return final_mix(h);
}

// Secret: a value encrypted under a 32-byte key with AES-256-CBC, as a
// self-contained little-endian record. The token store keeps token values
// as secrets under the machine key (abstract/crypto/machine_key.h).
//
// Layout:
//   0   u32       header: bits 0-3 version (1), bits 4-7 type (0x10),
//                 bits 8-31 record size; the low byte is 0x11
//   4   u32       checksum: XOR of the padded plaintext's little-endian
//                 32-bit words (0 for an empty payload)
//   8   16 bytes  iv, random per record
//   24  ...       payload: the ciphertext, 0 or a multiple of 16 bytes
//
// A wrong key is detected by the checksum (missed with probability about
// 2^-32). Records are read only after `is_valid` passed for the buffer that
// holds them.
//
// Thread safety: built records are immutable; all functions are reentrant.
#pragma once

#include <cstdint>
#include <cstring>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/types/hash.h"

struct Secret {
  static constexpr uint32_t VERSION = 1;
  static constexpr uint32_t TYPE = 0x10;
  static constexpr uint32_t FIXED_SIZE = 24;
  static constexpr uint32_t IV_SIZE = 16;
  static constexpr uint32_t BLOCK_SIZE = 16;

  uint32_t header;
  uint32_t checksum;
  uint8_t iv[IV_SIZE];

  static uint32_t size_of(const Secret* secret) { return secret->header >> 8; }
  static uint32_t version(const Secret* secret) { return secret->header & 0x0F; }
  static uint32_t type_of(const Secret* secret) { return secret->header & 0xF0; }
  // The bytes after the fixed part up to the record size.
  // REQUIRES: size_of(secret) >= FIXED_SIZE.
  static ConstArray<unsigned char> payload(const Secret* secret) {
    return {size_of(secret) - FIXED_SIZE, reinterpret_cast<const unsigned char*>(secret) + FIXED_SIZE};
  }

  // A new record in the allocator. The bytes form pads with zero bytes to
  // a multiple of 16 (none for an empty input); the text form pads as
  // PKCS#7 (1 to 16 bytes, so an empty text gives one block).
  static Secret* symmetric_encrypt(Allocator* allocator, const Hash& key, ConstArray<unsigned char> bytes);
  static Secret* symmetric_encrypt(Allocator* allocator, const Hash& key, ConstArray<char> text);

  // The plaintext, decrypted into the allocator (not terminated). False for
  // a record that is not a version-1 secret, a damaged payload length, or a
  // checksum mismatch (a wrong key). The bytes form gives the whole padded
  // plaintext; the text form removes PKCS#7 padding when the last byte g is
  // 1 to 16 and the last g bytes all equal g, and otherwise keeps every byte.
  static bool symmetric_decrypt(const Secret* secret, Allocator* allocator, const Hash& key,
                                Array<unsigned char>* out);
  static bool symmetric_decrypt(const Secret* secret, Allocator* allocator, const Hash& key,
                                ConstArray<char>* out);

  // The fixed part and the declared size lie inside buffer, and the
  // declared size leaves a payload of whole blocks.
  static bool is_valid(const Secret* secret, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(Secret) == Secret::FIXED_SIZE);

// 16 random bytes for an initialisation vector.
void generate_random_iv(uint8_t* iv);

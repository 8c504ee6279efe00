/*
 * Encrypts byte and text values into Secret records and decrypts them again. Both encrypt forms
 * choose a padding and share encrypt_padded; both decrypt forms share decrypt_payload, and the
 * text form then strips its padding. The checksum ties the two sides together: it is taken over
 * the padded plaintext before encryption and computed again after decryption.
 */
#include "abstract/types/secret.h"

#include "abstract/base/assert.h"
#include "abstract/crypto/aes.h"
#include "common/os/os_random.h"

namespace {

constexpr uint32_t kHeaderLowByte = Secret::TYPE | Secret::VERSION;  // 0x11

uint32_t xor_of_words(const uint8_t* bytes, uint64_t length) {
  uint32_t checksum = 0;
  for (uint64_t i = 0; i + 4 <= length; i += 4) {
    checksum ^= static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[i + 1]) << 8 |
                static_cast<uint32_t>(bytes[i + 2]) << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24;
  }
  return checksum;
}

// Builds the record around a padded plaintext of padded_length bytes made
// of the input followed by padding bytes of value pad.
Secret* encrypt_padded(Allocator* allocator, const Hash& key, const uint8_t* input, uint64_t input_length,
                       uint64_t padded_length, uint8_t pad) {
  uint64_t size = Secret::FIXED_SIZE + padded_length;
  auto* secret = static_cast<Secret*>(allocator->alloc(size));
  // A 5-byte text is padded to 16 bytes, so the size is 40 and the header 0x2811.
  secret->header = static_cast<uint32_t>(size << 8) | kHeaderLowByte;
  generate_random_iv(secret->iv);
  uint8_t* payload = reinterpret_cast<uint8_t*>(secret) + Secret::FIXED_SIZE;
  if (input_length) std::memcpy(payload, input, input_length);
  std::memset(payload + input_length, pad, padded_length - input_length);
  // Must come before the encryption below, which overwrites the payload in place.
  secret->checksum = xor_of_words(payload, padded_length);

  AES_ctx ctx;
  AES_init_ctx_iv(&ctx, key.bytes, secret->iv);
  AES_CBC_encrypt_buffer(&ctx, payload, padded_length);
  return secret;
}

// The payload length leaves whole AES blocks; anything else is damage that
// would make decryption run past the record.
bool has_block_payload(uint32_t size) {
  return size >= Secret::FIXED_SIZE && (size - Secret::FIXED_SIZE) % Secret::BLOCK_SIZE == 0;
}

bool decrypt_payload(const Secret* secret, Allocator* allocator, const Hash& key, Array<unsigned char>* out) {
  if ((secret->header & 0xFF) != kHeaderLowByte) return false;
  // Sizes 24 and 40 pass, 30 does not. A size under 24 would make the subtraction in payload wrap
  // around.
  if (!has_block_payload(Secret::size_of(secret))) return false;
  ConstArray<unsigned char> payload = Secret::payload(secret);
  if (payload.size == 0) {
    *out = {};
    return true;
  }
  auto* plain = static_cast<unsigned char*>(allocator->alloc(payload.size));
  // Decryption works in place, so it runs on a copy and the record stays unchanged.
  std::memcpy(plain, payload.data, payload.size);
  AES_ctx ctx;
  AES_init_ctx_iv(&ctx, key.bytes, secret->iv);
  AES_CBC_decrypt_buffer(&ctx, plain, payload.size);
  // On a mismatch out is left as the caller passed it.
  if (xor_of_words(plain, payload.size) != secret->checksum) return false;
  *out = {payload.size, plain};
  return true;
}

}  // namespace

Secret* Secret::symmetric_encrypt(Allocator* allocator, const Hash& key, ConstArray<unsigned char> bytes) {
  // 20 bytes become 32, while 16 stay 16. The original length is not stored, so decrypting gives
  // the zero padding back too.
  uint64_t padded = (bytes.size + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
  return encrypt_padded(allocator, key, bytes.data, bytes.size, padded, 0);
}

Secret* Secret::symmetric_encrypt(Allocator* allocator, const Hash& key, ConstArray<char> text) {
  // A length of 5 gives 11 padding bytes and a length of 16 gives a further 16, so the last byte
  // is padding whatever the text.
  uint64_t pad = BLOCK_SIZE - text.size % BLOCK_SIZE;
  return encrypt_padded(allocator, key, reinterpret_cast<const uint8_t*>(text.data), text.size, text.size + pad,
                        static_cast<uint8_t>(pad));
}

bool Secret::symmetric_decrypt(const Secret* secret, Allocator* allocator, const Hash& key,
                               Array<unsigned char>* out) {
  return decrypt_payload(secret, allocator, key, out);
}

bool Secret::symmetric_decrypt(const Secret* secret, Allocator* allocator, const Hash& key, ConstArray<char>* out) {
  Array<unsigned char> plain;
  if (!decrypt_payload(secret, allocator, key, &plain)) return false;
  if (plain.size == 0) {
    *out = {};
    return true;
  }
  // Holds because decrypt_payload accepts only whole blocks and the empty case has returned. It
  // keeps plain.size - pad below from wrapping, as pad is at most 16 there.
  VEMRAFS_ASSERT_MSG(plain.size >= BLOCK_SIZE, "buffer.size >= 16");
  uint8_t pad = plain[plain.size - 1];
  uint64_t length = plain.size;
  if (pad >= 1 && pad <= BLOCK_SIZE) {
    bool matches = true;
    for (uint64_t i = plain.size - pad; i < plain.size; ++i) matches = matches && plain[i] == pad;
    // A plaintext ending in 3, 3, 3 loses three bytes; one ending in 7, 3, 3 keeps them all.
    if (matches) length -= pad;
  }
  *out = {length, reinterpret_cast<const char*>(plain.data)};
  return true;
}

bool Secret::is_valid(const Secret* secret, ConstArray<unsigned char> buffer) {
  auto* begin = buffer.data;
  auto* end = buffer.data + buffer.size;
  auto* record = reinterpret_cast<const unsigned char*>(secret);
  // The fixed part has to be inside the buffer before size_of reads the header. Checking record
  // against end first keeps the difference from being negative when cast.
  if (record < begin || record > end || static_cast<uint64_t>(end - record) < FIXED_SIZE) return false;
  uint32_t size = size_of(secret);
  // Measured from the record to the buffer's end, not against the whole buffer, since the record
  // may start partway in.
  return size <= static_cast<uint64_t>(end - record) && has_block_payload(size);
}

void generate_random_iv(uint8_t* iv) { random_bytes(iv, Secret::IV_SIZE); }

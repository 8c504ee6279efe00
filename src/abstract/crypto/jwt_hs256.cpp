#include "abstract/crypto/jwt_hs256.h"

#include <openssl/crypto.h>

#include <cstring>

#include "abstract/crypto/hmac.h"

extern const bool JWT_HS256_REGISTERED =
    JWT::define_verify_context<HS256Context>(JWT::HS256) && JWT::define_sign_context<HS256Context>(JWT::HS256);

namespace {

constexpr uint64_t SIGNATURE_SIZE = Hash::SIZE;

ConstArray<unsigned char> as_bytes(ConstArray<char> text) {
  return {text.size, reinterpret_cast<const unsigned char*>(text.data)};
}

// Compares two 32-byte values as two 16-byte halves with XOR and OR, so
// that the time does not depend on where they differ.
bool equal_32(const unsigned char* a, const unsigned char* b) {
  uint64_t words_a[4];
  uint64_t words_b[4];
  std::memcpy(words_a, a, sizeof(words_a));
  std::memcpy(words_b, b, sizeof(words_b));
  uint64_t difference = 0;
  for (int i = 0; i < 4; ++i) difference |= words_a[i] ^ words_b[i];
  return difference == 0;
}

}  // namespace

HS256Context::HS256Context() : key_(&key_allocator_) {}

HS256Context::~HS256Context() { wipe_key(); }

void HS256Context::wipe_key() {
  if (key_.data) OPENSSL_cleanse(key_.data, key_.capacity);
  key_.clear();
}

int HS256Context::init(ConstArray<char> key_text) { return init(as_bytes(key_text)); }

int HS256Context::init(ConstArray<unsigned char> key_bytes) {
  wipe_key();
  key_.append(key_bytes);
  return JWT_OK;
}

int HS256Context::init(const Hash& key) { return init(ConstArray<unsigned char>{Hash::SIZE, key.bytes}); }

int HS256Context::verify(ConstArray<char> signing_input, ConstArray<unsigned char> signature) {
  if (signature.size != SIGNATURE_SIZE) return JWT_MISMATCH;
  Hash expected = hmac_sha256(as_bytes(signing_input), key_);
  bool equal = equal_32(expected.bytes, signature.data);
  OPENSSL_cleanse(expected.bytes, sizeof(expected.bytes));
  return equal ? JWT_OK : JWT_MISMATCH;
}

int HS256Context::sign(Allocator* allocator, ConstArray<char> signing_input, ConstArray<unsigned char>* signature) {
  Hash mac = hmac_sha256(as_bytes(signing_input), key_);
  auto* bytes = static_cast<unsigned char*>(allocator->alloc(SIGNATURE_SIZE));
  std::memcpy(bytes, mac.bytes, SIGNATURE_SIZE);
  *signature = {SIGNATURE_SIZE, bytes};
  return JWT_OK;
}

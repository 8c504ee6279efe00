/*
 * Hashes the fingerprint and seed into a secret key, then derives the public id from that key on
 * the curve. The seed overload chains the two steps, so both routes give the same id.
 */
#include "abstract/crypto/machine_key.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include "abstract/base/assert.h"
#include "abstract/crypto/sha256.h"

namespace {

const secp256k1_context* secp256k1_verify_context() {
  static secp256k1_context* context = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  return context;
}

}  // namespace

Hash compute_machine_key(ConstArray<unsigned char> seed, const Hash& fingerprint) {
  SHA256 sha;
  SHA256::init(&sha);
  // The order is part of the key: feeding the seed first would give another key and so another
  // machine id.
  SHA256::update(&sha, fingerprint.bytes, Hash::SIZE);
  SHA256::update(&sha, seed.data, seed.size);
  Hash key;
  SHA256::finalize(&sha, &key);
  return key;
}

Hash compute_machine_id(const Hash& key) {
  const secp256k1_context* context = secp256k1_verify_context();
  secp256k1_pubkey pubkey;
  if (!secp256k1_ec_pubkey_create(context, &pubkey, key.bytes)) VEMRAFS_ASSERT(0);
  secp256k1_xonly_pubkey xonly;
  // The null argument drops the parity of y, as the id holds x alone.
  if (!secp256k1_xonly_pubkey_from_pubkey(context, &xonly, nullptr, &pubkey)) VEMRAFS_ASSERT(0);
  Hash id;
  secp256k1_xonly_pubkey_serialize(context, id.bytes, &xonly);
  return id;
}

Hash compute_machine_id(ConstArray<unsigned char> seed, const Hash& fingerprint) {
  return compute_machine_id(compute_machine_key(seed, fingerprint));
}

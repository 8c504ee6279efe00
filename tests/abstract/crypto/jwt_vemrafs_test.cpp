#include "abstract/crypto/jwt_vemrafs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The x-only public key of a secret key, derived here straight through the
// library rather than through the contexts under test.
Hash public_key_of(const Hash& secret_key) {
  secp256k1_context* library = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  secp256k1_keypair key_pair;
  EXPECT_TRUE(secp256k1_keypair_create(library, &key_pair, secret_key.bytes));
  secp256k1_xonly_pubkey public_key;
  EXPECT_TRUE(secp256k1_keypair_xonly_pub(library, &public_key, nullptr, &key_pair));
  Hash out;
  EXPECT_TRUE(secp256k1_xonly_pubkey_serialize(library, out.bytes, &public_key));
  secp256k1_context_destroy(library);
  return out;
}

Hash key_of(uint8_t seed) {
  Hash key;
  for (int i = 0; i < 32; ++i) key.bytes[i] = static_cast<uint8_t>(seed + i);
  return key;
}

TEST(VemraFS, SignedTokenVerifiesAgainstPublicKeyOnly) {
  Hash secret = key_of(1);
  Hash public_key = public_key_of(secret);

  AllocatorFixed<2048> allocator;
  JWTBuilder builder(&allocator);
  builder.alg = JWT::VEMRAFS;
  builder.sub = str("machine");
  ConstArray<char> text;
  ASSERT_EQ(builder.finish(secret, &text), JWT_OK);
  JWT jwt;
  ASSERT_TRUE(JWT::decode(&allocator, text, &jwt));
  EXPECT_EQ(jwt.alg, JWT::VEMRAFS);
  EXPECT_EQ(JWT::verify(&jwt, public_key), JWT_OK);
  EXPECT_EQ(JWT::verify(&jwt, public_key_of(key_of(2))), JWT_MISMATCH);

  // Signing is deterministic: no auxiliary randomness.
  ConstArray<char> again;
  ASSERT_EQ(builder.finish(secret, &again), JWT_OK);
  EXPECT_EQ(to_string_view(again), to_string_view(text));
}

TEST(VemraFS, RejectsBadSignaturesAndKeys) {
  Hash secret = key_of(9);
  VemraFSSignContext signer;
  ASSERT_EQ(signer.init(secret), JWT_OK);
  AllocatorFixed<256> allocator;
  ConstArray<unsigned char> signature;
  ASSERT_EQ(signer.sign(&allocator, str("input"), &signature), JWT_OK);
  ASSERT_EQ(signature.size, 64u);

  VemraFSVerifyContext verifier;
  ASSERT_EQ(verifier.init(public_key_of(secret)), JWT_OK);
  EXPECT_EQ(verifier.verify(str("input"), signature), JWT_OK);
  EXPECT_EQ(verifier.verify(str("input"), signature.slice(0, 63)), JWT_MISMATCH);
  EXPECT_EQ(verifier.verify(str("inpu"), signature), JWT_MISMATCH);
  unsigned char flipped[64];
  std::memcpy(flipped, signature.data, 64);
  flipped[40] ^= 0x04;
  EXPECT_EQ(verifier.verify(str("input"), {64, flipped}), JWT_MISMATCH);

  VemraFSSignContext zero_signer;
  EXPECT_EQ(zero_signer.init(HASH_NONE), JWT_LIBRARY_FAILURE) << "the zero secret key is invalid";
  Hash not_on_curve;
  std::memset(not_on_curve.bytes, 0xFF, sizeof(not_on_curve.bytes));  // above the field prime
  VemraFSVerifyContext off_curve;
  EXPECT_EQ(off_curve.init(not_on_curve), JWT_UNUSABLE_KEY);

  // Only the Hash form is a key for this algorithm.
  JWTVerifyContext* context = nullptr;
  EXPECT_EQ(JWT::verify_context_create(JWT::VEMRAFS, str("text"), &context), JWT_UNUSABLE_KEY);
  JWTSignContext* sign_context = nullptr;
  const unsigned char bytes[32] = {1};
  EXPECT_EQ(JWT::sign_context_create(JWT::VEMRAFS, ConstArray<unsigned char>{32, bytes}, &sign_context),
            JWT_UNUSABLE_KEY);
}

}  // namespace

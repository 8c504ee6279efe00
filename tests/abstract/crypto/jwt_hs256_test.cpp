/*
 * Tests HS256 signing and verification, first through the JWT functions with the RFC 7515 example
 * and then on HS256Context directly. Decoding a token yields the signing input and the signature,
 * verify checks them with a key, and a signing context must reproduce the same signature. The
 * second test covers altered signatures and input, and keys given as text, bytes or a Hash.
 */
#include "abstract/crypto/jwt_hs256.h"

#include <gtest/gtest.h>

#include <string>

#include "abstract/utils/base64.h"

namespace {

std::string base64url_decode(const std::string& text) {
  // The string is first made as long as the decoder may need and then cut to the count it returns.
  // Key bytes can include 0, so the length cannot be found by looking for a terminator.
  std::string bytes(Base64decode_len(text.c_str()), '\0');
  bytes.resize(Base64decode(bytes.data(), text.c_str()));
  return bytes;
}

// The view points into the string, which must stay alive and unchanged while the view is used.
ConstArray<unsigned char> bytes_of(const std::string& bytes) {
  return {bytes.size(), reinterpret_cast<const unsigned char*>(bytes.data())};
}

// RFC 7515, appendix A.1: the example HS256 JWS and its JWK key.
const std::string RFC_TOKEN =
    "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"
    ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
    ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const std::string RFC_KEY = base64url_decode(
    "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");

TEST(HS256, VerifiesAndReproducesRfc7515Example) {
  AllocatorFixed<1024> allocator;
  JWT jwt;
  ASSERT_TRUE(JWT::decode(&allocator, str(RFC_TOKEN), &jwt));
  EXPECT_EQ(jwt.alg, JWT::HS256);
  EXPECT_EQ(to_string_view(jwt.payload.iss), "joe");
  // The exp claim of a JWT counts seconds, while the payload holds milliseconds, hence the factor
  // of 1000.
  EXPECT_EQ(jwt.payload.exp, 1300819380000);
  EXPECT_EQ(jwt.payload.claims.size, 0u) << "the boolean claim is not kept";

  EXPECT_EQ(JWT::verify(&jwt, bytes_of(RFC_KEY)), JWT_OK);
  EXPECT_EQ(JWT::verify(&jwt, str(RFC_KEY)), JWT_OK) << "a text key is its bytes";
  std::string wrong_key = RFC_KEY;
  // A single flipped bit in the key has to be enough for a mismatch.
  wrong_key[0] ^= 1;
  EXPECT_EQ(JWT::verify(&jwt, bytes_of(wrong_key)), JWT_MISMATCH);

  JWTSignContext* signer = nullptr;
  ASSERT_EQ(JWT::sign_context_create(JWT::HS256, bytes_of(RFC_KEY), &signer), JWT_OK);
  ConstArray<unsigned char> signature;
  // HMAC has no random part, so signing the token's own input with the same key must give the
  // token's third section byte for byte.
  ASSERT_EQ(signer->sign(&allocator, jwt.signing_input, &signature), JWT_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(signature.data), signature.size),
            base64url_decode("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"));
  // The context from sign_context_create belongs to the caller.
  delete signer;
}

TEST(HS256, RejectsWrongLengthsAndAcceptsEveryKeyForm) {
  HS256Context context;
  ASSERT_EQ(context.init(str("key")), JWT_OK);
  AllocatorFixed<256> allocator;
  ConstArray<unsigned char> signature;
  ASSERT_EQ(context.sign(&allocator, str("input"), &signature), JWT_OK);
  ASSERT_EQ(signature.size, 32u);
  EXPECT_EQ(context.verify(str("input"), signature), JWT_OK);
  EXPECT_EQ(context.verify(str("input"), signature.slice(0, 31)), JWT_MISMATCH);
  EXPECT_EQ(context.verify(str("input!"), signature), JWT_MISMATCH);
  std::string longer(reinterpret_cast<const char*>(signature.data), 32);
  // The first 32 bytes are still correct, so a check that compared only those would wrongly accept
  // this signature.
  longer += '\0';
  EXPECT_EQ(context.verify(str("input"), bytes_of(longer)), JWT_MISMATCH);
  // The step of 31 visits bytes 0 and 31, the two ends, where a comparison with a wrong bound
  // would miss a change.
  for (int i = 0; i < 32; i += 31) {
    std::string flipped(reinterpret_cast<const char*>(signature.data), 32);
    flipped[i] ^= 0x80;
    EXPECT_EQ(context.verify(str("input"), bytes_of(flipped)), JWT_MISMATCH) << "byte " << i;
  }

  // Text, bytes and a Hash of the same bytes sign alike; the empty key and
  // keys longer than the inline buffer work too.
  Hash hash_key;
  // The first byte is 0, so a text key measured up to a terminator would count as empty and sign
  // differently from the other two forms. The largest value is 31 * 7 = 217, which still fits a
  // byte.
  for (int i = 0; i < 32; ++i) hash_key.bytes[i] = static_cast<uint8_t>(i * 7);
  std::string hash_bytes(reinterpret_cast<const char*>(hash_key.bytes), 32);
  ConstArray<unsigned char> from_text, from_bytes, from_hash;
  HS256Context a, b, c;
  ASSERT_EQ(a.init(str(hash_bytes)), JWT_OK);
  ASSERT_EQ(b.init(bytes_of(hash_bytes)), JWT_OK);
  ASSERT_EQ(c.init(hash_key), JWT_OK);
  a.sign(&allocator, str("input"), &from_text);
  b.sign(&allocator, str("input"), &from_bytes);
  c.sign(&allocator, str("input"), &from_hash);
  EXPECT_TRUE(bytes_equal(from_text, from_bytes));
  EXPECT_TRUE(bytes_equal(from_text, from_hash));

  std::string long_key(1000, 'k');
  // There is no reference value here: each key only has to verify what it signed itself.
  for (const std::string& key : {std::string(), long_key}) {
    HS256Context keyed;
    ASSERT_EQ(keyed.init(str(key)), JWT_OK);
    ASSERT_EQ(keyed.sign(&allocator, str("input"), &signature), JWT_OK);
    EXPECT_EQ(keyed.verify(str("input"), signature), JWT_OK);
  }
}

}  // namespace

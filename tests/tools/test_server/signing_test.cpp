/*
 * Checks the signing helpers from the bottom up: the HMAC, the base64url text form, HS256 tokens
 * built on both, and signatures for storage URLs. Tokens are issued or taken as fixed text,
 * altered in one place, and verified against a secret and a clock passed in as an argument, so no
 * test depends on the real time. The results are told apart by kind, so a test can show which
 * check refused the input. One test reads an issued token back through the separate JWT decoder,
 * so that both sides agree on the format.
 */
#include "signing.h"

#include <gtest/gtest.h>

#include "abstract/base/allocator.h"
#include "abstract/types/jwt.h"

namespace test_server {
namespace {

TEST(HmacSha256, MatchesPublishedVector) {
  // RFC 4231, test case 2.
  Digest32 mac = hmac_sha256_digest("Jefe", "what do ya want for nothing?");
  EXPECT_EQ(hex_lower(mac.data(), mac.size()), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Base64Url, EncodesDecodesAndRejectsForeignCharacters) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The texts carry no padding. The last case reaches both characters that differ from standard
  // base64: fb ff splits into the six-bit groups 62, 63 and 60, written as "-", "_" and "8".
  const Case cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    std::string decoded;
    ASSERT_TRUE(base64url_decode(c.text, &decoded)) << c.text;
    EXPECT_EQ(decoded, c.bytes);
  }
  std::string decoded;
  EXPECT_TRUE(base64url_decode("Zg==", &decoded));  // padding tolerated
  EXPECT_EQ(decoded, "f");
  EXPECT_FALSE(base64url_decode("Zm+v", &decoded));  // standard alphabet, not base64url
  // The dot separates the parts of a token and must not be accepted inside one.
  EXPECT_FALSE(base64url_decode("Zm9v.", &decoded));
}

// The HS256 example token published with the JWT introduction material,
// signed with the text "your-256-bit-secret".
constexpr char kPublishedToken[] =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIy"
    "fQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";

TEST(JwtHs256, VerifiesPublishedTokenAndRefusesTampering) {
  nlohmann::json claims;
  ASSERT_EQ(jwt_verify_hs256("your-256-bit-secret", kPublishedToken, 0, &claims), TokenCheck::OK);
  EXPECT_EQ(claims["sub"], "1234567890");

  EXPECT_EQ(jwt_verify_hs256("another-secret", kPublishedToken, 0, &claims), TokenCheck::BAD_SIGNATURE);
  std::string tampered = kPublishedToken;
  // Picks a letter that differs from the one in place, so the text is sure to change.
  tampered[40] = tampered[40] == 'A' ? 'B' : 'A';  // inside the payload
  EXPECT_EQ(jwt_verify_hs256("your-256-bit-secret", tampered, 0, &claims), TokenCheck::BAD_SIGNATURE);
  // The last character of a 32-byte signature carries two unused bits: a
  // spelling that differs only there decodes to the same bytes, and must
  // fail all the same.
  std::string respelt = kPublishedToken;
  // The respelling relies on this letter: "c" is 28 (011100) and "d" is 29 (011101), so they
  // differ only in the lowest bit. 43 characters carry 258 bits, two more than the 256 of the
  // signature.
  ASSERT_EQ(respelt.back(), 'c');
  respelt.back() = 'd';
  EXPECT_EQ(jwt_verify_hs256("your-256-bit-secret", respelt, 0, &claims), TokenCheck::BAD_SIGNATURE);

  // An unsigned token that names "none" must not pass for a signed one.
  std::string unsigned_token = base64url_encode(R"({"alg":"none"})") + "." +
                               base64url_encode(R"({"sub":"1234567890"})") + ".";
  // The trailing dot gives the token its third part, an empty signature, so it is refused for the
  // signature and not for its shape.
  EXPECT_EQ(jwt_verify_hs256("your-256-bit-secret", unsigned_token, 0, &claims), TokenCheck::BAD_SIGNATURE);

  // A token needs exactly three parts; two and four are both malformed.
  EXPECT_EQ(jwt_verify_hs256("s", "only.two", 0, &claims), TokenCheck::MALFORMED);
  EXPECT_EQ(jwt_verify_hs256("s", "a.b.c.d", 0, &claims), TokenCheck::MALFORMED);
  // The signature is empty here too, but an unusable part is reported ahead of a wrong signature.
  EXPECT_EQ(jwt_verify_hs256("s", "e30.bm90IGpzb24.", 0, &claims), TokenCheck::MALFORMED);
}

TEST(JwtHs256, IssuedTokenRoundTripsAndExpiresAtExp) {
  nlohmann::json claims = {{"user", "a@example.com"}, {"iat", 1000}, {"exp", 2000}};
  std::string token = jwt_issue_hs256("secret", claims);
  nlohmann::json read;
  // exp is in seconds and the clock in milliseconds: 2000 becomes 2000000, so 1999999 is the last
  // valid instant and 2000000 itself has expired.
  ASSERT_EQ(jwt_verify_hs256("secret", token, 1999999, &read), TokenCheck::OK);
  EXPECT_EQ(read, claims);
  EXPECT_EQ(jwt_verify_hs256("secret", token, 2000000, &read), TokenCheck::EXPIRED);

  // The header announces HS256 to readers that only decode.
  std::string header;
  ASSERT_TRUE(base64url_decode(token.substr(0, token.find('.')), &header));
  EXPECT_EQ(nlohmann::json::parse(header)["alg"], "HS256");
}

// A correctly signed token may carry any integer as exp: it is compared
// with the clock without overflowing when scaled to milliseconds.
TEST(JwtHs256, ExtremeExpiryTimesCompareWithoutOverflow) {
  // 123 ms past a whole second, so the two ordinary cases fall on either side: 1700000001 scales
  // to 877 ms ahead of the clock, 1700000000 to 123 ms behind it.
  const int64_t now_ms = 1700000000123;
  struct Case {
    // Held as JSON because the cases span both signed and unsigned 64-bit values, which no single
    // integer type covers.
    nlohmann::json exp;
    TokenCheck expected;
  };
  // Multiplying 2^62 by 1000 in 64 bits would wrap to exactly 0 and make a far future expiry look
  // long past. The values from 2^63 up do not fit int64_t even before scaling.
  const Case cases[] = {
      {int64_t(1) << 62, TokenCheck::OK},
      {INT64_MAX, TokenCheck::OK},
      {uint64_t(1) << 63, TokenCheck::OK},
      {UINT64_MAX, TokenCheck::OK},
      {1700000001, TokenCheck::OK},
      {1700000000, TokenCheck::EXPIRED},
      {-(int64_t(1) << 62), TokenCheck::EXPIRED},
      {INT64_MIN, TokenCheck::EXPIRED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exp.dump());
    std::string token = jwt_issue_hs256("secret", {{"user", "a@example.com"}, {"exp", c.exp}});
    nlohmann::json read;
    EXPECT_EQ(jwt_verify_hs256("secret", token, now_ms, &read), c.expected);
  }
}

// The client reads drive tokens with the project's own decoder: the claims
// it looks for must come through it, times in milliseconds, and the
// signature must hold under its HS256 context.
TEST(JwtHs256, IssuedTokenReadsBackThroughTheClientsDecoder) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  // The "paths" claim is a string that itself holds JSON text, hence the dump() here and the
  // second parse after the claim is found.
  nlohmann::json claims = {{"iat", 1700000000}, {"exp", 1700003600}, {"sub", "bob@example.com"},
                           {"user", "bob@example.com"}, {"drive", "team/drive"},
                           {"paths", nlohmann::json::array({"shared/sub"}).dump()}};
  std::string token = jwt_issue_hs256(secret, claims);

  AllocatorFixed<4096> allocator;
  JWT jwt;
  ASSERT_TRUE(JWT::decode(&allocator, {token.size(), token.data()}, &jwt));
  EXPECT_EQ(jwt.alg, JWT::HS256);
  // The decoder scales seconds to milliseconds: 1700000000 becomes 1700000000000.
  EXPECT_EQ(jwt.payload.iat, 1700000000000);
  EXPECT_EQ(jwt.payload.exp, 1700003600000);
  EXPECT_EQ(to_string_view(jwt.payload.sub), "bob@example.com");
  ConstArray<char> value;
  ASSERT_TRUE(JWT::Payload::find(&jwt, str("user"), &value));
  EXPECT_EQ(to_string_view(value), "bob@example.com");
  ASSERT_TRUE(JWT::Payload::find(&jwt, str("paths"), &value));
  EXPECT_EQ(nlohmann::json::parse(to_string_view(value)), nlohmann::json::array({"shared/sub"}));
  ConstArray<unsigned char> key{secret.size(), reinterpret_cast<const unsigned char*>(secret.data())};
  EXPECT_EQ(JWT::verify(&jwt, key), 0);
}

TEST(StorageSignature, RefusesEveryTamperedPartAndExpiresAfterItsTime) {
  const std::string secret = "k";
  const std::string path = "/storage/team/drive/chunk/3-900150983cd24fb0d6963f7d28e17f72.data";
  const int64_t expires = 5000;
  const std::string sig = storage_signature(secret, "PUT", path, expires, "application/octet-stream");
  const std::string expires_text = std::to_string(expires);

  // A signature still holds at the very moment of its expiry and fails one step later, unlike a
  // token, which has already expired at exp.
  EXPECT_EQ(check_storage_signature(secret, "PUT", path, expires_text, sig, "application/octet-stream", expires),
            SignatureCheck::OK);
  EXPECT_EQ(check_storage_signature(secret, "PUT", path, expires_text, sig, "application/octet-stream", expires + 1),
            SignatureCheck::EXPIRED);

  std::string flipped = sig;
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string method, path, expires, sig, content_type;
  };
  // Each case departs from the accepted call in one argument and keeps the rest, so a part left
  // out of the signature would show up by name.
  const Case forged[] = {
      {"method", "GET", path, expires_text, sig, "application/octet-stream"},
      {"path", "PUT", path + "x", expires_text, sig, "application/octet-stream"},
      {"expiry moved", "PUT", path, "9999999", sig, "application/octet-stream"},
      {"expiry not a number", "PUT", path, "5000x", sig, "application/octet-stream"},
      {"content type", "PUT", path, expires_text, sig, "text/plain"},
      {"signature digit", "PUT", path, expires_text, flipped, "application/octet-stream"},
      {"signature cut", "PUT", path, expires_text, sig.substr(1), "application/octet-stream"},
      {"no signature", "PUT", path, expires_text, "", "application/octet-stream"},
      {"other secret", "PUT", path, expires_text, storage_signature("j", "PUT", path, expires, "application/octet-stream"),
       "application/octet-stream"},
  };
  for (const auto& c : forged) {
    // The clock is 0, before any expiry used here, so a refusal cannot come from the time.
    EXPECT_EQ(check_storage_signature(secret, c.method, c.path, c.expires, c.sig, c.content_type, 0),
              SignatureCheck::FORGED)
        << c.what;
  }
}

}  // namespace
}  // namespace test_server

/*
 * Checks JWT decoding, the registry of signing and verifying contexts, and the builder. decode
 * splits the token, parses header and payload as JSON and fills a JWT with times in milliseconds
 * and a sorted list of string claims; it does not check the signature. That is left to verify,
 * which needs a context registered for the token's algorithm that accepts the form of key given.
 * JWTBuilder goes the other way, and its tokens are fed back to decode and verify. Contexts
 * registered by a test stay registered after it.
 */
#include "abstract/types/jwt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abstract/utils/base64.h"

namespace {

std::string base64url(const std::string& bytes) {
  // The buffer is first made large enough and then cut to the count the encoder returns. The '='
  // signs at the end are dropped because JWT parts are written without padding.
  std::string text(Base64encode_len(static_cast<int>(bytes.size())), '\0');
  text.resize(Base64encode(text.data(), bytes.data(), static_cast<int>(bytes.size())));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string jwt_base64url_decode(const std::string& text) {
  std::string bytes(Base64decode_len(text.c_str()), '\0');
  bytes.resize(Base64decode(bytes.data(), text.c_str()));
  return bytes;
}

// The default signature is arbitrary text that matches no key; decode accepts it all the same, so
// these tokens test parsing alone.
std::string token(const std::string& header, const std::string& payload, const std::string& signature = "c2ln") {
  return base64url(header) + "." + base64url(payload) + "." + signature;
}

const std::string HEADER = R"({"alg":"HS256","typ":"JWT"})";

TEST(JWTDecode, ReadsTimesAndStringClaims) {
  AllocatorFixed<1024> allocator;
  std::string text = token(HEADER,
                           R"({"iat":1700000000,"exp":1700003600,"iss":"issuer","aud":"drive","sub":5,)"
                           R"("user":"ana@example.com","n":7,"paths":"[\"/a\"]","b":"2","B":"3","flag":true})");
  JWT jwt;
  ASSERT_TRUE(JWT::decode(&allocator, str(text), &jwt));
  EXPECT_EQ(jwt.alg, JWT::HS256);
  // The token counts seconds and the struct milliseconds, hence the factor of 1000.
  EXPECT_EQ(jwt.payload.iat, 1700000000000);
  EXPECT_EQ(jwt.payload.exp, 1700003600000);
  EXPECT_EQ(to_string_view(jwt.payload.iss), "issuer");
  EXPECT_EQ(to_string_view(jwt.payload.aud), "drive");
  EXPECT_TRUE(jwt.payload.sub.empty()) << "a non-string sub is ignored";

  // Only string members other than the registered ones, sorted bytewise.
  std::vector<std::string> names;
  for (const JWT::Claim& claim : jwt.payload.claims) {
    names.emplace_back(to_string_view(claim.first));
    EXPECT_EQ(claim.first.data[claim.first.size], '\0');
    EXPECT_EQ(claim.second.data[claim.second.size], '\0');
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B", "b", "paths", "user"}));

  ConstArray<char> value;
  ASSERT_TRUE(JWT::Payload::find(&jwt, str("user"), &value));
  EXPECT_EQ(to_string_view(value), "ana@example.com");
  ASSERT_TRUE(JWT::Payload::find(&jwt, str("B"), &value));
  EXPECT_EQ(to_string_view(value), "3");
  ASSERT_TRUE(JWT::Payload::find(&jwt, str("paths"), &value));
  EXPECT_EQ(to_string_view(value), "[\"/a\"]");
  // These fail for different reasons: iss and exp have fields of their own, n, flag and sub are
  // not strings, and us and users are near misses of user that a comparison by prefix would
  // accept.
  for (const char* absent : {"n", "flag", "iss", "sub", "exp", "us", "users", "", "zzz"}) {
    EXPECT_FALSE(JWT::Payload::find(&jwt, str(absent), &value)) << absent;
  }

  // The signature covers header and payload with the dot between them, so the input ends before
  // the last dot. The slices point into text, which must stay alive while they are read.
  std::string signing_input = text.substr(0, text.rfind('.'));
  EXPECT_EQ(to_string_view(jwt.signing_input), signing_input);
  EXPECT_EQ(jwt.signing_input.data, text.data()) << "slices of the token text";
  EXPECT_EQ(to_string_view(jwt.signature), "c2ln");
}

TEST(JWTDecode, AcceptsAndRejectsStructure) {
  struct Case {
    std::string text;
    bool ok;
    const char* why;
  };
  const std::string payload = R"({"user":"u"})";
  // Times must be whole, non-negative numbers whose milliseconds fit a signed 64-bit value:
  // 9223372036854775 * 1000 is 9223372036854775000, just below the limit of 9223372036854775807,
  // and one second more would pass it.
  const Case cases[] = {
      {token(HEADER, payload, ""), true, "empty signature part"},
      {base64url(HEADER) + "." + base64url(payload), false, "two parts"},
      {token(HEADER, payload) + ".x", false, "four parts"},
      {"", false, "empty text"},
      {"..", false, "empty parts"},
      {base64url(HEADER) + "==." + base64url(payload) + ".s", true, "padded header"},
      {token(R"({"alg":"HS256","typ":"jwt"})", payload), false, "typ must be exactly JWT"},
      {token(R"({"alg":"HS256","typ":1})", payload), true, "a typ that is not a string is ignored"},
      {token(R"({"alg":"HS256"})", payload), true, "no typ"},
      {token(R"({"typ":"JWT"})", payload), false, "no alg"},
      {token(R"({"alg":"hs256"})", payload), false, "alg names are case-sensitive"},
      {token(R"({"alg":"none"})", payload), false, "unknown alg"},
      {token(R"({"alg":4})", payload), false, "alg must be a string"},
      {token(R"(["alg","HS256"])", payload), false, "header must be an object"},
      {token(R"({"alg":"HS256")", payload), false, "header is not JSON"},
      {token(HEADER, "null"), false, "payload must be an object"},
      {token(HEADER, "[1]"), false, "payload must be an object"},
      {token(HEADER, "{"), false, "payload is not JSON"},
      {token(HEADER, R"({"exp":1.5})"), false, "fractional exp"},
      {token(HEADER, R"({"exp":-1})"), false, "negative exp"},
      {token(HEADER, R"({"exp":"5"})"), false, "string exp"},
      {token(HEADER, R"({"iat":null})"), false, "null iat"},
      {token(HEADER, R"({"iat":18446744073709551615})"), false, "iat whose milliseconds overflow"},
      {token(HEADER, R"({"iat":9223372036854775})"), true, "largest iat that fits in milliseconds"},
      {token(HEADER, "{}"), true, "empty payload"},
      {token(R"({"alg":"VEMRAFS"})", "{}"), true, "the system's own algorithm"},
  };
  for (const Case& c : cases) {
    AllocatorFixed<512> allocator;
    JWT jwt;
    EXPECT_EQ(JWT::decode(&allocator, str(c.text), &jwt), c.ok) << c.why;
  }
}

TEST(JWTDecode, AbsentTimesAreZeroAndLaterDuplicateWins) {
  AllocatorFixed<512> allocator;
  JWT jwt;
  ASSERT_TRUE(JWT::decode(&allocator, str(token(HEADER, R"({"u":"first","u":"second"})")), &jwt));
  // A missing time is no error, but it reads the same as a time of 0, so a caller cannot tell the
  // two apart from this field.
  EXPECT_EQ(jwt.payload.iat, 0);
  EXPECT_EQ(jwt.payload.exp, 0);
  ConstArray<char> value;
  ASSERT_TRUE(JWT::Payload::find(&jwt, str("u"), &value));
  EXPECT_EQ(to_string_view(value), "second");
}

// A context for an algorithm that no module serves, so registering it here
// does not disturb the other tests.
struct AcceptingContext : JWTVerifyContext {
  // Just the form for a text key is overridden, so other forms of key fall to the base class,
  // which refuses them.
  int init(ConstArray<char>) override { return JWT_OK; }
  int verify(ConstArray<char>, ConstArray<unsigned char>) override { return JWT_OK; }
};
struct RejectingContext : JWTVerifyContext {
  int init(ConstArray<char>) override { return JWT_OK; }
  int verify(ConstArray<char>, ConstArray<unsigned char>) override { return JWT_MISMATCH; }
};

TEST(JWTContexts, RegistryLooksUpCreatesAndRefusesKeyForms) {
  EXPECT_TRUE(JWT::define_verify_context<AcceptingContext>(JWT::PS384));
  // The second registration also answers true although the first one stays in force, so the result
  // does not tell which context will be used.
  EXPECT_TRUE(JWT::define_verify_context<RejectingContext>(JWT::PS384));
  JWTVerifyContext* context = nullptr;
  ASSERT_EQ(JWT::verify_context_create(JWT::PS384, str("key"), &context), JWT_OK);
  EXPECT_EQ(context->verify(str("x"), {}), JWT_OK) << "the first registration wins";
  // A successful create leaves the context to the caller to delete; after the failure below the
  // pointer is null and there is nothing to free.
  delete context;
  // Forms the context does not override answer 3 and the context is gone.
  context = nullptr;
  EXPECT_EQ(JWT::verify_context_create(JWT::PS384, HASH_NONE, &context), JWT_UNUSABLE_KEY);
  EXPECT_EQ(context, nullptr);

  AllocatorFixed<512> allocator;
  JWT jwt;
  ASSERT_TRUE(JWT::decode(&allocator, str(token(R"({"alg":"ES256"})", "{}")), &jwt));
  EXPECT_EQ(JWT::verify(&jwt, str("key")), JWT_NO_CONTEXT);

  // RS256 does have a context, unlike ES256 above, so the refusal is now about the form of the
  // key.
  ASSERT_TRUE(JWT::decode(&allocator, str(token(R"({"alg":"RS256"})", "{}")), &jwt));
  EXPECT_EQ(JWT::verify(&jwt, HASH_NONE), JWT_UNUSABLE_KEY);
  ASSERT_TRUE(JWT::decode(&allocator, str(token(R"({"alg":"VEMRAFS"})", "{}")), &jwt));
  EXPECT_EQ(JWT::verify(&jwt, str("key")), JWT_UNUSABLE_KEY);
  const unsigned char bytes[] = {1, 2, 3};
  EXPECT_EQ(JWT::verify(&jwt, ConstArray<unsigned char>{3, bytes}), JWT_UNUSABLE_KEY);

  JWTSignContext* signer = nullptr;
  EXPECT_EQ(JWT::sign_context_create(JWT::ES512, str("key"), &signer), JWT_NO_CONTEXT);
}

TEST(JWTBuilder, BuildsTokensThatDecode) {
  AllocatorFixed<2048> allocator;
  JWTBuilder builder(&allocator);
  builder.alg = JWT::HS256;
  builder.iat = 1700000000999;  // sub-second milliseconds are cut
  builder.exp = 1700003600000;
  builder.iss = str("vemrafs");
  builder.sub = str("drive-1");
  builder.claims.push_back({str("user"), str("ana@example.com")});
  builder.claims.push_back({str("paths"), str("[\"/docs\"]")});
  // A repeated name replaces the earlier value, so the payload below carries one user member with
  // this value.
  builder.claims.push_back({str("user"), str("bo@example.com")});
  ConstArray<char> text;
  ASSERT_EQ(builder.finish(str("secret"), &text), JWT_OK);
  EXPECT_EQ(text.data[text.size], '\0');

  std::string token_text(to_string_view(text));
  EXPECT_EQ(token_text.find('='), std::string::npos) << "parts carry no padding";
  std::string header_part = token_text.substr(0, token_text.find('.'));
  EXPECT_EQ(jwt_base64url_decode(header_part), R"({"typ":"JWT","alg":"HS256"})");
  size_t second_dot = token_text.find('.', header_part.size() + 1);
  // The payload starts one past the first dot, and the extra 1 taken off the length leaves out
  // that dot.
  std::string payload_part = token_text.substr(header_part.size() + 1, second_dot - header_part.size() - 1);
  // Members come out sorted by name, registered and other claims mixed. aud was not set and is
  // left out, and iat shows 1700000000999 cut to 1700000000.
  EXPECT_EQ(jwt_base64url_decode(payload_part),
            R"({"exp":1700003600,"iat":1700000000,"iss":"vemrafs","paths":"[\"/docs\"]",)"
            R"("sub":"drive-1","user":"bo@example.com"})");

  JWT jwt;
  ASSERT_TRUE(JWT::decode(&allocator, text, &jwt));
  EXPECT_EQ(jwt.payload.iat, 1700000000000);
  EXPECT_EQ(jwt.payload.exp, 1700003600000);
  EXPECT_EQ(to_string_view(jwt.payload.sub), "drive-1");
  EXPECT_TRUE(jwt.payload.aud.empty());
  EXPECT_EQ(JWT::verify(&jwt, str("secret")), JWT_OK);
  EXPECT_EQ(JWT::verify(&jwt, str("Secret")), JWT_MISMATCH);
}

TEST(JWTBuilder, EmptyPayloadIsAnObjectAndBadInputFails) {
  AllocatorFixed<1024> allocator;
  JWTBuilder builder(&allocator);
  builder.alg = JWT::HS256;
  ConstArray<char> text;
  ASSERT_EQ(builder.finish(str("k"), &text), JWT_OK);
  std::string token_text(to_string_view(text));
  // "{}" is two bytes, which encode to three characters without padding, hence the length of 3.
  EXPECT_EQ(token_text.substr(token_text.find('.') + 1, 3), base64url("{}"));
  JWT jwt;
  EXPECT_TRUE(JWT::decode(&allocator, text, &jwt)) << "a token with no claims must still decode";

  ConstArray<char> untouched{};
  JWTSignContext* context = nullptr;
  // finish borrows a context passed to it and does not free it: this one is used twice and then
  // deleted here.
  ASSERT_EQ(JWT::sign_context_create(JWT::HS256, str("k"), &context), JWT_OK);
  builder.alg = JWT::NONE;
  EXPECT_EQ(builder.finish(context, &untouched), JWT_LIBRARY_FAILURE);
  builder.alg = static_cast<JWT::Alg>(14);
  EXPECT_EQ(builder.finish(context, &untouched), JWT_LIBRARY_FAILURE);
  delete context;
  // With a key the context is made first, and there is none for alg 0.
  builder.alg = JWT::NONE;
  EXPECT_EQ(builder.finish(str("k"), &untouched), JWT_NO_CONTEXT);
  builder.alg = JWT::ES256;
  EXPECT_EQ(builder.finish(str("k"), &untouched), JWT_NO_CONTEXT);
  // With a working algorithm back in place, the bad claim is the sole cause of the next failure.
  builder.alg = JWT::HS256;
  builder.claims.push_back({str("name"), str("\xFF")});
  EXPECT_EQ(builder.finish(str("k"), &untouched), JWT_LIBRARY_FAILURE) << "JSON cannot carry invalid UTF-8";
  // The failed calls above must leave the caller's output as it was.
  EXPECT_EQ(untouched.data, nullptr);
}

}  // namespace

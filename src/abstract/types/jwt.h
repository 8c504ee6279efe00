// JSON Web Tokens (RFC 7519, compact serialisation): the decoded view, the
// claim lookup, the registry of per-algorithm signature contexts, and the
// builder.
//
// The daemon only decodes tokens: it checks their structure and reads the
// issue and expiry times and a few string claims ("user", "paths"), but
// never verifies a signature; the server that issued a token is the one
// that enforces access. Verification and signing exist for the algorithms
// whose modules register a context (HS256, RS256 and the system's own
// "VEMRAFS"; see jwt_hs256.h, jwt_rs256.h, jwt_vemrafs.h).
//
// Result codes of contexts, verification and signing: JWT_OK 0,
// JWT_NO_CONTEXT 1, JWT_LIBRARY_FAILURE 2 (also an out-of-range algorithm
// in the builder), JWT_UNUSABLE_KEY 3, JWT_MISMATCH 4 (a signature that does
// not match, or a final signing step that failed).
//
// Thread safety: decoding and lookup are pure over the caller's allocator.
// The registries are filled by static initialisers before main and only read
// afterwards, without locks. A context is used by one thread at a time.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/types/hash.h"

constexpr int JWT_OK = 0;
constexpr int JWT_NO_CONTEXT = 1;
constexpr int JWT_LIBRARY_FAILURE = 2;
constexpr int JWT_UNUSABLE_KEY = 3;
constexpr int JWT_MISMATCH = 4;

// Checks a signature over a token's signing input with one key. The init
// forms a subclass does not override answer JWT_UNUSABLE_KEY.
class JWTVerifyContext {
 public:
  JWTVerifyContext() = default;
  JWTVerifyContext(const JWTVerifyContext&) = delete;
  JWTVerifyContext& operator=(const JWTVerifyContext&) = delete;

  virtual int init(ConstArray<char> key_text);
  virtual int init(ConstArray<unsigned char> key_bytes);
  virtual int init(const Hash& key);
  // REQUIRES: an init returned JWT_OK.
  virtual int verify(ConstArray<char> signing_input, ConstArray<unsigned char> signature) = 0;
  virtual ~JWTVerifyContext() = default;
};

// Signs a token's signing input with one key.
class JWTSignContext {
 public:
  JWTSignContext() = default;
  JWTSignContext(const JWTSignContext&) = delete;
  JWTSignContext& operator=(const JWTSignContext&) = delete;

  virtual int init(ConstArray<char> key_text);
  virtual int init(ConstArray<unsigned char> key_bytes);
  virtual int init(const Hash& key);
  // Writes the signature bytes into the allocator.
  // REQUIRES: an init returned JWT_OK.
  virtual int sign(Allocator* allocator, ConstArray<char> signing_input, ConstArray<unsigned char>* signature) = 0;
  virtual ~JWTSignContext() = default;
};

struct JWT {
  enum Alg : uint8_t {
    NONE = 0,
    HS256 = 1,
    HS384 = 2,
    HS512 = 3,
    RS256 = 4,
    RS384 = 5,
    RS512 = 6,
    ES256 = 7,
    ES384 = 8,
    ES512 = 9,
    PS256 = 10,
    PS384 = 11,
    PS512 = 12,
    VEMRAFS = 13,
  };
  static constexpr int ALG_COUNT = 13;

  using Claim = Pair<ConstArray<char>, ConstArray<char>>;

  struct Payload {
    // Milliseconds (the claims' seconds x 1000); 0 when absent.
    int64_t iat;
    int64_t exp;
    // Empty when absent or not strings.
    ConstArray<char> iss;
    ConstArray<char> aud;
    ConstArray<char> sub;
    // The other members whose values are strings, sorted by name
    // (StringCompare); zero-terminated copies in the decoder's allocator.
    ConstArray<Claim> claims;

    // The value of a string claim other than iat, exp, iss, aud and sub;
    // false when absent.
    static bool find(const JWT* jwt, ConstArray<char> name, ConstArray<char>* value);
  };

  using VerifyFactory = JWTVerifyContext* (*)();
  using SignFactory = JWTSignContext* (*)();

  Alg alg;
  Payload payload;
  // The token text from its start up to the second '.', as received.
  ConstArray<char> signing_input;
  // The third part, still base64url text.
  ConstArray<char> signature;

  // The algorithm's name ("HS256", ..., "VEMRAFS"); null for NONE and out of
  // range values.
  static const char* alg_name(Alg alg);

  // Decodes a token. Requires exactly three '.'-separated parts, a header
  // object whose "alg" is one of the thirteen names and whose "typ", when a
  // string, is "JWT", and a payload object whose "iat" and "exp", when
  // present, are non-negative integers of seconds. Copies of the claims go
  // into the allocator; signing_input and signature point into text. False
  // for every malformed token (out is then cleared or partly filled).
  static bool decode(Allocator* allocator, ConstArray<char> text, JWT* out);

  // Register a context factory for an algorithm; the first registration of
  // an algorithm wins. Always true, so that they can initialise statics.
  static bool define_verify_context(Alg alg, VerifyFactory factory);
  static bool define_sign_context(Alg alg, SignFactory factory);
  template <typename T>
  static bool define_verify_context(Alg alg) {
    return define_verify_context(alg, [] { return static_cast<JWTVerifyContext*>(new T); });
  }
  template <typename T>
  static bool define_sign_context(Alg alg) {
    return define_sign_context(alg, [] { return static_cast<JWTSignContext*>(new T); });
  }

  // A new context for alg initialised with the key; JWT_NO_CONTEXT when no
  // module registered one, else the init result (a context whose init fails
  // is destroyed). The caller deletes *out.
  static int verify_context_create(Alg alg, ConstArray<char> key_text, JWTVerifyContext** out);
  static int verify_context_create(Alg alg, ConstArray<unsigned char> key_bytes, JWTVerifyContext** out);
  static int verify_context_create(Alg alg, const Hash& key, JWTVerifyContext** out);
  static int sign_context_create(Alg alg, ConstArray<char> key_text, JWTSignContext** out);
  static int sign_context_create(Alg alg, ConstArray<unsigned char> key_bytes, JWTSignContext** out);
  static int sign_context_create(Alg alg, const Hash& key, JWTSignContext** out);

  // Checks the token's signature with the context, or with a context made
  // for the token's alg from the key (creation failures pass through).
  static int verify(const JWT* jwt, JWTVerifyContext* context);
  static int verify(const JWT* jwt, ConstArray<char> key_text);
  static int verify(const JWT* jwt, ConstArray<unsigned char> key_bytes);
  static int verify(const JWT* jwt, const Hash& key);
};

// Builds and signs a token: header {"typ":"JWT","alg":...}, then a payload
// object with "iat" and "exp" (seconds) when non-zero, "iss", "aud" and
// "sub" when non-empty and the further string claims, members in key order;
// each part base64url without padding.
struct JWTBuilder {
  explicit JWTBuilder(Allocator* allocator_in) : allocator(allocator_in), claims(allocator_in) {}

  // Writes the signed token text, zero-terminated, into the allocator.
  // JWT_LIBRARY_FAILURE when alg is not 1..13 or a text is not valid UTF-8
  // (JSON cannot carry it); the context's sign result when it fails. No
  // text is produced on failure.
  int finish(JWTSignContext* context, ConstArray<char>* out);
  int finish(ConstArray<char> key_text, ConstArray<char>* out);
  int finish(ConstArray<unsigned char> key_bytes, ConstArray<char>* out);
  int finish(const Hash& key, ConstArray<char>* out);

  Allocator* allocator;
  JWT::Alg alg = JWT::NONE;
  // Milliseconds; 0 omits the claim.
  int64_t iat = 0;
  int64_t exp = 0;
  // Empty omits the claim.
  ConstArray<char> iss;
  ConstArray<char> aud;
  ConstArray<char> sub;
  // Further string claims (name, value), in the builder's allocator; the
  // texts are not copied. A later claim of the same name wins.
  DynamicArray<JWT::Claim> claims;
};

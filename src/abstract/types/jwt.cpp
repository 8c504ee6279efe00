/*
 * Reads, checks and writes JSON Web Tokens. Decoding splits the text at its two dots and parses
 * header and payload, but only verify tests the signature, so claims prove nothing before it
 * returned JWT_OK. Building runs the other way: JSON, base64url, signature over both parts, then
 * the joined text. The cryptography sits behind contexts that algorithm modules enter into two
 * registries during static initialisation; a context is looked up by algorithm, given the key
 * through init, used and deleted.
 */
#include "abstract/types/jwt.h"

#include <cstring>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "abstract/utils/base64.h"

// The algorithm modules register their contexts from static initialisers.
// Referencing their registration flags here makes the linker keep those
// modules in every program that uses tokens at all.
extern const bool JWT_HS256_REGISTERED;
extern const bool JWT_RS256_REGISTERED;
extern const bool JWT_VEMRAFS_REGISTERED;
// Nothing reads this array, so without gnu::used the compiler could drop it, and with it the
// references that pull the modules into the link.
[[gnu::used]] static const bool* const JWT_ALGORITHM_MODULES[] = {
    &JWT_HS256_REGISTERED, &JWT_RS256_REGISTERED, &JWT_VEMRAFS_REGISTERED};

namespace {

using json = nlohmann::json;

// Indexed by the numeric value of JWT::Alg, so the order must follow the enum. Slot 0 names no
// algorithm. Raising ALG_COUNT without adding a name would leave a null entry that alg_from_name
// compares against.
const char* const ALG_NAMES[JWT::ALG_COUNT + 1] = {
    nullptr, "HS256", "HS384", "HS512", "RS256", "RS384", "RS512",
    "ES256", "ES384", "ES512", "PS256", "PS384", "PS512", "VEMRAFS",
};

constexpr int64_t MILLISECONDS_PER_SECOND = 1000;
// 9223372036854775 seconds: times 1000 this still fits in int64_t, one second more would not.
constexpr uint64_t MAX_SECONDS = INT64_MAX / MILLISECONDS_PER_SECOND;

// The map is a local static because modules register from static initialisers, whose order across
// source files is not fixed; it is constructed by whichever call comes first.
std::map<JWT::Alg, JWT::VerifyFactory>& verify_registry() {
  static std::map<JWT::Alg, JWT::VerifyFactory> registry;
  return registry;
}

std::map<JWT::Alg, JWT::SignFactory>& sign_registry() {
  static std::map<JWT::Alg, JWT::SignFactory> registry;
  return registry;
}

// Decodes a base64url text that need not be zero-terminated; decoding stops
// at the first character outside the alphabet.
std::string base64url_decode(ConstArray<char> text) {
  std::string terminated(to_string_view(text));
  // The buffer is allocated from the length estimate and then cut to the number of bytes really
  // decoded.
  std::string bytes(Base64decode_len(terminated.c_str()), '\0');
  bytes.resize(Base64decode(bytes.data(), terminated.c_str()));
  return bytes;
}

// base64url without the '=' padding, as token parts carry it.
std::string base64url_encode(const void* data, uint64_t size) {
  std::string text(Base64encode_len(static_cast<int>(size)), '\0');
  text.resize(Base64encode(text.data(), data, static_cast<int>(size)));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// The JSON value of a base64url part; discarded on any parse error.
json parse_part(ConstArray<char> part) {
  std::string text = base64url_decode(part);
  // With exceptions off, a parse error yields a discarded value, for which is_object() is false;
  // the callers' object test therefore covers malformed JSON too.
  return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

// The match is exact and case-sensitive: "hs256" or "none" gives NONE, which decode_header
// rejects.
JWT::Alg alg_from_name(const std::string& name) {
  for (int alg = 1; alg <= JWT::ALG_COUNT; ++alg) {
    if (name == ALG_NAMES[alg]) return static_cast<JWT::Alg>(alg);
  }
  return JWT::NONE;
}

// Seconds to milliseconds; false unless a non-negative integer whose
// milliseconds fit in 64 bits.
bool read_seconds(const json& value, int64_t* milliseconds) {
  // Must come before the is_number_integer test, which is true for unsigned values as well.
  // 1700000000 becomes 1700000000000; fractions and exponent forms such as 1e3 are floats and
  // fail.
  if (value.is_number_unsigned()) {
    uint64_t seconds = value.get<uint64_t>();
    if (seconds > MAX_SECONDS) return false;
    *milliseconds = static_cast<int64_t>(seconds) * MILLISECONDS_PER_SECOND;
    return true;
  }
  if (value.is_number_integer()) {
    // The parser stores literals without a minus sign as unsigned, so only negative numbers and -0
    // arrive here and no upper limit is needed.
    int64_t seconds = value.get<int64_t>();
    if (seconds < 0) return false;
    *milliseconds = seconds * MILLISECONDS_PER_SECOND;
    return true;
  }
  return false;
}

// Decoded strings belong to the json value, which dies when the decoding function returns, so they
// are copied into the caller's allocator.
ConstArray<char> copy_text(Allocator* allocator, const std::string& text) {
  return allocator->copy_string({text.size(), text.data()});
}

// Another type, such as an array under aud, reads as empty and does not fail the decode; callers
// cannot tell it from an absent member.
ConstArray<char> string_or_empty(Allocator* allocator, const json& value) {
  return value.is_string() ? copy_text(allocator, value.get_ref<const std::string&>()) : ConstArray<char>{};
}

bool decode_header(ConstArray<char> part, JWT* out) {
  json header = parse_part(part);
  if (!header.is_object()) return false;
  auto typ = header.find("typ");
  if (typ != header.end() && typ->is_string() && typ->get_ref<const std::string&>() != "JWT") return false;
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return false;
  out->alg = alg_from_name(alg->get_ref<const std::string&>());
  // A known name is enough here. Whether a context exists for it shows only in create_context, as
  // JWT_NO_CONTEXT.
  return out->alg != JWT::NONE;
}

bool decode_payload(Allocator* allocator, ConstArray<char> part, JWT::Payload* out) {
  json payload = parse_part(part);
  if (!payload.is_object()) return false;
  uint64_t claim_count = 0;
  // Members come in key order (std::map, bytewise), which is the claims'
  // StringCompare order; duplicate names were already resolved to the last.
  for (const auto& [name, value] : payload.items()) {
    if (name == "iat") {
      if (!read_seconds(value, &out->iat)) return false;
    } else if (name == "exp") {
      if (!read_seconds(value, &out->exp)) return false;
    } else if (name == "iss") {
      out->iss = string_or_empty(allocator, value);
    } else if (name == "aud") {
      out->aud = string_or_empty(allocator, value);
    } else if (name == "sub") {
      out->sub = string_or_empty(allocator, value);
    } else if (value.is_string()) {
      // The first pass only counts, to size the array. {"exp":5,"n":1,"role":"x"} gives 1: exp has
      // its own field and the number n is dropped.
      ++claim_count;
    }
  }
  if (claim_count == 0) return true;
  Array<JWT::Claim> claims = allocator->alloc_array<JWT::Claim>(claim_count);
  uint64_t index = 0;
  for (const auto& [name, value] : payload.items()) {
    // These filters must select exactly the members counted above, otherwise index would run past
    // the array or leave empty claims at its end.
    if (name == "iat" || name == "exp" || name == "iss" || name == "aud" || name == "sub") continue;
    if (!value.is_string()) continue;
    claims[index++] = {copy_text(allocator, name), copy_text(allocator, value.get_ref<const std::string&>())};
  }
  out->claims = claims;
  return true;
}

// The type of Key selects the init overload. On failure the new context is deleted and *out stays
// untouched; on success the caller owns it and must delete it.
template <typename Context, typename Factory, typename Key>
int create_context(const std::map<JWT::Alg, Factory>& registry, JWT::Alg alg, const Key& key, Context** out) {
  auto found = registry.find(alg);
  if (found == registry.end()) return JWT_NO_CONTEXT;
  Context* context = found->second();
  int result = context->init(key);
  if (result != JWT_OK) {
    delete context;
    return result;
  }
  *out = context;
  return JWT_OK;
}

template <typename Key>
int verify_with_key(const JWT* jwt, const Key& key) {
  JWTVerifyContext* context = nullptr;
  // The algorithm is the one named in the token's header; a key form that its context does not
  // accept ends in JWT_UNUSABLE_KEY.
  int result = JWT::verify_context_create(jwt->alg, key, &context);
  if (result != JWT_OK) return result;
  result = JWT::verify(jwt, context);
  delete context;
  return result;
}

template <typename Key>
int finish_with_key(JWTBuilder* builder, const Key& key, ConstArray<char>* out) {
  JWTSignContext* context = nullptr;
  int result = JWT::sign_context_create(builder->alg, key, &context);
  if (result != JWT_OK) return result;
  result = builder->finish(context, out);
  delete context;
  return result;
}

}  // namespace

// Defaults that refuse each key form; an algorithm's context overrides those it can use. Calls go
// through the base class, so the remaining forms still end up here.
int JWTVerifyContext::init(ConstArray<char>) { return JWT_UNUSABLE_KEY; }
int JWTVerifyContext::init(ConstArray<unsigned char>) { return JWT_UNUSABLE_KEY; }
int JWTVerifyContext::init(const Hash&) { return JWT_UNUSABLE_KEY; }
int JWTSignContext::init(ConstArray<char>) { return JWT_UNUSABLE_KEY; }
int JWTSignContext::init(ConstArray<unsigned char>) { return JWT_UNUSABLE_KEY; }
int JWTSignContext::init(const Hash&) { return JWT_UNUSABLE_KEY; }

const char* JWT::alg_name(Alg alg) {
  if (alg < 1 || alg > ALG_COUNT) return nullptr;
  return ALG_NAMES[alg];
}

bool JWT::Payload::find(const JWT* jwt, ConstArray<char> name, ConstArray<char>* value) {
  ConstArray<Claim> claims = jwt->payload.claims;
  StringCompare less;
  uint64_t low = 0;
  uint64_t high = claims.size;
  // Finds the first claim not less than name, which requires the ascending order decode_payload
  // produces. For "c" in {"a","c","e"}: middle 1 sets high to 1, middle 0 sets low to 1, and
  // claims[1] is the match.
  while (low < high) {
    uint64_t middle = low + (high - low) / 2;
    if (less(claims[middle].first, name)) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  // claims[low] is not less than name, so if name is not less than it either, the two are equal.
  if (low == claims.size || less(name, claims[low].first)) return false;
  *value = claims[low].second;
  return true;
}

bool JWT::decode(Allocator* allocator, ConstArray<char> text, JWT* out) {
  *out = JWT{};
  if (text.empty()) return false;
  const char* first_dot = static_cast<const char*>(std::memchr(text.data, '.', text.size));
  if (!first_dot) return false;
  uint64_t header_size = first_dot - text.data;
  ConstArray<char> rest = text.slice(header_size + 1);
  const char* second_dot = static_cast<const char*>(std::memchr(rest.data, '.', rest.size));
  if (!second_dot) return false;
  uint64_t payload_size = second_dot - rest.data;
  ConstArray<char> signature = rest.slice(payload_size + 1);
  // Exactly two dots are allowed. An empty third part passes, since decode checks only the form.
  if (std::memchr(signature.data, '.', signature.size)) return false;

  if (!decode_header(text.slice(0, header_size), out)) return false;
  if (!decode_payload(allocator, rest.slice(0, payload_size), &out->payload)) return false;
  // For "h.p.s" this is "h.p", the encoded text that was signed. It and the signature are views,
  // so text must outlive out. After a false return out may be partly filled.
  out->signing_input = text.slice(0, header_size + 1 + payload_size);
  out->signature = signature;
  return true;
}

bool JWT::define_verify_context(Alg alg, VerifyFactory factory) {
  // emplace keeps the first factory if an algorithm is registered twice. The constant true lets a
  // module call this in the initialiser of a static flag.
  verify_registry().emplace(alg, factory);
  return true;
}

bool JWT::define_sign_context(Alg alg, SignFactory factory) {
  sign_registry().emplace(alg, factory);
  return true;
}

int JWT::verify_context_create(Alg alg, ConstArray<char> key_text, JWTVerifyContext** out) {
  return create_context(verify_registry(), alg, key_text, out);
}
int JWT::verify_context_create(Alg alg, ConstArray<unsigned char> key_bytes, JWTVerifyContext** out) {
  return create_context(verify_registry(), alg, key_bytes, out);
}
int JWT::verify_context_create(Alg alg, const Hash& key, JWTVerifyContext** out) {
  return create_context(verify_registry(), alg, key, out);
}
int JWT::sign_context_create(Alg alg, ConstArray<char> key_text, JWTSignContext** out) {
  return create_context(sign_registry(), alg, key_text, out);
}
int JWT::sign_context_create(Alg alg, ConstArray<unsigned char> key_bytes, JWTSignContext** out) {
  return create_context(sign_registry(), alg, key_bytes, out);
}
int JWT::sign_context_create(Alg alg, const Hash& key, JWTSignContext** out) {
  return create_context(sign_registry(), alg, key, out);
}

int JWT::verify(const JWT* jwt, JWTVerifyContext* context) {
  // The signature is decoded only here; the signed input stays in its encoded form, because
  // re-encoding parsed JSON need not give the same bytes.
  std::string signature = base64url_decode(jwt->signature);
  return context->verify(jwt->signing_input,
                         {signature.size(), reinterpret_cast<const unsigned char*>(signature.data())});
}
int JWT::verify(const JWT* jwt, ConstArray<char> key_text) { return verify_with_key(jwt, key_text); }
int JWT::verify(const JWT* jwt, ConstArray<unsigned char> key_bytes) { return verify_with_key(jwt, key_bytes); }
int JWT::verify(const JWT* jwt, const Hash& key) { return verify_with_key(jwt, key); }

int JWTBuilder::finish(JWTSignContext* context, ConstArray<char>* out) {
  const char* name = JWT::alg_name(alg);
  if (!name) return JWT_LIBRARY_FAILURE;
  std::string header = std::string("{\"typ\":\"JWT\",\"alg\":\"") + name + "\"}";

  // An object even without members: a token whose payload is not an object
  // would not decode.
  json payload = json::object();
  // Zero means not set. Division drops the milliseconds: 1700000000999 is written as 1700000000
  // and decodes to 1700000000000.
  if (iat != 0) payload["iat"] = iat / MILLISECONDS_PER_SECOND;
  if (exp != 0) payload["exp"] = exp / MILLISECONDS_PER_SECOND;
  if (!iss.empty()) payload["iss"] = std::string(to_string_view(iss));
  if (!aud.empty()) payload["aud"] = std::string(to_string_view(aud));
  if (!sub.empty()) payload["sub"] = std::string(to_string_view(sub));
  for (const JWT::Claim& claim : claims) {
    // Runs after the registered members, so a claim of the same name replaces them; text under iat
    // or exp would make decode fail. Claims must therefore use other names.
    payload[std::string(to_string_view(claim.first))] = std::string(to_string_view(claim.second));
  }
  // Invalid UTF-8 cannot be written as JSON; fail instead of throwing.
  std::string payload_text;
  try {
    payload_text = payload.dump();
  } catch (const json::exception&) {
    return JWT_LIBRARY_FAILURE;
  }

  std::string text = base64url_encode(header.data(), header.size()) + "." +
                     base64url_encode(payload_text.data(), payload_text.size());
  AllocatorFixed<512> scratch;
  ConstArray<unsigned char> signature;
  // The signature may lie in scratch, so it is encoded into text before scratch goes out of scope.
  // *out is written only once signing has succeeded.
  int result = context->sign(&scratch, str(text), &signature);
  if (result != JWT_OK) return result;
  text += "." + base64url_encode(signature.data, signature.size);
  *out = allocator->copy_string(str(text));
  return JWT_OK;
}

int JWTBuilder::finish(ConstArray<char> key_text, ConstArray<char>* out) { return finish_with_key(this, key_text, out); }
int JWTBuilder::finish(ConstArray<unsigned char> key_bytes, ConstArray<char>* out) {
  return finish_with_key(this, key_bytes, out);
}
int JWTBuilder::finish(const Hash& key, ConstArray<char>* out) { return finish_with_key(this, key, out); }

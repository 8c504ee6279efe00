/*
 * Computes and checks the HMAC-SHA-256 signatures behind storage URLs and drive tokens, along with
 * the hex and base64url codings they are written in. Both checks work the same way: they recompute
 * the expected signature text from the request or token and compare it with the text received.
 * Expiry is looked at only after the signature holds, so an EXPIRED result implies that the
 * signature was right. The current time is passed in by the caller, which keeps the results
 * dependent on the arguments alone.
 */
#include "signing.h"

#include <openssl/crypto.h>

#include <charconv>
#include <cstdint>
#include <cstring>

#include "abstract/crypto/hmac.h"

namespace test_server {
namespace {

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The comparison time does not depend on where the bytes differ, so it does not reveal how much of
// a guessed signature is right. Unequal lengths return early; the length of a digest's text is no
// secret.
bool equal_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Digest32 hmac_sha256_digest(std::string_view key, std::string_view message) {
  Hash mac = hmac_sha256({message.size(), reinterpret_cast<const unsigned char*>(message.data())},
                         {key.size(), reinterpret_cast<const unsigned char*>(key.data())});
  Digest32 out;
  std::memcpy(out.data(), mac.bytes, out.size());
  return out;
}

std::string hex_lower(const uint8_t* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

// On failure *out may hold the bytes decoded before the bad digit, so use it only after true. "4f"
// gives 4 * 16 + 15 = 79.
bool hex_decode(std::string_view text, std::string* out) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = value(text[i]);
    int lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    // Old bits are shifted out of the top of acc unheeded; only the lowest bits, as counted by
    // bits, are still waiting to be written.
    acc = (acc << 8) | static_cast<uint8_t>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kBase64Url[(acc >> bits) & 63]);
    }
  }
  // Pads the remaining 2 or 4 bits with zeros on the right. The byte 0x4D gives 19 ("T") and
  // leaves the bits 01, which become 16 ("Q"), hence "TQ".
  if (bits > 0) out.push_back(kBase64Url[(acc << (6 - bits)) & 63]);
  return out;
}

bool base64url_decode(std::string_view text, std::string* out) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64url_value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits are dropped unchecked, so "TQ" and "TR" both decode to 0x4D. Code that needs one
  // spelling per value must compare the encoded text.
  return true;
}

std::string storage_signature(std::string_view secret, std::string_view method, std::string_view path,
                              int64_t expires_ms, std::string_view content_type) {
  // For GET, /a, 1000 and text/plain the message is "GET\n/a\n1000\ntext/plain". An empty content
  // type still leaves the last newline in place. Changing this layout invalidates URLs already
  // issued.
  std::string message;
  message.append(method).append("\n").append(path).append("\n");
  message.append(std::to_string(expires_ms)).append("\n").append(content_type);
  Digest32 digest = hmac_sha256_digest(secret, message);
  return hex_lower(digest.data(), digest.size());
}

SignatureCheck check_storage_signature(std::string_view secret, std::string_view method,
                                       std::string_view path, std::string_view expires_text,
                                       std::string_view sig_text, std::string_view content_type,
                                       int64_t now_ms) {
  int64_t expires_ms = 0;
  auto [ptr, ec] = std::from_chars(expires_text.data(), expires_text.data() + expires_text.size(), expires_ms);
  // The whole text must be one number: "1000x" stops early and fails on ptr, and a value too large
  // for int64_t fails on ec.
  if (expires_text.empty() || ec != std::errc() || ptr != expires_text.data() + expires_text.size()) {
    return SignatureCheck::FORGED;
  }
  std::string expected = storage_signature(secret, method, path, expires_ms, content_type);
  if (!equal_constant_time(expected, sig_text)) return SignatureCheck::FORGED;
  // A URL is still good at exactly expires_ms, whereas a token has already expired at the moment
  // its "exp" names.
  if (now_ms > expires_ms) return SignatureCheck::EXPIRED;
  return SignatureCheck::OK;
}

std::string jwt_issue_hs256(std::string_view secret, const nlohmann::json& claims) {
  static const std::string kHeader = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  // The JSON library's dump throws when a string in the claims is not valid UTF-8.
  std::string signing_input = kHeader + "." + base64url_encode(claims.dump());
  Digest32 digest = hmac_sha256_digest(secret, signing_input);
  std::string_view digest_bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
  return signing_input + "." + base64url_encode(digest_bytes);
}

namespace {

// Whether the time now_ms (ms) has reached exp (seconds, any integer the
// token carries). Compared in seconds: scaling a huge exp to milliseconds
// would overflow.
bool expired_at(const nlohmann::json& exp, int64_t now_ms) {
  // Such a value would turn negative as int64_t and look long past, though it lies further ahead
  // than now_ms can reach.
  if (exp.is_number_unsigned() && exp.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  int64_t exp_s = exp.get<int64_t>();
  // now_ms >= exp_s * 1000 exactly when exp_s <= floor(now_ms / 1000).
  int64_t now_s = now_ms / 1000 - (now_ms % 1000 < 0 ? 1 : 0);
  return exp_s <= now_s;
}

}  // namespace

TokenCheck jwt_verify_hs256(std::string_view secret, std::string_view token, int64_t now_ms,
                            nlohmann::json* claims) {
  size_t dot1 = token.find('.');
  // A missing first dot carries npos into dot2, so the test below covers tokens with no dot, one
  // dot or more than two.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return TokenCheck::MALFORMED;
  }
  std::string header_text;
  std::string payload_text;
  if (!base64url_decode(token.substr(0, dot1), &header_text) ||
      !base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1), &payload_text)) {
    return TokenCheck::MALFORMED;
  }
  nlohmann::json header = nlohmann::json::parse(header_text, nullptr, false);
  nlohmann::json payload = nlohmann::json::parse(payload_text, nullptr, false);
  // Text that is not JSON parses to a discarded value, which is not an object and so ends here
  // too.
  if (!header.is_object() || !payload.is_object()) return TokenCheck::MALFORMED;
  auto alg = header.find("alg");
  // Only the algorithm this server signs with is accepted, so a token that
  // names "none" or another algorithm cannot pass.
  if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    return TokenCheck::BAD_SIGNATURE;
  }
  // The signature text is compared with the canonical encoding, so that a
  // variant spelling of the same bytes (other trailing bits, padding) fails.
  Digest32 digest = hmac_sha256_digest(secret, token.substr(0, dot2));
  std::string expected =
      base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  if (!equal_constant_time(expected, token.substr(dot2 + 1))) return TokenCheck::BAD_SIGNATURE;
  auto exp = payload.find("exp");
  if (exp != payload.end()) {
    // A fractional or textual "exp" makes the token MALFORMED even though its signature is right.
    // *claims is written only on success.
    if (!exp->is_number_integer()) return TokenCheck::MALFORMED;
    if (expired_at(*exp, now_ms)) return TokenCheck::EXPIRED;
  }
  *claims = std::move(payload);
  return TokenCheck::OK;
}

}  // namespace test_server

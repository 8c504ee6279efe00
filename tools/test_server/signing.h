// Signatures of the test server: signed storage URLs and the drive tokens
// it issues (JSON web tokens with HS256).
//
// A signed storage URL carries "expires" (wall-clock milliseconds) and "sig",
// the lower-case hex HMAC-SHA-256, under the server's secret, of the method,
// the URL path, the expiry and the content type the request must send, one
// per line. Changing any of them, or using the URL with another method,
// makes the signature fail; a URL used after its expiry is refused even when
// its signature holds.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace test_server {

using Digest32 = std::array<uint8_t, 32>;

Digest32 hmac_sha256_digest(std::string_view key, std::string_view message);
std::string hex_lower(const uint8_t* data, size_t n);
// Hex digits of either case to bytes; false on an odd count or another character.
bool hex_decode(std::string_view text, std::string* out);
// Unpadded base64url.
std::string base64url_encode(std::string_view bytes);
// Accepts unpadded or padded base64url; false on any other character.
bool base64url_decode(std::string_view text, std::string* out);

// The "sig" of a storage URL (see above).
std::string storage_signature(std::string_view secret, std::string_view method, std::string_view path,
                              int64_t expires_ms, std::string_view content_type);

enum class SignatureCheck { OK, FORGED, EXPIRED };

// Checks the "expires" and "sig" texts of a request against what the
// request is. A missing, malformed or wrong signature is FORGED; a right
// signature with now_ms past expires is EXPIRED.
SignatureCheck check_storage_signature(std::string_view secret, std::string_view method,
                                       std::string_view path, std::string_view expires_text,
                                       std::string_view sig_text, std::string_view content_type,
                                       int64_t now_ms);

// A compact HS256 token whose payload is claims (an object), serialised
// with its keys in sorted order.
std::string jwt_issue_hs256(std::string_view secret, const nlohmann::json& claims);

enum class TokenCheck { OK, MALFORMED, BAD_SIGNATURE, EXPIRED };

// Checks a token's structure, its HS256 signature and its "exp" claim
// (seconds; absent means no expiry; expired once now_ms reaches exp × 1000).
// On OK, *claims holds the payload.
TokenCheck jwt_verify_hs256(std::string_view secret, std::string_view token, int64_t now_ms,
                            nlohmann::json* claims);

}  // namespace test_server

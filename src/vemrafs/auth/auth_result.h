// AuthResult: the outcome of every authentication step, reported exactly
// once per step and carried as a 32-bit value in AUTH_TOKEN_CHANGE.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>

enum class AuthResult : uint32_t {
  SUCCESS = 0,
  ERR_NO_TOKEN = 1,                // "vemra-auth" has no user access token
  ERR_INVALID_REQUEST = 2,         // not raised by this program
  ERR_HTTP_ABORTED = 3,            // an HTTP request ended aborted
  ERR_HTTP_NETWORK_FAILED = 4,     // an HTTP request failed or could not be queued
  ERR_HTTP_STATUS_CODE_WRONG = 5,  // options or "basic" answered another status than 200
  ERR_INVALID_RESPONSE = 6,        // unparsable answer; drive-token status other than 200/403
  ERR_NO_SUPPORTED_SCHEMES = 7,    // none of the offered schemes is registered
  ERR_INVALID_SCHEME = 8,          // unusable scheme options or token user
  ERR_PERMISSION_DENIED = 9,       // the drive-token endpoint answered 403
  ERR_DATABASE = 10,               // a lookup or write failed, or stored drive data is unusable
  ERR_INVALID_TOKEN = 11,          // not raised by this program
};

// The enumerator's name; "???" for any other value.
const char* auth_result_to_string(AuthResult result);

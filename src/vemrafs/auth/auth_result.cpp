/*
 * Turns an AuthResult into its enumerator's name as a static string, so callers can log it without
 * freeing anything. The switch has no default label, which lets compilers warn when a new
 * enumerator has no case here.
 */
#include "vemrafs/auth/auth_result.h"

const char* auth_result_to_string(AuthResult result) {
  switch (result) {
    case AuthResult::SUCCESS: return "SUCCESS";
    case AuthResult::ERR_NO_TOKEN: return "ERR_NO_TOKEN";
    case AuthResult::ERR_INVALID_REQUEST: return "ERR_INVALID_REQUEST";
    case AuthResult::ERR_HTTP_ABORTED: return "ERR_HTTP_ABORTED";
    case AuthResult::ERR_HTTP_NETWORK_FAILED: return "ERR_HTTP_NETWORK_FAILED";
    case AuthResult::ERR_HTTP_STATUS_CODE_WRONG: return "ERR_HTTP_STATUS_CODE_WRONG";
    case AuthResult::ERR_INVALID_RESPONSE: return "ERR_INVALID_RESPONSE";
    case AuthResult::ERR_NO_SUPPORTED_SCHEMES: return "ERR_NO_SUPPORTED_SCHEMES";
    case AuthResult::ERR_INVALID_SCHEME: return "ERR_INVALID_SCHEME";
    case AuthResult::ERR_PERMISSION_DENIED: return "ERR_PERMISSION_DENIED";
    case AuthResult::ERR_DATABASE: return "ERR_DATABASE";
    case AuthResult::ERR_INVALID_TOKEN: return "ERR_INVALID_TOKEN";
  }
  // Reached when the stored number matches no enumerator, so the caller still gets a printable
  // string, not null.
  return "???";
}

// Authentication options and schemes.
//
// A drive server tells a client how to obtain a drive token: a GET of its
// origin followed by "/auth-options" answers a JSON array of schemes, each
// an object with a "scheme" name and that scheme's own options. Answers are
// cached per origin for OPTIONS_CACHE_TTL_MS. Two schemes are registered
// before main: "basic" posts the drive's URI and user to the origin
// followed by "/auth-basic"; "vemra-auth" presents the user's access token
// to the drive-token endpoint at the origin its options name, which must be
// one of the allowed drive origins (drive_origins_allowed), and receives
// the drive token as a JSON web token.
//
// Every scheme reports exactly once through IAuthSchemeCallback. HTTP goes
// through the AuthHttp installed by Auth::init.
//
// Thread safety: main event loop only; the registry is filled before main
// and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "vemrafs/auth/auth_http.h"
#include "vemrafs/auth/auth_result.h"

class IAuthSchemeCallback {
 public:
  // A scheme's outcome: token and user are empty unless result is SUCCESS
  // and are valid only during the call.
  virtual void operator()(AuthResult result, ConstArray<char> token, ConstArray<char> user) = 0;

 protected:
  ~IAuthSchemeCallback() = default;
};

namespace AuthOptions {

inline constexpr int64_t OPTIONS_CACHE_TTL_MS = 3600000;
// Requests of the authentication endpoints.
inline constexpr int64_t REQUEST_TIMEOUT_MS = 10000;
inline constexpr int32_t OPTIONS_MAX_RETRIES = 10;
inline constexpr int64_t OPTIONS_RETRY_BASE_DELAY_MS = 500;
inline constexpr int64_t OPTIONS_RETRY_MAX_DELAY_MS = 30000;
inline constexpr int64_t OVERLOAD_BACKOFF_BASE_MS = 10000;
inline constexpr int64_t OPTIONS_OVERLOAD_BACKOFF_MAX_MS = 3000000;

struct Scheme {
  ConstArray<char> name;            // zero-terminated, in the caller's allocator
  const nlohmann::json* options;    // the scheme's object inside the options
};

// Called exactly once; schemes and the JSON they point into are valid only
// during the call.
using Completion = void (*)(AuthResult result, ConstArray<Scheme> schemes, void* user_data);

// Gets the options of origin from the cache (an item is used up to
// OPTIONS_CACHE_TTL_MS after it was stored, then dropped) or the server.
// The completion runs synchronously on a cache hit or when the request
// cannot be queued, else from the HTTP completion.
void fetch_auth_options(ConstArray<char> origin, Completion completion, void* user_data);

// The same, completing through a member function of object.
template <auto Method, typename C>
void fetch_auth_options(ConstArray<char> origin, C* object) {
  fetch_auth_options(
      origin,
      [](AuthResult result, ConstArray<Scheme> schemes, void* user_data) {
        (static_cast<C*>(user_data)->*Method)(result, schemes);
      },
      object);
}

// Each element must be an object with a string "scheme"; false otherwise.
// An empty array gives no schemes and succeeds. Order is kept.
bool parse_options(const nlohmann::json& json, Allocator* allocator, ConstArray<Scheme>* out);

// Forgets every cached answer.
void clear_cache();

}  // namespace AuthOptions

using AuthenticateFunction = void (*)(uint32_t drive_number, const nlohmann::json& options,
                                      IAuthSchemeCallback* callback);

struct AuthSchemeDef {
  // Registers a scheme; the first definition of a name wins. Always true,
  // so that it can initialise a static.
  static bool define(ConstArray<char> name, AuthenticateFunction authenticate);
};

// The scheme's function, or null when the name is not registered.
AuthenticateFunction lookup_scheme(ConstArray<char> name);

void authenticate_basic(uint32_t drive_number, const nlohmann::json& options, IAuthSchemeCallback* callback);
void authenticate_vemra_auth(uint32_t drive_number, const nlohmann::json& options, IAuthSchemeCallback* callback);

namespace AuthOptions {

// Where "vemra-auth" may send the user's access token. By default only to
// the drive's own origin (the origin of its remote URI); further origins
// are added by configuration. Whatever the list says, the token never goes
// over plain http to a host other than the loopback.
struct DriveOriginsAllowed {
  bool drive_origin = true;
  std::vector<std::string> origins;  // e.g. "https://drive.example.com"
};
DriveOriginsAllowed& drive_origins_allowed();

// Whether the access token may be sent to origin for a drive at
// drive_origin: origin must be a bare origin (scheme and host, no path),
// equal (ASCII case-insensitively) to an allowed one, and https unless its
// host is a loopback name or address.
bool drive_origin_allowed(ConstArray<char> origin, ConstArray<char> drive_origin);

}  // namespace AuthOptions

namespace Auth {
// Marks every HTTP request of authentication still in flight as orphaned
// and asks the HTTP layer to abort it; when their completions arrive they
// only free their own state. Called by Auth::destroy.
void orphan_pending_http(AuthHttp* http);
// Number of authentication HTTP requests in flight.
uint64_t pending_http_count();
}  // namespace Auth

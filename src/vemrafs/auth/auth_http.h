// AuthHttp: the HTTP requests that authentication makes, as a narrow
// interface over the process's HTTP layer.
//
// Authentication queues at most a few small requests (the options GET, the
// "basic" POST, the drive-token GET) and reads a final state, a status and
// a body. Completions are delivered later on the main event loop, never from
// inside queue. Tests install a stand-in that talks to the loopback test
// server.
//
// Thread safety: queue and abort are called on the main event loop; the
// callback runs there.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "abstract/base/array.h"

struct AuthHttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int64_t timeout_ms = 0;
  int32_t max_retries = 0;
  int64_t retry_base_delay_ms = 0;
  int64_t retry_max_delay_ms = 0;
  int64_t overload_backoff_base_ms = 0;
  int64_t overload_backoff_max_ms = 0;
};

// Final states of a request, as the HTTP layer reports them: below 16 the
// request finished and has a status and body; STATE_ABORTED when it was
// aborted; any other value of 16 or more when it failed.
inline constexpr uint8_t AUTH_HTTP_STATE_SUCCESS = 9;
inline constexpr uint8_t AUTH_HTTP_STATE_FAILED_MIN = 16;
inline constexpr uint8_t AUTH_HTTP_STATE_ABORTED = 24;

struct AuthHttpResponse {
  uint8_t state = 0;
  int status = 0;            // read only when state < 16
  ConstArray<char> body;     // valid only during the callback
};

using AuthHttpCallback = void (*)(const AuthHttpResponse& response, void* user_data);

class AuthHttp {
 public:
  virtual ~AuthHttp() = default;
  // Queues the request; the callback then runs exactly once. False when it
  // cannot be queued (the callback never runs). *id names it for abort.
  virtual bool queue(const AuthHttpRequest& request, AuthHttpCallback callback, void* user_data,
                     uint64_t* id) = 0;
  // Ends a queued request early: its callback still runs once, with
  // STATE_ABORTED unless it already finished. Unknown ids are ignored.
  virtual void abort(uint64_t id) = 0;
};

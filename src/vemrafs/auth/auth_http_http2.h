// AuthHttpHttp2: the production AuthHttp, carrying authentication's
// requests over the process's HTTP client (common/http2).
//
// Each request becomes one Http2 request; its completion, posted by the
// HTTP layer to the main event loop, is turned into an AuthHttpResponse
// and handed to the caller's callback, after which both references of the
// request are given back. Ids are the HTTP layer's request ids.
//
// Thread safety: queue and abort are called on the main event loop, and the
// callbacks run there. REQUIRES: Http2::init has succeeded before the first
// queue and Http2::destroy runs only after the last completion.
#pragma once

#include <cstdint>

#include "vemrafs/auth/auth_http.h"

class AuthHttpHttp2 : public AuthHttp {
 public:
  AuthHttpHttp2() = default;
  AuthHttpHttp2(const AuthHttpHttp2&) = delete;
  AuthHttpHttp2& operator=(const AuthHttpHttp2&) = delete;

  // False when the HTTP layer had no room for the request.
  bool queue(const AuthHttpRequest& request, AuthHttpCallback callback, void* user_data, uint64_t* id) override;
  void abort(uint64_t id) override;
};

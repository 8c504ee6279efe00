/*
 * Carries authentication requests over the shared HTTP/2 client and turns each completion back
 * into the caller's response type. Queueing builds the client's parameters in a stack arena and
 * hands over a small heap record holding the caller's callback. The completion reads the status
 * and body under the request's lock, runs that callback, then drops the references and frees the
 * record.
 */
#include "vemrafs/auth/auth_http_http2.h"

#include "abstract/base/allocator.h"
#include "common/http2/http2.h"
#include "common/logging.h"
#include "vemrafs/auth/auth_internal.h"

namespace {

using Auth::logger;

// What the completion needs to reach the caller; lives from queue until
// the completion has run.
struct PendingAuthRequest {
  AuthHttpCallback callback;
  void* user_data;
};

// The match is case-sensitive, and any text other than "POST" is sent as GET.
Http2Request::Method method_of(const std::string& method) {
  return method == "POST" ? Http2Request::POST : Http2Request::GET;
}

void on_http2_complete(ThreadSafeEntityId id, Http2Request::State state, void* user_data) {
  auto* pending = static_cast<PendingAuthRequest*>(user_data);
  AuthHttpResponse response;
  response.state = static_cast<uint8_t>(state);
  // This second reference keeps the body that the response points into alive until the callback
  // returns. If the fetch gives null, the callback still runs, with status 0 and an empty body.
  Http2Request* request = Http2::fetch_and_ref(id);
  if (request != nullptr) {
    std::lock_guard<std::mutex> lock(request->mutex);
    response.status = request->http_status;
    response.body = {request->response_body.size, request->response_body.data};
  }
  pending->callback(response, pending->user_data);
  if (request != nullptr) Http2::unref(id);
  Http2::unref(id);  // the queue reference
  delete pending;
}

}  // namespace

bool AuthHttpHttp2::queue(const AuthHttpRequest& request, AuthHttpCallback callback, void* user_data,
                          uint64_t* id) {
  // The params are copied by Http2::queue; this arena only has to outlive
  // the call. It grows onto the heap for large bodies.
  AllocatorFixed<4096> arena;
  Http2RequestBuilder builder(&arena);
  for (const auto& [name, value] : request.headers) {
    builder.set_header(ConstArray<char>{name.size(), name.data()}, ConstArray<char>{value.size(), value.data()});
  }
  // Zero or a negative timeout is passed on as -1.
  builder.set_timeout(request.timeout_ms > 0 ? request.timeout_ms : -1);
  Http2RequestParams* params = builder.params;
  params->method = method_of(request.method);
  params->url = {request.url.size(), request.url.data()};
  if (params->method == Http2Request::POST) params->send_data = {request.body.size(), request.body.data()};
  // A negative count becomes 0; a bare cast to unsigned would turn -1 into about four billion
  // retries.
  params->max_retries = request.max_retries > 0 ? static_cast<uint32_t>(request.max_retries) : 0;
  params->retry_base_ms = static_cast<uint64_t>(request.retry_base_delay_ms);
  params->retry_max_ms = static_cast<uint64_t>(request.retry_max_delay_ms);
  params->overload_base_ms = static_cast<uint64_t>(request.overload_backoff_base_ms);
  params->overload_max_ms = static_cast<uint64_t>(request.overload_backoff_max_ms);

  auto* pending = new PendingAuthRequest{callback, user_data};
  params->callback = &on_http2_complete;
  params->user_data = pending;
  ThreadSafeEntityId queued = Http2::queue(params);
  if (!queued) {
    logger()->warn("{} {}: the HTTP layer could not queue the request", request.method, request.url);
    // No completion will come for a refused request, so the record is freed here.
    delete pending;
    return false;
  }
  *id = queued.raw_id();
  return true;
}

void AuthHttpHttp2::abort(uint64_t id) { Http2::abort(ThreadSafeEntityId(id)); }

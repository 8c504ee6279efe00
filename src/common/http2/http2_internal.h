// The HTTP module's internals shared by its source files: the request as
// the HTTP thread sees it, the request pool, and the HTTP thread's state.
//
// Thread safety: the curl handle, the header list, the retry fields and the
// signed-URL fields of a request are touched only on the HTTP thread; the
// rest follows http2.h.
#pragma once

#include <curl/curl.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <spdlog/spdlog.h>

#include "abstract/base/thread_safe_entity_pool.h"
#include "common/http2/http2.h"

struct Http2RequestImpl : Http2Request {
  Allocator::State saved_allocator_state{};  // right after the params copy
  CURL* handle = nullptr;                    // null when no transfer runs
  curl_slist* curl_headers = nullptr;
  uint64_t pending_bytes = 0;  // what a paused transfer waits for
  uint64_t url_hash = 0;       // FNV-1a of the URL before "?", 0 until computed
  uint64_t stats_key = 0;      // 0 until the first start
  uint32_t retry_count = 0;
  uint64_t backoff_ms = 0;  // last backoff, 0 before the first retry
  std::atomic<bool> aborted{false};
  bool used_signed_url = false;
  // Only while used_signed_url holds: what the caller asked for.
  ConstArray<char> caller_url;
  ConstArray<char> authorization;
  HttpHeaders caller_headers;
  uint64_t profiler_span = 0;  // the "http_req" span, closed by finalize_request
};

using Http2RequestPool = ThreadSafeEntityPool<Http2RequestImpl, Http2::POOL_MAGIC>;

namespace http2_internal {

extern std::shared_ptr<spdlog::logger> http_logger;
extern Http2RequestPool* http_reqs_pool;
extern asio::io_context* http_context;
extern std::atomic<CURLM*> http_curlm;
extern std::atomic<int64_t> http_download_speed_limit;
extern std::atomic<int64_t> http_upload_speed_limit;
extern ConstArray<char> http_default_user_agent;

// The pool's destroy function.
void cleanup_http2_request(ThreadSafeEntityId id, Http2RequestImpl* request);
inline Http2RequestImpl* fetch(ThreadSafeEntityId id) { return http_reqs_pool->fetch_and_ref(id); }
inline void release(ThreadSafeEntityId id) { http_reqs_pool->unref(id, cleanup_http2_request); }

// Posts fn to the HTTP thread's loop and wakes the multi handle.
void post_to_http_thread(std::function<void()> fn);
void wake_http_thread();
// Removes a transfer from the multi handle and frees it with its header
// list. Only the HTTP thread calls libcurl: from any other thread (a
// creator that dropped its last reference while the transfer still ran)
// the work is posted there.
void release_transfer(CURL* handle, curl_slist* headers);

// HTTP thread.
void start_request(ThreadSafeEntityId id);
void finalize_request(ThreadSafeEntityId id, Http2RequestImpl* request, Http2Request::State state);
void reset_request_for_restart(Http2RequestImpl* request);
void abort_on_http_thread(ThreadSafeEntityId id);
void remove_paused(ThreadSafeEntityId id);
void cancel_retry_timer(ThreadSafeEntityId id);
int64_t steady_now_ns();
int64_t wall_now_ms();

// Transfer callbacks and pausing.
size_t header_function(char* data, size_t size, size_t count, void* user_data);
size_t write_function(char* data, size_t size, size_t count, void* user_data);
size_t read_function(char* buffer, size_t size, size_t count, void* user_data);
int socket_callback(void* user_data, curl_socket_t fd, curlsocktype purpose);
void enqueue_paused_check(ThreadSafeEntityId id);
void check_paused_requests();
size_t paused_count();
void clear_paused();

// Redirects a transfer follows at most, whatever its params allow.
inline constexpr int32_t MAX_REDIRECTS = 5;

// Text helpers.
bool is_followed_redirect(int status);
// Whether a redirect from from_url to location (absolute or relative) may
// be followed: to https, or to http on this machine's loopback ("localhost",
// 127.0.0.0/8, ::1), which only the loopback test server answers on. A
// drive server's redirects lead to signed storage URLs over https; any
// other target (plain http across the network, file:, ftp:, ...) would
// hand the request, and what it carries, to whoever can answer there.
bool redirect_target_allowed(ConstArray<char> from_url, ConstArray<char> location);
// The value as it may appear in a log line: Authorization values and the
// query of signed locations are replaced by "<redacted>".
std::string redact_for_log(ConstArray<char> name, ConstArray<char> value);
// value resolved against base when it is a relative reference; an absolute
// one comes back unchanged. Empty on failure.
std::string resolve_location(ConstArray<char> base, ConstArray<char> value);

}  // namespace http2_internal

// Requests and the request pool: params copies, queueing, references,
// abort, the builder and the header helpers.
#include <cstring>
#include <new>

#include "abstract/base/profiler_hooks.h"
#include "abstract/utils/case_insensitive.h"
#include "common/http2/http2_internal.h"
#include "common/http2/stats.h"
#include "common/http2/signed_url_cache.h"
#include "common/logging.h"

namespace http2_internal {

std::shared_ptr<spdlog::logger> http_logger = create_logger("http2");
// Null before http2_request_pools_init succeeds and after http2_request_pools_destroy; the inline
// fetch and release helpers use it without a test.
Http2RequestPool* http_reqs_pool = nullptr;

}  // namespace http2_internal

using namespace http2_internal;

namespace {

// The request pool's slots live in a reserved range; each slot holds one
// whole request record.
constexpr uint64_t HTTP_REQS_RESERVATION = uint64_t{16} << 30;

VirtualAllocator http_reqs_allocator;
// Raw storage filled by placement new, so the pool lives from init to destroy and not from static
// construction to program exit.
alignas(Http2RequestPool) unsigned char http_reqs_pool_storage[sizeof(Http2RequestPool)];
// A queued request holds one chunk for its arena until cleanup, so MAX_CHUNKS also bounds how many
// requests can be alive together.
ChunkAllocator<Http2::CHUNK_SIZE, Http2::MAX_CHUNKS> http_chunk_pool;
std::atomic<uint64_t> http_chunk_pool_exhausted_count{0};

const ConstArray<char> AUTHORIZATION = str("Authorization");

}  // namespace

// The pool is built last, so a non-null http_reqs_pool means both allocators are ready. If the
// second step fails, the first is undone.
bool http2_request_pools_init() {
  if (!VirtualAllocator::init(&http_reqs_allocator, HTTP_REQS_RESERVATION)) return false;
  if (!ChunkAllocator<Http2::CHUNK_SIZE, Http2::MAX_CHUNKS>::init(&http_chunk_pool)) {
    VirtualAllocator::destroy(&http_reqs_allocator);
    return false;
  }
  http_reqs_pool = new (http_reqs_pool_storage) Http2RequestPool(&http_reqs_allocator);
  return true;
}

// The pool goes first because its slots lie in http_reqs_allocator. The null test makes a second
// call do nothing.
void http2_request_pools_destroy() {
  if (!http_reqs_pool) return;
  http_reqs_pool->~Http2RequestPool();
  http_reqs_pool = nullptr;
  ChunkAllocator<Http2::CHUNK_SIZE, Http2::MAX_CHUNKS>::destroy(&http_chunk_pool);
  VirtualAllocator::destroy(&http_reqs_allocator);
}

const char* Http2Request::method_to_string(Method method) {
  switch (method) {
    case GET: return "GET";
    case POST: return "POST";
    case PUT: return "PUT";
  }
  return "?";
}

const char* Http2Request::state_to_string(State state) {
  switch (state) {
    case QUEUED: return "QUEUED";
    case RESTART: return "RESTART";
    case SENT: return "SENT";
    case REDIRECT: return "REDIRECT";
    case HEADERS: return "HEADERS";
    case SENDING: return "SENDING";
    case SEND_PAUSED: return "SEND_PAUSED";
    case RECEIVING: return "RECEIVING";
    case RECEIVE_PAUSED: return "RECEIVE_PAUSED";
    case DONE: return "DONE";
    case ERR_SEND_STREAM: return "ERR_SEND_STREAM";
    case ERR_RECEIVE_STREAM: return "ERR_RECEIVE_STREAM";
    case ERR_STATUS: return "ERR_STATUS";
    case ERR_LENGTH_MISMATCH: return "ERR_LENGTH_MISMATCH";
    case ERR_TOO_MANY_REDIRECTS: return "ERR_TOO_MANY_REDIRECTS";
    case ERR_TIMEOUT: return "ERR_TIMEOUT";
    case ERR_TRANSPORT: return "ERR_TRANSPORT";
    case ABORTED: return "ABORTED";
    case ERR_ADD_FAILED: return "ERR_ADD_FAILED";
  }
  return "UNKNOWN";
}

// Starts from a member-wise copy, then replaces the URL, body, headers and status list with copies
// in the arena, so the caller's buffers may go after queue returns. Stream ids are copied without
// taking a reference: finalize_request drops the one the caller handed over.
Http2RequestParams* Http2RequestParams::clone(Allocator* allocator, const Http2RequestParams* params) {
  auto* copy = new (allocator->alloc(sizeof(Http2RequestParams))) Http2RequestParams(*params);
  copy->url = allocator->copy_string(params->url);
  copy->send_data = allocator->copy_string(params->send_data);
  if (params->headers.size) {
    Array<HttpHeader> headers = allocator->alloc_array<HttpHeader>(params->headers.size);
    for (uint64_t i = 0; i < headers.size; ++i) {
      headers.data[i].first = allocator->copy_string(params->headers[i].first);
      headers.data[i].second = allocator->copy_string(params->headers[i].second);
    }
    copy->headers = headers;
  }
  if (params->accepted_statuses.size) {
    Array<int> statuses = allocator->alloc_array<int>(params->accepted_statuses.size);
    std::memcpy(statuses.data, params->accepted_statuses.data, statuses.size * sizeof(int));
    copy->accepted_statuses = statuses;
  }
  return copy;
}

// The first match wins, and a header with an empty value looks the same as a missing one.
ConstArray<char> find_header(HttpHeaders headers, ConstArray<char> name) {
  for (const HttpHeader& header : headers) {
    if (strcmp_case_insensitive(header.first, name) == 0) return header.second;
  }
  return {};
}

// Counts first so that the new array has the exact size: three headers with two matches give an
// array of one. Without a match the original array comes back unallocated. Kept entries still
// point to the original text.
HttpHeaders strip_header(Allocator* allocator, HttpHeaders headers, ConstArray<char> name) {
  uint64_t matching = 0;
  for (const HttpHeader& header : headers) matching += strcmp_case_insensitive(header.first, name) == 0;
  if (matching == 0) return headers;
  Array<HttpHeader> kept = allocator->alloc_array<HttpHeader>(headers.size - matching);
  uint64_t n = 0;
  for (const HttpHeader& header : headers) {
    if (strcmp_case_insensitive(header.first, name) != 0) kept.data[n++] = header;
  }
  return kept;
}

Http2RequestBuilder::Http2RequestBuilder(Allocator* allocator_in)
    : allocator(allocator_in),
      params(new (allocator_in->alloc(sizeof(Http2RequestParams))) Http2RequestParams()),
      header_list(allocator_in) {}

Http2RequestBuilder& Http2RequestBuilder::set_header(StringOrCString name, StringOrCString value) {
  header_list.push_back({name.text, value.text});
  // Assigned again after each push, because growth may move the list and change its size.
  params->headers = header_list;
  return *this;
}

// Set the method before calling this, since the check reads it at once. A body comes either from
// send_data or from a stream.
Http2RequestBuilder& Http2RequestBuilder::set_send_file_stream(ThreadSafeEntityId stream) {
  VEMRAFS_ASSERT_MSG(this->params->send_data.size == 0, "this->params->send_data.size == 0");
  VEMRAFS_ASSERT_MSG(this->params->method != Http2Request::GET, "this->params->method != Http2Request::GET");
  params->send_file_stream = stream;
  return *this;
}

// The range is half-open: 0 and 1024 mean bytes 0 to 1023. A lower bound of -1 makes start_request
// send no Range header for a GET. For a streamed PUT the difference is the body size.
Http2RequestBuilder& Http2RequestBuilder::set_range(int64_t range_min, int64_t range_max) {
  VEMRAFS_ASSERT_MSG(range_min >= -1 && range_max >= -1, "range_min >= -1 && range_max >= -1");
  VEMRAFS_ASSERT_MSG(range_max > range_min, "range_max > range_min");
  params->range_min = range_min;
  params->range_max = range_max;
  return *this;
}

// Both -1 and 0 set no limit in start_request, which also ignores the value for a download into a
// stream.
Http2RequestBuilder& Http2RequestBuilder::set_timeout(int64_t timeout) {
  VEMRAFS_ASSERT_MSG(timeout >= -1, "timeout >= -1");
  params->timeout_ms = timeout;
  return *this;
}

namespace {

// Swaps the caller's URL for a cached signed one when the cache has it.
void apply_signed_url_cache(Http2RequestImpl* request) {
  Http2RequestParams* params = request->params;
  ConstArray<char> authorization = find_header(params->headers, AUTHORIZATION);
  ConstArray<char> signed_url =
      signed_url_cache_lookup(params->url, authorization, &request->allocator, wall_now_ms());
  if (signed_url.size == 0) return;
  // Kept for signed_url_fallback, which needs the URL and authorization to drop the cache entry
  // and the headers to repeat the original request.
  request->caller_url = params->url;
  request->authorization = authorization;
  request->caller_headers = params->headers;
  request->used_signed_url = true;
  params->url = signed_url;
  // The signed URL goes out without the caller's Authorization value, so the storage host does not
  // receive it.
  params->headers = strip_header(&request->allocator, params->headers, AUTHORIZATION);
}

}  // namespace

// Returns an empty id when no slot or chunk is left; the stream references in params then stay
// with the caller. The start is posted by id, so a request dropped before the HTTP thread gets to
// it is simply not found.
ThreadSafeEntityId Http2::queue(const Http2RequestParams* params) {
  ProfileScope scope("Http2::queue");
  Http2RequestImpl* request = http_reqs_pool->alloc(1);
  if (!request) return {};
  std::memset(static_cast<void*>(request), 0, sizeof(Http2RequestImpl));
  new (request) Http2RequestImpl();
  ThreadSafeEntityId id = http_reqs_pool->get_entity_id(request);

  void* chunk = http_chunk_pool.acquire();
  if (!chunk) {
    uint64_t count = http_chunk_pool_exhausted_count.fetch_add(1) + 1;
    http_logger->error("chunk pool exhausted (cumulative: {})", count);
    release(id);
    return {};
  }
  request->chunk = chunk;
  request->allocator.init(chunk, CHUNK_SIZE);
  request->response_headers.allocator = &request->allocator;
  request->redirects.allocator = &request->allocator;
  request->response_body.allocator = &request->allocator;
  request->params = Http2RequestParams::clone(&request->allocator, params);
  if (request->params->use_signed_url_cache && request->params->method == Http2Request::GET) {
    apply_signed_url_cache(request);
  }
  // Saved after the URL swap as well, so a restart rewinds the response data but keeps the params,
  // the signed URL and the filtered headers.
  request->saved_allocator_state = request->allocator.save_state();
  request->profiler_span = profiler_begin("http_req", id.raw, true);

  http_logger->trace("{} QUEUE SEND", ThreadSafeEntityId::Str(id).c_str());
  // Must stay after the setup above, since the HTTP thread may start the request before this call
  // returns.
  post_to_http_thread([id] { start_request(id); });
  return id;
}

Http2Request* Http2::fetch_and_ref(ThreadSafeEntityId id) { return http_reqs_pool->fetch_and_ref(id); }

ThreadSafeEntityId Http2::create_ref(Http2Request* request) {
  VEMRAFS_ASSERT_MSG(request != nullptr, "entity != nullptr");
  return http_reqs_pool->create_ref(static_cast<Http2RequestImpl*>(request));
}

void Http2::unref(ThreadSafeEntityId id) { release(id); }

// Returns before the transfer has stopped. The flag takes effect at once, blocking a start or
// retry, while the posted step tears the transfer down on the HTTP thread.
void Http2::abort(ThreadSafeEntityId id) {
  if (Http2RequestImpl* request = fetch(id)) {
    request->aborted = true;
    release(id);
  }
  post_to_http_thread([id] { abort_on_http_thread(id); });
}

uint64_t Http2::get_chunk_pool_exhausted_count() { return http_chunk_pool_exhausted_count.load(); }

void http2_internal::cleanup_http2_request(ThreadSafeEntityId, Http2RequestImpl* request) {
  // A creator may drop its last reference while the transfer still runs;
  // the transfer then never completes, so its connection is counted as
  // closed here.
  if (request->handle) Stats::connection_closed(request->stats_key);
  if (request->handle || request->curl_headers) release_transfer(request->handle, request->curl_headers);
  request->handle = nullptr;
  request->curl_headers = nullptr;
  // Read before the destructor ends the record. The chunk goes back only after the arena is
  // destroyed, or another queue call could take it while it is still in use.
  void* chunk = request->chunk;
  request->~Http2RequestImpl();  // frees the arena's heap blocks
  if (chunk) http_chunk_pool.release(chunk);
}

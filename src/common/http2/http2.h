// The HTTP client: every HTTP exchange of the drive work (authentication,
// presigning, chunk uploads, ranged blob downloads) is described by an
// Http2RequestParams record, handed to Http2::queue, and lives from then on
// as an entity of the "HTTP" pool, named by its ThreadSafeEntityId. The
// transfer runs on the HTTP thread, which owns a libcurl multi handle;
// completion callbacks are posted to the main event loop. Request bodies
// and response bodies either stay in memory or stream through file streams
// (a send stream for uploads, a receive stream for downloads).
//
// References: Http2::queue returns the queue reference. For a request with
// a receive stream the HTTP layer owns it and drops it when the request is
// finished; for every other request the creator drops it once with
// Http2::unref, as a rule from the completion callback. Every other access
// is an Http2::fetch_and_ref (or create_ref) followed by one unref. A
// finished request stays readable until its last reference is gone.
//
// Thread safety: queue, fetch_and_ref, create_ref, unref and abort may be
// called on any thread. Inside a request, `mutex` guards state,
// http_status, content_length and the three arrays; the byte counters and
// times are atomics. Callers read the arrays only from the completion
// callback or after the final state. init, destroy and the setters run on
// the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/base/thread_safe_entity_pool.h"

using HttpHeader = Pair<ConstArray<char>, ConstArray<char>>;
using HttpHeaders = ConstArray<HttpHeader>;

struct Http2Request {
  enum Method : int32_t { GET = 0, POST = 1, PUT = 2 };

  // Up to 15: in progress or done (9); 16 and above: final failures.
  enum State : uint8_t {
    QUEUED = 0,          // Http2::queue created the request
    RESTART = 1,         // reset for a retry or the signed URL fallback
    SENT = 2,            // added to the multi handle
    REDIRECT = 3,        // a Location header arrived
    HEADERS = 4,         // another response header arrived
    SENDING = 5,         // body bytes handed to the network
    SEND_PAUSED = 6,     // the send stream had no data
    RECEIVING = 7,       // body bytes accepted
    RECEIVE_PAUSED = 8,  // the receive stream was full
    DONE = 9,            // completed without a transport error
    ERR_SEND_STREAM = 16,
    ERR_RECEIVE_STREAM = 17,
    ERR_STATUS = 18,  // unparsable status line, status not accepted, or not 2xx with require_2xx
    ERR_LENGTH_MISMATCH = 19,
    ERR_TOO_MANY_REDIRECTS = 20,
    ERR_TIMEOUT = 22,
    ERR_TRANSPORT = 23,
    ABORTED = 24,
    ERR_ADD_FAILED = 25,
  };
  static constexpr uint8_t LAST_PROGRESS_STATE = 15;

  static const char* method_to_string(Method method);
  static const char* state_to_string(State state);

  Allocator allocator;  // the request's arena; starts on `chunk`
  void* chunk = nullptr;  // 16 KiB from the chunk pool
  struct Http2RequestParams* params = nullptr;  // the request's own deep copy
  std::mutex mutex;
  State state = QUEUED;
  int32_t http_status = -1;     // final status; -1 before one is known or below 200
  int64_t content_length = -1;  // of the current response; -1 if none
  DynamicArray<HttpHeader> response_headers;  // every header line (name lowercased), across redirects
  DynamicArray<Pair<int, ConstArray<char>>> redirects;  // (status, Location) of every redirect
  DynamicArray<char> response_body;  // without a receive stream; a NUL follows the last byte
  std::atomic<uint64_t> bytes_received{0};
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<int64_t> start_time_ns{0};       // steady clock when added to the multi handle
  std::atomic<int64_t> first_byte_time_ns{0};  // steady clock of the first header line
  std::atomic<int64_t> end_time_ns{0};         // steady clock when finalized
};

using Http2Callback = void (*)(ThreadSafeEntityId id, Http2Request::State state, void* user_data);

struct Http2RequestParams {
  Http2Request::Method method = Http2Request::GET;
  ConstArray<char> url;      // absolute URL
  HttpHeaders headers;       // sent in order
  ConstArray<char> send_data;  // in-memory body (POST, or PUT without a send stream)
  ThreadSafeEntityId send_file_stream;     // PUT body source
  ThreadSafeEntityId receive_file_stream;  // response body sink
  int64_t timeout_ms = -1;      // total timeout; 0 or less: none
  int32_t max_redirects = -1;   // most Location headers accepted; -1: unlimited
  ConstArray<int> accepted_statuses;  // when not empty, the only final statuses accepted
  int64_t expected_length = -1;  // required Content-Length; -1: any
  int64_t range_min = -1;        // first byte; -1: no range
  int64_t range_max = -1;        // byte after the last; -1: no range
  Http2Callback callback = nullptr;  // run on the main loop
  uint32_t max_retries = 0;
  uint64_t retry_base_ms = 500;
  uint64_t retry_max_ms = 30000;
  uint64_t overload_base_ms = 10000;  // after HTTP 429 or 502
  uint64_t overload_max_ms = 300000;
  bool use_signed_url_cache = false;
  bool require_2xx = false;
  void* user_data = nullptr;

  // A deep copy in allocator: url, send_data, every header text and
  // accepted_statuses are copied, each text followed by a NUL byte.
  static Http2RequestParams* clone(Allocator* allocator, const Http2RequestParams* params);
};

// Fills a params record for callers; setters chain.
struct Http2RequestBuilder {
  // A text given as a view or as a NUL-terminated C string.
  struct StringOrCString {
    ConstArray<char> text;
    StringOrCString(ConstArray<char> t) : text(t) {}  // NOLINT: implicit on purpose
    StringOrCString(const char* s) : text(s ? std::strlen(s) : 0, s) {}  // NOLINT
  };

  Allocator* allocator;
  Http2RequestParams* params;
  DynamicArray<HttpHeader> header_list;

  // Allocates params in allocator with the defaults.
  explicit Http2RequestBuilder(Allocator* allocator);

  Http2RequestBuilder& set_header(StringOrCString name, StringOrCString value);
  // REQUIRES: no send_data, method not GET (assertions).
  Http2RequestBuilder& set_send_file_stream(ThreadSafeEntityId stream);
  // REQUIRES: range_min >= -1, range_max >= -1, range_max > range_min.
  Http2RequestBuilder& set_range(int64_t range_min, int64_t range_max);
  // REQUIRES: timeout >= -1.
  Http2RequestBuilder& set_timeout(int64_t timeout);
};

// The value of the first header named name, ignoring case; empty when none.
ConstArray<char> find_header(HttpHeaders headers, ConstArray<char> name);
// headers without every header named name (ignoring case): the same list
// when none matches, else a new array in allocator keeping the order.
HttpHeaders strip_header(Allocator* allocator, HttpHeaders headers, ConstArray<char> name);

struct Http2 {
  static constexpr uint32_t POOL_MAGIC = 0x48545450;  // "HTTP"
  static constexpr uint64_t CHUNK_SIZE = 16384;
  static constexpr uint64_t MAX_CHUNKS = 4096;

  // Reserves the pools, starts Stats and the HTTP thread, and waits until
  // the thread has made its multi handle; false when that failed.
  static bool init();
  // Stops and joins the HTTP thread, delivers completion callbacks already
  // posted to the main loop, then releases the pools and the signed URL
  // cache. Transfers still running are neither finished nor reported.
  static void destroy();

  // A new request holding the queue reference, or the null id when no slot
  // or no 16 KiB chunk was available. params may be freed after the call.
  static ThreadSafeEntityId queue(const Http2RequestParams* params);
  static Http2Request* fetch_and_ref(ThreadSafeEntityId id);
  // A further reference to a live request; the null id when it is dead.
  static ThreadSafeEntityId create_ref(Http2Request* request);
  static void unref(ThreadSafeEntityId id);
  // Ends the request with ABORTED unless it has already ended: a queued
  // request never starts, a waiting retry never runs, a running transfer is
  // removed. Returns at once; the ending happens on the HTTP thread.
  static void abort(ThreadSafeEntityId id);
  static uint64_t get_chunk_pool_exhausted_count();

  // Bytes per second per transfer for transfers started afterwards; 0 or
  // less: unlimited.
  static void set_download_speed_limit(int64_t bytes_per_second);
  static void set_upload_speed_limit(int64_t bytes_per_second);
  // The User-Agent of requests that carry none. REQUIRES: the text outlives
  // the module.
  static void set_default_user_agent(ConstArray<char> user_agent);
};

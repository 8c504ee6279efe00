// The HTTP thread: its loop over the libcurl multi handle, starting
// transfers, completions with retries and the signed URL fallback, aborts,
// and finalize_request.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

// After a standard header: asio picks its handler memory functions by a
// macro of the standard library, and a file that includes asio first
// would pick another pair than the rest of the program (memory from
// operator new handed to free).
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "abstract/base/profiler_hooks.h"
#include "abstract/utils/case_insensitive.h"
#include "common/http2/file_stream.h"
#include "common/http2/http2_internal.h"
#include "common/http2/http_config.h"
#include "common/http2/signed_url_cache.h"
#include "common/http2/stats.h"
#include "common/io_context.h"

// Defined in http2_request.cpp and called by Http2::init and Http2::destroy, which keep the pools
// alive for the whole run of the HTTP thread.
bool http2_request_pools_init();
void http2_request_pools_destroy();

namespace http2_internal {

asio::io_context* http_context = nullptr;
// Null until the HTTP thread has created the multi handle, and again once destroy has taken it
// out; wake_http_thread and release_transfer test for that.
std::atomic<CURLM*> http_curlm{nullptr};
std::atomic<int64_t> http_download_speed_limit{0};
std::atomic<int64_t> http_upload_speed_limit{0};
ConstArray<char> http_default_user_agent;

}  // namespace http2_internal

using namespace http2_internal;

namespace {

// How long one loop turn may wait in curl_multi_poll when nothing wakes it.
constexpr int POLL_TIMEOUT_MS = 100;
constexpr int64_t STATS_LOG_INTERVAL_MS = 60000;
constexpr long CONNECT_TIMEOUT_S = 7;
constexpr long TCP_KEEPALIVE_S = 10;
constexpr long DNS_CACHE_TIMEOUT_S = 300;
// libcurl's receive buffer: the most one socket read takes. libcurl hands
// what it read to the write callback in blocks of at most
// CURL_MAX_WRITE_SIZE (16 KiB) whatever this size, so every block fits an
// empty ring and a paused download can always resume. A large buffer means
// fewer socket reads per byte; a pause makes libcurl keep a heap copy of
// what is left of one read until the transfer resumes.
constexpr long CURL_DOWNLOAD_BUFFER_SIZE = 131072;
static_assert(CURL_MAX_WRITE_SIZE <= RING_BUFFER_SIZE, "a write block must fit an empty ring");
// The send buffer takes whatever the ring holds, any amount: the larger,
// the fewer sends.
constexpr long CURL_UPLOAD_BUFFER_SIZE = 131072;
// Keys under which Stats groups streamed uploads apart from everything else. They are cast to
// uint64_t on use, so -2 becomes 18446744073709551614, which cannot collide with the 0 that marks
// an unset stats_key.
constexpr int64_t DOWNLOADS_KEY = -2;
constexpr int64_t UPLOADS_KEY = -3;

// Numeric values of libcurl's own result codes, compared directly with a CURLcode.
constexpr int CURL_CODE_OPERATION_TIMEDOUT = 28;
constexpr int CURL_CODE_ABORTED_BY_CALLBACK = 42;

std::thread http_thread;
std::unique_ptr<asio::io_context> http_context_owner;
// Set by Http2::destroy, read by the loop and by start_request, and cleared again by Http2::init
// so the module can be started anew.
std::atomic<bool> http_should_stop{false};
// Keyed by the raw request id. schedule_retry adds an entry and on_retry_timer removes it, also
// after a cancel.
std::unordered_map<uint64_t, std::unique_ptr<asio::steady_timer>> http_retry_timers;  // HTTP thread only
int64_t http_stats_last_log = 0;
int64_t signed_url_cache_last_sweep = 0;

// Stops at the query, so "/a?x=1" and "/a?x=2" give the same hash and log lines for one resource
// can be matched. An empty URL gives 0, the value start_request takes as not yet computed.
uint64_t fnv1a_until_query(ConstArray<char> url) {
  uint64_t hash = 14695981039346656037ull;
  if (url.size == 0) return 0;
  for (char c : url) {
    if (c == '?') break;
    hash ^= static_cast<uint8_t>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// The cases are libcurl's CURL_HTTP_VERSION_* values, which are not the protocol numbers: 2 stands
// for HTTP/1.1 and 3 for HTTP/2. A transfer that got no response reports 0 and shows as "?".
const char* http_version_text(long version) {
  switch (version) {
    case 1: return "1.0";
    case 2: return "1.1";
    case 3: return "2";
    case 30: return "3";
    default: return "?";
  }
}

bool is_retriable_curl_code(int code) {
  switch (code) {
    // In libcurl's numbering: host not resolved, connection failed, partial transfer, timeout,
    // empty reply, send error and receive error. Other failures, such as a rejected certificate,
    // would fail the same way again and end the request.
    case 6: case 7: case 18: case 28: case 52: case 55: case 56:
      return true;
    default:
      return false;
  }
}

// True when no stream has moved data yet, so a retry repeats nothing.
bool stream_is_pre_data(const Http2RequestImpl* request) {
  const Http2RequestParams* params = request->params;
  // Without a stream the response sits in the request's own arena, which reset_request_for_restart
  // rewinds, so a partial body does not stand in the way of a retry. Bytes that went through a
  // stream cannot be taken back.
  if (!params->send_file_stream && !params->receive_file_stream) return true;
  return request->bytes_received.load() == 0 && request->bytes_sent.load() == 0;
}

// Uniform in [0.8, 1.2), from a generator seeded once from the system's
// random device.
double retry_jitter() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  // Joins 27 and 26 random bits into a 53-bit integer, as many as a double holds exactly. The
  // factors are 2^26 and 2^53, so unit is at least 0 and below 1; a unit of 0.5 gives a jitter of
  // 1.0.
  uint64_t high = generator() >> 5, low = generator() >> 6;
  double unit = (static_cast<double>(high) * 67108864.0 + static_cast<double>(low)) / 9007199254740992.0;
  return 0.8 + 0.4 * unit;
}

// libcurl gets the id and not the request's address, so a callback that runs after the request has
// gone finds nothing through fetch and does not follow a dangling pointer. The id uses all 64 bits
// of raw, so this needs 64-bit pointers.
void* id_as_private(ThreadSafeEntityId id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id.raw)); }

// Takes microseconds and returns milliseconds: 12000 to 30500 gives 18.5. A phase that did not
// happen has a timestamp of 0, as TLS does on plain http, and yields 0 here and not a negative
// time.
double ms_between(curl_off_t from_us, curl_off_t to_us) {
  return to_us > from_us ? static_cast<double>(to_us - from_us) / 1000.0 : 0.0;
}

// Must run before the easy handle is cleaned up, since the timings and the peer string belong to
// it. Removing the handle from the multi handle beforehand does not lose them.
void log_completion(ThreadSafeEntityId id, const Http2RequestImpl* request, CURL* easy, CURLcode result,
                    long response_code) {
  curl_off_t dns = 0, connect = 0, tls = 0, pretransfer = 0, starttransfer = 0, total = 0;
  curl_off_t bytes_down = 0, bytes_up = 0;
  long version = 0, new_connections = 0;
  char* peer = nullptr;
  curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &dns);
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &tls);
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &starttransfer);
  curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total);
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &new_connections);
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &bytes_down);
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &bytes_up);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &peer);
  ThreadSafeEntityId::Str text(id);
  // libcurl's timestamps count from the start of the transfer, so each phase is the difference of
  // two neighbours. No new connection during the transfer means an existing one was reused.
  http_logger->info(
      "req_summary id={} status={} http={} reused={} dns_ms={:.3f} tcp_ms={:.3f} tls_ms={:.3f} ttfb_ms={:.3f} "
      "body_ms={:.3f} total_ms={:.3f} bytes_dl={} bytes_ul={} peer={}",
      text.c_str(), response_code, http_version_text(version), new_connections == 0, ms_between(0, dns),
      ms_between(dns, connect), ms_between(connect, tls), ms_between(pretransfer, starttransfer),
      ms_between(starttransfer, total), ms_between(0, total), static_cast<int64_t>(bytes_down),
      static_cast<int64_t>(bytes_up), peer && *peer ? peer : "?");
  http_logger->trace("request {}-r{}-u{:08x} done: curl={} ({}) http={} bytes={}", text.c_str(),
                     request->retry_count, static_cast<uint32_t>(request->url_hash), static_cast<int>(result),
                     curl_easy_strerror(result), response_code, request->bytes_received.load());
}

void record_stats(Http2RequestImpl* request, CURL* easy, CURLcode result, long response_code) {
  const Http2RequestParams* params = request->params;
  bool has_stream = params->send_file_stream || params->receive_file_stream;
  // Only streamed transfers feed the concurrency control. One stopped by a callback is left out,
  // as its duration and result say nothing about the network.
  if (!has_stream || result == CURL_CODE_ABORTED_BY_CALLBACK) return;
  curl_off_t bytes_down = 0, bytes_up = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &bytes_down);
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &bytes_up);
  Stats::Sample sample{};
  sample.key = request->stats_key;
  sample.start_ns = request->start_time_ns.load();
  sample.first_byte_ns = request->first_byte_time_ns.load();
  sample.end_ns = steady_now_ns();
  sample.bytes_down = static_cast<uint64_t>(bytes_down);
  sample.bytes_up = static_cast<uint64_t>(bytes_up);
  sample.http_status = static_cast<int32_t>(response_code);
  sample.curl_code = static_cast<int32_t>(result);
  // The same test as in start_request, so the direction agrees with the stats_key chosen there.
  sample.is_upload = params->method != Http2Request::GET && params->send_file_stream;
  auto concurrency = [&] {
    return sample.is_upload ? Stats::effective_upload_concurrency(sample.key)
                            : Stats::effective_download_concurrency(sample.key);
  };
  // Read before and after the sample is recorded, so that a log line appears only when this
  // completion changed the limit.
  int before = concurrency();
  Stats::record_completion(&sample);
  int after = concurrency();
  if (before != after) {
    http_logger->info("AIMD {} concurrency {} -> {}", sample.is_upload ? "upload" : "download", before, after);
  }
}

// Restarts a request that used a cached signed URL on its own URL and
// headers, after the storage refused the shortcut.
void signed_url_fallback(ThreadSafeEntityId id, Http2RequestImpl* request, long response_code) {
  http_logger->trace("{} SIGNED CACHE FALLBACK ({})", ThreadSafeEntityId::Str(id).c_str(), response_code);
  // Removed first, so later requests do not pick up the refused URL. The caller's URL and
  // authorization lie below the saved arena state and outlast the reset further down.
  signed_url_cache_remove(request->caller_url, request->authorization);
  if (request->curl_headers) curl_slist_free_all(request->curl_headers);
  curl_easy_cleanup(request->handle);
  request->curl_headers = nullptr;
  request->handle = nullptr;
  request->params->url = request->caller_url;
  request->params->headers = request->caller_headers;
  // Cleared so that a 401 or 403 on the original URL counts as a normal answer; the fallback thus
  // happens at most once per request. It uses up no retry and waits for no backoff.
  request->used_signed_url = false;
  reset_request_for_restart(request);
  post_to_http_thread([id] { start_request(id); });
}

// Runs on the HTTP thread when a backoff ends or is cancelled. The entry is taken out of the map
// in both cases, so a later retry of the same request creates a fresh timer.
void on_retry_timer(ThreadSafeEntityId id, const std::error_code& error) {
  auto entry = http_retry_timers.find(id.raw);
  std::unique_ptr<asio::steady_timer> timer;  // destroyed when this handler returns
  if (entry != http_retry_timers.end()) {
    timer = std::move(entry->second);
    http_retry_timers.erase(entry);
  }
  if (error) return;  // cancelled
  Http2RequestImpl* request = fetch(id);
  if (!request) return;
  bool in_progress;
  {
    std::lock_guard<std::mutex> lock(request->mutex);
    // An abort may come after the timer has expired but before this handler runs, when cancelling
    // has no effect any more. The state then shows the request has ended, and it is not started
    // again.
    in_progress = request->state <= Http2Request::LAST_PROGRESS_STATE;
  }
  if (in_progress) post_to_http_thread([id] { start_request(id); });
  release(id);
}

// Expects the transfer's handle and header list to be freed already, because start_request asserts
// that both are null. No reference is held during the wait, so the creator can drop the request
// meanwhile and on_retry_timer then finds nothing.
void schedule_retry(ThreadSafeEntityId id, Http2RequestImpl* request, long response_code) {
  const Http2RequestParams* params = request->params;
  // 429 and 502 have their own base and cap, chosen by the status alone, even if the transfer
  // itself also failed.
  bool overload = response_code == 429 || response_code == 502;
  uint64_t base = overload ? params->overload_base_ms : params->retry_base_ms;
  uint64_t cap = overload ? params->overload_max_ms : params->retry_max_ms;
  // Doubles the last wait, jitter included, and caps it before the new jitter. With a cap of 1000,
  // a last wait of 900 gives 1800, is cut to 1000 and ends between 800 and 1200 ms. The first wait
  // is the base, to which the cap is not applied.
  uint64_t backoff = request->backoff_ms == 0 ? base : std::min(cap, 2 * request->backoff_ms);
  request->backoff_ms = static_cast<uint64_t>(static_cast<double>(backoff) * retry_jitter());
  request->retry_count += 1;
  http_logger->debug("{} RETRY {}/{} backoff {}ms", ThreadSafeEntityId::Str(id).c_str(), request->retry_count,
                     params->max_retries, request->backoff_ms);
  reset_request_for_restart(request);
  std::unique_ptr<asio::steady_timer>& timer = http_retry_timers[id.raw];
  if (!timer) timer = std::make_unique<asio::steady_timer>(*http_context);
  timer->expires_after(std::chrono::milliseconds(request->backoff_ms));
  timer->async_wait([id](const std::error_code& error) { on_retry_timer(id, error); });
}

// The status matters only when the transfer itself succeeded and require_2xx is set; otherwise
// even a 404 counts as DONE and the caller reads http_status. Retries are decided elsewhere, so
// this is the outcome if none follows.
Http2Request::State outcome_of(CURLcode result, long response_code, bool require_2xx) {
  if (result == CURLE_OK) {
    if (require_2xx && (response_code < 200 || response_code > 299)) return Http2Request::ERR_STATUS;
    return Http2Request::DONE;
  }
  if (result == CURL_CODE_OPERATION_TIMEDOUT) return Http2Request::ERR_TIMEOUT;
  if (result == CURL_CODE_ABORTED_BY_CALLBACK) return Http2Request::ABORTED;
  return Http2Request::ERR_TRANSPORT;
}

// Takes one finished transfer to one of three ends: a restart on the caller's own URL, a scheduled
// retry, or finalize_request. The first two return early and leave the request in progress.
void handle_completion(CURL* easy, CURLcode result) {
  char* private_data = nullptr;
  long response_code = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &private_data);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response_code);
  ThreadSafeEntityId id(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(private_data)));
  // libcurl requires this before the easy handle is cleaned up.
  curl_multi_remove_handle(http_curlm.load(), easy);

  Http2RequestImpl* request = fetch(id);
  if (!request) {
    // The request went while its transfer ran: its cleanup has posted the
    // release of this very handle (release_transfer), which frees it after
    // this message. Freeing it here as well would free it twice.
    http_logger->debug("{} REQ DIED", ThreadSafeEntityId::Str(id).c_str());
    return;
  }
  // Balances connection_opened in start_request. The handle is set to null on the paths below, so
  // cleanup_http2_request does not count the same connection again.
  Stats::connection_closed(request->stats_key);
  log_completion(id, request, easy, result, response_code);
  record_stats(request, easy, result, response_code);
  Http2Request::State outcome = outcome_of(result, response_code, request->params->require_2xx);
  remove_paused(id);

  Http2Request::State current;
  {
    std::lock_guard<std::mutex> lock(request->mutex);
    current = request->state;
  }
  // Both are needed: Http2::abort sets the flag at once from the calling thread, while the state
  // becomes ABORTED only when the posted abort_on_http_thread runs.
  bool aborted = current == Http2Request::ABORTED || request->aborted.load();
  // A signed URL may have expired or been revoked, which shows as 401 or 403. This comes before
  // the retry decision because neither status is retried below.
  if (request->used_signed_url && (response_code == 401 || response_code == 403) && stream_is_pre_data(request) &&
      !aborted) {
    signed_url_fallback(id, request, response_code);
    release(id);
    return;
  }

  if (request->curl_headers) curl_slist_free_all(request->curl_headers);
  curl_easy_cleanup(request->handle);
  request->curl_headers = nullptr;
  // Null tells cleanup_http2_request and abort_on_http_thread that no transfer is left to free.
  request->handle = nullptr;

  // Other error statuses, 500 and 503 among them, are final and go to the caller.
  bool retriable = is_retriable_curl_code(result) ||
                   (result == CURLE_OK && (response_code == 429 || response_code == 502));
  const Http2RequestParams* params = request->params;
  // retry_count holds the retries already made, so max_retries of 3 allows four attempts in all.
  if (params->max_retries > 0 && request->retry_count < params->max_retries && stream_is_pre_data(request) &&
      retriable && !aborted) {
    schedule_retry(id, request, response_code);
    release(id);
    return;
  }

  Http2Request::State final_state;
  {
    std::lock_guard<std::mutex> lock(request->mutex);
    // An end state that is already set stays, so a more precise error recorded while the transfer
    // ran is not replaced by the general outcome.
    if (request->state <= Http2Request::LAST_PROGRESS_STATE) request->state = outcome;
    // Without a final response libcurl reports 0 or a 1xx code, and both are stored as -1.
    request->http_status = response_code < 200 ? -1 : static_cast<int32_t>(response_code);
    final_state = request->state;
  }
  finalize_request(id, request, final_state);
  release(id);
}

void process_completed() {
  ProfileScope scope("process_completed");
  CURLM* curlm = http_curlm.load();
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(curlm, &left)) {
    // Both values are passed by copy, since handle_completion removes the handle from the multi
    // handle and the message does not survive that.
    if (message->msg == CURLMSG_DONE) handle_completion(message->easy_handle, message->data.result);
  }
}

// poll runs what is ready without waiting. When it runs out of work the io_context counts as
// stopped, and without restart the next poll would run nothing.
void run_ready_handlers() {
  ProfileScope scope("asio_poll");
  http_context->poll();
  http_context->restart();
}

// The count is cumulative, so after a single exhaustion the periodic line stays a warning.
void log_periodic_stats() {
  uint64_t exhausted = Http2::get_chunk_pool_exhausted_count();
  if (exhausted != 0) {
    http_logger->warn("stats: chunk_pool_exhausted={} paused={} retry_timers={} signed_url_cache={}", exhausted,
                      paused_count(), http_retry_timers.size(), signed_url_cache_size());
  } else {
    http_logger->info("stats: chunk_pool_exhausted=0 paused={} retry_timers={} signed_url_cache={}",
                      paused_count(), http_retry_timers.size(), signed_url_cache_size());
  }
}

// Body of the HTTP thread. Each turn handles finished transfers, resumes paused ones, runs posted
// work, waits for sockets or a wakeup, and then lets libcurl move data. The callbacks and
// completions therefore run on this one thread, one after another.
void run_http_thread(std::promise<bool>* init_promise) {
  CURLM* curlm = curl_multi_init();
  if (!curlm) {
    http_logger->error("CURLM init failed");
    init_promise->set_value(false);
    return;
  }
  long max_connections = g_http_config.max_connections;
  curl_multi_setopt(curlm, CURLMOPT_MAXCONNECTS, max_connections);
  // Transfers beyond this number stay queued inside libcurl until a connection is free.
  curl_multi_setopt(curlm, CURLMOPT_MAX_TOTAL_CONNECTIONS, max_connections);
  // Stored before the promise is fulfilled, so that once Http2::init returns, other threads can
  // wake the loop.
  http_curlm.store(curlm);
  http_stats_last_log = wall_now_ms();
  signed_url_cache_last_sweep = wall_now_ms();
  // The promise lives on the stack of Http2::init, which may return right after this, so the
  // pointer must not be used again.
  init_promise->set_value(true);
  http_logger->info("running");

  while (!http_should_stop.load()) {
    ProfileScope scope("http_loop");
    // Messages left by the last perform are handled before the wait, or a finished request could
    // sit for up to 100 ms.
    process_completed();
    {
      ProfileScope paused_scope("check_paused_requests");
      check_paused_requests();
    }
    run_ready_handlers();
    int64_t now_ms = wall_now_ms();
    if (now_ms - signed_url_cache_last_sweep > SIGNED_URL_CACHE_SWEEP_INTERVAL_MS) {
      signed_url_cache_sweep(now_ms);
      signed_url_cache_last_sweep = now_ms;
    }
    if (now_ms - http_stats_last_log > STATS_LOG_INTERVAL_MS) {
      http_stats_last_log = now_ms;
      log_periodic_stats();
    }
    {
      ProfileScope poll_scope("curl_multi_poll");
      // Returns early on socket activity or curl_multi_wakeup. libcurl knows nothing of the asio
      // timers, so a retry that falls due 10 ms into an otherwise quiet wait runs about 90 ms
      // late.
      CURLMcode code = curl_multi_poll(curlm, nullptr, 0, POLL_TIMEOUT_MS, nullptr);
      if (code != CURLM_OK) {
        http_logger->error("curl_multi_wait() failed: {}", curl_multi_strerror(code));
        // Keeps a poll that fails immediately from turning the loop into a busy spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    check_paused_requests();
    // Run again after the wait, so a request posted during it joins the multi handle in time for
    // the perform below.
    run_ready_handlers();
    {
      ProfileScope perform_scope("curl_multi_perform");
      int running = 0;
      CURLMcode code = curl_multi_perform(curlm, &running);
      if (code != CURLM_OK) http_logger->error("curl_multi_perform() failed: {}", curl_multi_strerror(code));
    }
  }
  http_logger->info("shutdown");
  // Work posted before the stop still runs, above all the release of
  // transfers whose requests went meanwhile; start_request starts nothing
  // any more.
  run_ready_handlers();
  // Cleared here because the timers refer to the io_context, which Http2::destroy deletes later.
  http_retry_timers.clear();  // their handlers never run
}

}  // namespace

// For durations and the start, first byte and end times of requests. Its zero point is arbitrary,
// so the values cannot be compared with wall_now_ms.
int64_t http2_internal::steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t http2_internal::wall_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// curl_multi_wakeup is the one multi function libcurl allows from another thread during a poll. A
// wakeup sent while the loop is busy makes its next poll return at once, so it is not lost.
void http2_internal::wake_http_thread() {
  if (CURLM* curlm = http_curlm.load()) curl_multi_wakeup(curlm);
}

void http2_internal::release_transfer(CURL* handle, curl_slist* headers) {
  auto release_now = [handle, headers] {
    if (handle) {
      if (CURLM* curlm = http_curlm.load()) curl_multi_remove_handle(curlm, handle);
      curl_easy_cleanup(handle);
    }
    // Freed last, because libcurl keeps a pointer to the list and does not copy it.
    if (headers) curl_slist_free_all(headers);
  };
  // Runs the work directly when already on the HTTP thread, or when that thread has been joined or
  // was not started, since nobody would then run a posted handler.
  if (http_context && std::this_thread::get_id() != http_thread.get_id() && http_thread.joinable()) {
    post_to_http_thread(release_now);
  } else {
    release_now();
  }
}

void http2_internal::post_to_http_thread(std::function<void()> fn) {
  VEMRAFS_ASSERT_MSG(http_context != nullptr, "Http2::init has run");
  asio::post(*http_context, std::move(fn));
  // Must follow the post: a wakeup sent first could be used up before the handler is queued, which
  // would then wait for the poll to time out.
  wake_http_thread();
}

// Leaves the map entry in place: the cancelled wait still calls on_retry_timer, with an error, and
// that removes it.
void http2_internal::cancel_retry_timer(ThreadSafeEntityId id) {
  auto entry = http_retry_timers.find(id.raw);
  if (entry != http_retry_timers.end()) entry->second->cancel();
}

// Call this only after the old transfer is freed, as its callbacks write the same fields. The
// retry count, backoff, URL hash and stats key are kept because they span all attempts.
void http2_internal::reset_request_for_restart(Http2RequestImpl* request) {
  std::lock_guard<std::mutex> lock(request->mutex);
  // Rewinds to just after the params copy. The three response containers held memory above that
  // point, so they are reset along with it.
  request->allocator.reset_to_state(request->saved_allocator_state);
  request->response_headers.reset();
  request->redirects.reset();
  request->response_body.reset();
  request->http_status = -1;
  request->content_length = -1;
  request->bytes_received = 0;
  request->bytes_sent = 0;
  request->pending_bytes = 0;
  request->start_time_ns = 0;
  request->first_byte_time_ns = 0;
  request->state = Http2Request::RESTART;
}

// Runs for the first attempt and for every restart. It builds a new easy handle from the params,
// adds it to the multi handle and returns; data moves only in a later curl_multi_perform.
void http2_internal::start_request(ThreadSafeEntityId id) {
  ProfileScope scope("start_request");
  ThreadSafeEntityId::Str text(id);
  http_logger->trace("{} QUEUE RECV", text.c_str());
  Http2RequestImpl* request = fetch(id);
  if (!request) {
    http_logger->debug("{} DEAD", text.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(request->mutex);
    // Nothing is finalized here for an aborted request: Http2::abort posts abort_on_http_thread
    // after setting the flag, and that step finishes it.
    if (request->aborted.load() || request->state >= Http2Request::DONE || http_should_stop.load()) {
      release(id);
      return;
    }
  }
  VEMRAFS_ASSERT_MSG(request->handle == nullptr, "req->handle == nullptr");
  VEMRAFS_ASSERT_MSG(request->curl_headers == nullptr, "req->curl_headers == nullptr");
  Http2RequestParams* params = request->params;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_function);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, id_as_private(id));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_function);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, id_as_private(id));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  // The header function refuses any other target before it is followed
  // (redirect_target_allowed); these hold even if it did not.
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(MAX_REDIRECTS));
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, TCP_KEEPALIVE_S);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, TCP_KEEPALIVE_S);
  // Stops libcurl from using signals for timeouts, which would not work reliably in a program with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(g_http_config.low_speed_time_sec));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(g_http_config.low_speed_limit_bytes));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, CURL_DOWNLOAD_BUFFER_SIZE);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, CURL_UPLOAD_BUFFER_SIZE);
  // Read back by handle_completion to find the request that belongs to a finished handle.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, id_as_private(id));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 1L);
  // Sets the lowest accepted version; newer ones are still negotiated.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(easy, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, DNS_CACHE_TIMEOUT_S);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, socket_callback);

  switch (params->method) {
    case Http2Request::PUT:
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      if (params->send_file_stream) {
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, read_function);
        curl_easy_setopt(easy, CURLOPT_READDATA, id_as_private(id));
        // The range is half-open, so its length is the plain difference: 4096 to 12288 sends 8192
        // bytes.
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(params->range_max - params->range_min));
        // Zero replaces the low-speed limits set above, so libcurl does not end an upload that is
        // slow because its stream delivers slowly.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 0L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 0L);
      } else if (params->send_data.size) {
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, read_function);
        curl_easy_setopt(easy, CURLOPT_READDATA, id_as_private(id));
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(params->send_data.size));
      }
      break;
    case Http2Request::POST:
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      // libcurl does not copy the body, so it has to stay in the request's arena while the
      // transfer runs. An empty body is passed as "", since a null pointer would make libcurl ask
      // a read callback for data.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, params->send_data.size ? params->send_data.data : "");
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(params->send_data.size));
      break;
    case Http2Request::GET:
      break;
  }
  // Read as a C string, so the text must end with a zero byte; libcurl makes its own copy.
  curl_easy_setopt(easy, CURLOPT_URL, params->url.data);

  curl_slist* headers = nullptr;
  bool has_user_agent = false;
  for (const HttpHeader& header : params->headers) {
    // The line is needed only until curl_slist_append has copied it, so its arena space is
    // scratch.
    AllocatorScope scratch(&request->allocator);
    uint64_t length = header.first.size + 2 + header.second.size;
    char* line = static_cast<char*>(request->allocator.alloc(length + 1));
    std::memcpy(line, header.first.data, header.first.size);
    std::memcpy(line + header.first.size, ": ", 2);
    std::memcpy(line + header.first.size + 2, header.second.data, header.second.size);
    line[length] = 0;
    headers = curl_slist_append(headers, line);
    has_user_agent = has_user_agent || strcmp_case_insensitive(header.first, str("User-Agent")) == 0;
  }
  if (!has_user_agent && http_default_user_agent.size) {
    std::string line = "User-Agent: " + std::string(http_default_user_agent.data, http_default_user_agent.size);
    headers = curl_slist_append(headers, line.c_str());
  }
  if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  request->curl_headers = headers;

  if (params->method == Http2Request::GET && params->range_min >= 0 && params->range_min < params->range_max) {
    char range[64];
    // HTTP ranges include their last byte, so 0 and 1024 become "0-1023". Requests without a valid
    // range skip this and fetch the whole resource.
    std::snprintf(range, sizeof(range), "%lld-%lld", static_cast<long long>(params->range_min),
                  static_cast<long long>(params->range_max - 1));
    curl_easy_setopt(easy, CURLOPT_RANGE, range);
  }
  if (params->receive_file_stream) {
    // A streamed download has no time limit of its own: the transfer
    // engine decides when it has waited long enough and aborts it.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 0L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 0L);
  } else if (params->timeout_ms > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(params->timeout_ms));
  }
  // Applies to this transfer alone, not to the sum of all transfers, and is read once per start.
  if (int64_t limit = http_download_speed_limit.load(); limit > 0) {
    curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(limit));
  }
  if (int64_t limit = http_upload_speed_limit.load(); limit > 0) {
    curl_easy_setopt(easy, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(limit));
  }

  request->handle = easy;
  CURLMcode added;
  {
    ProfileScope add_scope("curl_multi_add_handle");
    added = curl_multi_add_handle(http_curlm.load(), easy);
  }
  if (added != CURLM_OK) {
    http_logger->error("{} curl_multi_add_handle failed ({})", text.c_str(), curl_multi_strerror(added));
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    // Cleared before finalize_request and release, so that the cleanup does not free the same
    // pointers again.
    request->handle = nullptr;
    request->curl_headers = nullptr;
    {
      std::lock_guard<std::mutex> lock(request->mutex);
      request->state = Http2Request::ERR_ADD_FAILED;
    }
    finalize_request(id, request, Http2Request::ERR_ADD_FAILED);
    release(id);
    return;
  }
  request->start_time_ns = steady_now_ns();
  // Computed once and kept over restarts, so the log lines of all attempts carry the same tag.
  if (request->url_hash == 0) request->url_hash = fnv1a_until_query(params->url);
  if (request->stats_key == 0) {
    bool upload = params->method != Http2Request::GET && params->send_file_stream;
    request->stats_key = static_cast<uint64_t>(upload ? UPLOADS_KEY : DOWNLOADS_KEY);
  }
  // From here on a non-null handle stands for one counted connection, closed by handle_completion,
  // abort_on_http_thread or cleanup_http2_request.
  Stats::connection_opened(request->stats_key);
  http_logger->info("request {}-r{}-u{:08x} sent: method={} range={}-{}", text.c_str(), request->retry_count,
                    static_cast<uint32_t>(request->url_hash), Http2Request::method_to_string(params->method),
                    params->range_min, params->range_max);
  {
    std::lock_guard<std::mutex> lock(request->mutex);
    // Cannot overwrite a later state, because the transfer's callbacks run on this same thread and
    // only after this function has returned.
    request->state = Http2Request::SENT;
  }
  release(id);
}

// Tells the outside that a request has ended, through its streams or its callback. It must not
// lock request->mutex, since abort_on_http_thread calls it with that mutex held. Callers set the
// end state first and hold a reference of their own.
void http2_internal::finalize_request(ThreadSafeEntityId id, Http2RequestImpl* request, Http2Request::State state) {
  ProfileScope scope("finalize_request");
  profiler_end(request->profiler_span, id.raw, true);
  request->end_time_ns = steady_now_ns();
  const Http2RequestParams* params = request->params;
  if (ThreadSafeEntityId stream_id = params->receive_file_stream) {
    if (FileStream* stream = FileStream::fetch_and_ref(stream_id)) {
      // State and status are written before the ring is ended, so a reader that sees the end finds
      // them in place.
      stream->http_state = state;
      stream->http_status = request->http_status;
      stream->ring.producer_commit_write(0, RingBuffer::END);
      FileStream::unref(stream_id);
    } else {
      http_logger->debug("{} DIED", ThreadSafeEntityId::Str(stream_id).c_str());
    }
    FileStream::unref(stream_id);  // the request's own reference
  }
  if (ThreadSafeEntityId stream_id = params->send_file_stream) {
    if (FileStream* stream = FileStream::fetch_and_ref(stream_id)) {
      // Anything but DONE is passed on as an error, so the side that fills the ring can tell a
      // complete upload from a broken one.
      stream->ring.consumer_commit_read(0, state == Http2Request::DONE ? RingBuffer::END : RingBuffer::ERR);
      FileStream::unref(stream_id);
    }
    // Drops the reference handed over with the params; the one above belonged to fetch_and_ref.
    FileStream::unref(stream_id);
  }
  // A download into a stream gets no callback; its reader learns of the end from the ring.
  if (params->callback && !params->receive_file_stream) {
    // Copied out of the params because the request may be gone by the time the posted callback
    // runs.
    Http2Callback callback = params->callback;
    void* user_data = params->user_data;
    io_context_post([callback, id, state, user_data] { callback(id, state, user_data); });
  }
  // The creator of such a request must therefore not drop this reference itself. The caller's own
  // reference keeps the record valid until it returns.
  if (params->receive_file_stream) release(id);  // the HTTP layer owns the queue reference
}

void http2_internal::abort_on_http_thread(ThreadSafeEntityId id) {
  ProfileScope scope("Http2::abort");
  Http2RequestImpl* request = fetch(id);
  if (!request) return;
  {
    std::lock_guard<std::mutex> lock(request->mutex);
    // An abort that arrives after the request has ended changes nothing, so finalize_request does
    // not run a second time.
    if (request->state != Http2Request::DONE && request->state <= Http2Request::LAST_PROGRESS_STATE) {
      // Covers a request that is waiting for a retry, which has a timer but no handle.
      cancel_retry_timer(id);
      if (request->handle) {
        curl_multi_remove_handle(http_curlm.load(), request->handle);
        curl_easy_cleanup(request->handle);
        request->handle = nullptr;
        Stats::connection_closed(request->stats_key);
      }
      if (request->curl_headers) curl_slist_free_all(request->curl_headers);
      request->curl_headers = nullptr;
      remove_paused(id);
      request->state = Http2Request::ABORTED;
      finalize_request(id, request, Http2Request::ABORTED);
    }
  }
  release(id);
}

bool Http2::init() {
  static std::once_flag curl_global;
  // This setup is for the whole process, so it runs once even if the module is started several
  // times.
  std::call_once(curl_global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!http2_request_pools_init()) return false;
  // Stats and the io_context have to exist before the thread starts, as its first transfers use
  // both.
  Stats::init();
  http_context_owner = std::make_unique<asio::io_context>();
  http_context = http_context_owner.get();
  http_should_stop = false;
  std::promise<bool> init_promise;
  std::future<bool> initialised = init_promise.get_future();
  http_thread = std::thread(run_http_thread, &init_promise);
  // Waits until the thread has its multi handle or has failed to create one, so requests can be
  // queued as soon as this returns true.
  return initialised.get();
}

void Http2::destroy() {
  // Set before the wakeup, so the loop sees it when the poll returns.
  http_should_stop = true;
  wake_http_thread();
  if (http_thread.joinable()) http_thread.join();
  // Completion callbacks already posted are delivered before the module
  // goes away.
  while (io_context_poll_one() != 0) {
  }
  Stats::destroy();
  clear_paused();
  // Taken out only after the thread is joined. The exchange leaves null behind, so a later
  // release_transfer skips the removal from a multi handle that no longer exists.
  if (CURLM* curlm = http_curlm.exchange(nullptr)) curl_multi_cleanup(curlm);
  http_context = nullptr;
  http_context_owner.reset();
  // Comes after the join, because the HTTP thread uses the request pool up to its last handler.
  http2_request_pools_destroy();
  signed_url_cache_clear();
}

// Zero or less means no limit. start_request reads the value, so transfers already running keep
// their old one.
void Http2::set_download_speed_limit(int64_t bytes_per_second) { http_download_speed_limit = bytes_per_second; }
void Http2::set_upload_speed_limit(int64_t bytes_per_second) { http_upload_speed_limit = bytes_per_second; }
// Used for requests that bring no User-Agent header. Unlike the two limits it is not atomic, so it
// has to be set while no request is being started.
void Http2::set_default_user_agent(ConstArray<char> user_agent) { http_default_user_agent = user_agent; }

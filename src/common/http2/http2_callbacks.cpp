// The transfer callbacks that libcurl calls on the HTTP thread (response
// headers, response body, request body, new sockets) and the pausing and
// resuming of transfers against their file streams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "abstract/base/profiler_hooks.h"
#include "abstract/utils/case_insensitive.h"
#include "common/http2/file_stream.h"
#include "common/http2/http2_internal.h"
#include "common/http2/signed_url_cache.h"

using namespace http2_internal;

namespace {

// Scratch space of the header callback, given back when it returns.
AllocatorFixed<4096> http_header_scratch;

// Holds ids without references, so a request can die while listed. read_function and
// write_function add an id when they return libcurl's pause code; resume and remove_paused take it
// out again.
std::vector<ThreadSafeEntityId> http_paused_reqs;  // HTTP thread only
std::mutex http_paused_check_mutex;
// Filled by enqueue_paused_check and emptied by check_paused_requests. An id may stand here twice,
// or outlive its request, and process_one_paused_request copes with both.
std::vector<ThreadSafeEntityId> http_paused_check_queue;  // under http_paused_check_mutex

// libcurl's user pointer carries the id's 64-bit value itself, not an address. It must not be
// dereferenced; a stale one shows up as a null result from fetch.
ThreadSafeEntityId id_from(void* user_data) {
  return ThreadSafeEntityId(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user_data)));
}

std::string_view view(ConstArray<char> text) { return {text.data ? text.data : "", text.size}; }

bool status_accepted(ConstArray<int> accepted, int status) {
  return std::find(accepted.begin(), accepted.end(), status) != accepted.end();
}

void add_paused(ThreadSafeEntityId id) { http_paused_reqs.push_back(id); }

// Fills the signed URL cache with the first redirect of a GET that asked
// for it and did not already use a cached URL.
void offer_to_signed_url_cache(Http2RequestImpl* request, ConstArray<char> location) {
  const Http2RequestParams* params = request->params;
  // A request that started from a cached URL is left out, so an entry is not replaced by a
  // redirect seen while using it.
  if (!params->use_signed_url_cache || params->method != Http2Request::GET || request->used_signed_url) return;
  // The caller has already appended the current redirect, so size 1 means the first hop. At a
  // second hop the size is 2 and nothing is stored, because that Location answers an intermediate
  // URL and not params->url.
  if (request->redirects.size != 1 || !is_followed_redirect(request->redirects[0].first)) return;
  // Stored absolute: a relative Location means something only next to the
  // URL that answered with it.
  std::string resolved = resolve_location(params->url, location);
  if (resolved.empty()) return;
  signed_url_cache_insert(params->url, find_header(params->headers, str("Authorization")),
                          {resolved.size(), resolved.data()}, wall_now_ms());
}

// The URL whose response is being read: libcurl's effective URL, which
// follows the redirects taken so far.
ConstArray<char> current_url(const Http2RequestImpl* request) {
  // libcurl owns the string it returns here, so it is not freed.
  char* url = nullptr;
  if (request->handle && curl_easy_getinfo(request->handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
    return {std::strlen(url), url};
  }
  return request->params->url;
}

bool is_loopback_host(std::string_view host) {
  if (strcmp_case_insensitive({host.size(), host.data()}, str("localhost")) == 0) return true;
  if (host == "[::1]" || host == "::1") return true;
  in_addr address{};
  // inet_pton needs a NUL-terminated text, which a string_view does not promise.
  std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// Handles one complete, trimmed header line. Returns false when the
// transfer must end (the state says why). REQUIRES: request->mutex held.
bool handle_header_line(ThreadSafeEntityId id, Http2RequestImpl* request, char* line, uint64_t length) {
  const Http2RequestParams* params = request->params;
  if (length >= 5 && std::memcmp(line, "HTTP/", 5) == 0) {
    int code = 0;
    // The first pattern reads "HTTP/1.1 200 OK". "HTTP/2 200" has no dot, so it fails there and
    // the second pattern reads it. The suppressed %*d fields are not counted, hence the comparison
    // with 1. The line must end in a NUL, which header_function adds.
    if (std::sscanf(line, "HTTP/%*d.%*d %d", &code) != 1 && std::sscanf(line, "HTTP/%*d %d", &code) != 1) {
      request->state = Http2Request::ERR_STATUS;
      return false;
    }
    http_logger->trace("header: HTTP/1.1 {}", code);
    // Interim answers such as 100 are skipped before http_status is touched, since the real status
    // line is still to come.
    if (code >= 100 && code <= 199) return true;
    request->http_status = code;
    // A redirect that will be followed passes even when it is not listed, because the list judges
    // the final answer. With {200, 206} accepted, a 302 goes on and a 404 ends the transfer; a 304
    // is not followed, so it has to be listed.
    if (params->accepted_statuses.size && !is_followed_redirect(code) &&
        !status_accepted(params->accepted_statuses, code)) {
      request->state = Http2Request::ERR_STATUS;
      return false;
    }
    return true;
  }
  char* colon = static_cast<char*>(std::memchr(line, ':', length));
  if (!colon) return true;
  // Lowercasing happens in the scratch copy, not in libcurl's buffer, and lets the name
  // comparisons below be exact ones.
  for (char* p = line; p < colon; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  }
  char* value_begin = colon + 1;
  while (value_begin < line + length && *value_begin == ' ') ++value_begin;
  // Name and value are copied into the request's arena because response_headers keeps views of
  // them, while the line itself lives in scratch space that is given back when header_function
  // returns.
  ConstArray<char> name = request->allocator.copy_string({static_cast<uint64_t>(colon - line), line});
  ConstArray<char> value =
      request->allocator.copy_string({static_cast<uint64_t>(line + length - value_begin), value_begin});
  request->response_headers.push_back({name, value});
  http_logger->trace("header: {}: {}", view(name), redact_for_log(name, value));

  if (view(name) == "content-length") {
    request->content_length = std::strtoll(value.data, nullptr, 10);
    http_logger->trace("header: content-length: {}", request->content_length);
    // The body of a redirect that is followed is not the body asked for,
    // so its length says nothing about the expected one.
    // (A Location line clears http_status, so a redirect's later lines are
    // known by the REDIRECT state until the next status line.)
    bool in_redirect = is_followed_redirect(request->http_status) ||
                       (request->http_status == -1 && request->state == Http2Request::REDIRECT);
    if (params->expected_length != -1 && !in_redirect && request->content_length != params->expected_length) {
      request->state = Http2Request::ERR_LENGTH_MISMATCH;
      return false;
    }
    return true;
  }
  if (view(name) == "location") {
    // Recorded before the limit is checked, so the size below includes this redirect. With
    // max_redirects 0 the first Location already gives 1 > 0 and fails; with 3, the fourth one
    // fails.
    request->redirects.push_back({request->http_status, value});
    // MAX_REDIRECTS is a ceiling in every case: it applies when the caller gave -1 and also cuts
    // down a larger limit.
    int32_t limit = params->max_redirects == -1 ? MAX_REDIRECTS : std::min(params->max_redirects, MAX_REDIRECTS);
    if (request->redirects.size > static_cast<uint64_t>(limit)) {
      request->state = Http2Request::ERR_TOO_MANY_REDIRECTS;
      return false;
    }
    // This check comes before the cache is offered the location, so a refused target is never
    // stored.
    if (is_followed_redirect(request->http_status) && !redirect_target_allowed(current_url(request), value)) {
      http_logger->error("redirect to {} refused: only https, or http on this machine, is followed",
                         redact_for_log(name, value));
      request->state = Http2Request::ERR_TRANSPORT;
      return false;
    }
    offer_to_signed_url_cache(request, value);
    http_logger->trace("header: location: {}", redact_for_log(name, value));
    request->http_status = -1;
    request->content_length = -1;
    request->state = Http2Request::REDIRECT;
    return true;
  }
  (void)id;
  request->state = Http2Request::HEADERS;
  return true;
}

// Resumes a paused transfer: libcurl calls its write or read function again
// at once, and that finds the stream's real state.
void resume(ThreadSafeEntityId id, Http2RequestImpl* request) {
  // The id must leave the list before the transfer continues: curl_easy_pause can call
  // write_function or read_function before it returns, and these may pause again and add the id
  // anew. Erasing afterwards would drop that new entry. For the same reason the caller must not
  // hold request->mutex, which both functions lock.
  http_paused_reqs.erase(std::remove(http_paused_reqs.begin(), http_paused_reqs.end(), id), http_paused_reqs.end());
  if (request->handle) curl_easy_pause(request->handle, CURLPAUSE_CONT);
}

// Looks again at the stream of one paused transfer and either resumes it or registers a new ring
// signal. Failures are not recorded here: the transfer is resumed, and the callback that libcurl
// then calls meets the same condition and sets the error state.
void process_one_paused_request(ThreadSafeEntityId id) {
  ProfileScope scope("process_one_paused");
  ThreadSafeEntityId::Str text(id);
  Http2RequestImpl* request = fetch(id);
  if (!request) {
    http_logger->warn("{} DEAD", text.c_str());
    remove_paused(id);
    return;
  }
  const Http2RequestParams* params = request->params;
  if (ThreadSafeEntityId stream_id = params->receive_file_stream) {
    FileStream* stream = FileStream::fetch_and_ref(stream_id);
    if (!stream) {
      http_logger->warn("PAUSE CHECK {} DEAD", text.c_str());
      resume(id, request);
    } else {
      for (;;) {
        Array<uint8_t> a, b;
        // Only measures the free room; nothing is committed. The room can come in two pieces, so
        // their sum counts: 10000 and 6384 bytes free are enough for a pending block of 16384.
        RingBuffer::State consumer = stream->ring.producer_begin_write(&a, &b, RING_BUFFER_SIZE);
        if (consumer != RingBuffer::OPEN) {
          http_logger->error("PAUSE CHECK {} END/ERROR", text.c_str());
          resume(id, request);
          break;
        }
        if (a.size + b.size >= request->pending_bytes) {
          http_logger->trace("{} UNPAUSING", text.c_str());
          resume(id, request);
          break;
        }
        // True means the signal is registered and the transfer stays paused until it fires. False
        // means the condition came true after the look above and the function was dropped, so the
        // loop looks again; without this a wakeup could be lost.
        if (FileStream::set_signal_network(stream, request->pending_bytes, [id] { enqueue_paused_check(id); })) break;
      }
      FileStream::unref(stream_id);
    }
  } else if (ThreadSafeEntityId stream_id = params->send_file_stream) {
    FileStream* stream = FileStream::fetch_and_ref(stream_id);
    if (!stream) {
      http_logger->warn("PAUSE CHECK {} DEAD", text.c_str());
      resume(id, request);
    } else {
      for (;;) {
        Array<uint8_t> a, b;
        // read_function sets pending_bytes to 1 before it pauses, so a single readable byte is
        // enough to resume an upload.
        RingBuffer::State producer = stream->ring.consumer_begin_read(&a, &b, request->pending_bytes);
        if (producer == RingBuffer::ERR) {
          http_logger->error("PAUSE CHECK {} PRODUCER ERR", text.c_str());
          resume(id, request);
          break;
        }
        if (producer == RingBuffer::END) {
          http_logger->trace("{} UNPAUSING (EOF)", text.c_str());
          // Resumed even with no bytes left, because read_function has to run once more to return
          // 0, which tells libcurl that the body is complete.
          resume(id, request);
          break;
        }
        if (a.size + b.size >= request->pending_bytes) {
          http_logger->trace("{} UNPAUSING", text.c_str());
          resume(id, request);
          break;
        }
        if (FileStream::set_signal_network(stream, request->pending_bytes, [id] { enqueue_paused_check(id); })) break;
      }
      FileStream::unref(stream_id);
    }
  } else {
    http_logger->warn("{} PAUSED WITH NO STREAM", text.c_str());
    // Pausing happens only against a stream, so without one no signal could ever arrive. The entry
    // is dropped and the transfer is not resumed.
    remove_paused(id);
  }
  release(id);
}

}  // namespace

bool http2_internal::is_followed_redirect(int status) {
  // Other 3xx codes, such as 300 and 304, are final answers here and go through the accepted
  // status check.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string http2_internal::redact_for_log(ConstArray<char> name, ConstArray<char> value) {
  if (strcmp_case_insensitive(name, str("authorization")) == 0) return "<redacted>";
  std::string text(view(value));
  if (strcmp_case_insensitive(name, str("location")) == 0) {
    // Everything after the question mark is replaced, since the query of a signed URL carries its
    // signature. "/blob?sig=abc" is logged as "/blob?<redacted>".
    size_t query = text.find('?');
    if (query != std::string::npos) text.replace(query + 1, std::string::npos, "<redacted>");
  }
  return text;
}

std::string http2_internal::resolve_location(ConstArray<char> base, ConstArray<char> value) {
  CURLU* url = curl_url();
  if (!url) return {};
  std::string base_text(view(base)), value_text(view(value));
  std::string resolved;
  char* full = nullptr;
  // Setting a URL on a handle that already holds one resolves the new text against it: base path
  // /x/y with value "z" gives /x/z, and an absolute value replaces the base. If any step fails the
  // result stays empty, which callers take as unusable.
  if (curl_url_set(url, CURLUPART_URL, base_text.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, value_text.c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    resolved = full;
  }
  curl_free(full);
  curl_url_cleanup(url);
  return resolved;
}

bool http2_internal::redirect_target_allowed(ConstArray<char> from_url, ConstArray<char> location) {
  // The resolved URL is judged and not the raw header, so a relative Location takes the scheme and
  // host of the URL that sent it.
  std::string resolved = resolve_location(from_url, location);
  if (resolved.empty()) return false;
  CURLU* url = curl_url();
  if (!url) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  // Stays false unless every parsing step succeeds, so a URL that cannot be taken apart is
  // refused.
  bool allowed = false;
  if (curl_url_set(url, CURLUPART_URL, resolved.c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view scheme_text(scheme);
    allowed = scheme_text == "https" || (scheme_text == "http" && is_loopback_host(host));
  }
  // libcurl allocated both strings. Either may still be null when an earlier step failed, which
  // curl_free accepts.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(url);
  return allowed;
}

int http2_internal::socket_callback(void*, curl_socket_t fd, curlsocktype) {
  int one = 1;
  // Turns off Nagle's algorithm, so small writes leave without waiting for earlier ones to be
  // acknowledged. The result is ignored: if the option cannot be set, the connection goes on
  // without it.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return CURL_SOCKOPT_OK;
}

size_t http2_internal::header_function(char* data, size_t size, size_t count, void* user_data) {
  size_t n = size * count;
  ThreadSafeEntityId id = id_from(user_data);
  Http2RequestImpl* request = fetch(id);
  if (!request) {
    http_logger->warn("header_function: REQ DIED");
    return 0;
  }
  int64_t unset = 0;
  // The exchange succeeds only while the time is still 0, so later header lines leave the first
  // one's time in place.
  request->first_byte_time_ns.compare_exchange_strong(unset, steady_now_ns());
  bool go_on;
  {
    std::lock_guard<std::mutex> lock(request->mutex);
    AllocatorScope scratch(&http_header_scratch);
    char* line = static_cast<char*>(http_header_scratch.alloc(n + 1));
    std::memcpy(line, data, n);
    uint64_t length = n;
    while (length > 0 && std::strchr("\t\n\r ", line[length - 1])) --length;
    // The extra byte allocated above leaves room for this NUL even when nothing was trimmed.
    line[length] = 0;
    // The blank line that closes a header block trims to length 0 and is accepted without further
    // handling.
    go_on = length == 0 || handle_header_line(id, request, line, length);
  }
  // Released only after the block above has unlocked the mutex, because the mutex is part of the
  // request and this may be its last reference. write_function and read_function keep the same
  // order.
  release(id);
  // Any count other than n makes libcurl end the transfer, so 0 reports failure.
  return go_on ? n : 0;
}

size_t http2_internal::write_function(char* data, size_t size, size_t count, void* user_data) {
  size_t n = size * count;
  ThreadSafeEntityId id = id_from(user_data);
  Http2RequestImpl* request = fetch(id);
  if (!request) {
    http_logger->error("{} DEAD (in write_function)", ThreadSafeEntityId::Str(id).c_str());
    return 0;
  }
  size_t result;
  {
    std::lock_guard<std::mutex> lock(request->mutex);
    ThreadSafeEntityId stream_id = request->params->receive_file_stream;
    if (!stream_id) {
      DynamicArray<char>& body = request->response_body;
      // One byte more than the data, for the NUL that size does not count: 5 bytes into an empty
      // body reserve 6, set size to 5 and write the NUL at index 5.
      body.reserve(body.size + n + 1);
      std::memcpy(body.data + body.size, data, n);
      body.size += n;
      body.data[body.size] = 0;
      request->bytes_received += n;
      request->state = Http2Request::RECEIVING;
      result = n;
    } else {
      // The error branches below leave this 0, which differs from n and so ends the transfer.
      result = 0;
      long response_code = 0;
      // Asked from libcurl because request->http_status is no use here: a Location line has
      // already set it back to -1 when the redirect's body arrives.
      curl_easy_getinfo(request->handle, CURLINFO_RESPONSE_CODE, &response_code);
      // Ids are spelled out only on the error lines: this runs per block.
      FileStream* stream = nullptr;
      if (is_followed_redirect(static_cast<int>(response_code))) {
        result = n;  // the body of a redirect is not the blob's
      } else if (n > RING_BUFFER_SIZE) {
        // A block the ring can never hold whole would wait for room forever;
        // libcurl takes no partial answer, so the transfer fails instead.
        http_logger->error("{} BLOCK TOO LARGE ({} > {})", ThreadSafeEntityId::Str(stream_id).c_str(), n, RING_BUFFER_SIZE);
        request->state = Http2Request::ERR_RECEIVE_STREAM;
      } else if (!(stream = FileStream::fetch_and_ref(stream_id))) {
        http_logger->error("{} DEAD (in write_function)", ThreadSafeEntityId::Str(stream_id).c_str());
        request->state = Http2Request::ERR_RECEIVE_STREAM;
      } else {
        RingBuffer::State consumer;
        int64_t accepted = FileStream::write(stream, {n, reinterpret_cast<uint8_t*>(data)}, &consumer);
        if (accepted < 0) {
          http_logger->error("{} ERROR", ThreadSafeEntityId::Str(stream_id).c_str());
          request->state = Http2Request::ERR_RECEIVE_STREAM;
        } else if (accepted == 0) {
          http_logger->trace("{} BACKPRESSURE (want {})", ThreadSafeEntityId::Str(id).c_str(), n);
          // After a pause libcurl delivers the whole block again, so the check has to wait for
          // room for all n bytes, not just for some.
          request->pending_bytes = n;
          if (!FileStream::set_signal_network(stream, n, [id] { enqueue_paused_check(id); })) {
            // Room appeared between the failed write and the registration, so no signal will come.
            // The check is queued instead of resuming here, because libcurl must first receive the
            // pause code; the HTTP thread handles the queue later.
            enqueue_paused_check(id);
          }
          add_paused(id);
          request->state = Http2Request::RECEIVE_PAUSED;
          result = CURL_WRITEFUNC_PAUSE;
        } else {
          request->bytes_received += static_cast<uint64_t>(accepted);
          request->state = Http2Request::RECEIVING;
          result = static_cast<size_t>(accepted);
        }
        FileStream::unref(stream_id);
      }
    }
  }
  release(id);
  return result;
}

size_t http2_internal::read_function(char* buffer, size_t size, size_t count, void* user_data) {
  size_t n = size * count;
  ThreadSafeEntityId id = id_from(user_data);
  Http2RequestImpl* request = fetch(id);
  if (!request) {
    http_logger->warn("read_function: REQ DIED");
    return 0;
  }
  size_t result = 0;
  {
    std::lock_guard<std::mutex> lock(request->mutex);
    ThreadSafeEntityId stream_id = request->params->send_file_stream;
    if (!stream_id) {
      ConstArray<char> body = request->params->send_data;
      uint64_t sent = request->bytes_sent.load();
      // The inner min keeps the unsigned subtraction from wrapping. For a body of 100000 bytes and
      // n of 65536, the first call copies 65536, the second 34464, and the third 0, which libcurl
      // takes as the end of the body.
      uint64_t copy = std::min<uint64_t>(body.size - std::min(body.size, sent), n);
      if (copy) {
        std::memcpy(buffer, body.data + sent, copy);
        request->bytes_sent += copy;
        request->state = Http2Request::SENDING;
      }
      result = copy;
    } else if (FileStream* stream = FileStream::fetch_and_ref(stream_id)) {
      RingBuffer::State producer;
      int64_t copied = FileStream::read(stream, {n, reinterpret_cast<uint8_t*>(buffer)}, &producer);
      if (producer == RingBuffer::ERR) {
        http_logger->error("{} ERROR", ThreadSafeEntityId::Str(stream_id).c_str());
        request->state = Http2Request::ERR_SEND_STREAM;
        result = CURL_READFUNC_ABORT;
      } else if (copied > 0) {
        // Bytes are delivered before END is looked at, since the last ones can arrive together
        // with it; the next call then finds none and returns 0.
        request->bytes_sent += static_cast<uint64_t>(copied);
        request->state = Http2Request::SENDING;
        result = static_cast<size_t>(copied);
      } else if (producer == RingBuffer::END) {
        result = 0;  // end of the body
      } else {
        // Returning 0 here would end the body early, hence the pause. One byte is enough to go on,
        // because a read may return less than n, unlike a write, which takes a block whole or not
        // at all.
        request->pending_bytes = 1;
        if (!FileStream::set_signal_network(stream, 1, [id] { enqueue_paused_check(id); })) {
          enqueue_paused_check(id);
        }
        add_paused(id);
        request->state = Http2Request::SEND_PAUSED;
        result = CURL_READFUNC_PAUSE;
      }
      FileStream::unref(stream_id);
    } else {
      http_logger->error("{} DEAD (in read_function)", ThreadSafeEntityId::Str(stream_id).c_str());
      request->state = Http2Request::ERR_SEND_STREAM;
      result = CURL_READFUNC_ABORT;
    }
  }
  release(id);
  return result;
}

void http2_internal::enqueue_paused_check(ThreadSafeEntityId id) {
  {
    std::lock_guard<std::mutex> lock(http_paused_check_mutex);
    http_paused_check_queue.push_back(id);
  }
  // Woken after the id is in the queue, so the HTTP thread finds it there, and after the lock is
  // released, so it does not have to wait for it.
  wake_http_thread();
}

void http2_internal::check_paused_requests() {
  std::vector<ThreadSafeEntityId> ids;
  {
    std::lock_guard<std::mutex> lock(http_paused_check_mutex);
    // The ids are swapped out so that the lock is not held while they are processed: a resumed
    // transfer can pause again and call enqueue_paused_check, which takes this same mutex. Ids
    // added in the meantime wait for the next call.
    ids.swap(http_paused_check_queue);
  }
  for (ThreadSafeEntityId id : ids) process_one_paused_request(id);
}

void http2_internal::remove_paused(ThreadSafeEntityId id) {
  // Only forgets the pause and does not resume the transfer. A check still queued for the id is
  // left in place.
  http_paused_reqs.erase(std::remove(http_paused_reqs.begin(), http_paused_reqs.end(), id), http_paused_reqs.end());
}

size_t http2_internal::paused_count() { return http_paused_reqs.size(); }

void http2_internal::clear_paused() {
  // Cleared without a lock, so this must run on the HTTP thread or once that thread no longer
  // runs.
  http_paused_reqs.clear();
  std::lock_guard<std::mutex> lock(http_paused_check_mutex);
  http_paused_check_queue.clear();
}

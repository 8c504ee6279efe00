// A small HTTP/1.1 server on the loopback interface for the test server.
//
// One accept thread and one thread per connection over blocking sockets,
// keep-alive between requests, request bodies read as a stream and response
// bodies written as a stream, so a large transfer is never held in memory.
// Unlike a general-purpose server it can also break the protocol on purpose
// (a status line that does not parse, a Content-Length that lies, a cut
// connection, a pause in the middle of a body, unasked "100 Continue"
// interim responses): the fault switches of the test server need exactly
// that, and a client's error paths can only be tested against it.
//
// Not supported, because no client of this server sends them: chunked
// request bodies (answered 501) and pipelined requests beyond the first.
//
// Limits, because any local program can connect: at most max_connections
// at once (more are answered 503 and closed), heads of at most
// kMaxHttpHeadBytes (431), a head that must arrive whole within the head
// timeout once begun (408), a keep-alive connection closed after the idle
// timeout without a request, and a body cut after the body timeout of
// silence.
//
// Thread safety: start and stop are called from one controlling thread. The
// handler runs on the connection threads, several at once, and must be
// thread-safe. An HttpExchange belongs to its connection thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>

namespace test_server {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The largest request head accepted, request line and blank line included.
constexpr size_t kMaxHttpHeadBytes = 64 * 1024;
constexpr size_t kMaxHttpConnections = 256;
constexpr int64_t kHttpIdleTimeoutMs = 60 * 1000;
constexpr int64_t kHttpHeadTimeoutMs = 30 * 1000;
constexpr int64_t kHttpBodyTimeoutMs = 60 * 1000;

// What the server allows its peers; tests shorten the times.
struct HttpServerLimits {
  size_t max_connections = kMaxHttpConnections;
  int64_t idle_timeout_ms = kHttpIdleTimeoutMs;  // before a request begins
  int64_t head_timeout_ms = kHttpHeadTimeoutMs;  // for a whole head, once begun
  int64_t body_timeout_ms = kHttpBodyTimeoutMs;  // of silence inside a body
};

struct HttpRequest {
  std::string method;
  std::string target;  // as received
  std::string path;    // percent-decoded, without the query
  std::string query;   // raw text after '?'
  HttpHeaders headers;  // names in lower case, values trimmed
  int64_t content_length = 0;  // 0 when the request carries no body
  bool keep_alive = true;
  bool expects_continue = false;

  // The first header of that name (lower case), or null.
  const std::string* header(std::string_view lower_name) const;
  // The percent-decoded value of a query parameter; empty when absent.
  std::string query_param(std::string_view name) const;
};

// How a response departs from the protocol on purpose. All off by default.
struct ResponseShaping {
  int64_t length_delta = 0;   // announced Content-Length = real length + delta
  int64_t stall_after = -1;   // body bytes after which writing pauses
  int64_t stall_ms = 0;       // length of that pause
  int64_t drop_after = -1;    // body bytes after which the connection is cut
  int extra_continues = 0;    // unasked "100 Continue" interim responses before the head
  int64_t rate_bytes_per_sec = 0;  // body bytes leave (and request body bytes are read) no faster than this; 0 = unpaced
};

class HttpServer;

// One request and its response on a connection.
class HttpExchange {
 public:
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  const HttpRequest& request() const { return request_; }

  // Reads up to n body bytes into out. Returns the count; 0 at the end of
  // the body or when the connection failed (then body_failed() is true).
  // Answers "Expect: 100-continue" first when the client asked for it.
  size_t read_body(char* out, size_t n);
  int64_t body_remaining() const { return body_remaining_; }
  bool body_failed() const { return body_failed_; }
  // Reads and discards the rest of a small body (at most limit bytes), so
  // that the connection can be kept. False when more remains.
  bool drain_body(int64_t limit);

  // Sends "HTTP/1.1 100 Continue" when the client asked for it and it was
  // not sent yet. False when the connection failed.
  bool send_continue();
  // Writes the status line, the headers and Content-Length (length, changed
  // by the shaping). REQUIRES: no head sent yet.
  bool send_head(int status, const HttpHeaders& headers, int64_t length);
  // Writes body bytes, applying the shaping (truncation to the announced
  // length, stalls, cuts). False once the connection is gone or cut.
  bool send_body(const char* data, size_t n);
  // A complete response with a small body.
  bool send(int status, const HttpHeaders& headers, std::string_view body);
  // Writes bytes as they are, for responses that break the protocol.
  bool write_raw(std::string_view bytes);
  // Closes the connection after this exchange (or at once when now is set).
  void close_connection(bool now);

  bool head_sent() const { return head_sent_; }
  // Response body bytes written, and request body bytes read, so far.
  int64_t body_bytes_sent() const { return body_written_; }
  int64_t body_bytes_read() const { return request_.content_length - body_remaining_; }
  // The status of the response head sent, 0 before (or for raw answers).
  int status() const { return status_; }
  // Waits up to ms milliseconds; false when the server is stopping.
  bool sleep_ms(int64_t ms);

  const HttpServerLimits& limits() const;

  // Hands the connection to another protocol (a websocket upgrade): the
  // socket, and in *leftover the bytes already read past the request head.
  // The exchange then counts as answered (status 101) and the connection
  // closes once the handler returns. REQUIRES: no head sent yet.
  asio::ip::tcp::socket* take_over(std::string* leftover);

  ResponseShaping shaping;

 private:
  friend class HttpServer;
  HttpExchange(HttpServer* server, asio::ip::tcp::socket* socket, HttpRequest request,
               std::string leftover);

  bool write_all(const char* data, size_t n);
  // Under a paced rate: the size of the next piece to write or read (at
  // most want), after waiting until it may move, done bytes having moved
  // since *start_ns (set at the first call). 0 when the server stopped
  // during the wait (the connection is then cut).
  size_t pace(size_t want, int64_t done, int64_t* start_ns);

  HttpServer* server_;
  asio::ip::tcp::socket* socket_;
  HttpRequest request_;
  std::string leftover_;  // bytes read past the head: the start of the body
  int64_t body_remaining_;
  bool body_failed_ = false;
  bool continue_sent_ = false;
  bool head_sent_ = false;
  int status_ = 0;
  bool broken_ = false;  // connection failed or cut on purpose
  bool close_after_ = false;
  int64_t announced_length_ = 0;
  int64_t body_written_ = 0;
  int64_t pacing_start_ns_ = -1;  // steady clock of the first paced body byte
  int64_t read_pacing_start_ns_ = -1;  // the same for the request body
};

using HttpHandler = std::function<void(HttpExchange&)>;

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler, HttpServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1 at port (0: the kernel chooses) and starts accepting.
  // False, with the reason in *error, when the port cannot be bound.
  bool start(uint16_t port, std::string* error);
  // Stops accepting, cuts every connection and joins all threads.
  // Handlers sleeping in HttpExchange::sleep_ms wake at once.
  void stop();
  uint16_t port() const { return port_; }
  bool stopping() const { return stopping_.load(); }

 private:
  friend class HttpExchange;
  struct Connection {
    asio::ip::tcp::socket socket;
    std::thread thread;
    std::atomic<bool> done{false};
    explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  };

  void accept_loop();
  // Answers 503 on a connection over the limit and closes it.
  void refuse(asio::ip::tcp::socket* socket);
  // Reads a request head into *buffer (which may already hold its start);
  // *head_end receives the offset of its blank line. False when the
  // connection ended, timed out or the head is too large (answered).
  bool read_head(asio::ip::tcp::socket& socket, std::string* buffer, size_t* head_end);
  void serve(Connection* connection);
  void reap_finished_connections();
  bool wait_for_stop(int64_t ms);

  HttpHandler handler_;
  const HttpServerLimits limits_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  uint16_t port_ = 0;

  std::mutex connections_mutex_;  // guards connections_
  std::list<std::unique_ptr<Connection>> connections_;

  std::mutex stop_mutex_;  // with stop_cv_: wakes sleeping handlers at stop
  std::condition_variable stop_cv_;
};

// Parses the request line and headers of head (without the blank line).
// False when the head is malformed, or names two different lengths.
bool parse_http_head(std::string_view head, HttpRequest* out);

// Percent-decodes text; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);
// Percent-encodes every byte outside the unreserved set (letters, digits,
// '-', '.', '_', '~'); keep_slash leaves '/' as it is.
std::string percent_encode(std::string_view text, bool keep_slash);
// The standard reason phrase of a status code ("" for unknown codes).
const char* http_reason(int status);

}  // namespace test_server

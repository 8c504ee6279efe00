/*
 * A small blocking HTTP/1.x server on the loopback address, with one thread to accept and one per
 * connection. Each connection thread runs serve, which loops over read_head, parse_http_head and
 * the handler, handing the handler an HttpExchange to read the body and write the answer. The
 * exchange also applies its shaping: wrong lengths, cuts, stalls and paced transfer. Bytes read
 * beyond a head pass to the exchange and from there to the next request. stop sets stopping_,
 * wakes sleepers and blocked sockets, then joins the threads; connections_mutex_ guards the
 * connection list and the closing of sockets.
 */
#include "http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/logging.h"
#include "socket_wait.h"
#include "server_common.h"

namespace test_server {
namespace {

constexpr size_t kReadPieceBytes = 16 * 1024;
constexpr const char kContinueLine[] = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Gives -1 for a character that is no hex digit, which percent_decode uses to recognize a
// malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Small answers of the server itself, each closing the connection.
void answer_and_close(asio::ip::tcp::socket& socket, int status) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + http_reason(status) +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  asio::error_code ec;
  asio::write(socket, asio::buffer(answer), ec);
}

// Servers started and not stopped yet. A test program may keep one server
// for all its tests and never stop it; its connection threads would then
// be left unjoined at exit while the loggers they wrote to are destroyed.
// The exit hook stops such servers first: it is registered at the first
// start, after this file's logger was made, so it runs before the loggers'
// destructors.
std::mutex running_servers_mutex;
std::set<HttpServer*> running_servers;
std::once_flag exit_hook_once;

// The set is swapped out first because stop calls forget_running, which takes the same mutex and
// erases from running_servers. Stopping the servers under the lock would deadlock.
void stop_servers_left_running() {
  std::set<HttpServer*> left;
  {
    std::lock_guard<std::mutex> lock(running_servers_mutex);
    left.swap(running_servers);
  }
  for (HttpServer* server : left) server->stop();
}

// The hook is registered once, however many servers start.
void note_running(HttpServer* server) {
  std::call_once(exit_hook_once, [] { std::atexit(stop_servers_left_running); });
  std::lock_guard<std::mutex> lock(running_servers_mutex);
  running_servers.insert(server);
}

void forget_running(HttpServer* server) {
  std::lock_guard<std::mutex> lock(running_servers_mutex);
  running_servers.erase(server);
}

}  // namespace

// Expects the head without its closing blank line. On false *out may be partly filled and must not
// be used.
bool parse_http_head(std::string_view head, HttpRequest* out) {
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  // The method ends at the first space and the version begins after the last one, so a line with a
  // single space is refused.
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out->method = std::string(line.substr(0, sp1));
  out->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  // Only targets that start with a slash are taken; absolute URLs and "*" are refused.
  if (out->target.empty() || out->target[0] != '/') return false;
  // HTTP/1.1 keeps connections open by default and HTTP/1.0 does not; a Connection header can
  // override this below.
  out->keep_alive = version == "HTTP/1.1";

  size_t q = out->target.find('?');
  // Cut at the '?' before decoding, so that an encoded %3F stays part of the path. The query is
  // kept encoded and decoded value by value in query_param.
  out->path = percent_decode(std::string_view(out->target).substr(0, q));
  if (q != std::string::npos) out->query = out->target.substr(q + 1);

  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // The last header line has no line break of its own, as the caller cut the head there; it runs
    // to the end, and pos then passes head.size() and ends the loop.
    if (end == std::string_view::npos) end = head.size();
    std::string_view header_line = head.substr(pos, end - pos);
    pos = end + 2;
    if (header_line.empty()) continue;
    size_t colon = header_line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    // Names are stored in lower case, which lets the lookups compare them exactly.
    out->headers.emplace_back(to_lower(trim(header_line.substr(0, colon))),
                              std::string(trim(header_line.substr(colon + 1))));
  }

  // Repeats of one length are allowed; two different ones leave the end
  // of the body in doubt.
  const std::string* length = nullptr;
  for (const auto& [name, value] : out->headers) {
    if (name != "content-length") continue;
    // Compared as text, so "5" and "05" count as different and are refused.
    if (length != nullptr && value != *length) return false;
    length = &value;
  }
  if (length != nullptr) {
    int64_t value = -1;
    auto [ptr, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    // The whole value must be digits: "12abc" stops from_chars early, an empty value gives an
    // error, and a number too large for int64_t is reported as out of range.
    if (ec != std::errc() || ptr != length->data() + length->size() || value < 0) return false;
    out->content_length = value;
  }
  if (const std::string* connection = out->header("connection")) {
    std::string value = to_lower(*connection);
    // Only the exact single values are recognized; a list such as "keep-alive, upgrade" leaves the
    // version's default in place.
    if (value == "close") out->keep_alive = false;
    if (value == "keep-alive") out->keep_alive = true;
  }
  if (const std::string* expect = out->header("expect")) {
    out->expects_continue = to_lower(*expect) == "100-continue";
  }
  return true;
}

// lower_name must be in lower case, as the stored names are. With repeated headers the first one
// wins. The pointer is into headers and lasts only as long as that vector is unchanged.
const std::string* HttpRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

// The first pair with the name wins. A missing parameter, "name" and "name=" all give an empty
// string. Names are compared without decoding, values are decoded after the split, so an encoded
// '&' inside a value does not end it.
std::string HttpRequest::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (key == name) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
  }
  return {};
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the '%'. "%2F" gives 2 * 16 + 15 = 47, a slash; "%4" at the end
    // and "%zz" are copied as they stand. A '+' is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Leaves letters, digits and "-._~" as they are. keep_slash serves whole paths, whose separators
// must survive.
std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // A plain char may be negative, which isalnum must not be given and which would make the shift
    // below index outside kHex. The byte 0xE9 becomes "%E9".
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

const char* http_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // The status line is still well formed with an empty reason, since send_head writes the space
    // before it.
    default: return "";
  }
}

// ---------------------------------------------------------------- exchange

HttpExchange::HttpExchange(HttpServer* server, asio::ip::tcp::socket* socket, HttpRequest request,
                           std::string leftover)
    : server_(server),
      socket_(socket),
      request_(std::move(request)),
      leftover_(std::move(leftover)),
      body_remaining_(request_.content_length) {}

// After the first failed write broken_ stays set and later writes fail at once without touching
// the socket.
bool HttpExchange::write_all(const char* data, size_t n) {
  if (broken_) return false;
  asio::error_code ec;
  asio::write(*socket_, asio::buffer(data, n), ec);
  if (ec) {
    broken_ = true;
    return false;
  }
  return true;
}

bool HttpExchange::write_raw(std::string_view bytes) { return write_all(bytes.data(), bytes.size()); }

// Returns at most n bytes, often fewer, so callers loop until 0. That 0 also marks the end of the
// body; body_failed_ is set when waiting or reading failed.
size_t HttpExchange::read_body(char* out, size_t n) {
  if (body_remaining_ <= 0 || n == 0 || broken_) return 0;
  // A client that sent "Expect: 100-continue" may hold its body back until it hears from us, so
  // the line goes out before the first wait. Once the final head is sent it would come too late.
  if (request_.expects_continue && !continue_sent_ && !head_sent_ && !send_continue()) {
    body_failed_ = true;
    return 0;
  }
  // Never asks for more than the body has left, so bytes of a following request stay in leftover_
  // or in the socket.
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), body_remaining_));
  if (shaping.rate_bytes_per_sec > 0) {
    // A slow reader: the client's upload moves at the rate.
    want = pace(want, request_.content_length - body_remaining_, &read_pacing_start_ns_);
    if (want == 0) {
      body_failed_ = true;
      return 0;
    }
  }
  size_t got = 0;
  // Bytes that arrived together with the head come first; the socket is read only when they are
  // used up.
  if (!leftover_.empty()) {
    got = std::min(want, leftover_.size());
    std::memcpy(out, leftover_.data(), got);
    leftover_.erase(0, got);
  } else {
    if (!wait_readable(*socket_, server_->limits_.body_timeout_ms)) {
      body_failed_ = true;
      close_connection(true);
      return 0;
    }
    asio::error_code ec;
    got = socket_->read_some(asio::buffer(out, want), ec);
    if (ec || got == 0) {
      body_failed_ = true;
      broken_ = true;
      return 0;
    }
  }
  body_remaining_ -= static_cast<int64_t>(got);
  return got;
}

// Reads and discards the rest of the body so that the connection can be kept. A rest larger than
// limit is left unread, and send_head then closes the connection instead.
bool HttpExchange::drain_body(int64_t limit) {
  if (body_remaining_ > limit) return false;
  char buffer[4096];
  while (body_remaining_ > 0) {
    if (read_body(buffer, sizeof buffer) == 0) return false;
  }
  return true;
}

bool HttpExchange::send_continue() {
  // Asking again is harmless: the line is sent at most once, and only to a client that expects it.
  if (!request_.expects_continue || continue_sent_) return !broken_;
  continue_sent_ = true;
  return write_raw(kContinueLine);
}

// length is the true body size; the client is told that size changed by shaping. Everything that
// decides close_after_ comes before the header text, which must announce the closing.
bool HttpExchange::send_head(int status, const HttpHeaders& headers, int64_t length) {
  head_sent_ = true;
  status_ = status;
  for (int i = 0; i < shaping.extra_continues; ++i) {
    if (!write_raw(kContinueLine)) return false;
  }
  // A body the client sent and we did not read leaves the connection in an
  // unknown state: answer and close.
  if (body_remaining_ > 0) close_after_ = true;
  if (!request_.keep_alive) close_after_ = true;
  // A 10-byte body with a delta of 1 is announced as 11, and with -4 as 6; a delta of -20 is held
  // at 0.
  announced_length_ = std::max<int64_t>(0, length + shaping.length_delta);
  // With a false length or a planned cut the client can't tell where the next response would
  // start, so the connection can't be reused.
  if (announced_length_ != length || shaping.drop_after >= 0) close_after_ = true;

  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + http_reason(status) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(announced_length_) + "\r\n";
  if (close_after_) head += "Connection: close\r\n";
  head += "\r\n";
  return write_raw(head);
}

// Sends the data in pieces, each cut short at the nearest limit: the announced length, the drop
// point, the stall point or the pace. May be called repeatedly for one response, since all
// positions count from body_written_ and not from data.
bool HttpExchange::send_body(const char* data, size_t n) {
  while (n > 0) {
    if (broken_) return false;
    // Never more than announced: a negative length delta truncates.
    int64_t room = announced_length_ - body_written_;
    // The surplus is dropped and reported as success, so a handler need not know about the
    // truncation.
    if (room <= 0) return true;
    size_t piece = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), room));
    if (shaping.drop_after >= 0) {
      int64_t before_drop = shaping.drop_after - body_written_;
      if (before_drop <= 0) {
        close_connection(true);
        return false;
      }
      piece = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece), before_drop));
    }
    if (shaping.stall_after >= 0) {
      int64_t before_stall = shaping.stall_after - body_written_;
      if (before_stall <= 0) {
        // Cleared before the pause so that the stall happens once. With stall_after 40 and 100
        // bytes to send, the first 40 go out, the loop comes back here with nothing left before
        // the stall, pauses, and then sends the other 60.
        shaping.stall_after = -1;
        if (!sleep_ms(shaping.stall_ms)) {
          close_connection(true);
          return false;
        }
        continue;
      }
      piece = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece), before_stall));
    }
    if (shaping.rate_bytes_per_sec > 0) {
      piece = pace(piece, body_written_, &pacing_start_ns_);
      // pace returns 0 only when the server is stopping, and has then already cut the connection.
      if (piece == 0) return false;
    }
    if (!write_all(data, piece)) return false;
    body_written_ += static_cast<int64_t>(piece);
    data += piece;
    n -= piece;
  }
  // A stall or cut placed exactly at the end of what was written so far
  // happens now, before the caller's next piece or the end of the response.
  if (shaping.drop_after >= 0 && body_written_ >= shaping.drop_after) {
    close_connection(true);
    return false;
  }
  return !broken_;
}

// Sends a complete response. Handlers that produce the body in parts call send_head with the full
// size and then send_body for each part.
bool HttpExchange::send(int status, const HttpHeaders& headers, std::string_view body) {
  if (!send_head(status, headers, static_cast<int64_t>(body.size()))) return false;
  if (body.empty()) {
    // A stall or cut at byte 0 of an empty body still applies.
    if (shaping.drop_after == 0) {
      close_connection(true);
      return false;
    }
    if (shaping.stall_after == 0 && !sleep_ms(shaping.stall_ms)) return false;
    return true;
  }
  return send_body(body.data(), body.size());
}

// With now false the connection is only marked, and serve ends it after the response. With now
// true both directions are shut down at once and broken_ stops further reads and writes. The
// descriptor itself stays open until serve closes it.
void HttpExchange::close_connection(bool now) {
  close_after_ = true;
  if (now && !broken_) {
    asio::error_code ec;
    socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    broken_ = true;
  }
}

// False when the server began to stop before the time was up.
bool HttpExchange::sleep_ms(int64_t ms) { return server_->wait_for_stop(ms); }

// Waits until the next piece may move and returns its size, from 1 to want. done is the number of
// bytes already moved and *start_ns the time of the first call, negative until then.
size_t HttpExchange::pace(size_t want, int64_t done, int64_t* start_ns) {
  // Pieces of a twentieth of a second keep the rate even within a second.
  int64_t rate = shaping.rate_bytes_per_sec;
  // At 1000 bytes per second a piece is at most 50 bytes. At 10 the division gives 0, and the
  // lower bound of 1 keeps the transfer moving.
  size_t piece = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), std::max<int64_t>(1, rate / 20)));
  int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch()).count();
  if (*start_ns < 0) *start_ns = now_ns;
  // The piece may move once the time for every byte up to its end has passed.
  long double end_bytes = static_cast<long double>(done) + static_cast<long double>(piece);
  // Reckoned from the start and not from the previous piece, so small delays do not add up: at
  // 1000 bytes per second the first 50 bytes are due after 50 ms and the next 50 after 100 ms. In
  // int64_t the product would overflow beyond about 9.2 GB, hence long double.
  auto due_ns = *start_ns + static_cast<int64_t>(end_bytes * 1e9L / static_cast<long double>(rate));
  // Rounded up to whole milliseconds, so a piece never moves early.
  if (due_ns > now_ns && !sleep_ms((due_ns - now_ns + 999999) / 1000000)) {
    close_connection(true);
    return 0;
  }
  return piece;
}

const HttpServerLimits& HttpExchange::limits() const { return server_->limits_; }

// Hands the raw socket to the handler, as for a protocol upgrade. head_sent_ keeps serve from
// adding a 500, and close_after_ ends its loop. The connection still owns the socket and closes it
// once the handler returns, so the caller must finish with it before then. *leftover receives
// bytes already read from the client, which must be handled before reading the socket.
asio::ip::tcp::socket* HttpExchange::take_over(std::string* leftover) {
  head_sent_ = true;
  status_ = 101;
  close_after_ = true;
  *leftover = std::move(leftover_);
  leftover_.clear();
  return socket_;
}

// ------------------------------------------------------------------ server

HttpServer::HttpServer(HttpHandler handler, HttpServerLimits limits)
    : handler_(std::move(handler)), limits_(limits), acceptor_(io_) {}

HttpServer::~HttpServer() { stop(); }

// Each step runs only if those before it succeeded, so ec holds the first failure. Port 0 lets the
// system choose, and port_ then holds the real number.
bool HttpServer::start(uint16_t port, std::string* error) {
  asio::error_code ec;
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
    asio::error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  port_ = acceptor_.local_endpoint(ec).port();
  accept_thread_ = std::thread([this] { accept_loop(); });
  // Noted only now, when accept_thread_ is joinable; stop does nothing for a server without that
  // thread.
  note_running(this);
  return true;
}

// A second call returns early, because the accept thread is no longer joinable. Must not be called
// from a handler, since it joins the connection threads, the caller's own among them.
void HttpServer::stop() {
  forget_running(this);
  if (!accept_thread_.joinable()) return;
  {
    // Set under the mutex of wait_for_stop; otherwise a thread that had just checked the flag
    // could miss the notification and sleep its full time.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // Shutting the listening socket down wakes the blocked accept.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // Joined before the connections are gathered, so that no new one can be added afterwards.
  accept_thread_.join();
  asio::error_code ec;
  acceptor_.close(ec);

  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    for (auto& connection : connections_) {
      // Wakes a connection thread blocked in a read or a write; the thread
      // still owns and closes its socket.
      ::shutdown(connection->socket.native_handle(), SHUT_RDWR);
    }
    connections.swap(connections_);
  }
  // Joined without the lock, because serve takes connections_mutex_ on its way out.
  for (auto& connection : connections) connection->thread.join();
}

// Sleeps for ms, a negative value counting as 0. True when the time passed undisturbed, false once
// the server is stopping.
bool HttpServer::wait_for_stop(int64_t ms) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  stop_cv_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(ms, 0)),
                    [this] { return stopping_.load(); });
  return !stopping_.load();
}

// Runs on the accept thread, so ended connections stay in the list until another client arrives.
// The joins are short, as setting done is the last step of serve.
void HttpServer::reap_finished_connections() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : finished) connection->thread.join();
}

void HttpServer::accept_loop() {
  while (!stopping_.load()) {
    asio::ip::tcp::socket socket(io_);
    asio::error_code ec;
    acceptor_.accept(socket, ec);
    if (stopping_.load()) break;
    if (ec) {
      logger->warn("accept failed: {}", ec.message());
      // Keeps a lasting error, such as running out of descriptors, from turning the loop into a
      // busy spin; a stop ends the wait early.
      wait_for_stop(10);
      continue;
    }
    // Done before the limit is checked, so that ended connections don't count towards it.
    reap_finished_connections();
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    std::lock_guard<std::mutex> lock(connections_mutex_);
    if (stopping_.load()) break;
    if (connections_.size() >= limits_.max_connections) {
      refuse(&socket);
      continue;
    }
    auto connection = std::make_unique<Connection>(std::move(socket));
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    // Started with the lock held: serve needs the same lock to set done, so neither the reaper nor
    // stop can see this entry before its thread member is assigned. raw stays valid as the list
    // holds pointers.
    raw->thread = std::thread([this, raw] { serve(raw); });
  }
}

void HttpServer::refuse(asio::ip::tcp::socket* socket) {
  logger->warn("{} connections open, refusing another", limits_.max_connections);
  answer_and_close(*socket, 503);
  asio::error_code ec;
  socket->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket->close(ec);
}

// Fills *buffer until it holds a whole head; *head_end becomes the position of the blank line. A
// request already waiting in the buffer is found without reading the socket. False means the
// connection is to end, with any answer already sent.
bool HttpServer::read_head(asio::ip::tcp::socket& socket, std::string* buffer, size_t* head_end) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits_.head_timeout_ms);
  char piece[kReadPieceBytes];
  size_t searched = 0;
  while ((*head_end = buffer->find("\r\n\r\n", searched)) == std::string::npos) {
    if (buffer->size() >= kMaxHttpHeadBytes) break;
    // The blank line may straddle the next piece.
    searched = buffer->size() < 3 ? 0 : buffer->size() - 3;
    // The idle limit applies while nothing of a request has come. After that the time left until
    // one deadline for the whole head counts, so sending a byte now and then does not extend it.
    int64_t wait_ms = limits_.idle_timeout_ms;
    if (!buffer->empty()) {
      wait_ms = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    }
    if (!wait_readable(socket, wait_ms)) {
      // Silence between requests ends the connection quietly; silence
      // inside a head is answered.
      if (!buffer->empty()) answer_and_close(socket, 408);
      return false;
    }
    // The first bytes have just arrived, so the head's time starts here and not when the wait for
    // them began.
    if (buffer->empty()) deadline = Clock::now() + std::chrono::milliseconds(limits_.head_timeout_ms);
    asio::error_code ec;
    size_t got = socket.read_some(asio::buffer(piece, sizeof piece), ec);
    if (ec || got == 0) return false;
    buffer->append(piece, got);
  }
  // The second test catches a head whose end was found but lies beyond the limit, as the last
  // piece can carry the buffer past it.
  if (*head_end == std::string::npos || *head_end + 4 > kMaxHttpHeadBytes) {
    answer_and_close(socket, 431);
    return false;
  }
  return true;
}

// Body of a connection's thread: one request per turn, until the client, the handler or stop ends
// it.
void HttpServer::serve(Connection* connection) {
  asio::ip::tcp::socket& socket = connection->socket;
  std::string buffer;
  while (!stopping_.load()) {
    size_t head_end = 0;
    if (!read_head(socket, &buffer, &head_end)) break;

    HttpRequest request;
    if (!parse_http_head(std::string_view(buffer).substr(0, head_end), &request)) {
      answer_and_close(socket, 400);
      break;
    }
    // May hold the start of the body, and after it the next request of a client that does not wait
    // for answers.
    std::string leftover = buffer.substr(head_end + 4);
    buffer.clear();

    HttpExchange exchange(this, &socket, std::move(request), std::move(leftover));
    const std::string* transfer_encoding = exchange.request().header("transfer-encoding");
    if (transfer_encoding != nullptr) {
      // Without support for chunks the end of the body is unknown, so nothing after the head can
      // be read as a request and the connection has to close.
      exchange.send(501, {}, "chunked request bodies are not supported\n");
      exchange.close_connection(false);
    } else {
      handler_(exchange);
      if (!exchange.head_sent()) exchange.send(500, {}, "no response\n");
    }
    // The response must have been complete and the body fully read for the
    // connection to carry another request.
    if (exchange.broken_ || exchange.close_after_ || exchange.body_remaining_ > 0 ||
        exchange.body_written_ != exchange.announced_length_) {
      break;
    }
    // What the body did not use is the start of the next request, and read_head searches it first.
    buffer = std::move(exchange.leftover_);
  }
  // Closed under the lock, so that stop never shuts down a descriptor
  // number that has meanwhile been reused.
  std::lock_guard<std::mutex> lock(connections_mutex_);
  asio::error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
  // Must stay last: from here on the reaper may take the connection out of the list and destroy it
  // after the join.
  connection->done = true;
}

}  // namespace test_server

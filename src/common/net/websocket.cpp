// The websocket client over websocketpp. Only this file (and the server's)
// include the library: each takes seconds to compile.
#include "common/net/websocket.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/ssl/host_name_verification.hpp>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "abstract/base/assert.h"
#include "abstract/types/refusal_log.h"
#include "abstract/utils/log_text.h"
#include "abstract/base/box.h"
#include "common/io_context.h"
#include "common/net/tcp_endpoint.h"

namespace {

using PlainClient = websocketpp::client<websocketpp::config::asio_client>;
using TlsClient = websocketpp::client<websocketpp::config::asio_tls_client>;
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
using MessagePtr = websocketpp::config::asio_client::message_type::ptr;

constexpr std::string_view PROTOCOL_HEADER = "Sec-Websocket-Protocol";
constexpr std::string_view PROTOCOL_SEPARATOR = ", ";
// URLs that go over TLS, by exact (case-sensitive) prefix.
constexpr std::string_view TLS_PREFIXES[] = {"wss://", "https://"};
// A binary frame shorter than the message header cannot be a Message.
constexpr size_t MIN_MESSAGE_BYTES = 4;
// Close code reported when the library no longer knows the connection.
constexpr int CLOSE_CODE_CONNECTION_GONE = 1;
// The library tells nobody when its queue drains, so a sender waiting for
// room is answered by looking again this often.
constexpr auto SEND_READY_POLL_INTERVAL = std::chrono::microseconds(500);
// Received messages wait for the main loop in its queue. While more than
// this waits, the socket thread waits too and reads nothing (the peer's
// sends then wait in the kernel's buffers and its own), so that a main
// loop that falls behind a fast peer holds a bounded backlog instead of
// everything the peer sends.
constexpr uint64_t RECEIVE_BACKLOG_PAUSE_BYTES = 16u << 20;
// Reading goes on once the waiting messages are down to this.
constexpr uint64_t RECEIVE_BACKLOG_RESUME_BYTES = 4u << 20;

std::mutex extra_ca_file_mutex;
std::string extra_ca_file;  // guarded by extra_ca_file_mutex

}  // namespace

struct Websocket {
  asio::io_context socket_context;
  std::optional<WorkGuard> work_guard;
  std::thread thread;
  bool is_tls = false;
  std::string tls_host;  // the URL's host, checked against the certificate
  TlsClient tls_endpoint;
  PlainClient plain_endpoint;
  websocketpp::connection_hdl connection;
  IWebsocketDelegate* delegate = nullptr;
  std::mutex send_pool_mutex;
  std::deque<std::shared_ptr<Box<Message>>> send_pool;  // guarded by send_pool_mutex
  // Bytes queued by websocket_send_message that the socket thread has not
  // yet handed to the library.
  std::atomic<uint64_t> posted_bytes{0};
  // The library's own queue, as last seen on the socket thread.
  std::atomic<uint64_t> library_bytes{0};
  // Socket thread only: a pending websocket_notify_send_ready.
  asio::steady_timer send_ready_timer{socket_context};
  bool send_ready_wanted = false;
  uint64_t send_ready_low_water = 0;
  // Socket thread only: frames refused on this connection (refusal_log.h).
  RefusalLogLimit refusals;
  // Bytes of received messages posted to the main loop and not yet handed
  // to the delegate. While it is above RECEIVE_BACKLOG_PAUSE_BYTES the
  // socket thread waits on receive_drained (it reads nothing meanwhile)
  // until the main loop has brought it down or websocket_free ends the
  // wait.
  std::atomic<uint64_t> receive_backlog{0};
  std::mutex receive_mutex;
  std::condition_variable receive_drained;
  bool receive_wait_ended = false;  // guarded by receive_mutex
};

namespace {

bool url_uses_tls(ConstArray<char> url) {
  std::string_view text = to_string_view(url);
  for (std::string_view prefix : TLS_PREFIXES) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

std::string join_protocol_names(ConstArray<Message::Protocol> protocols) {
  std::string joined;
  for (Message::Protocol protocol : protocols) {
    if (!joined.empty()) joined += PROTOCOL_SEPARATOR;
    joined += to_string_view(Message::protocol_to_string(protocol));
  }
  return joined;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r\n";
  size_t first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(SPACE);
  return text.substr(first, last - first + 1);
}

// Some servers answer the subprotocol twice ("X, X"); that counts as X.
std::string_view collapse_doubled_protocol(std::string_view value) {
  size_t comma = value.find(',');
  if (comma == std::string_view::npos || value.find(',', comma + 1) != std::string_view::npos) return value;
  std::string_view first = value.substr(0, comma);
  if (trim(first) != trim(value.substr(comma + 1))) return value;
  return first;
}

// Runs call(delegate) on the thread the current delegate asks for. A posted
// call reaches the delegate current when it runs.
template <typename Call>
void dispatch(Websocket* websocket, Call&& call) {
  if (websocket->delegate->desired_thread() == 0) {
    call(websocket->delegate);
    return;
  }
  io_context_post([websocket, call = std::forward<Call>(call)]() mutable { call(websocket->delegate); });
}

void websocket_run_thread(Websocket* websocket) {
  // An error escaping the loop ends the process: the socket thread has no
  // one to report to.
  websocket->socket_context.run();
}

std::shared_ptr<asio::ssl::context> ws_handle_tls_init(Websocket* websocket, websocketpp::connection_hdl) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tlsv12_client);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(tls->native_handle(), TLS1_2_VERSION);
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
  // The drive token travels over this socket: only a certificate that
  // chains to a trusted CA and names the URL's host is accepted. The
  // library itself sends the host as the TLS server name.
  asio::error_code ec;
  tls->set_default_verify_paths(ec);
  if (ec) spdlog::error("could not load the system trust store: {}", ec.message());
  std::string ca_file;
  {
    std::lock_guard<std::mutex> lock(extra_ca_file_mutex);
    ca_file = extra_ca_file;
  }
  if (!ca_file.empty()) {
    tls->load_verify_file(ca_file, ec);
    if (ec) spdlog::error("could not load CA file {}: {}", ca_file, ec.message());
  }
  tls->set_verify_mode(asio::ssl::verify_peer);
  tls->set_verify_callback(asio::ssl::host_name_verification(websocket->tls_host));
  return tls;
}

template <typename Endpoint>
void ws_handle_open(Websocket* websocket, Endpoint* endpoint, websocketpp::connection_hdl handle) {
  websocket->connection = handle;
  std::string answer;
  websocketpp::lib::error_code ec;
  auto connection = endpoint->get_con_from_hdl(handle, ec);
  if (!ec) answer = connection->get_response_header(std::string(PROTOCOL_HEADER));
  std::string_view chosen = collapse_doubled_protocol(answer);
  Message::Protocol protocol = Message::protocol_from_string(str(chosen));
  if (protocol == Message::PROTOCOL_NONE) {
    // The connection stays open: closing it is the delegate's business.
    spdlog::critical("server chose invalid protocol: {}", text_for_log(chosen));
    dispatch(websocket, [websocket](IWebsocketDelegate* delegate) { delegate->on_error(websocket); });
    return;
  }
  dispatch(websocket, [websocket, protocol](IWebsocketDelegate* delegate) { delegate->on_open(websocket, protocol); });
}

void ws_handle_message(Websocket* websocket, websocketpp::connection_hdl, MessagePtr frame) {
  const std::string& payload = frame->get_payload();
  if (frame->get_opcode() != websocketpp::frame::opcode::binary) {
    if (websocket->refusals.count(spdlog::default_logger_raw())) {
      spdlog::critical("received string message: '{}', ignoring...", text_for_log(payload));
    }
    return;
  }
  if (payload.size() < MIN_MESSAGE_BYTES) {
    if (websocket->refusals.count(spdlog::default_logger_raw())) {
      spdlog::critical("received a message that's too small, ignoring...");
    }
    return;
  }
  if (websocket->delegate->desired_thread() == 0) {
    auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
    websocket->delegate->on_message(websocket, reinterpret_cast<const Message*>(bytes), {payload.size(), bytes});
    return;
  }
  // The library's buffer is gone when the posted call runs. A vector of
  // u32 keeps the copy aligned for the message header.
  auto copy = std::make_shared<std::vector<uint32_t>>((payload.size() + 3) / 4);
  std::memcpy(copy->data(), payload.data(), payload.size());
  size_t size = payload.size();
  uint64_t backlog = websocket->receive_backlog.fetch_add(size) + size;
  io_context_post([websocket, copy, size] {
    auto* bytes = reinterpret_cast<const uint8_t*>(copy->data());
    websocket->delegate->on_message(websocket, reinterpret_cast<const Message*>(bytes), {size, bytes});
    uint64_t left = websocket->receive_backlog.fetch_sub(size) - size;
    if (left <= RECEIVE_BACKLOG_RESUME_BYTES && left + size > RECEIVE_BACKLOG_RESUME_BYTES) {
      // Under the lock, so that a wait about to begin cannot miss it.
      std::lock_guard<std::mutex> lock(websocket->receive_mutex);
      websocket->receive_drained.notify_all();
    }
  });
  if (backlog > RECEIVE_BACKLOG_PAUSE_BYTES) {
    // Backpressure: the peer's sends wait in the socket buffers until the
    // main loop has caught up.
    std::unique_lock<std::mutex> lock(websocket->receive_mutex);
    websocket->receive_drained.wait(lock, [websocket] {
      return websocket->receive_wait_ended || websocket->receive_backlog.load() <= RECEIVE_BACKLOG_RESUME_BYTES;
    });
  }
}

void ws_handle_fail(Websocket* websocket, websocketpp::connection_hdl) {
  dispatch(websocket, [websocket](IWebsocketDelegate* delegate) { delegate->on_error(websocket); });
}

template <typename Endpoint>
void ws_handle_close(Websocket* websocket, Endpoint* endpoint, websocketpp::connection_hdl handle) {
  int code = CLOSE_CODE_CONNECTION_GONE;
  std::string reason;
  websocketpp::lib::error_code ec;
  auto connection = endpoint->get_con_from_hdl(handle, ec);
  if (!ec) {
    code = connection->get_remote_close_code();
    reason = connection->get_remote_close_reason();
  }
  dispatch(websocket, [websocket, code, reason = std::move(reason)](IWebsocketDelegate* delegate) {
    delegate->on_close(websocket, code, str(reason));
  });
}

// Stops and joins the socket thread of a Websocket that was never handed
// out, then deletes it.
void reclaim_unopened(Websocket* websocket) {
  websocket->work_guard.reset();
  websocket->socket_context.stop();
  if (websocket->thread.joinable()) websocket->thread.join();
  delete websocket;
}

// Steps 3 to 6 of opening on the chosen endpoint. False when no connection
// can be made for the URL. Throws what the library throws.
template <typename Endpoint>
bool open_on_endpoint(Websocket* websocket, Endpoint* endpoint, const std::string& url,
                      const std::string& protocol_header) {
  using websocketpp::lib::placeholders::_1;
  using websocketpp::lib::placeholders::_2;
  endpoint->clear_access_channels(websocketpp::log::alevel::all);
  endpoint->clear_error_channels(websocketpp::log::elevel::all);
  endpoint->init_asio(&websocket->socket_context);
  // A permanent work guard: the thread's run only returns at websocket_free.
  websocket->work_guard.emplace(asio::make_work_guard(websocket->socket_context));
  websocket->thread = std::thread(websocket_run_thread, websocket);

  if constexpr (std::is_same_v<Endpoint, TlsClient>) {
    endpoint->set_tls_init_handler(websocketpp::lib::bind(ws_handle_tls_init, websocket, _1));
  }
  endpoint->set_open_handler(websocketpp::lib::bind(ws_handle_open<Endpoint>, websocket, endpoint, _1));
  endpoint->set_message_handler(websocketpp::lib::bind(ws_handle_message, websocket, _1, _2));
  endpoint->set_fail_handler(websocketpp::lib::bind(ws_handle_fail, websocket, _1));
  endpoint->set_close_handler(websocketpp::lib::bind(ws_handle_close<Endpoint>, websocket, endpoint, _1));

  // The library asks for the TLS context while it creates the connection.
  websocket->tls_host = websocketpp::uri(url).get_host();
  websocketpp::lib::error_code ec;
  auto connection = endpoint->get_connection(url, ec);
  if (ec) {
    spdlog::critical("could not create connection because: {}", ec.message());
    return false;
  }
  connection->replace_header(std::string(PROTOCOL_HEADER), protocol_header);
  endpoint->connect(connection);
  return true;
}

}  // namespace

Websocket* websocket_open(IWebsocketDelegate* delegate, ConstArray<char> url,
                          ConstArray<Message::Protocol> protocols) {
  std::string protocol_header = join_protocol_names(protocols);
  auto* websocket = new Websocket;
  websocket->is_tls = url_uses_tls(url);
  websocket->delegate = delegate;
  std::string url_text(to_string_view(url));
  bool opened = false;
  try {
    opened = websocket->is_tls
                 ? open_on_endpoint(websocket, &websocket->tls_endpoint, url_text, protocol_header)
                 : open_on_endpoint(websocket, &websocket->plain_endpoint, url_text, protocol_header);
  } catch (const std::exception& e) {
    spdlog::critical("websocket init error: {}", e.what());
  }
  if (!opened) {
    // The thread is already running; without this every failed reconnect
    // would leave one behind.
    reclaim_unopened(websocket);
    return nullptr;
  }
  return websocket;
}

void websocket_send_message(Websocket* websocket, const Message* message) {
  VEMRAFS_ASSERT(message != nullptr);
  std::shared_ptr<Box<Message>> buffer;
  {
    std::lock_guard<std::mutex> lock(websocket->send_pool_mutex);
    if (!websocket->send_pool.empty()) {
      buffer = std::move(websocket->send_pool.front());
      websocket->send_pool.pop_front();
    }
  }
  if (!buffer) buffer = std::make_shared<Box<Message>>();
  buffer->store(message);
  const uint64_t size = Message::size_of(message);
  websocket->posted_bytes += size;
  asio::post(websocket->socket_context, [websocket, buffer, size] {
    websocket_send_message_from_websocket_thread(websocket, buffer->get());
    websocket->posted_bytes -= size;
    std::lock_guard<std::mutex> lock(websocket->send_pool_mutex);
    websocket->send_pool.push_back(buffer);
  });
}

namespace {

template <typename Endpoint>
uint64_t library_queue_bytes(Websocket* websocket, Endpoint* endpoint) {
  websocketpp::lib::error_code ec;
  auto connection = endpoint->get_con_from_hdl(websocket->connection, ec);
  return ec ? 0 : connection->get_buffered_amount();
}

// Socket thread: refreshes what the library holds back.
void refresh_library_bytes(Websocket* websocket) {
  websocket->library_bytes = websocket->is_tls ? library_queue_bytes(websocket, &websocket->tls_endpoint)
                                               : library_queue_bytes(websocket, &websocket->plain_endpoint);
}

// Socket thread: answers a pending notify request once the backlog is
// down to its mark, else looks again after a while.
void check_send_ready(Websocket* websocket) {
  if (!websocket->send_ready_wanted) return;
  refresh_library_bytes(websocket);
  if (websocket_send_backlog(websocket) <= websocket->send_ready_low_water) {
    websocket->send_ready_wanted = false;
    dispatch(websocket, [websocket](IWebsocketDelegate* delegate) { delegate->on_send_ready(websocket); });
    return;
  }
  websocket->send_ready_timer.expires_after(SEND_READY_POLL_INTERVAL);
  websocket->send_ready_timer.async_wait([websocket](const asio::error_code& ec) {
    if (!ec) check_send_ready(websocket);
  });
}

}  // namespace

void websocket_send_message_from_websocket_thread(Websocket* websocket, const Message* message) {
  websocketpp::lib::error_code ec;
  if (websocket->is_tls) {
    websocket->tls_endpoint.send(websocket->connection, message, Message::size_of(message),
                                 websocketpp::frame::opcode::binary, ec);
  } else {
    websocket->plain_endpoint.send(websocket->connection, message, Message::size_of(message),
                                   websocketpp::frame::opcode::binary, ec);
  }
  if (ec) spdlog::error("message send error: {}", ec.message());
  refresh_library_bytes(websocket);
}

uint64_t websocket_send_backlog(Websocket* websocket) {
  return websocket->posted_bytes.load() + websocket->library_bytes.load();
}

void websocket_notify_send_ready(Websocket* websocket, uint64_t low_water) {
  asio::post(websocket->socket_context, [websocket, low_water] {
    websocket->send_ready_timer.cancel();
    websocket->send_ready_wanted = true;
    websocket->send_ready_low_water = low_water;
    check_send_ready(websocket);
  });
}

void websocket_close(Websocket* websocket) {
  asio::post(websocket->socket_context, [websocket] { websocket_close_from_websocket_thread(websocket); });
}

void websocket_close_from_websocket_thread(Websocket* websocket) {
  websocketpp::lib::error_code ec;
  if (websocket->is_tls) {
    websocket->tls_endpoint.close(websocket->connection, websocketpp::close::status::going_away, "", ec);
  } else {
    websocket->plain_endpoint.close(websocket->connection, websocketpp::close::status::going_away, "", ec);
  }
  if (ec) spdlog::critical("websocket close error: {}", ec.message());
}

void websocket_replace_delegate(Websocket* websocket, IWebsocketDelegate* delegate) {
  websocket->delegate = delegate;
}

void websocket_free(Websocket** websocket_in) {
  Websocket* websocket = *websocket_in;
  *websocket_in = nullptr;
  if (!websocket) return;
  {
    // A socket thread waiting for the main loop (this thread) must not be
    // joined while it waits.
    std::lock_guard<std::mutex> lock(websocket->receive_mutex);
    websocket->receive_wait_ended = true;
    websocket->receive_drained.notify_all();
  }
  websocket->work_guard.reset();
  websocket->socket_context.stop();
  websocket->thread.join();
  // Behind every callback already posted for this socket.
  io_context_post([websocket] { delete websocket; });
}

bool websocket_tcp_ends(Websocket* websocket, TcpEndpoint* own, TcpEndpoint* peer) {
  if (websocket->is_tls) return false;
  websocketpp::lib::error_code ec;
  auto connection = websocket->plain_endpoint.get_con_from_hdl(websocket->connection, ec);
  if (ec || !connection) return false;
  asio::error_code error;
  *own = to_tcp_endpoint(connection->get_raw_socket().local_endpoint(error));
  if (error) return false;
  *peer = to_tcp_endpoint(connection->get_raw_socket().remote_endpoint(error));
  return !error;
}

void websocket_set_extra_ca_file(ConstArray<char> path) {
  std::lock_guard<std::mutex> lock(extra_ca_file_mutex);
  extra_ca_file.assign(to_string_view(path));
}

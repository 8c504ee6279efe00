// The loopback websocket server over websocketpp, on the main loop.
#include "common/net/websocket_server.h"

#include <sys/socket.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "abstract/base/assert.h"
#include "abstract/types/refusal_log.h"
#include "abstract/utils/log_text.h"
#include "abstract/base/dynamic_array.h"
#include "common/io_context.h"
#include "common/net/tcp_endpoint.h"
#include "common/logging.h"

namespace {

std::shared_ptr<spdlog::logger> logger = create_logger("rpc");

using ServerEndpoint = websocketpp::server<websocketpp::config::asio>;
using FramePtr = websocketpp::config::asio::message_type::ptr;

// The three protocols fit inline.
constexpr uint64_t INLINE_PROTOCOLS = 4;

}  // namespace

struct WebsocketServerConnection {
  // Compared only as an address, against the object a handle locks to; it is never dereferenced,
  // so it need not keep the connection alive.
  const void* connection;  // the library's connection object, to find an id
  Message::Protocol protocol;
  // A weak pointer in the library, so an entry in this table does not extend the connection's
  // life.
  websocketpp::connection_hdl handle;
  ServerEndpoint* endpoint;  // the listener the peer came in through
  RefusalLogLimit refusals;  // messages refused from the peer (refusal_log.h)
};

struct WebsocketServer {
  enum State { RUNNING = 0, CLOSING = 1, STOPPED = 2 };

  // Moves only forward: websocket_server_stop sets CLOSING, stop_listening sets STOPPED, and
  // nothing leads back to RUNNING.
  int state = RUNNING;
  DynamicArrayFixed<Message::Protocol, INLINE_PROTOCOLS> protocols;
  // One listener per loopback address: 127.0.0.1, then ::1 when the host
  // has IPv6.
  std::vector<std::unique_ptr<ServerEndpoint>> endpoints;
  // Borrowed, never freed here. It must stay usable until on_stopped has been called.
  IWebsocketServerDelegate* delegate = nullptr;
  // Only on_open adds an entry, so a connection refused at the handshake never has an id.
  std::map<int, WebsocketServerConnection> connections;
  int next_id = 1;
  uint16_t port = 0;

  bool on_handshake(ServerEndpoint* endpoint, websocketpp::connection_hdl handle);
  void on_open(ServerEndpoint* endpoint, websocketpp::connection_hdl handle);
  void on_message(websocketpp::connection_hdl handle, FramePtr frame);
  void on_close(websocketpp::connection_hdl handle);
  void on_conn_error(websocketpp::connection_hdl handle);
  int hdl_to_conn_id(websocketpp::connection_hdl handle) const;
  void remove_connection(int id);
  void stop_listening();
};

namespace {

bool peer_is_loopback(ServerEndpoint::connection_ptr connection) {
  asio::error_code ec;
  asio::ip::address address = connection->get_raw_socket().remote_endpoint(ec).address();
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

// The delegate's judgement of the peer; a peer whose ends cannot be read
// is refused.
bool delegate_accepts(IWebsocketServerDelegate* delegate, ServerEndpoint::connection_ptr connection) {
  WebsocketHandshake handshake;
  asio::error_code ec;
  handshake.peer = to_tcp_endpoint(connection->get_raw_socket().remote_endpoint(ec));
  if (ec) return false;
  handshake.server = to_tcp_endpoint(connection->get_raw_socket().local_endpoint(ec));
  if (ec) return false;
  const std::string& origin = connection->get_request_header("Origin");
  // The library answers an empty text for a missing header; an empty
  // Origin is as good as none.
  handshake.has_origin = !origin.empty();
  handshake.origin = str(origin);
  return delegate->accept_handshake(handshake);
}

// Binding to ::1 fails this way on a host without IPv6; the server then
// serves IPv4 loopback only.
bool ipv6_unavailable(const websocketpp::lib::error_code& ec) {
  return ec == std::errc::address_not_available || ec == std::errc::address_family_not_supported;
}

}  // namespace

// Scans the table for the connection object behind the handle. Gives -1 when the object is already
// gone or has no entry; ids start at 1, so -1 cannot be a real one.
int WebsocketServer::hdl_to_conn_id(websocketpp::connection_hdl handle) const {
  auto locked = handle.lock();
  if (!locked) return -1;
  for (const auto& [id, entry] : connections) {
    if (entry.connection == locked.get()) return id;
  }
  return -1;
}

// The library's validate handler: returning false refuses the connection. The loopback test comes
// first, so the delegate is asked only about local peers, and the protocol is negotiated only for
// peers the delegate accepted.
bool WebsocketServer::on_handshake(ServerEndpoint* endpoint, websocketpp::connection_hdl handle) {
  auto connection = endpoint->get_con_from_hdl(handle);
  if (!peer_is_loopback(connection)) return false;
  if (!delegate_accepts(delegate, connection)) return false;
  Message::Protocol chosen = Message::PROTOCOL_NONE;
  for (const std::string& name : connection->get_requested_subprotocols()) {
    Message::Protocol offered = Message::protocol_from_string(str(name));
    // Keeps the greatest protocol both sides know, whatever the order of the offer. If values 1,
    // 3, 2 are offered and the server takes 1 and 2, chosen becomes 1, stays 1 at 3, and ends at
    // 2. This relies on PROTOCOL_NONE being lower than every real protocol.
    if (offered == Message::PROTOCOL_NONE || offered <= chosen) continue;
    for (Message::Protocol accepted : protocols) {
      if (accepted == offered) chosen = offered;
    }
  }
  // Also reached when the client offered no subprotocol at all, so such a client is refused.
  if (chosen == Message::PROTOCOL_NONE) return false;
  websocketpp::lib::error_code ec;
  connection->select_subprotocol(std::string(to_string_view(Message::protocol_to_string(chosen))), ec);
  return !ec;
}

void WebsocketServer::on_open(ServerEndpoint* endpoint, websocketpp::connection_hdl handle) {
  auto connection = endpoint->get_con_from_hdl(handle);
  int id = next_id++;
  // Reads back the name that on_handshake selected; from here on it decides how the peer's frames
  // are validated.
  Message::Protocol protocol = Message::protocol_from_string(str(connection->get_subprotocol()));
  // The entry is stored before the delegate hears of the id, so the delegate can already send to
  // it or close it from inside on_open.
  connections[id] = WebsocketServerConnection{connection.get(), protocol, handle, endpoint, RefusalLogLimit()};
  delegate->on_open(id, protocol);
}

// Turns a frame into a delegate call, or drops it. A refused frame costs the peer only that frame:
// the connection stays open and later frames are judged afresh.
void WebsocketServer::on_message(websocketpp::connection_hdl handle, FramePtr frame) {
  int conn_id = hdl_to_conn_id(handle);
  VEMRAFS_ASSERT_MSG(conn_id != -1, "conn_id != -1");
  const std::string& payload = frame->get_payload();
  // operator[] would insert a blank entry for an unknown id, which is why the assertion has to
  // come first.
  WebsocketServerConnection& connection = connections[conn_id];
  if (frame->get_opcode() != websocketpp::frame::opcode::binary) {
    if (connection.refusals.count(logger.get())) {
      logger->critical("received string message: '{}', ignoring...", text_for_log(payload));
    }
    return;
  }
  auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  // No copy is made: message and received both point into the frame's payload. No field of message
  // may be used until is_valid has checked it against the received length.
  auto* message = reinterpret_cast<const Message*>(bytes);
  ConstArray<uint8_t> received{payload.size(), bytes};
  bool valid;
  {
    // Mutes the validator's own refusal logging when this connection's limit would not log the
    // next refusal, so repeated bad frames cannot flood the log from inside is_valid. The limit is
    // asked here, before count() below records the refusal; the braces end the muting right after
    // the check.
    refusal_log::MuteScope mute(!connection.refusals.next_is_logged());
    valid = Message::is_valid(message, connection.protocol, received);
  }
  if (!valid) {
    if (connection.refusals.count(logger.get())) logger->critical("received malformed message, ignoring...");
    return;
  }
  delegate->on_message(conn_id, message, received);
}

void WebsocketServer::on_close(websocketpp::connection_hdl handle) {
  int id = hdl_to_conn_id(handle);
  if (id == -1) return;
  // The delegate is told while the entry still exists. Removal comes last because, during a stop,
  // removing the last entry calls on_stopped, which must follow this on_close.
  delegate->on_close(id, 0, {});
  remove_connection(id);
}

void WebsocketServer::on_conn_error(websocketpp::connection_hdl handle) {
  int id = hdl_to_conn_id(handle);
  logger->error("connection error: {}", id);
  if (id == -1) {
    // Stopping cancels the pending accept, whose connection fails after
    // on_stopped; the user may have let go of the delegate by then.
    if (state != STOPPED) delegate->on_error();
    return;
  }
  delegate->on_conn_error(id);
  remove_connection(id);
}

// Completes a stop that had to wait for peers. With connections 1 and 2 open, the end of 1 leaves
// the table non-empty and nothing happens; the end of 2 empties it and stops the listeners.
void WebsocketServer::remove_connection(int id) {
  connections.erase(id);
  if (connections.empty() && state == CLOSING) stop_listening();
}

void WebsocketServer::stop_listening() {
  for (auto& endpoint : endpoints) {
    websocketpp::lib::error_code ec;
    // An error is only logged, so a failure on one listener does not keep the other from being
    // stopped or on_stopped from being called.
    endpoint->stop_listening(ec);
    if (ec) spdlog::critical("stop failed: {}", ec.message());
  }
  // Set before the callback, so the delegate may call websocket_server_destroy from inside
  // on_stopped: that function asserts STOPPED and only posts the deletion, leaving this object
  // alive until the call returns.
  state = STOPPED;
  delegate->on_stopped();
}

namespace {

// Sets up one listener on address:port. False (logged) when it cannot
// listen; ipv6_skipped reports a host without IPv6 instead.
bool listen_on(WebsocketServer* wss, const asio::ip::address& address, uint16_t port, bool* ipv6_skipped) {
  using websocketpp::lib::placeholders::_1;
  using websocketpp::lib::placeholders::_2;
  auto endpoint = std::make_unique<ServerEndpoint>();
  // The handlers below are bound to this plain pointer. It stays valid when the unique_ptr moves
  // into the vector, as only the ownership moves.
  ServerEndpoint* raw = endpoint.get();
  raw->clear_access_channels(websocketpp::log::alevel::all);
  raw->clear_error_channels(websocketpp::log::elevel::all);
  // Uses the main loop's context instead of one owned by the endpoint, which is what brings every
  // handler onto the loop's thread.
  raw->init_asio(&context);
  raw->set_validate_handler(websocketpp::lib::bind(&WebsocketServer::on_handshake, wss, raw, _1));
  raw->set_open_handler(websocketpp::lib::bind(&WebsocketServer::on_open, wss, raw, _1));
  raw->set_message_handler(websocketpp::lib::bind(&WebsocketServer::on_message, wss, _1, _2));
  raw->set_close_handler(websocketpp::lib::bind(&WebsocketServer::on_close, wss, _1));
  raw->set_fail_handler(websocketpp::lib::bind(&WebsocketServer::on_conn_error, wss, _1));
  wss->endpoints.push_back(std::move(endpoint));

  websocketpp::lib::error_code ec;
  raw->listen(asio::ip::tcp::endpoint(address, port), ec);
  if (ec && address.is_v6() && ipv6_unavailable(ec)) {
    logger->warn("no IPv6 loopback, listening on 127.0.0.1 only: {}", ec.message());
    wss->endpoints.pop_back();
    *ipv6_skipped = true;
    return true;
  }
  if (ec) {
    logger->critical("bind to port failed: {}", ec.message());
    // The endpoint stays in wss->endpoints; the caller frees it by deleting the server.
    return false;
  }
  return true;
}

}  // namespace

WebsocketServer* websocket_server_start(IWebsocketServerDelegate* delegate, uint16_t port,
                                        ConstArray<Message::Protocol> protocols) {
  logger->info("starting on port {}", port);
  auto* wss = new WebsocketServer;
  wss->delegate = delegate;
  for (Message::Protocol protocol : protocols) wss->protocols.push_back(protocol);

  bool ipv6_skipped = false;
  if (!listen_on(wss, asio::ip::address_v4::loopback(), port, &ipv6_skipped)) {
    delete wss;
    return nullptr;
  }
  // Port 0 picks a free port on the first listener; the second takes the same.
  asio::error_code ec;
  wss->port = wss->endpoints[0]->get_local_endpoint(ec).port();
  if (ec || !listen_on(wss, asio::ip::address_v6::loopback(), wss->port, &ipv6_skipped)) {
    if (ec) logger->critical("bind to port failed: {}", ec.message());
    delete wss;
    return nullptr;
  }
  // Accepting begins only once every address is bound. Until then no accept is pending on the
  // loop, which is why the failures above can delete the server at once.
  for (auto& endpoint : wss->endpoints) {
    websocketpp::lib::error_code start_ec;
    endpoint->start_accept(start_ec);
    if (start_ec) {
      logger->critical("start failed: {}", start_ec.message());
      // The error of the failed start is already logged, so start_ec is reused here and the
      // results of stopping are ignored.
      for (auto& listening : wss->endpoints) listening->stop_listening(start_ec);
      // Accepts already started complete on the loop with the endpoint.
      io_context_post([wss] { delete wss; });
      return nullptr;
    }
  }
  return wss;
}

uint16_t websocket_server_port(const WebsocketServer* wss) { return wss->port; }

void websocket_server_send_message(WebsocketServer* wss, int id, const Message* message) {
  auto found = wss->connections.find(id);
  if (found == wss->connections.end()) {
    logger->error("can't find id: {}", id);
    return;
  }
  websocketpp::lib::error_code ec;
  found->second.endpoint->send(found->second.handle, message, Message::size_of(message),
                               websocketpp::frame::opcode::binary, ec);
  if (ec) logger->error("message send error: {}", ec.message());
}

void websocket_server_close(WebsocketServer* wss, int id) {
  logger->info("closing id: {}", id);
  auto found = wss->connections.find(id);
  if (found == wss->connections.end()) {
    logger->error("can't find id: {}", id);
    return;
  }
  websocketpp::lib::error_code ignored;
  // Only begins the closing handshake. The entry stays in the table until on_close or
  // on_conn_error removes it, and that removal is what a pending stop waits for.
  found->second.endpoint->close(found->second.handle, websocketpp::close::status::going_away, "", ignored);
}

void websocket_server_stop(WebsocketServer* wss) {
  VEMRAFS_ASSERT_MSG(wss != nullptr, "wss != nullptr");
  logger->info("stopping");
  if (wss->state == WebsocketServer::STOPPED) return;
  if (wss->state == WebsocketServer::RUNNING) {
    wss->state = WebsocketServer::CLOSING;
    // The ids are copied first, so that closing does not depend on iterators into a map that the
    // handlers change.
    std::vector<int> ids;
    for (const auto& [id, entry] : wss->connections) ids.push_back(id);
    for (int id : ids) websocket_server_close(wss, id);
  }
  // With no peers, no later event would finish the stop, so it is finished here. Otherwise
  // remove_connection does it after the last peer has gone.
  if (wss->connections.empty()) wss->stop_listening();
}

void websocket_server_destroy(WebsocketServer** wss_in) {
  WebsocketServer* wss = *wss_in;
  *wss_in = nullptr;
  if (!wss) return;
  VEMRAFS_ASSERT_MSG(wss->state == WebsocketServer::STOPPED, "wss->state == STOPPED");
  // Closing the acceptors queued their cancelled accepts on the loop; they
  // still reach the endpoints, so the memory goes after them.
  io_context_post([wss] { delete wss; });
}

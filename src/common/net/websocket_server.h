// Websocket server on the loopback interface: the daemon's endpoint for
// binary Message frames from the command line and the desktop application.
//
// It listens on 127.0.0.1 and ::1 only, accepts a peer only when it offers a
// subprotocol the server knows (the greatest common one is chosen), and
// hands each frame that passes Message::is_valid for the connection's
// protocol to the delegate. Peers are known by connection ids 1, 2, 3, ...
// in the order of completed handshakes; an id is never reused.
//
// Thread safety: none. The server runs on the main loop: every function
// here is called on the loop's thread and every callback arrives there.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "abstract/base/array.h"
#include "abstract/types/message.h"
#include "common/os/socket_owner.h"

struct WebsocketServer;

// A peer whose opening handshake is under way, as the delegate may judge
// it before the connection is accepted.
struct WebsocketHandshake {
  TcpEndpoint peer;    // the client's end of the TCP connection
  TcpEndpoint server;  // the server's end
  bool has_origin = false;
  ConstArray<char> origin;  // the Origin header; valid only during the call
};

// Implemented by the server's user. No virtual destructor.
class IWebsocketServerDelegate {
 public:
  // Connection id passed the handshake and speaks protocol.
  virtual void on_open(int id, Message::Protocol protocol) = 0;
  // A binary frame that passed Message::is_valid; valid only during the call.
  virtual void on_message(int id, const Message* message, ConstArray<uint8_t> bytes) = 0;
  // Connection id closed; code is always 0 and reason empty.
  virtual void on_close(int id, int code, ConstArray<char> reason) = 0;
  // Connection id failed; the id is gone afterwards.
  virtual void on_conn_error(int id) = 0;
  // A connection without an id failed: every connection refused at the
  // handshake or broken before it arrives here.
  virtual void on_error() = 0;
  // The server stopped listening after websocket_server_stop.
  virtual void on_stopped() = 0;
  // Asked for each loopback peer before its handshake completes; false
  // refuses it (it then fails like any refused handshake, through
  // on_error). Every peer is accepted by default.
  virtual bool accept_handshake(const WebsocketHandshake& handshake) {
    (void)handshake;
    return true;
  }
};

// A listening server on port (0: a free port, see websocket_server_port)
// accepting the given protocols. Null when the port cannot be bound or
// accepting cannot start (logged).
WebsocketServer* websocket_server_start(IWebsocketServerDelegate* delegate, uint16_t port,
                                        ConstArray<Message::Protocol> protocols);
inline WebsocketServer* websocket_server_start(IWebsocketServerDelegate* delegate, uint16_t port,
                                               std::initializer_list<Message::Protocol> protocols) {
  return websocket_server_start(delegate, port,
                                ConstArray<Message::Protocol>{protocols.size(), protocols.begin()});
}

// The port the server listens on.
uint16_t websocket_server_port(const WebsocketServer* wss);

// Queues one binary frame of Message::size_of(message) bytes to connection
// id. An unknown id or a send error is logged.
void websocket_server_send_message(WebsocketServer* wss, int id, const Message* message);

// Closes connection id with code 1001; on_close follows.
void websocket_server_close(WebsocketServer* wss, int id);

// Closes every connection and stops listening; on_stopped comes once no
// connection is left (from inside this call when there is none). Does
// nothing on a stopped server. REQUIRES: wss != nullptr.
void websocket_server_stop(WebsocketServer* wss);

// Frees a stopped server and nulls *wss; null does nothing. The memory goes
// back on the main loop, behind the completions the stop queued there.
// REQUIRES: on_stopped has come.
void websocket_server_destroy(WebsocketServer** wss);

// Websocket client: one connection to one peer carrying binary Message
// frames. The drive connection uses it towards the drive server ("wss://"
// or "https://" URLs go over TLS 1.2), the command line's IPC client towards
// the daemon's loopback server.
//
// Each Websocket owns an io_context and a thread that runs it; all protocol
// work happens there. The user sees a plain handle, free functions and a
// delegate whose callbacks run either on the socket thread or on the main
// loop (IWebsocketDelegate::desired_thread).
//
// TLS peers are verified: the certificate must chain to the system trust
// store or to the CA file set with websocket_set_extra_ca_file, and must be
// issued for the URL's host.
//
// Thread safety: websocket_open, websocket_send_message, websocket_close and
// websocket_free may be called from any thread except that websocket_free
// never runs on the socket's own thread. The *_from_websocket_thread calls
// belong to the socket thread.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "abstract/base/array.h"
#include "abstract/types/message.h"
#include "common/os/socket_owner.h"

struct Websocket;

// Implemented by the users of a Websocket. No virtual destructor: the
// delegate's owner decides its life, which must cover every callback.
class IWebsocketDelegate {
 public:
  // The connection is open and the server chose protocol.
  virtual void on_open(Websocket* websocket, Message::Protocol protocol) = 0;
  // One binary frame of at least 4 bytes, not validated. message and bytes
  // both cover the whole payload and are valid only during the call. When
  // calls posted to the main loop pile up (megabytes of them), the socket
  // thread stops reading until the main loop has caught up, so that a fast
  // peer cannot fill memory.
  virtual void on_message(Websocket* websocket, const Message* message, ConstArray<uint8_t> bytes) = 0;
  // An established connection has ended.
  virtual void on_close(Websocket* websocket, int code, ConstArray<char> reason) = 0;
  // The connection could not be established, or the server chose no usable
  // subprotocol (the connection then stays open; closing it is up to the
  // delegate).
  virtual void on_error(Websocket* websocket) = 0;
  // Where callbacks run: 0 directly on the socket thread, anything else
  // posted to the main loop. Asked anew, on the socket thread, at each event.
  virtual int desired_thread() const { return 1; }
  // The send backlog has come down to the mark given to
  // websocket_notify_send_ready. Not called once the connection has ended.
  virtual void on_send_ready(Websocket* websocket) { (void)websocket; }
};

// Starts connecting to url offering protocols (in list order) in the
// request header "Sec-Websocket-Protocol". The first callback is on_open or
// on_error. Null when no connection can be made for the URL or the library
// fails while setting up; nothing is left running then.
Websocket* websocket_open(IWebsocketDelegate* delegate, ConstArray<char> url,
                          ConstArray<Message::Protocol> protocols);
inline Websocket* websocket_open(IWebsocketDelegate* delegate, ConstArray<char> url,
                                 std::initializer_list<Message::Protocol> protocols) {
  return websocket_open(delegate, url, ConstArray<Message::Protocol>{protocols.size(), protocols.begin()});
}

// Queues message for sending; its bytes are copied before the call returns.
// A send that fails (for instance before the open) is logged and dropped.
// REQUIRES: message != nullptr.
void websocket_send_message(Websocket* websocket, const Message* message);
// Sends at once. REQUIRES: on the socket thread.
void websocket_send_message_from_websocket_thread(Websocket* websocket, const Message* message);

// Bytes of messages handed to websocket_send_message that no write to the
// network has taken up yet. A sender that keeps this small before it
// queues more holds at most about twice that in memory: the backlog plus
// the write under way. Any thread.
uint64_t websocket_send_backlog(Websocket* websocket);
// Asks for one on_send_ready as soon as the backlog is at most low_water
// (at once, through the delegate's thread, when it is already). A later
// request replaces an earlier one that has not been answered. Any thread.
void websocket_notify_send_ready(Websocket* websocket, uint64_t low_water);

// Queues a close (code 1001); on_close follows when it completes.
void websocket_close(Websocket* websocket);
// Closes at once. REQUIRES: on the socket thread.
void websocket_close_from_websocket_thread(Websocket* websocket);

// Later events go to delegate. REQUIRES: no callback can run concurrently
// (the caller is on the socket thread, or no event can arrive).
void websocket_replace_delegate(Websocket* websocket, IWebsocketDelegate* delegate);

// Ends the socket thread (no close frame, no further callbacks from it),
// nulls *websocket and deletes the Websocket on the main loop behind every
// callback already posted there. Null does nothing.
// REQUIRES: not on the socket's own thread.
void websocket_free(Websocket** websocket);

// The two ends of an open plain (not TLS) connection: *own this side's,
// *peer the server's. False for a TLS connection or when the socket cannot
// tell. REQUIRES: on the socket thread, from on_open on.
bool websocket_tcp_ends(Websocket* websocket, TcpEndpoint* own, TcpEndpoint* peer);

// Process-wide: a PEM file of CA certificates trusted for TLS connections in
// addition to the system trust store; an empty path trusts only the system
// store. Applies to connections opened afterwards.
void websocket_set_extra_ca_file(ConstArray<char> path);

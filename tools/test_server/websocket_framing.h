// The server side of the websocket protocol (RFC 6455) over one blocking
// socket of the test server's HTTP server: the upgrade answer and the
// frames that follow it.
//
// The test server writes its own framing, as it writes its own HTTP, because
// it must also break the protocol on purpose: answer the subprotocol twice,
// send text frames or frames too short to be a message, cut the connection
// without a close frame. A general-purpose library refuses to do that.
//
// Frames from the client must be masked; fragmented messages are joined;
// pings are answered; a close frame is answered with the same code and
// ends the session. Messages larger than the limit close the connection
// with code 1009. A message's memory grows as its bytes arrive, never
// ahead of them on the strength of an announced length.
//
// A peer that goes silent is cut: while a frame or a fragmented message
// is under way each read waits at most the frame timeout, and the wait
// for a message to begin is bounded by the idle timeout (unbounded by
// default: a connected drive client may stay quiet for as long as it
// likes).
//
// Thread safety: read_message belongs to the connection's own thread; the
// send functions may be called from any thread (they take the write lock,
// so frames never interleave). cut may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include <asio.hpp>

namespace test_server {

// The largest message accepted from a client (a push sends at most
// 1 MiB per multi-object message; single objects may be larger).
constexpr uint64_t kMaxWebsocketMessageBytes = 64 * 1024 * 1024;

// The largest message before the peer has connected: a connect message
// carries a few tokens and texts, nothing larger is expected of a peer
// that has not shown a token yet.
constexpr uint64_t kMaxWebsocketBytesBeforeConnect = 16 * 1024;
// How long a begun frame or fragmented message may stay silent.
constexpr int64_t kWebsocketFrameTimeoutMs = 30 * 1000;

// What a connection accepts from its peer; the drive protocol tightens it
// until the peer has connected.
struct WebsocketLimits {
  uint64_t max_message_bytes = kMaxWebsocketMessageBytes;
  int64_t idle_timeout_ms = -1;  // wait for a message to begin; -1: no limit
  int64_t frame_timeout_ms = kWebsocketFrameTimeoutMs;
};

// Close codes the server sends.
constexpr uint16_t kCloseNormal = 1000;
constexpr uint16_t kCloseGoingAway = 1001;
constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseTooBig = 1009;

enum class WsOpcode : uint8_t {
  CONTINUATION = 0x0,
  TEXT = 0x1,
  BINARY = 0x2,
  CLOSE = 0x8,
  PING = 0x9,
  PONG = 0xA,
};

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key: the
// base64 of the SHA-1 of the key and the protocol's fixed GUID.
std::string websocket_accept_key(std::string_view client_key);

// One received data message.
struct WsMessage {
  WsOpcode opcode = WsOpcode::BINARY;  // TEXT or BINARY
  std::string payload;
};

class WebsocketConnection {
 public:
  // Over socket (not owned; it outlives this object). leftover holds bytes
  // already read past the upgrade request.
  WebsocketConnection(asio::ip::tcp::socket* socket, std::string leftover);
  WebsocketConnection(const WebsocketConnection&) = delete;
  WebsocketConnection& operator=(const WebsocketConnection&) = delete;

  // Writes the "101 Switching Protocols" answer. protocol_header, when not
  // empty, is sent as Sec-WebSocket-Protocol exactly as given.
  bool send_upgrade(std::string_view client_key, std::string_view protocol_header);

  // Applies from the next read_message on.
  void set_limits(const WebsocketLimits& limits) { limits_ = limits; }
  const WebsocketLimits& limits() const { return limits_; }

  // Waits for the next data message. False when the connection ended: a
  // close frame (answered), a protocol error (closed with 1002 or 1009),
  // a read error or a timeout (the connection is cut). *close_code
  // receives the peer's close code, 0 when none was received.
  bool read_message(WsMessage* out, uint16_t* close_code);

  bool send_binary(const void* data, size_t size) { return send_frame(WsOpcode::BINARY, data, size); }
  bool send_text(std::string_view text) { return send_frame(WsOpcode::TEXT, text.data(), text.size()); }
  // Sends a close frame with code and reason; the session ends when the
  // peer's answering close arrives (or the socket fails).
  bool send_close(uint16_t code, std::string_view reason);
  // Cuts the TCP connection without a close frame.
  void cut();
  bool closed() const { return broken_.load() || close_sent_.load(); }

 private:
  bool send_frame(WsOpcode opcode, const void* data, size_t size);
  // Writes the buffers in order. REQUIRES: write_mutex_ held.
  bool write_locked(std::initializer_list<asio::const_buffer> buffers);
  // Reads exactly n bytes into out (after the leftover), waiting at most
  // timeout_ms for each piece (-1: no limit). False on failure or timeout.
  bool read_exact(char* out, size_t n, int64_t timeout_ms);
  // Appends length payload bytes to target, growing it as they arrive.
  bool read_payload(std::string* target, uint64_t length);

  asio::ip::tcp::socket* socket_;
  std::string leftover_;
  WebsocketLimits limits_;
  std::mutex write_mutex_;  // guards writes to socket_
  std::atomic<bool> broken_{false};
  std::atomic<bool> close_sent_{false};
};

}  // namespace test_server

#include "websocket_framing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "socket_wait.h"

namespace test_server {
namespace {

constexpr char kWebsocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr uint8_t kFinBit = 0x80;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kOpcodeMask = 0x0F;
constexpr uint8_t kLength16 = 126;
constexpr uint8_t kLength64 = 127;
// Control frames carry at most 125 payload bytes.
constexpr size_t kMaxControlPayload = 125;
// A payload grows by at most this much ahead of the bytes read into it.
constexpr uint64_t kPayloadPieceBytes = 64 * 1024;

bool is_control(uint8_t opcode) { return opcode >= static_cast<uint8_t>(WsOpcode::CLOSE); }

bool is_known_opcode(uint8_t opcode) {
  switch (static_cast<WsOpcode>(opcode)) {
    case WsOpcode::CONTINUATION:
    case WsOpcode::TEXT:
    case WsOpcode::BINARY:
    case WsOpcode::CLOSE:
    case WsOpcode::PING:
    case WsOpcode::PONG:
      return true;
  }
  return false;
}

// XORs the payload with the repeated 4-byte mask, eight bytes at a time
// (pushes arrive in megabyte messages).
void unmask(char* data, size_t size, const uint8_t mask[4]) {
  uint64_t word_mask;
  for (size_t i = 0; i < sizeof word_mask; ++i) reinterpret_cast<uint8_t*>(&word_mask)[i] = mask[i % 4];
  size_t i = 0;
  for (; i + sizeof word_mask <= size; i += sizeof word_mask) {
    uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    word ^= word_mask;
    std::memcpy(data + i, &word, sizeof word);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ mask[i % 4]);
}

}  // namespace

std::string websocket_accept_key(std::string_view client_key) {
  std::string input(client_key);
  input += kWebsocketGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  EVP_Digest(input.data(), input.size(), digest, &digest_length, EVP_sha1(), nullptr);
  // Base64 of n bytes takes 4 * ceil(n / 3) characters plus the terminator.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_length));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(length));
}

WebsocketConnection::WebsocketConnection(asio::ip::tcp::socket* socket, std::string leftover)
    : socket_(socket), leftover_(std::move(leftover)) {}

bool WebsocketConnection::send_upgrade(std::string_view client_key, std::string_view protocol_header) {
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      websocket_accept_key(client_key) + "\r\n";
  if (!protocol_header.empty()) head += "Sec-WebSocket-Protocol: " + std::string(protocol_header) + "\r\n";
  head += "\r\n";
  std::lock_guard<std::mutex> lock(write_mutex_);
  return write_locked({asio::buffer(head)});
}

bool WebsocketConnection::write_locked(std::initializer_list<asio::const_buffer> buffers) {
  if (broken_.load()) return false;
  asio::error_code ec;
  asio::write(*socket_, buffers, ec);
  if (ec) {
    broken_ = true;
    return false;
  }
  return true;
}

bool WebsocketConnection::send_frame(WsOpcode opcode, const void* data, size_t size) {
  // The header goes out beside the payload, which is not copied.
  uint8_t header[10];
  size_t header_size = 0;
  header[header_size++] = static_cast<uint8_t>(kFinBit | static_cast<uint8_t>(opcode));
  if (size < kLength16) {
    header[header_size++] = static_cast<uint8_t>(size);
  } else if (size <= 0xFFFF) {
    header[header_size++] = kLength16;
    header[header_size++] = static_cast<uint8_t>(size >> 8);
    header[header_size++] = static_cast<uint8_t>(size & 0xFF);
  } else {
    header[header_size++] = kLength64;
    for (int shift = 56; shift >= 0; shift -= 8) header[header_size++] = static_cast<uint8_t>((uint64_t{size} >> shift) & 0xFF);
  }
  std::lock_guard<std::mutex> lock(write_mutex_);
  // Nothing may follow a close frame.
  if (close_sent_.load()) return false;
  if (opcode == WsOpcode::CLOSE) close_sent_ = true;
  return write_locked({asio::buffer(header, header_size), asio::buffer(data, size)});
}

bool WebsocketConnection::send_close(uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason.substr(0, kMaxControlPayload - 2));
  return send_frame(WsOpcode::CLOSE, payload.data(), payload.size());
}

void WebsocketConnection::cut() {
  broken_ = true;
  asio::error_code ec;
  socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

bool WebsocketConnection::read_exact(char* out, size_t n, int64_t timeout_ms) {
  size_t done = 0;
  if (!leftover_.empty()) {
    done = std::min(n, leftover_.size());
    std::memcpy(out, leftover_.data(), done);
    leftover_.erase(0, done);
  }
  while (done < n) {
    if (!wait_readable(*socket_, timeout_ms)) {
      cut();  // silent peer
      return false;
    }
    asio::error_code ec;
    size_t got = socket_->read_some(asio::buffer(out + done, n - done), ec);
    if (ec || got == 0) {
      broken_ = true;
      return false;
    }
    done += got;
  }
  return true;
}

bool WebsocketConnection::read_payload(std::string* target, uint64_t length) {
  while (length > 0) {
    size_t piece = static_cast<size_t>(std::min(length, kPayloadPieceBytes));
    size_t at = target->size();
    target->resize(at + piece);
    if (!read_exact(target->data() + at, piece, limits_.frame_timeout_ms)) return false;
    length -= piece;
  }
  return true;
}

bool WebsocketConnection::read_message(WsMessage* out, uint16_t* close_code) {
  *close_code = 0;
  out->payload.clear();
  bool in_message = false;
  while (true) {
    uint8_t head[2];
    // Only the wait for a message to begin is idle; inside one the peer
    // must keep sending.
    int64_t first_byte_timeout = in_message ? limits_.frame_timeout_ms : limits_.idle_timeout_ms;
    if (!read_exact(reinterpret_cast<char*>(head), 1, first_byte_timeout) ||
        !read_exact(reinterpret_cast<char*>(head) + 1, 1, limits_.frame_timeout_ms)) {
      return false;
    }
    bool fin = head[0] & kFinBit;
    uint8_t opcode = head[0] & kOpcodeMask;
    bool masked = head[1] & kMaskBit;
    uint64_t length = head[1] & 0x7F;
    if (length == kLength16 || length == kLength64) {
      uint8_t bytes[8];
      size_t count = length == kLength16 ? 2 : 8;
      if (!read_exact(reinterpret_cast<char*>(bytes), count, limits_.frame_timeout_ms)) return false;
      length = 0;
      for (size_t i = 0; i < count; ++i) length = length << 8 | bytes[i];
    }
    // Clients must mask every frame; control frames are short and whole.
    if (!masked || !is_known_opcode(opcode) || (is_control(opcode) && (length > kMaxControlPayload || !fin))) {
      send_close(kCloseProtocolError, "protocol error");
      return false;
    }
    // The message so far never exceeds the limit, so the subtraction
    // cannot wrap (an addition would, for lengths near 2^64).
    if (!is_control(opcode) &&
        (out->payload.size() > limits_.max_message_bytes || length > limits_.max_message_bytes - out->payload.size())) {
      send_close(kCloseTooBig, "message too big");
      return false;
    }
    uint8_t mask[4];
    if (!read_exact(reinterpret_cast<char*>(mask), 4, limits_.frame_timeout_ms)) return false;
    // A data frame is read straight into the message, whose memory the
    // caller keeps from message to message; a control frame apart.
    std::string control;
    std::string* target = is_control(opcode) ? &control : &out->payload;
    size_t at = target->size();
    if (!read_payload(target, length)) return false;
    unmask(target->data() + at, static_cast<size_t>(length), mask);
    const std::string& payload = control;

    switch (static_cast<WsOpcode>(opcode)) {
      case WsOpcode::PING:
        send_frame(WsOpcode::PONG, payload.data(), payload.size());
        continue;
      case WsOpcode::PONG:
        continue;
      case WsOpcode::CLOSE: {
        // A close payload is empty or starts with a two-byte code.
        if (payload.size() == 1) {
          send_close(kCloseProtocolError, "protocol error");
          return false;
        }
        if (payload.size() >= 2) {
          *close_code = static_cast<uint16_t>(static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]));
        }
        // Answers with the same code unless this side closed first.
        if (!close_sent_.load()) send_close(*close_code != 0 ? *close_code : kCloseNormal, "");
        return false;
      }
      case WsOpcode::TEXT:
      case WsOpcode::BINARY:
        if (in_message) {
          send_close(kCloseProtocolError, "protocol error");
          return false;
        }
        in_message = true;
        out->opcode = static_cast<WsOpcode>(opcode);
        break;
      case WsOpcode::CONTINUATION:
        if (!in_message) {
          send_close(kCloseProtocolError, "protocol error");
          return false;
        }
        break;
    }
    if (fin) return true;
  }
}

}  // namespace test_server

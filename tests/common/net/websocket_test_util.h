// Helpers for the websocket tests: a scripted websocket peer written from
// RFC 6455 with blocking sockets (independent of the library under test), a
// log capture, and main-loop pumping.
//
// Thread safety: a RawWebsocketPeer serves one connection on its own
// thread; read its results only after join().
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/io_context.h"

namespace websocket_test {

// Long enough for a loaded machine; a passing test never waits this long.
inline constexpr std::chrono::seconds WAIT_LIMIT{20};

// Runs the main loop until done() holds; false after WAIT_LIMIT.
template <typename Predicate>
bool pump_until(Predicate done) {
  auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io_context_poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs every handler that is ready now, and those they queue.
inline void drain_main_loop() {
  for (int idle = 0; idle < 20;) {
    if (io_context_poll_one() == 0) {
      ++idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      idle = 0;
    }
  }
}

// Copies every line logged on the named loggers (and the default logger)
// while it lives. Create it before any socket thread starts.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> logger_names = {}) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("%v");
    loggers_.push_back(spdlog::default_logger());
    for (const auto& name : logger_names) loggers_.push_back(spdlog::get(name));
    for (auto& logger : loggers_) logger->sinks().push_back(sink_);
  }
  ~LogCapture() {
    for (auto& logger : loggers_) {
      auto& sinks = logger->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
  }
  bool contains(const std::string& text) const {
    sink_->flush();
    return out_.str().find(text) != std::string::npos;
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

inline constexpr uint8_t OP_TEXT = 1;
inline constexpr uint8_t OP_BINARY = 2;
inline constexpr uint8_t OP_CLOSE = 8;
inline constexpr int TLS_HANDSHAKE_RECORD = 0x16;

struct RawPeerScript {
  // TLS with this certificate chain and key (PEM files) when not empty.
  std::string cert_file{};
  std::string key_file{};
  // The Sec-WebSocket-Protocol answer; none when nullopt.
  std::optional<std::string> protocol_answer{};
  // Frames sent right after the handshake: {opcode, payload}.
  std::vector<std::pair<uint8_t, std::string>> frames{};
  // The handshake is answered only once release_answer() is called: the
  // client stays connecting until the test says.
  bool hold_answer = false;
};

// Accepts one connection on 127.0.0.1 and plays the script: handshake,
// frames out, then binary frames in until the client closes (answered with
// a close frame) or the connection ends.
class RawWebsocketPeer {
 public:
  explicit RawWebsocketPeer(RawPeerScript script)
      : script_(std::move(script)),
        acceptor_(context_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    acceptor_.non_blocking(true);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawWebsocketPeer() { join(); }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Lets a held handshake answer go (hold_answer).
  void release_answer() { answer_released_ = true; }
  void join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Results, valid after join().
  int first_byte = -1;       // the first byte the client sent (0x16: TLS)
  std::string request;       // the upgrade request head
  std::string server_name;   // the TLS server name the client sent
  bool tls_handshake_ok = false;
  std::vector<std::string> received;  // binary payloads from the client
  bool close_received = false;

  // The value of a request header (case-insensitive name), or nullopt.
  std::optional<std::string> request_header(const std::string& name) const {
    std::string lower_request = lower(request);
    std::string key = "\r\n" + lower(name) + ":";
    size_t at = lower_request.find(key);
    if (at == std::string::npos) return std::nullopt;
    size_t start = at + key.size();
    size_t end = request.find("\r\n", start);
    std::string value = request.substr(start, end - start);
    size_t first = value.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : value.substr(first);
  }

 private:
  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  static std::string accept_key(const std::string& key) {
    std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    unsigned char encoded[64];
    int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(encoded), n);
  }

  static std::string frame(uint8_t opcode, const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      out.push_back(static_cast<char>(payload.size()));
    } else {
      out.push_back(126);
      out.push_back(static_cast<char>(payload.size() >> 8));
      out.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    return out + payload;
  }

  template <typename Stream>
  void converse(Stream& stream, std::string pending) {
    asio::error_code ec;
    char buffer[4096];
    while (pending.find("\r\n\r\n") == std::string::npos) {
      size_t n = stream.read_some(asio::buffer(buffer), ec);
      if (ec) return;
      pending.append(buffer, n);
    }
    size_t head_end = pending.find("\r\n\r\n") + 4;
    request = pending.substr(0, head_end);
    pending.erase(0, head_end);

    if (script_.hold_answer) {
      auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
      while (!answer_released_) {
        if (stop_ || std::chrono::steady_clock::now() > deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    reply += "Sec-WebSocket-Accept: " + accept_key(request_header("Sec-WebSocket-Key").value_or("")) + "\r\n";
    if (script_.protocol_answer) reply += "Sec-WebSocket-Protocol: " + *script_.protocol_answer + "\r\n";
    reply += "\r\n";
    // The answer goes out with only the first frames: building tens of MiB
    // of frames first could outlast the client's handshake limit on a
    // loaded machine. The rest follows once the answer is sent.
    constexpr size_t kFramesWithTheAnswer = 64 * 1024;
    size_t next = 0;
    while (next < script_.frames.size() && reply.size() < kFramesWithTheAnswer) {
      reply += frame(script_.frames[next].first, script_.frames[next].second);
      ++next;
    }
    asio::write(stream, asio::buffer(reply), ec);
    if (ec) return;
    if (next < script_.frames.size()) {
      std::string rest;
      for (; next < script_.frames.size(); ++next) rest += frame(script_.frames[next].first, script_.frames[next].second);
      asio::write(stream, asio::buffer(rest), ec);
      if (ec) return;
    }

    // Client frames are masked (RFC 6455 5.3).
    auto need = [&](size_t count) {
      while (pending.size() < count) {
        size_t n = stream.read_some(asio::buffer(buffer), ec);
        if (ec) return false;
        pending.append(buffer, n);
      }
      return true;
    };
    while (need(2)) {
      uint8_t opcode = pending[0] & 0x0F;
      uint64_t length = pending[1] & 0x7F;
      size_t header = 2;
      if (length == 126) {
        if (!need(4)) return;
        length = (uint8_t(pending[2]) << 8) | uint8_t(pending[3]);
        header = 4;
      } else if (length == 127) {
        return;  // no test sends that much
      }
      if (!need(header + 4 + length)) return;
      std::string payload = pending.substr(header + 4, length);
      for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= pending[header + (i % 4)];
      pending.erase(0, header + 4 + length);
      if (opcode == OP_BINARY) received.push_back(payload);
      if (opcode == OP_CLOSE) {
        close_received = true;
        asio::write(stream, asio::buffer(frame(OP_CLOSE, payload.substr(0, 2))), ec);
        return;
      }
    }
  }

  void serve() {
    asio::ip::tcp::socket socket(context_);
    auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    for (;;) {
      asio::error_code ec;
      acceptor_.accept(socket, ec);
      if (!ec) break;
      if (stop_ || std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    socket.non_blocking(false);
    timeval timeout{5, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    // Peek at the first byte: a TLS record starts with 0x16, HTTP with 'G'.
    char first = 0;
    asio::error_code ec;
    if (socket.receive(asio::buffer(&first, 1), asio::socket_base::message_peek, ec) == 1) {
      first_byte = static_cast<unsigned char>(first);
    }
    if (script_.cert_file.empty()) {
      if (first_byte == TLS_HANDSHAKE_RECORD) return;  // hang up on TLS at once
      converse(socket, {});
      return;
    }
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain_file(script_.cert_file);
    tls.use_private_key_file(script_.key_file, asio::ssl::context::pem);
    asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    tls_handshake_ok = true;
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    if (name) server_name = name;
    converse(stream, {});
  }

  RawPeerScript script_;
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answer_released_{false};
  std::thread thread_;
};

}  // namespace websocket_test

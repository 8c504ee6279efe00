// The server side of the websocket framing against hostile peers: the test
// plays the client on the far end of a socket pair and writes raw frames.
#include "websocket_framing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace test_server {
namespace {

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kBinary = 0x2;
constexpr uint8_t kContinuation = 0x0;
constexpr uint8_t kClose = 0x8;
const uint8_t kMaskKey[4] = {0x12, 0x34, 0x56, 0x78};

// A client frame announcing `announced` payload bytes (in the shortest
// length form that holds it) and carrying `payload`, masked.
std::string frame(uint8_t first_byte, uint64_t announced, const std::string& payload) {
  std::string out(1, static_cast<char>(first_byte));
  if (announced < 126) {
    out.push_back(static_cast<char>(0x80 | announced));
  } else if (announced <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(announced >> 8));
    out.push_back(static_cast<char>(announced & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((announced >> shift) & 0xFF));
  }
  out.append(reinterpret_cast<const char*>(kMaskKey), 4);
  for (size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ kMaskKey[i % 4]));
  return out;
}

std::string frame(uint8_t first_byte, const std::string& payload) { return frame(first_byte, payload.size(), payload); }

class WebsocketFramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    asio::error_code ec;
    server_socket_.assign(asio::ip::tcp::v4(), fds[0], ec);
    ASSERT_FALSE(ec) << ec.message();
    client_fd_ = fds[1];
    ws_ = std::make_unique<WebsocketConnection>(&server_socket_, std::string());
  }
  void TearDown() override {
    ws_.reset();
    asio::error_code ec;
    server_socket_.close(ec);
    ::close(client_fd_);
  }

  void send(const std::string& bytes) {
    ASSERT_EQ(::write(client_fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The client has sent everything.
  void end() { ::shutdown(client_fd_, SHUT_WR); }

  // The code of the close frame the server answered with; 0 when none.
  uint16_t answered_close_code() {
    ws_->cut();  // ends the server's side, so the read below ends too
    std::string bytes;
    char piece[4096];
    ssize_t got;
    while ((got = ::read(client_fd_, piece, sizeof piece)) > 0) bytes.append(piece, static_cast<size_t>(got));
    // Server frames are unmasked: opcode byte, length byte, then the code.
    for (size_t at = 0; at + 2 <= bytes.size();) {
      uint8_t opcode = static_cast<uint8_t>(bytes[at]) & 0x0F;
      size_t length = static_cast<uint8_t>(bytes[at + 1]) & 0x7F;
      if (opcode == kClose && length >= 2 && at + 4 <= bytes.size()) {
        return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at + 2]) << 8 | static_cast<uint8_t>(bytes[at + 3]));
      }
      at += 2 + length;
    }
    return 0;
  }

  asio::io_context io_;
  asio::ip::tcp::socket server_socket_{io_};
  int client_fd_ = -1;
  std::unique_ptr<WebsocketConnection> ws_;
  WsMessage message_;
  uint16_t peer_close_code_ = 0;
};

// Lengths that overflow "message so far + announced" must still be seen
// as too big, and nothing may be written past the message's memory.
TEST_F(WebsocketFramingTest, AnnouncedLengthsNearTwoToThe64AreTooBig) {
  const uint64_t kNear = ~uint64_t{0} - 9;  // 2^64 - 10: wraps to 0 after a 10-byte fragment
  send(frame(kBinary, "0123456789"));
  send(frame(kFin | kContinuation, kNear, std::string(64, 'x')));
  end();
  EXPECT_FALSE(ws_->read_message(&message_, &peer_close_code_));
  EXPECT_EQ(answered_close_code(), kCloseTooBig);
}

TEST_F(WebsocketFramingTest, HugeLengthsOfASingleFrameAreTooBig) {
  for (uint64_t announced : {~uint64_t{0}, uint64_t{1} << 63, kMaxWebsocketMessageBytes + 1}) {
    TearDown();
    SetUp();
    send(frame(kFin | kBinary, announced, "abc"));
    end();
    EXPECT_FALSE(ws_->read_message(&message_, &peer_close_code_)) << announced;
    EXPECT_EQ(answered_close_code(), kCloseTooBig) << announced;
  }
}

// The limit holds to the byte, over the fragments of a message.
TEST_F(WebsocketFramingTest, MessageLimitCountsEveryFragment) {
  WebsocketLimits limits;
  limits.max_message_bytes = 100;
  ws_->set_limits(limits);
  send(frame(kBinary, std::string(60, 'a')));
  send(frame(kFin | kContinuation, std::string(40, 'b')));
  ASSERT_TRUE(ws_->read_message(&message_, &peer_close_code_));
  EXPECT_EQ(message_.payload, std::string(60, 'a') + std::string(40, 'b'));

  send(frame(kBinary, std::string(60, 'a')));
  send(frame(kFin | kContinuation, std::string(41, 'b')));
  end();
  EXPECT_FALSE(ws_->read_message(&message_, &peer_close_code_));
  EXPECT_EQ(answered_close_code(), kCloseTooBig);
}

// A peer announcing 60 MiB and sending a few bytes costs a few bytes.
TEST_F(WebsocketFramingTest, MessageMemoryGrowsOnlyAsBytesArrive) {
  send(frame(kFin | kBinary, 60 * 1024 * 1024, std::string(100, 'x')));
  end();
  EXPECT_FALSE(ws_->read_message(&message_, &peer_close_code_));
  EXPECT_LT(message_.payload.capacity(), 1024u * 1024);
}

TEST_F(WebsocketFramingTest, CloseFramesAreAnsweredByTheirPayload) {
  struct Case {
    std::string payload;
    uint16_t peer_code;      // as read_message reports it
    uint16_t answered_code;  // the server's close frame
  };
  const Case cases[] = {
      {"", 0, kCloseNormal},
      {std::string("\x03\xe9", 2), 1001, 1001},
      {std::string("\x03\xe8") + "bye", 1000, 1000},
      {std::string("\x03", 1), 0, kCloseProtocolError},  // half a code
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    send(frame(kFin | kClose, c.payload));
    EXPECT_FALSE(ws_->read_message(&message_, &peer_close_code_)) << c.payload.size();
    EXPECT_EQ(peer_close_code_, c.peer_code) << c.payload.size();
    EXPECT_EQ(answered_close_code(), c.answered_code) << c.payload.size();
  }
}

TEST_F(WebsocketFramingTest, SilentPeersAreCut) {
  WebsocketLimits limits;
  limits.frame_timeout_ms = 50;
  ws_->set_limits(limits);
  // Stopping inside a frame, and between the fragments of a message.
  send(frame(kFin | kBinary, 10, "abc"));
  EXPECT_FALSE(ws_->read_message(&message_, &peer_close_code_));
  EXPECT_TRUE(ws_->closed());

  TearDown();
  SetUp();
  ws_->set_limits(limits);
  send(frame(kBinary, "abc"));
  EXPECT_FALSE(ws_->read_message(&message_, &peer_close_code_));

  // Waiting for a message to begin is bounded only by the idle timeout.
  TearDown();
  SetUp();
  limits.idle_timeout_ms = 50;
  ws_->set_limits(limits);
  EXPECT_FALSE(ws_->read_message(&message_, &peer_close_code_));
}

TEST_F(WebsocketFramingTest, UnknownOpcodesAndUnmaskedFramesAreProtocolErrors) {
  for (std::string bytes : {frame(kFin | 0x3, "abc"), frame(kFin | 0xB, ""), std::string("\x82\x03" "abc", 5)}) {
    TearDown();
    SetUp();
    send(bytes);
    end();
    EXPECT_FALSE(ws_->read_message(&message_, &peer_close_code_));
    EXPECT_EQ(answered_close_code(), kCloseProtocolError);
  }
}

}  // namespace
}  // namespace test_server

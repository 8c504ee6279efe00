// The test server against peers that do not play by the rules: raw sockets
// that send forged heads, stall, hold connections open or flood a
// websocket before showing a token.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "e2e/drive_protocol_fixture.h"
#include "support/log_capture.h"
#include "socket_wait.h"

namespace test_server_e2e {
namespace {

// Longest wait for an answer that must come.
constexpr int64_t kAnswerWaitMs = 10000;

// A raw TCP client of the in-process server.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : socket_(io_) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  void send(const std::string& bytes) {
    asio::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
  }
  // Everything until the server closes the connection; *closed tells
  // whether it did within wait_ms.
  std::string read_until_closed(bool* closed, int64_t wait_ms = kAnswerWaitMs) {
    std::string bytes;
    char piece[4096];
    *closed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !test_server::wait_readable(socket_, left.count())) return bytes;
      asio::error_code ec;
      size_t got = socket_.read_some(asio::buffer(piece), ec);
      if (ec || got == 0) {
        *closed = true;
        return bytes;
      }
      bytes.append(piece, got);
    }
  }
  // The status of the first answer (0 when none came before the close).
  int status() {
    bool closed = false;
    std::string answer = read_until_closed(&closed);
    if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::atoi(answer.c_str() + 9);
  }
  // Whether the server has sent something (or closed).
  bool has_answer() { return test_server::wait_readable(socket_, 0); }
  void close() {
    asio::error_code ec;
    socket_.close(ec);
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

class TestServerHostileInputTest : public DriveProtocolTest {
 protected:
  TestServerHostileInputTest() { http_limits.max_connections = 4; }
  RawClient client() { return RawClient(server->port()); }
};

// The same with timeouts short enough to wait for.
class TestServerTimeoutsTest : public TestServerHostileInputTest {
 protected:
  TestServerTimeoutsTest() {
    http_limits.idle_timeout_ms = 200;
    http_limits.head_timeout_ms = 300;
    http_limits.body_timeout_ms = 200;
  }
};

// The target of a hop goes into the Location header and must not be able
// to end it.
TEST_F(TestServerHostileInputTest, HopTargetsWithControlCharactersAreRefused) {
  for (const char* to : {"/a%0D%0ASet-Cookie:%20stolen=1", "/a%0Ab", "/a%09b", "/a%00b", "/a%7Fb"}) {
    RawClient raw = client();
    raw.send(std::string("GET /_hop/1?to=") + to + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::string answer = raw.read_until_closed(&closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << to << "\n" << answer;
    EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << answer;
  }
  RawClient raw = client();
  raw.send("GET /_hop/1?to=/ok%20path HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string answer = raw.read_until_closed(&closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 302 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nLocation: " + server->origin() + "/ok path\r\n"), std::string::npos) << answer;
}

// A request path is the client's: a CR or LF in it (percent-encoded in
// the request line) must not forge a line of the server's log.
TEST_F(TestServerHostileInputTest, ControlCharactersOfAPathStayInsideItsLogLine) {
  LogCapture log(create_logger("test_server"));
  RawClient raw = client();
  raw.send("GET /x%0D%0A2030-01-01%20forged%20line HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(raw.status(), 0);
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    for (const std::string& line : log.messages()) seen |= line.find("forged") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(seen);
  for (const std::string& line : log.messages()) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  }
}

TEST_F(TestServerHostileInputTest, TwoDifferentContentLengthsAreABadRequest) {
  const std::string body = "[]";
  RawClient differing = client();
  differing.send("POST /_control/faults HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 30\r\n\r\n" + body);
  EXPECT_EQ(differing.status(), 400);
  RawClient repeated = client();
  repeated.send("POST /_control/faults HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n"
                "Content-Length: 2\r\n\r\n" + body);
  EXPECT_EQ(repeated.status(), 200);
}

// The head limit counts every byte up to and including the blank line.
TEST_F(TestServerHostileInputTest, HeadLimitHoldsToTheByte) {
  auto head_of_size = [](size_t size) {
    std::string start = "GET /auth-options HTTP/1.1\r\nConnection: close\r\nX-Pad: ";
    std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'p') + end;
  };
  RawClient at_limit = client();
  at_limit.send(head_of_size(test_server::kMaxHttpHeadBytes));
  EXPECT_EQ(at_limit.status(), 200);
  for (size_t size : {test_server::kMaxHttpHeadBytes + 1, test_server::kMaxHttpHeadBytes + 16 * 1024}) {
    RawClient over = client();
    over.send(head_of_size(size));
    EXPECT_EQ(over.status(), 431) << size;
  }
}

TEST_F(TestServerHostileInputTest, ConnectionsBeyondTheLimitAreRefused) {
  std::vector<std::unique_ptr<RawClient>> held;
  for (size_t i = 0; i < http_limits.max_connections; ++i) held.push_back(std::make_unique<RawClient>(server->port()));
  // Accepted in order: the held ones first.
  RawClient over = client();
  EXPECT_EQ(over.status(), 503);
  // A slot comes free once a held connection has gone.
  held.front()->close();
  int status = 0;
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
    RawClient again = client();
    again.send("GET /auth-options HTTP/1.1\r\nConnection: close\r\n\r\n");
    status = again.status();
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
}

TEST_F(TestServerTimeoutsTest, SilentAndSlowPeersAreTimedOut) {
  bool closed = false;
  // Idle: closed without a word.
  RawClient idle = client();
  EXPECT_EQ(idle.read_until_closed(&closed), "");
  EXPECT_TRUE(closed);

  // Half a head: 408.
  RawClient half = client();
  half.send("GET /auth-options HTTP/1.1\r\n");
  EXPECT_EQ(half.status(), 408);

  // A head dribbled a byte at a time never completes within the head's
  // time, however steady the dribble.
  RawClient dribble = client();
  std::string head = "GET /auth-options HTTP/1.1\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
  for (size_t sent = 0; sent < head.size() && !dribble.has_answer(); ++sent) {
    dribble.send(head.substr(sent, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(dribble.status(), 408);

  // Half a body: the connection is cut.
  RawClient half_body = client();
  half_body.send("POST /_control/faults HTTP/1.1\r\nContent-Length: 100\r\n\r\n[{\"route\"");
  half_body.read_until_closed(&closed);
  EXPECT_TRUE(closed);
}

// Before a token is shown, a websocket gets a few KiB and little patience;
// a connected drive client may send large messages and stay quiet.
TEST_F(TestServerTimeoutsTest, WebsocketsAreTightUntilConnected) {
  token();  // makes the drive
  std::vector<uint64_t> words((test_server::kMaxWebsocketBytesBeforeConnect + 8) / 8 + 1, 0);
  uint32_t size = static_cast<uint32_t>(words.size() * 8);
  auto* header = reinterpret_cast<uint32_t*>(words.data());
  *header = size << 8 | Message::TYPE_CONNECT;

  DriveClient flooding;
  ASSERT_TRUE(flooding.open(remote()));
  flooding.send(words.data());
  ASSERT_TRUE(flooding.wait_closed());
  EXPECT_EQ(flooding.close_code(), test_server::kCloseTooBig);

  DriveClient idle;
  ASSERT_TRUE(idle.open(remote()));
  EXPECT_TRUE(idle.wait_closed());

  std::unique_ptr<DriveClient> connected_client = connected(machine(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * http_limits.idle_timeout_ms));
  EXPECT_TRUE(connected_client->is_open());
  // The same large message now passes the framing (and is refused by the
  // drive protocol, which ignores it: the connection stays).
  connected_client->send(words.data());
  ObjectMap commits;
  EXPECT_TRUE(connected_client->pull_commits({}, head(), &commits));
  EXPECT_TRUE(connected_client->is_open());
}

}  // namespace
}  // namespace test_server_e2e

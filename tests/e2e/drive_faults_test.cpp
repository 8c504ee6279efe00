// Fault rules on the drive protocol's websocket: what a client sees when
// the server misbehaves on purpose, and the upgrade answer checked byte for
// byte against RFC 6455.

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "e2e/drive_protocol_fixture.h"
#include "support/log_capture.h"

namespace test_server_e2e {
namespace {

// Arms fault rules on the test's server, then takes a websocket client or a bare TCP socket
// through the exchange a rule names and compares what arrives with what was scripted. A rule has
// to be added before the client takes the step it covers. Rules live in the server that a test's
// connections share, and a hit uses them up, so one left over could strike a later exchange.
class DriveFaultsTest : public DriveProtocolTest {
 protected:
  // Takes the rule through the server's own JSON parser, so a rule it rejects fails with the
  // parser's message. The ASSERT returns only from this helper: the calling test goes on with no
  // rule armed.
  void add_fault(const nlohmann::json& rule) {
    test_server::FaultRule parsed;
    std::string error;
    ASSERT_TRUE(test_server::parse_fault_rule(rule, &parsed, &error)) << error;
    server->faults().add(parsed);
  }
};

TEST_F(DriveFaultsTest, ConnectFaultsReachTheClientAsScripted) {
  std::string drive_token = token();
  struct Case {
    const char* name;
    nlohmann::json rule;
    int response;                  // the connect response code; -1: none comes
    std::optional<uint8_t> before; // a message received before the response
    bool before_valid = true;
    std::string logged{};          // what the client logs about a frame it drops
    bool ends = false;             // the connection ends
    int close_code = 0;
  };
  // The malformed case, for example, expects an invalid TYPE_HEAD message and then response code
  // 0: the fault adds a frame and the connect is still answered. The text and short frames expect
  // no earlier message, because the client drops them and only its log shows that they came.
  const Case cases[] = {
      {"scripted refusal", {{"route", "ws_connect"}, {"action", "connect_code"}, {"code", 3}}, 3, std::nullopt},
      {"scripted success", {{"route", "ws_connect"}, {"action", "connect_code"}, {"code", 0}}, 0, std::nullopt},
      {"never answered", {{"route", "ws_connect"}, {"action", "ignore"}}, -1, std::nullopt},
      {"late answer", {{"route", "ws_connect"}, {"action", "delay"}, {"delay_ms", 100}}, 0, std::nullopt},
      {"malformed first", {{"route", "ws_connect"}, {"action", "send_malformed"}}, 0, Message::TYPE_HEAD, false},
      {"unsupported first", {{"route", "ws_connect"}, {"action", "send_unsupported"}}, 0, Message::TYPE_SET_HEAD},
      {"text frame first", {{"route", "ws_connect"}, {"action", "send_text"}}, 0, std::nullopt, true,
       "received string message"},
      {"short frame first", {{"route", "ws_connect"}, {"action", "send_short"}}, 0, std::nullopt, true,
       "received a message that's too small"},
      {"cut", {{"route", "ws_connect"}, {"action", "drop"}}, -1, std::nullopt, true, "", true},
      {"closed with a code", {{"route", "ws_connect"}, {"action", "close"}, {"code", 4001}}, -1, std::nullopt, true, "",
       true, 4001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    add_fault(c.rule);
    DriveClient client;
    ASSERT_TRUE(client.open(remote()));
    client.send_connect(drive_token, machine(1));
    // The scripted frame is taken first, or it would be read as the connect response below.
    if (c.before) {
      std::optional<ReceivedMessage> first = client.next();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->type(), *c.before);
      EXPECT_EQ(first->valid, c.before_valid);
    }
    // Silence can only be shown by waiting, so a case with no answer uses kQuietMs as its limit. A
    // negative code also never reaches the unsigned cast below.
    std::optional<ReceivedMessage> response = client.next(c.response < 0 ? kQuietMs : kDriveWaitMs);
    if (c.response < 0) {
      EXPECT_FALSE(response);
    } else {
      ASSERT_TRUE(response);
      ASSERT_EQ(response->type(), Message::TYPE_CONNECT_RESPONSE);
      EXPECT_EQ(response->as<MessageConnectResponse>()->response_code, static_cast<uint32_t>(c.response));
    }
    if (!c.logged.empty()) {
      bool seen = false;
      for (const std::string& line : log.messages()) seen = seen || line.find(c.logged) != std::string::npos;
      EXPECT_TRUE(seen) << c.logged;
    }
    if (c.ends) {
      EXPECT_TRUE(client.wait_closed());
      // Zero means the code is not compared: the cut case only has to end, while the last case
      // must also report 4001.
      if (c.close_code != 0) {
        EXPECT_EQ(client.close_code(), c.close_code);
      }
    }
    EXPECT_TRUE(server->faults().pending().empty()) << "each rule hit once";
  }
}

TEST_F(DriveFaultsTest, MessageFaultsAnswerInsteadOfTheServer) {
  auto client = connected(machine(1));
  ObjectIdV1 initial = head();

  // A scripted head error even for a head that would be accepted.
  add_fault({{"route", "ws_set_head"}, {"action", "set_head_err"}, {"code", 9}});
  // The commit keeps the current root and names the current head as its parent, so code 9 can only
  // come from the rule.
  OwnedObject next = make_commit(head_root(), initial, kStartMs + 1);
  client->push({next}, next.id);
  std::optional<ReceivedMessage> refused = client->next();
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->type(), Message::TYPE_SET_HEAD_ERR);
  EXPECT_EQ(refused->as<MessageSetHeadErr>()->error_code, 9u);
  EXPECT_TRUE(ObjectIdV1::equal(head(), initial));
  // The rule is used up: the same push now goes through.
  client->push({next}, next.id);
  EXPECT_TRUE(ObjectIdV1::equal(client->next_head(), next.id));

  // A blob error for any blob message.
  add_fault({{"route", "ws_blob_open"}, {"action", "blob_error"}, {"code", MessageBlobError::BLOB_IS_FROZEN}});
  Allocator allocator;
  BlobId id = BlobId::create(machine(1), 5);
  client->send(MessageBlobOpen::build(&allocator, id, nullptr));
  std::optional<ReceivedMessage> error = client->next();
  ASSERT_TRUE(error);
  ASSERT_EQ(error->type(), Message::TYPE_BLOB_ERR);
  EXPECT_EQ(error->as<MessageBlobError>()->error_type, MessageBlobError::BLOB_IS_FROZEN);

  // A rule for another drive's path does not hit this one.
  add_fault({{"route", "ws_req_commits"}, {"action", "ignore"}, {"path_contains", "/team/other"}});
  ObjectMap commits;
  EXPECT_TRUE(client->pull_commits({initial}, next.id, &commits));
  // The client says it already has initial, so next is the one commit to send.
  EXPECT_EQ(commits.size(), 1u);
}

TEST_F(DriveFaultsTest, UpgradeAnswerFollowsTheRfcAndCanNameTheProtocolTwice) {
  token();  // makes the drive
  // Sends the upgrade over a bare socket and returns the raw answer, since the header bytes are
  // what is compared.
  auto upgrade = [&](bool doubled) {
    if (doubled) {
      test_server::FaultRule rule;
      std::string error;
      // EXPECT rather than ASSERT, because the bare return in ASSERT does not compile in a lambda
      // that returns a string.
      EXPECT_TRUE(test_server::parse_fault_rule({{"route", "ws_upgrade"}, {"action", "double_protocol"}}, &rule, &error));
      server->faults().add(rule);
    }
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), server->port()));
    // The key and its accept value are the example of RFC 6455, 1.3.
    std::string request = std::string("GET /") + kDrive +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Protocol: other, vemrafs-v1.2.37\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string head;
    // read_until may read past the blank line, so head can hold bytes after the headers; the
    // checks below search it and never compare it whole.
    asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
    return head;
  };
  // The request offers other and vemrafs-v1.2.37, and the plain answer has to name the second
  // alone. The line breaks on both sides of each searched header make the match cover the whole
  // line, so a doubled value would fail here.
  std::string plain = upgrade(false);
  EXPECT_EQ(plain.rfind("HTTP/1.1 101 ", 0), 0u) << plain;
  EXPECT_NE(plain.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("\r\nSec-WebSocket-Protocol: vemrafs-v1.2.37\r\n"), std::string::npos) << plain;
  std::string doubled = upgrade(true);
  EXPECT_NE(doubled.find("\r\nSec-WebSocket-Protocol: vemrafs-v1.2.37, vemrafs-v1.2.37\r\n"), std::string::npos)
      << doubled;

  // The client takes the doubled answer as the protocol itself.
  add_fault({{"route", "ws_upgrade"}, {"action", "double_protocol"}});
  DriveClient client;
  ASSERT_TRUE(client.open(remote()));
  EXPECT_EQ(client.protocol(), Message::PROTOCOL_DRIVE_V1_2_37);
  // A refused upgrade never opens.
  add_fault({{"route", "ws_upgrade"}, {"action", "status"}, {"status", 503}});
  DriveClient refused;
  EXPECT_FALSE(refused.open(remote()));
}

}  // namespace
}  // namespace test_server_e2e

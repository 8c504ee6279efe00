/*
 * Runs a WebsocketServer and its clients in one process over loopback, with the callbacks of both
 * sides recorded while the test pumps the main loop. A test starts a server on port 0, reads the
 * port back, connects clients to it, then waits on the recorded state before it checks anything,
 * because a callback arrives only while the loop is pumped. The checks cover protocol choice,
 * connection ids, message filtering and the order of shutdown. Taking a server down has a fixed
 * order: stop, wait for on_stopped, destroy, then drain the loop.
 */
#include "common/net/websocket_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/net/websocket.h"
#include "common/net/websocket_test_util.h"

namespace {

using namespace websocket_test;

// Keeps opens, closes, per-connection errors and the stop in one events list, so a test can
// compare their order across connections. Messages and server-wide errors are kept apart and never
// lengthen that list, which matters to tests that wait for a certain events.size().
struct ServerRecorder : IWebsocketServerDelegate {
  std::vector<std::string> events;
  std::vector<std::pair<int, Message::Protocol>> opened;
  std::vector<std::pair<int, std::string>> messages;
  int errors = 0;
  int stopped = 0;

  void on_open(int id, Message::Protocol protocol) override {
    opened.emplace_back(id, protocol);
    events.push_back("open " + std::to_string(id));
  }
  void on_message(int id, const Message*, ConstArray<uint8_t> bytes) override {
    messages.emplace_back(id, std::string(reinterpret_cast<const char*>(bytes.data), bytes.size));
  }
  // The server side expects code 0 and an empty reason for each close, whether the client closed
  // or the server stopped. A test that provokes another kind of close would fail here, not in its
  // own body.
  void on_close(int id, int code, ConstArray<char> reason) override {
    EXPECT_EQ(code, 0);
    EXPECT_EQ(reason.size, 0u);
    events.push_back("close " + std::to_string(id));
  }
  void on_conn_error(int id) override { events.push_back("conn_error " + std::to_string(id)); }
  void on_error() override { ++errors; }
  void on_stopped() override {
    ++stopped;
    events.push_back("stopped");
  }
};

// The client side, on the main loop.
struct Client : IWebsocketDelegate {
  Websocket* websocket = nullptr;
  // PROTOCOL_NONE also means "not open yet"; connect() waits for it to change.
  Message::Protocol protocol = Message::PROTOCOL_NONE;
  std::vector<std::string> messages;
  // -1 means no close has arrived; tests wait for it to change.
  int close_code = -1;
  bool failed = false;

  void on_open(Websocket*, Message::Protocol chosen) override { protocol = chosen; }
  void on_message(Websocket*, const Message*, ConstArray<uint8_t> bytes) override {
    messages.emplace_back(reinterpret_cast<const char*>(bytes.data), bytes.size);
  }
  void on_close(Websocket*, int code, ConstArray<char>) override { close_code = code; }
  void on_error(Websocket*) override { failed = true; }

  // True means the attempt has ended, not that it succeeded: a refused handshake sets failed and
  // also returns true. Callers tell the two apart by protocol or failed. The host goes into the
  // URL as it stands, so an IPv6 address needs its brackets.
  bool connect(const std::string& host, uint16_t port, std::vector<Message::Protocol> offer) {
    std::string url = "ws://" + host + ":" + std::to_string(port) + "/";
    websocket = websocket_open(this, str(url), ConstArray<Message::Protocol>{offer.size(), offer.data()});
    return websocket && pump_until([&] { return protocol != Message::PROTOCOL_NONE || failed; });
  }
  // The drain runs in the destructor's body, while the members still exist, so work left on the
  // main loop by the free is done before this delegate goes away.
  ~Client() {
    websocket_free(&websocket);
    drain_main_loop();
  }
};

// The header holds the type in its low 8 bits and the total size, header included, in the upper
// 24: size 36 gives type | 0x2400. The size must be at least 4, or the copy of the header would
// run past the string.
std::string message_bytes(uint8_t type, uint32_t size) {
  std::string bytes(size, '\x33');
  uint32_t header = type | size << 8;
  std::memcpy(bytes.data(), &header, 4);
  return bytes;
}

// Stops the server and waits for on_stopped, then frees it.
void stop_and_destroy(WebsocketServer*& server, ServerRecorder& recorder) {
  // Needs a recorder that has seen no earlier stop, since it waits for exactly one. A failed
  // ASSERT leaves only this helper: the server is then not destroyed and the calling test goes on.
  websocket_server_stop(server);
  ASSERT_TRUE(pump_until([&] { return recorder.stopped == 1; }));
  websocket_server_destroy(&server);
  EXPECT_EQ(server, nullptr);
  drain_main_loop();
}

TEST(WebsocketServer, ChoosesTheGreatestCommonProtocolAndRefusesTheRest) {
  using P = Message::Protocol;
  struct Case {
    std::vector<P> accepted;
    std::vector<P> offered;
    P chosen;  // PROTOCOL_NONE: refused
  };
  // The second and third cases offer the same pair in opposite orders and expect the same choice,
  // so the client's order must not matter. In the fourth the client also offers a drive protocol,
  // but only the host one is common to both lists.
  const Case cases[] = {
      {{Message::PROTOCOL_HOST_IPC}, {Message::PROTOCOL_HOST_IPC}, Message::PROTOCOL_HOST_IPC},
      {{Message::PROTOCOL_DRIVE_V1_5, Message::PROTOCOL_DRIVE_V1_2_37},
       {Message::PROTOCOL_DRIVE_V1_5, Message::PROTOCOL_DRIVE_V1_2_37},
       Message::PROTOCOL_DRIVE_V1_2_37},
      {{Message::PROTOCOL_DRIVE_V1_5, Message::PROTOCOL_DRIVE_V1_2_37},
       {Message::PROTOCOL_DRIVE_V1_2_37, Message::PROTOCOL_DRIVE_V1_5},
       Message::PROTOCOL_DRIVE_V1_2_37},
      {{Message::PROTOCOL_HOST_IPC, Message::PROTOCOL_DRIVE_V1_5},
       {Message::PROTOCOL_DRIVE_V1_2_37, Message::PROTOCOL_HOST_IPC},
       Message::PROTOCOL_HOST_IPC},
      {{Message::PROTOCOL_HOST_IPC}, {Message::PROTOCOL_DRIVE_V1_5, Message::PROTOCOL_DRIVE_V1_2_37},
       Message::PROTOCOL_NONE},
      {{Message::PROTOCOL_HOST_IPC}, {}, Message::PROTOCOL_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    LogCapture log({"rpc"});
    ServerRecorder recorder;
    WebsocketServer* server = websocket_server_start(
        &recorder, 0, ConstArray<P>{c.accepted.size(), c.accepted.data()});
    ASSERT_NE(server, nullptr);
    {
      // The inner block frees the client before the server is stopped.
      Client client;
      ASSERT_TRUE(client.connect("127.0.0.1", websocket_server_port(server), c.offered));
      if (c.chosen != Message::PROTOCOL_NONE) {
        EXPECT_EQ(client.protocol, c.chosen);
        ASSERT_TRUE(pump_until([&] { return !recorder.opened.empty(); }));
        // Each case starts its own server, so the first connection has id 1 every time.
        EXPECT_EQ(recorder.opened[0], std::make_pair(1, c.chosen));
      } else {
        EXPECT_TRUE(client.failed);
        // A refused handshake never got an id, so it is counted by on_error and not by
        // on_conn_error.
        ASSERT_TRUE(pump_until([&] { return recorder.errors == 1; }));
        EXPECT_TRUE(recorder.opened.empty());
        EXPECT_TRUE(log.contains("connection error: -1"));
      }
    }
    drain_main_loop();
    stop_and_destroy(server, recorder);
  }
}

TEST(WebsocketServer, ListensOnBothLoopbackAddressesAndNeverReusesIds) {
  ServerRecorder recorder;
  WebsocketServer* server = websocket_server_start(&recorder, 0, {Message::PROTOCOL_HOST_IPC});
  ASSERT_NE(server, nullptr);
  uint16_t port = websocket_server_port(server);
  EXPECT_NE(port, 0);
  {
    Client first;
    ASSERT_TRUE(first.connect("127.0.0.1", port, {Message::PROTOCOL_HOST_IPC}));
    websocket_close(first.websocket);
    // Waits for both ends: the client's close code and the server's "open 1" and "close 1". Only
    // once id 1 is closed can the next connection show that it is not given out again.
    ASSERT_TRUE(pump_until([&] { return first.close_code != -1 && recorder.events.size() == 2; }));
  }
  Client second;
  ASSERT_TRUE(second.connect("[::1]", port, {Message::PROTOCOL_HOST_IPC}));
  Client third;
  ASSERT_TRUE(third.connect("localhost", port, {Message::PROTOCOL_HOST_IPC}));
  ASSERT_TRUE(pump_until([&] { return recorder.opened.size() == 3; }));
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"open 1", "close 1", "open 2", "open 3"}));

  // A port in use cannot be bound.
  ServerRecorder clash_recorder;
  LogCapture log({"rpc"});
  EXPECT_EQ(websocket_server_start(&clash_recorder, port, {Message::PROTOCOL_HOST_IPC}), nullptr);
  EXPECT_TRUE(log.contains("bind to port failed: "));
  // The second and third clients are still connected here and outlive the server, so this stop has
  // to close them itself.
  stop_and_destroy(server, recorder);
}

TEST(WebsocketServer, DropsInvalidMessagesAndKeepsTheConnection) {
  LogCapture log({"rpc"});
  ServerRecorder recorder;
  WebsocketServer* server = websocket_server_start(&recorder, 0, {Message::PROTOCOL_HOST_IPC});
  ASSERT_NE(server, nullptr);
  Client client;
  ASSERT_TRUE(client.connect("127.0.0.1", websocket_server_port(server), {Message::PROTOCOL_HOST_IPC}));
  ASSERT_TRUE(pump_until([&] { return recorder.opened.size() == 1; }));

  std::string drive_head = message_bytes(Message::TYPE_HEAD, 36);              // not on the host IPC
  std::string accepted_long = message_bytes(Message::TYPE_IPC_HOST_ACCEPTED, 5);  // exact size 4
  std::string accepted = message_bytes(Message::TYPE_IPC_HOST_ACCEPTED, 4);
  websocket_send_message(client.websocket, reinterpret_cast<const Message*>(drive_head.data()));
  websocket_send_message(client.websocket, reinterpret_cast<const Message*>(accepted_long.data()));
  websocket_send_message(client.websocket, reinterpret_cast<const Message*>(accepted.data()));
  // Messages on one connection arrive in order, so once the valid one is here the two bad ones
  // before it have been dealt with.
  ASSERT_TRUE(pump_until([&] { return !recorder.messages.empty(); }));
  EXPECT_EQ(recorder.messages, (std::vector<std::pair<int, std::string>>{{1, accepted}}));
  EXPECT_TRUE(log.contains("received malformed message, ignoring..."));

  // The connection is still there, both ways; an unknown id is only logged.
  std::string answer = message_bytes(Message::TYPE_IPC_HOST_ACCEPTED, 4) + "not sent";
  // The buffer holds 12 bytes but its header says 4, so the client must receive just the first 4.
  websocket_server_send_message(server, 1, reinterpret_cast<const Message*>(answer.data()));
  websocket_server_send_message(server, 7, reinterpret_cast<const Message*>(answer.data()));
  ASSERT_TRUE(pump_until([&] { return !client.messages.empty(); }));
  EXPECT_EQ(client.messages, std::vector<std::string>{answer.substr(0, 4)});
  EXPECT_TRUE(log.contains("can't find id: 7"));
  stop_and_destroy(server, recorder);
}

TEST(WebsocketServer, ReportsStopOnlyAfterTheLastClose) {
  ServerRecorder recorder;
  WebsocketServer* server = websocket_server_start(&recorder, 0, {Message::PROTOCOL_HOST_IPC});
  ASSERT_NE(server, nullptr);
  uint16_t port = websocket_server_port(server);
  Client first;
  Client second;
  ASSERT_TRUE(first.connect("127.0.0.1", port, {Message::PROTOCOL_HOST_IPC}));
  ASSERT_TRUE(second.connect("127.0.0.1", port, {Message::PROTOCOL_HOST_IPC}));
  ASSERT_TRUE(pump_until([&] { return recorder.opened.size() == 2; }));

  websocket_server_stop(server);
  // With connections open, the stop must return before on_stopped is called.
  EXPECT_EQ(recorder.stopped, 0);
  ASSERT_TRUE(pump_until([&] { return recorder.stopped == 1; }));
  // Two opens and the stop make at least three events, so stepping back three is within the list.
  // The two closes may come in either order, but the stop must be last.
  std::vector<std::string> tail(recorder.events.end() - 3, recorder.events.end());
  EXPECT_TRUE(tail == (std::vector<std::string>{"close 1", "close 2", "stopped"}) ||
              tail == (std::vector<std::string>{"close 2", "close 1", "stopped"}));
  ASSERT_TRUE(pump_until([&] { return first.close_code != -1 && second.close_code != -1; }));
  // The clients see 1001, going away, while the server's own on_close reports 0 for the same
  // connections.
  EXPECT_EQ(first.close_code, 1001);
  EXPECT_EQ(second.close_code, 1001);

  websocket_server_stop(server);  // stopped already: nothing
  drain_main_loop();
  EXPECT_EQ(recorder.stopped, 1);
  EXPECT_EQ(recorder.errors, 0);  // the cancelled accept is not reported
  websocket_server_destroy(&server);
  drain_main_loop();

  // Without connections the stop completes inside the call.
  ServerRecorder idle_recorder;
  WebsocketServer* idle = websocket_server_start(&idle_recorder, 0, {Message::PROTOCOL_HOST_IPC});
  ASSERT_NE(idle, nullptr);
  websocket_server_stop(idle);
  // Checked without pumping the loop first, so a stop that finished later would fail here.
  EXPECT_EQ(idle_recorder.stopped, 1);
  websocket_server_destroy(&idle);
  drain_main_loop();
  WebsocketServer* none = nullptr;
  websocket_server_destroy(&none);
}

}  // namespace

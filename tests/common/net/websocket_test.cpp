#include "common/net/websocket.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/net/websocket_test_util.h"
#include "support/scratch_directory.h"

namespace {

using namespace websocket_test;

// Records every callback; with the default desired_thread they all run on
// the test thread (the main loop).
struct Recorder : IWebsocketDelegate {
  std::vector<std::string> events;
  std::vector<std::string> messages;
  Message::Protocol protocol = Message::PROTOCOL_NONE;
  int close_code = -1;
  bool ended = false;  // on_close or on_error came

  void on_open(Websocket*, Message::Protocol chosen) override {
    protocol = chosen;
    events.push_back("open");
  }
  void on_message(Websocket*, const Message* message, ConstArray<uint8_t> bytes) override {
    EXPECT_EQ(static_cast<const void*>(message), static_cast<const void*>(bytes.data));
    messages.emplace_back(reinterpret_cast<const char*>(bytes.data), bytes.size);
    events.push_back("message");
  }
  void on_close(Websocket*, int code, ConstArray<char>) override {
    close_code = code;
    events.push_back("close");
    ended = true;
  }
  void on_error(Websocket*) override {
    events.push_back("error");
    ended = true;
  }
  bool opened_or_ended() const { return ended || !events.empty(); }
};

// A 4-byte-header message of the given type and total size.
std::string websocket_message_bytes(uint8_t type, uint32_t size) {
  std::string bytes(size, '\x5a');
  uint32_t header = type | size << 8;
  std::memcpy(bytes.data(), &header, 4);
  return bytes;
}

const Message* as_message(const std::string& bytes) { return reinterpret_cast<const Message*>(bytes.data()); }

std::string url_for(const char* scheme, uint16_t port) {
  return std::string(scheme) + "127.0.0.1:" + std::to_string(port) + "/";
}

// Frees the socket and lets the main loop delete it.
void free_websocket(Websocket*& websocket) {
  websocket_free(&websocket);
  EXPECT_EQ(websocket, nullptr);
  drain_main_loop();
}

int thread_count() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// The thread count once it is down to want, or after a second: a joined
// thread's task can still be listed for a moment after the join returns
// (the kernel wakes the joiner before it removes the task).
int thread_count_settled(int want) {
  for (int i = 0; i < 100 && thread_count() != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return thread_count();
}

TEST(Websocket, TlsOnlyForTheExactSecurePrefixes) {
  // A plain peer sees either an HTTP request or a TLS record.
  struct Case {
    const char* scheme;
    int first_byte;  // -1: no connection is made
  };
  const Case cases[] = {
      {"ws://", 'G'}, {"http://", 'G'}, {"wss://", 0x16}, {"https://", 0x16}, {"WSS://", -1}, {"Wss://", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    LogCapture log;
    RawWebsocketPeer peer({.protocol_answer = "vemrafs-v1.2.37"});
    Recorder recorder;
    Websocket* websocket = websocket_open(&recorder, str(url_for(c.scheme, peer.port())),
                                          {Message::PROTOCOL_DRIVE_V1_2_37});
    if (c.first_byte == -1) {
      // Upper-case schemes are no URL the library knows; nothing is started.
      EXPECT_EQ(websocket, nullptr);
      EXPECT_TRUE(log.contains("could not create connection because: "));
      peer.join();
      EXPECT_EQ(peer.first_byte, -1);
      continue;
    }
    ASSERT_NE(websocket, nullptr);
    ASSERT_TRUE(pump_until([&] { return recorder.opened_or_ended(); }));
    EXPECT_EQ(recorder.events.front(), c.first_byte == 'G' ? "open" : "error");
    free_websocket(websocket);
    peer.join();
    EXPECT_EQ(peer.first_byte, c.first_byte);
  }
}

TEST(Websocket, OffersProtocolsJoinedAndAcceptsOnlyARecognisedAnswer) {
  struct Case {
    std::vector<Message::Protocol> offered;
    std::string expected_header;
    std::optional<std::string> answer;
    Message::Protocol opened;  // PROTOCOL_NONE: on_error
    std::optional<std::string> logged{};  // the refused value, when not the answer
  };
  const Case cases[] = {
      {{Message::PROTOCOL_DRIVE_V1_2_37}, "vemrafs-v1.2.37", "vemrafs-v1.2.37", Message::PROTOCOL_DRIVE_V1_2_37},
      {{Message::PROTOCOL_HOST_IPC, Message::PROTOCOL_DRIVE_V1_2_37},
       "vemrafs-host-v1, vemrafs-v1.2.37",
       "vemrafs-host-v1",
       Message::PROTOCOL_HOST_IPC},
      // The same name twice counts once, whatever the spacing.
      {{Message::PROTOCOL_DRIVE_V1_2_37}, "vemrafs-v1.2.37", "vemrafs-v1.2.37, vemrafs-v1.2.37",
       Message::PROTOCOL_DRIVE_V1_2_37},
      {{Message::PROTOCOL_DRIVE_V1_5}, "vemrafs-v1.5", "vemrafs-v1.5,\tvemrafs-v1.5", Message::PROTOCOL_DRIVE_V1_5},
      // Only the comparison trims: the first item is taken as it stands.
      {{Message::PROTOCOL_DRIVE_V1_5}, "vemrafs-v1.5", "vemrafs-v1.5 , vemrafs-v1.5", Message::PROTOCOL_NONE,
       "vemrafs-v1.5 "},
      // Not checked against the offer: a known name is taken.
      {{Message::PROTOCOL_DRIVE_V1_2_37}, "vemrafs-v1.2.37", "vemrafs-v1.5", Message::PROTOCOL_DRIVE_V1_5},
      {{Message::PROTOCOL_DRIVE_V1_2_37}, "vemrafs-v1.2.37", "vemrafs-v1.5, vemrafs-v1.2.37", Message::PROTOCOL_NONE},
      {{Message::PROTOCOL_DRIVE_V1_2_37}, "vemrafs-v1.2.37", "x, x, x", Message::PROTOCOL_NONE},
      {{Message::PROTOCOL_DRIVE_V1_2_37}, "vemrafs-v1.2.37", "chat", Message::PROTOCOL_NONE},
      {{Message::PROTOCOL_DRIVE_V1_2_37}, "vemrafs-v1.2.37", std::nullopt, Message::PROTOCOL_NONE},
      {{}, "", std::nullopt, Message::PROTOCOL_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.value_or("(no answer)"));
    LogCapture log;
    RawWebsocketPeer peer({.protocol_answer = c.answer});
    Recorder recorder;
    Websocket* websocket = websocket_open(&recorder, str(url_for("ws://", peer.port())),
                                          ConstArray<Message::Protocol>{c.offered.size(), c.offered.data()});
    ASSERT_NE(websocket, nullptr);
    ASSERT_TRUE(pump_until([&] { return recorder.opened_or_ended(); }));
    if (c.opened != Message::PROTOCOL_NONE) {
      EXPECT_EQ(recorder.events, std::vector<std::string>{"open"});
      EXPECT_EQ(recorder.protocol, c.opened);
    } else {
      EXPECT_EQ(recorder.events, std::vector<std::string>{"error"});
      std::string refused = c.logged.value_or(c.answer.value_or(""));
      EXPECT_TRUE(log.contains("server chose invalid protocol: " + refused + "\n")) << log.text();
    }
    // The connection stays open after a refused answer: closing is ours.
    websocket_close(websocket);
    ASSERT_TRUE(pump_until([&] { return recorder.close_code != -1; }));
    free_websocket(websocket);
    peer.join();
    EXPECT_TRUE(peer.close_received);
    EXPECT_EQ(peer.request_header("Sec-Websocket-Protocol"), c.expected_header);
  }
}

TEST(Websocket, DropsTextAndShortFramesAndDeliversTheRest) {
  LogCapture log;
  std::string valid = websocket_message_bytes(Message::TYPE_HEAD, 36);
  std::string four = websocket_message_bytes(Message::TYPE_PEER_REQ_LIST, 4);
  RawWebsocketPeer peer({.protocol_answer = "vemrafs-v1.2.37",
                         .frames = {{OP_TEXT, "hello"}, {OP_BINARY, "abc"}, {OP_BINARY, valid}, {OP_BINARY, four}}});
  Recorder recorder;
  Websocket* websocket =
      websocket_open(&recorder, str(url_for("ws://", peer.port())), {Message::PROTOCOL_DRIVE_V1_2_37});
  ASSERT_NE(websocket, nullptr);
  ASSERT_TRUE(pump_until([&] { return recorder.messages.size() == 2; }));
  EXPECT_EQ(recorder.messages, (std::vector<std::string>{valid, four}));
  EXPECT_TRUE(log.contains("received string message: 'hello', ignoring..."));
  EXPECT_TRUE(log.contains("received a message that's too small, ignoring..."));
  free_websocket(websocket);
}

TEST(Websocket, SendBeforeOpenIsLostAndLaterSendsArriveInOrder) {
  LogCapture log;
  // The answer waits until the early send has failed: the socket thread
  // must not open the connection before the send reaches it.
  RawWebsocketPeer peer({.protocol_answer = "vemrafs-v1.2.37", .hold_answer = true});
  Recorder recorder;
  Websocket* websocket =
      websocket_open(&recorder, str(url_for("ws://", peer.port())), {Message::PROTOCOL_DRIVE_V1_2_37});
  ASSERT_NE(websocket, nullptr);
  std::string early = websocket_message_bytes(Message::TYPE_HEAD, 36);
  websocket_send_message(websocket, as_message(early));
  EXPECT_TRUE(pump_until([&] { return log.contains("message send error: "); })) << log.text();
  peer.release_answer();
  ASSERT_TRUE(pump_until([&] { return recorder.opened_or_ended(); }));
  ASSERT_EQ(recorder.events, std::vector<std::string>{"open"});

  // Only the header's size leaves, not the caller's whole buffer; the pool
  // reuses buffers of other sizes.
  std::string first = websocket_message_bytes(Message::TYPE_SET_HEAD, 36) + "trailing";
  std::string second = websocket_message_bytes(Message::TYPE_BLOB_ERR, 56);
  std::string third = websocket_message_bytes(Message::TYPE_PEER_REQ_LIST, 4);
  websocket_send_message(websocket, as_message(first));
  websocket_send_message(websocket, as_message(second));
  websocket_send_message(websocket, as_message(third));
  websocket_close(websocket);
  ASSERT_TRUE(pump_until([&] { return recorder.close_code != -1; }));
  EXPECT_EQ(recorder.close_code, 1001);  // the peer echoes our going-away
  free_websocket(websocket);
  peer.join();
  EXPECT_EQ(peer.received, (std::vector<std::string>{first.substr(0, 36), second, third}));
}

// A sender that paces itself on the backlog: the notice comes only when the
// socket has taken all that was queued, and every message arrives whole.
TEST(Websocket, SendBacklogCountsQueuedBytesAndReadyComesOnceItDrains) {
  struct Pacer : Recorder {
    int ready = 0;
    uint64_t backlog_when_ready = ~0ull;
    void on_send_ready(Websocket* websocket) override {
      ++ready;
      backlog_when_ready = websocket_send_backlog(websocket);
    }
  };
  RawWebsocketPeer peer({.protocol_answer = "vemrafs-v1.2.37"});
  Pacer pacer;
  Websocket* websocket = websocket_open(&pacer, str(url_for("ws://", peer.port())), {Message::PROTOCOL_DRIVE_V1_2_37});
  ASSERT_NE(websocket, nullptr);
  ASSERT_TRUE(pump_until([&] { return pacer.opened_or_ended(); }));
  ASSERT_EQ(pacer.events, std::vector<std::string>{"open"});
  EXPECT_EQ(websocket_send_backlog(websocket), 0u);

  // The peer reads frames of up to 16-bit lengths.
  constexpr uint32_t kSize = 60000;
  std::vector<std::string> sent;
  for (uint8_t i = 0; i < 40; ++i) {
    sent.push_back(websocket_message_bytes(Message::TYPE_MULTI_OBJECT, kSize));
    sent.back()[8] = static_cast<char>(i);
    websocket_send_message(websocket, as_message(sent.back()));
  }
  websocket_notify_send_ready(websocket, 0);
  ASSERT_TRUE(pump_until([&] { return pacer.ready != 0; }));
  EXPECT_EQ(pacer.backlog_when_ready, 0u);
  // Already drained: answered at once, and only once per request.
  websocket_notify_send_ready(websocket, 0);
  ASSERT_TRUE(pump_until([&] { return pacer.ready == 2; }));
  drain_main_loop();
  EXPECT_EQ(pacer.ready, 2);

  websocket_close(websocket);
  ASSERT_TRUE(pump_until([&] { return pacer.close_code != -1; }));
  free_websocket(websocket);
  peer.join();
  EXPECT_EQ(peer.received, sent);
}

// A peer that sends faster than the main loop takes its messages: the
// socket thread stops reading while megabytes wait for the main loop and
// goes on once they are taken, and a socket waiting so is freed at once.
TEST(Websocket, MessagesWaitingForTheMainLoopHoldBackReadingButNoneIsLost) {
  // More than the receive backlog's pause mark (16 MiB), in frames the
  // peer can send (16-bit lengths).
  constexpr uint32_t kSize = 60000;
  constexpr uint32_t kCount = 400;
  std::vector<std::pair<uint8_t, std::string>> frames;
  std::vector<std::string> sent;
  for (uint32_t i = 0; i < kCount; ++i) {
    sent.push_back(websocket_message_bytes(Message::TYPE_MULTI_OBJECT, kSize));
    std::memcpy(sent.back().data() + 8, &i, sizeof i);
    frames.push_back({OP_BINARY, sent.back()});
  }
  for (bool take_them : {true, false}) {
    SCOPED_TRACE(take_them ? "taken late" : "never taken");
    RawWebsocketPeer peer({.protocol_answer = "vemrafs-v1.2.37", .frames = frames});
    Recorder recorder;
    Websocket* websocket =
        websocket_open(&recorder, str(url_for("ws://", peer.port())), {Message::PROTOCOL_DRIVE_V1_2_37});
    ASSERT_NE(websocket, nullptr);
    // The main loop is busy elsewhere while the frames arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (take_them) {
      ASSERT_TRUE(pump_until([&] { return recorder.messages.size() == kCount; }));
      EXPECT_EQ(recorder.messages, sent);
    }
    free_websocket(websocket);
    peer.join();
  }
}

// A delegate on the socket thread that hands over to a main-loop delegate
// after the first frame.
struct HandingOver : IWebsocketDelegate {
  IWebsocketDelegate* next = nullptr;
  std::atomic<int> messages{0};
  std::atomic<bool> on_socket_thread{false};
  std::thread::id main_thread = std::this_thread::get_id();

  void on_open(Websocket*, Message::Protocol) override {}
  void on_message(Websocket* websocket, const Message*, ConstArray<uint8_t>) override {
    on_socket_thread = std::this_thread::get_id() != main_thread;
    ++messages;
    websocket_replace_delegate(websocket, next);
  }
  void on_close(Websocket*, int, ConstArray<char>) override {}
  void on_error(Websocket*) override {}
  int desired_thread() const override { return 0; }
};

TEST(Websocket, SocketThreadDelegateCanHandOverToTheMainLoop) {
  std::string one = websocket_message_bytes(Message::TYPE_HEAD, 36);
  std::string two = websocket_message_bytes(Message::TYPE_SET_HEAD, 36);
  RawWebsocketPeer peer({.protocol_answer = "vemrafs-v1.2.37", .frames = {{OP_BINARY, one}, {OP_BINARY, two}}});
  Recorder main_loop;
  HandingOver first;
  first.next = &main_loop;
  Websocket* websocket = websocket_open(&first, str(url_for("ws://", peer.port())), {Message::PROTOCOL_DRIVE_V1_2_37});
  ASSERT_NE(websocket, nullptr);
  ASSERT_TRUE(pump_until([&] { return main_loop.messages.size() == 1; }));
  EXPECT_EQ(first.messages.load(), 1);
  EXPECT_TRUE(first.on_socket_thread.load());
  EXPECT_EQ(main_loop.messages[0], two);
  free_websocket(websocket);
}

TEST(Websocket, FreeEndsTheSocketWithoutFurtherCallbacks) {
  RawWebsocketPeer peer({.protocol_answer = "vemrafs-v1.2.37"});
  Recorder recorder;
  Websocket* websocket =
      websocket_open(&recorder, str(url_for("ws://", peer.port())), {Message::PROTOCOL_DRIVE_V1_2_37});
  ASSERT_TRUE(pump_until([&] { return recorder.opened_or_ended(); }));
  free_websocket(websocket);
  peer.join();
  EXPECT_FALSE(peer.close_received);  // no close frame
  EXPECT_EQ(recorder.events, std::vector<std::string>{"open"});
  Websocket* none = nullptr;
  websocket_free(&none);  // null: nothing
}

TEST(Websocket, FailedConnectsLeaveNoThreadsBehind) {
  // A port nobody listens on: bound once, then released.
  uint16_t closed_port;
  {
    asio::io_context scratch;
    asio::ip::tcp::acceptor acceptor(scratch, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed_port = acceptor.local_endpoint().port();
  }
  LogCapture log;
  // ThreadSanitizer starts a helper thread of its own with the process's
  // first thread: start one first, so that the count holds only ours.
  std::thread([] {}).join();
  int before = thread_count();
  for (int i = 0; i < 10; ++i) {
    Recorder recorder;
    Websocket* websocket =
        websocket_open(&recorder, str(url_for("ws://", closed_port)), {Message::PROTOCOL_DRIVE_V1_2_37});
    ASSERT_NE(websocket, nullptr);
    ASSERT_TRUE(pump_until([&] { return recorder.ended; }));
    EXPECT_EQ(recorder.events, std::vector<std::string>{"error"});
    free_websocket(websocket);
    // A URL the library refuses fails after the socket thread started.
    EXPECT_EQ(websocket_open(&recorder, str("ws://"), {Message::PROTOCOL_DRIVE_V1_2_37}), nullptr);
  }
  EXPECT_EQ(thread_count_settled(before), before);
}

// Certificates made with the openssl command line: a test CA, a server
// certificate from it for localhost, one from it for another host, and a
// self-signed one nobody trusts.
class WebsocketTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = new ScratchDirectory;
    std::string d = directory_->path();
    std::string script =
        "cd '" + d + "' && " +
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=vemrafs-test-ca "
        "2>/dev/null && " + issue("localhost", "DNS:localhost,IP:127.0.0.1") + " && " +
        issue("other", "DNS:other.example") + " && " +
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout unknown.key -out unknown.pem -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null";
    ASSERT_EQ(std::system(script.c_str()), 0);
    websocket_set_extra_ca_file(str(directory_->file("ca.pem")));
  }
  static void TearDownTestSuite() {
    websocket_set_extra_ca_file(str(""));
    delete directory_;
  }
  static std::string issue(const std::string& name, const std::string& alt_names) {
    return "openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name +
           " 2>/dev/null && printf 'subjectAltName=" + alt_names + "\\n' > " + name + ".ext && " +
           "openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + name +
           ".pem -extfile " + name + ".ext 2>/dev/null";
  }
  static ScratchDirectory* directory_;
};
ScratchDirectory* WebsocketTls::directory_ = nullptr;

TEST_F(WebsocketTls, TrustsOnlyCertificatesFromTheCaForTheUrlsHost) {
  struct Case {
    const char* certificate;
    const char* url_host;
    bool opens;
  };
  const Case cases[] = {
      {"localhost", "127.0.0.1", true},
      {"localhost", "localhost", true},
      {"unknown", "localhost", false},  // self-signed
      {"other", "localhost", false},    // the CA's, but for another host
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + " at " + c.url_host);
    RawWebsocketPeer peer({.cert_file = directory_->file(std::string(c.certificate) + ".pem"),
                           .key_file = directory_->file(std::string(c.certificate) + ".key"),
                           .protocol_answer = "vemrafs-v1.2.37"});
    Recorder recorder;
    std::string url = std::string("wss://") + c.url_host + ":" + std::to_string(peer.port()) + "/drive";
    Websocket* websocket = websocket_open(&recorder, str(url), {Message::PROTOCOL_DRIVE_V1_2_37});
    ASSERT_NE(websocket, nullptr);
    ASSERT_TRUE(pump_until([&] { return recorder.opened_or_ended(); }));
    EXPECT_EQ(recorder.events.front(), c.opens ? "open" : "error");
    if (c.opens) {
      std::string sent = websocket_message_bytes(Message::TYPE_HEAD, 36);
      websocket_send_message(websocket, as_message(sent));
      websocket_close(websocket);
      ASSERT_TRUE(pump_until([&] { return recorder.close_code != -1; }));
    }
    free_websocket(websocket);
    peer.join();
    EXPECT_EQ(peer.tls_handshake_ok, c.opens);
    if (c.opens) {
      EXPECT_EQ(peer.server_name, c.url_host);
      EXPECT_EQ(peer.received.size(), 1u);
    }
  }
}

}  // namespace

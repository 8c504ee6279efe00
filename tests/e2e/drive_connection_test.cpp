// The drive connection against the loopback test server: the status
// machine, the connect handshake and its failures, reconnect backoff,
// drive-token changes and message interceptors.

#include "e2e/drive_connection_fixture.h"

namespace drive_test {
namespace {

using Status = DriveConnection::Status;

// The cut at 24 is the length of the prefix matched on the line before, trailing space included,
// so "attempting reconnect in 500 ms" yields "500 ms". Changing the log text means changing both
// the prefix and this number. The order of the log is kept, which lets tests compare whole delay
// sequences.
std::vector<std::string> reconnect_delays(const LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.messages()) {
    if (line.rfind("attempting reconnect in ", 0) == 0) out.push_back(line.substr(24));
  }
  return out;
}

// Compares whole lines at the one level given. A message that merely contains the text, or the
// same text at another level, does not count.
bool logged(const LogCapture& log, spdlog::level::level_enum level, const std::string& text) {
  for (const std::string& line : log.messages(level)) {
    if (line == text) return true;
  }
  return false;
}

TEST_F(DriveConnectionTest, FreshConnectReachesIdleAndClosesBackToInitial) {
  add_drive(remote);
  store_token(remote);
  StateChanges changes;
  DriveConnectionImpl* conn = make_connection();
  ASSERT_TRUE(connection->connect());
  ASSERT_TRUE(wait_status(Status::IDLE));
  // Each event carries the status that was left, so the three entries stand for three changes, and
  // the last one shows HANDSHAKE being left for IDLE. IDLE itself is not in the list, since
  // nothing has left it yet.
  EXPECT_EQ(changes.previous(), (std::vector<int>{Status::INITIAL, Status::CONNECTING, Status::HANDSHAKE}));
  for (const auto& event : changes.events) EXPECT_EQ(event.drive_number, kDrive);
  EXPECT_TRUE(connection->is_online());
  EXPECT_EQ(conn->protocol, Message::PROTOCOL_DRIVE_V1_2_37);
  EXPECT_FALSE(conn->handshake_timer.armed) << "the response ends the handshake timeout";
  // The handshake was timed with the full timeout.
  EXPECT_EQ(timers.started().front(), HANDSHAKE_TIMEOUT_MS);

  // A second connect while online changes nothing.
  EXPECT_TRUE(connection->connect());
  // Still the three changes from the first connect: a call that restarted the handshake would have
  // added more.
  EXPECT_EQ(changes.events.size(), 3u);

  Allocator allocator;
  DriveConnectionState* state = connection->fetch_state(&allocator);
  // The validity check gets the record's own size as the extent of its bytes, so the fields read
  // below lie inside a record that has passed it.
  ASSERT_TRUE(DriveConnectionState::is_valid(state, {state->record_size, reinterpret_cast<unsigned char*>(state)}));
  EXPECT_EQ(state->status, Status::IDLE);
  EXPECT_EQ(state->drive_number, kDrive);
  EXPECT_EQ(to_string_view(state->remote_uri.get()), remote);
  // The fixed part takes 28 bytes and the URI adds one byte per character, with no terminator
  // counted. An error text in the record would make this sum too small.
  EXPECT_EQ(state->record_size, 28 + remote.size());

  // With a live websocket the close takes two steps: the status becomes DISCONNECTING during the
  // call, and INITIAL follows only once the main loop has run the websocket's close callback.
  connection->close(Status::DISCONNECTING);
  EXPECT_EQ(connection->status(), Status::DISCONNECTING);
  ASSERT_TRUE(wait_status(Status::INITIAL));
  DriveConnection::destroy(connection);
  // TearDown closes and destroys whatever this pointer still holds, so it must be null after a
  // destroy made by the test.
  connection = nullptr;
}

// Walks the whole backoff on the manual clock, so that waits adding up to many seconds cost no
// real time. The loss arms 500 ms, and each of the five refusals doubles the wait: 1000, 2000,
// 4000, 8000, and then 10000 in place of 16000 because of the maximum.
TEST_F(DriveConnectionTest, ReconnectDelaysDoubleUpToTheMaximumAndResetOnOpen) {
  add_drive(remote);
  store_token(remote);
  LogCapture log(spdlog::get("drive_conn"));
  DriveConnectionImpl* conn = make_connection();
  ASSERT_TRUE(connection->connect());
  ASSERT_TRUE(wait_status(Status::IDLE));

  // Five refused upgrades after the connection is lost.
  add_fault({{"route", "ws_upgrade"}, {"action", "status"}, {"status", 503}, {"count", 5}});
  cut_connection();
  ASSERT_TRUE(wait_status(Status::CONNECTION_TEMP_LOST));
  EXPECT_EQ(conn->last_error, "Websocket close");
  // Each round fires the pending wait and pumps until the refused upgrade has armed the next one.
  // fire() returns false for a timer with no pending wait, so the assert in the following round
  // also proves that a new wait was really started. After five rounds the sixth wait is pending
  // and has not been fired.
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_TRUE(connection->is_online()) << "a lost connection counts as online while it retries";
    ASSERT_TRUE(pump_until([&] { return conn->reconnect_timer.armed; }));
    ASSERT_TRUE(timers.fire(ManualTimers::of(conn->reconnect_timer)));
    ASSERT_TRUE(pump_until([&] { return conn->reconnect_timer.armed; }));
  }
  EXPECT_EQ(reconnect_delays(log), (std::vector<std::string>{"500 ms", "1000 ms", "2000 ms", "4000 ms", "8000 ms",
                                                             "10000 ms"}));
  // Up to the 8000 ms wait the status stayed an online one, as the check at the top of the loop
  // shows. The change comes with the fifth refusal, when the delay reaches its limit.
  EXPECT_EQ(connection->status(), Status::ERROR_NETWORK) << "the wait at the maximum gives up being online";
  EXPECT_EQ(ManualTimers::of(conn->reconnect_timer)->delay_ms(), 10000);

  // The sixth attempt gets through; the next loss starts again at 500 ms.
  ASSERT_TRUE(timers.fire(ManualTimers::of(conn->reconnect_timer)));
  ASSERT_TRUE(wait_status(Status::IDLE));
  // The delay goes back to its initial value on success, not at the next loss. The cut below then
  // shows the effect in the log, which is cleared first so that only the new wait is listed.
  EXPECT_EQ(conn->reconnect_delay_ms, RECONNECT_DELAY_INITIAL_MS);
  log.clear();
  cut_connection();
  ASSERT_TRUE(wait_status(Status::CONNECTION_TEMP_LOST));
  EXPECT_EQ(reconnect_delays(log), (std::vector<std::string>{"500 ms"}));
}

// A server that accepts the websocket but never answers the connect is noticed only through the
// handshake timer. Firing it closes the websocket, and a close during a first handshake also
// deletes the stored drive token.
TEST_F(DriveConnectionTest, UnansweredConnectTimesOutAndDeletesTheDriveToken) {
  add_drive(remote);
  store_token(remote);
  add_fault({{"route", "ws_connect"}, {"action", "ignore"}});
  LogCapture log(spdlog::get("drive_conn"));
  DriveConnectionImpl* conn = make_connection();
  ASSERT_TRUE(connection->connect());
  ASSERT_TRUE(wait_status(Status::HANDSHAKE));
  // Real time passes here while the manual clock stands still, which shows that nothing but the
  // timer ends an unanswered handshake.
  pump_for(std::chrono::milliseconds(50));
  EXPECT_EQ(connection->status(), Status::HANDSHAKE);
  ManualTimers::Timer* handshake = ManualTimers::of(conn->handshake_timer);
  ASSERT_TRUE(handshake->pending());
  EXPECT_EQ(handshake->delay_ms(), 10000);
  ASSERT_TRUE(timers.fire(handshake));
  EXPECT_TRUE(logged(log, spdlog::level::warn, "handshake timeout - server did not respond, closing connection"));
  ASSERT_TRUE(wait_status(Status::ERROR_NETWORK));
  EXPECT_EQ(conn->last_error, "Websocket close during handshake");
  EXPECT_FALSE(has_token(remote));
  // Without a token the next attempt waits for authentication.
  ASSERT_TRUE(conn->reconnect_timer.armed);
  // The reconnect is still armed without a token. Only when it fires does the attempt find none
  // and stop at PENDING_AUTH, with no websocket opened.
  ASSERT_TRUE(timers.fire(ManualTimers::of(conn->reconnect_timer)));
  EXPECT_EQ(connection->status(), Status::PENDING_AUTH);
}

// Runs each way a first connect can fail through the same steps. What differs between the cases is
// the final error text and whether the stored token survives.
TEST_F(DriveConnectionTest, EveryConnectFailureEndsInNetworkError) {
  struct Case {
    const char* name;
    nlohmann::json rule;
    // True for response codes 3, 4 and 5, which speak against the token or its access, and for a
    // websocket that ends before the connect is answered. The other response codes and a refused
    // upgrade keep the token.
    bool token_deleted;
    std::string error;  // last_error once the close is handled
  };
  const Case cases[] = {
      {"drive unavailable", {{"route", "ws_connect"}, {"action", "connect_code"}, {"code", 1}}, false, "Network error"},
      {"already connected", {{"route", "ws_connect"}, {"action", "connect_code"}, {"code", 2}}, false, "Network error"},
      {"access denied", {{"route", "ws_connect"}, {"action", "connect_code"}, {"code", 3}}, true, "Network error"},
      {"token invalid", {{"route", "ws_connect"}, {"action", "connect_code"}, {"code", 4}}, true, "Network error"},
      {"token expired", {{"route", "ws_connect"}, {"action", "connect_code"}, {"code", 5}}, true, "Network error"},
      {"invalid reauth", {{"route", "ws_connect"}, {"action", "connect_code"}, {"code", 6}}, false, "Network error"},
      {"invalid request", {{"route", "ws_connect"}, {"action", "connect_code"}, {"code", 7}}, false, "Network error"},
      {"not supported", {{"route", "ws_connect"}, {"action", "connect_code"}, {"code", 8}}, false, "Network error"},
      {"closed in handshake", {{"route", "ws_connect"}, {"action", "close"}, {"code", 4001}}, true,
       "Websocket close during handshake"},
      {"cut in handshake", {{"route", "ws_connect"}, {"action", "drop"}}, true, "Websocket close during handshake"},
      {"upgrade refused", {{"route", "ws_upgrade"}, {"action", "status"}, {"status", 503}}, false, "Websocket error"},
  };
  add_drive(remote);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored anew for each case, because the case before may have had its token deleted, and a
    // connect without one would stop at PENDING_AUTH.
    store_token(remote);
    add_fault(c.rule);
    StateChanges changes;
    DriveConnectionImpl* conn = make_connection();
    ASSERT_TRUE(connection->connect());
    ASSERT_TRUE(wait_status(Status::ERROR_NETWORK));
    // ERROR_NETWORK can be reached before the websocket is gone. last_error has its final text
    // only after the close is handled, and the close() below can go straight to INITIAL only when
    // no websocket is left.
    ASSERT_TRUE(pump_until([&] { return conn->ws == nullptr; }));
    EXPECT_EQ(conn->last_error, c.error);
    EXPECT_EQ(has_token(remote), !c.token_deleted);
    EXPECT_TRUE(conn->reconnect_timer.armed);
    // Events hold the status that was left, so an IDLE here would mean that the connection had
    // been up for a moment before it failed.
    for (const auto& event : changes.events) EXPECT_NE(event.previous_status, Status::IDLE) << "never online";
    connection->close(Status::DISCONNECTING);
    // No pumping is needed, unlike after closing a live connection: there is no websocket whose
    // end must be awaited.
    EXPECT_EQ(connection->status(), Status::INITIAL);
    DriveConnection::destroy(connection);
    connection = nullptr;
  }
}

// The token is issued for the existing drive but stored under the missing drive's URI. Without a
// token under that URI the connection would wait for authentication and never reach the server,
// whose close code 4040 is what the test is after.
TEST_F(DriveConnectionTest, UnknownDriveCloseIsLoggedCritical) {
  std::string other = server->origin() + "/team/missing";
  add_drive(other);
  store_token(remote);
  // A token stored for the unknown drive's URI.
  std::string value = server->issue_drive_token("alice@example.com", kDrivePath, nullptr);
  ASSERT_TRUE(Auth::put_token(str(Auth::DRIVE_TOKEN_TYPE), str(other), str(value), nullptr));
  LogCapture log(spdlog::get("drive_conn"));
  make_connection();
  ASSERT_TRUE(connection->connect());
  ASSERT_TRUE(wait_status(Status::ERROR_NETWORK));
  EXPECT_TRUE(logged(log, spdlog::level::critical, "received 4040 from websocket (drive not found)"));
}

// Both rounds use one connection object, closed and connected again in between. Reaching IDLE each
// time shows that the bad message was logged and skipped without ending the handshake.
TEST_F(DriveConnectionTest, MalformedAndUnsupportedMessagesAreDroppedWithoutHarm) {
  add_drive(remote);
  store_token(remote);
  add_fault({{"route", "ws_connect"}, {"action", "send_malformed"}});
  LogCapture log(spdlog::get("drive_conn"));
  make_connection();
  ASSERT_TRUE(connection->connect());
  ASSERT_TRUE(wait_status(Status::IDLE));
  EXPECT_TRUE(logged(log, spdlog::level::critical, "received malformed message from server"));
  connection->close(Status::DISCONNECTING);
  ASSERT_TRUE(wait_status(Status::INITIAL));

  add_fault({{"route", "ws_connect"}, {"action", "send_unsupported"}});
  log.clear();
  ASSERT_TRUE(connection->connect());
  ASSERT_TRUE(wait_status(Status::IDLE));
  EXPECT_TRUE(logged(log, spdlog::level::critical,
                     "received unsupported message type " + std::to_string(Message::TYPE_SET_HEAD)));
}

// The time that refusal_clock reports to the connection. The flood test moves it by hand, so the
// minute between summaries passes at once, and sets it to 0 at its start because it outlives a
// single test.
int64_t refusal_now_ms = 0;
int64_t refusal_clock() { return refusal_now_ms; }

// Feeds refused messages straight into on_message, so their number is exact and no server traffic
// is involved. The capture starts after the handshake and holds just the lines that the floods
// cause.
TEST_F(DriveConnectionTest, AFloodOfMalformedMessagesLogsTheFirstFewThenASummaryPerMinute) {
  add_drive(remote);
  store_token(remote);
  make_connection();
  impl()->refusal_clock = refusal_clock;
  refusal_now_ms = 0;
  ASSERT_TRUE(connection->connect());
  ASSERT_TRUE(wait_status(Status::IDLE));

  LogCapture log(impl()->logger);
  MessageHead head{};
  // The header states 8 bytes, too few for a head message, while the span passed to on_message
  // covers the whole struct. The refusal therefore comes from the stated size and not from missing
  // bytes.
  Message::set_header(reinterpret_cast<Message*>(&head), Message::TYPE_HEAD, 8);  // a head is 40 bytes
  auto flood = [&](int count) {
    for (int i = 0; i < count; ++i) {
      impl()->on_message(impl()->ws, reinterpret_cast<const Message*>(&head),
                         {sizeof head, reinterpret_cast<const uint8_t*>(&head)});
    }
  };
  auto malformed_lines = [&] {
    int lines = 0;
    for (const std::string& line : log.messages(spdlog::level::critical)) {
      // The comparison adds 1 for a matching line and 0 for any other, so a summary line is not
      // counted.
      lines += line == "received malformed message from server";
    }
    return lines;
  };
  flood(1000);
  EXPECT_EQ(malformed_lines(), int(RefusalLogLimit::LOGGED_IN_FULL));
  EXPECT_EQ(log.messages().size(), RefusalLogLimit::LOGGED_IN_FULL);

  // The first message of the second flood finds the interval over and brings out the summary. It
  // is the 1001st refusal: 5 were logged in full, which leaves 996, itself included. The other 999
  // fall into the new interval and stay silent, so the log grows by exactly one line.
  refusal_now_ms += RefusalLogLimit::SUMMARY_INTERVAL_MS;
  flood(1000);
  EXPECT_EQ(malformed_lines(), int(RefusalLogLimit::LOGGED_IN_FULL));
  EXPECT_TRUE(logged(log, spdlog::level::critical,
                     "996 more refused messages were not logged one by one (1001 refused in all)"));
  EXPECT_EQ(log.messages().size(), RefusalLogLimit::LOGGED_IN_FULL + 1);
  EXPECT_EQ(connection->status(), Status::IDLE);

  // A new websocket starts a new count.
  connection->close(Status::DISCONNECTING);
  // The clock has not moved since the summary. With the old count still running, the single
  // message below would be swallowed, so its line shows that the count belongs to the websocket.
  ASSERT_TRUE(wait_status(Status::INITIAL));
  ASSERT_TRUE(connection->connect());
  ASSERT_TRUE(wait_status(Status::IDLE));
  log.clear();
  flood(1);
  EXPECT_EQ(malformed_lines(), 1);
}

// Notes the type of each message it is offered and how often it was ended. The switches are set
// per test: consume decides whether a message goes further, and detach_on_end whether it removes
// itself from inside the end callback.
class RecordingInterceptor : public IMessageInterceptor {
 public:
  bool handle_message(const Message* message) override {
    types.push_back(Message::type_of(message));
    // True stops the message here: neither a later interceptor nor the connection itself gets it.
    // False passes it on.
    return consume;
  }
  void handle_end() override {
    ++ends;
    // Detaches while the connection is in the middle of ending its interceptors, so the connection
    // has to cope with its list changing under it. Without a connection set, the end is only
    // counted.
    if (connection != nullptr && detach_on_end) connection->detach_message_interceptor(this);
  }
  DriveConnection* connection = nullptr;
  bool consume = true;
  bool detach_on_end = true;
  std::vector<int> types;
  int ends = 0;
};

// The interceptors are locals of the test and are gone before TearDown closes the connection. Each
// must be detached by the end of the body, or the connection would keep a pointer to a dead
// object.
TEST_F(DriveConnectionTest, InterceptorsSeeMessagesFirstAndEndWithTheOnlineStatuses) {
  add_drive(remote);
  store_token(remote);
  make_connection();

  // Attached while offline: ended at once.
  RecordingInterceptor early;
  early.connection = connection;
  connection->attach_message_interceptor(&early);
  EXPECT_EQ(early.ends, 1);
  // Either form is accepted: the entry may be removed at once, or stay in the list marked inactive
  // until it is cleaned up later.
  EXPECT_TRUE(impl()->message_interceptors.empty() || !impl()->message_interceptors[0].active);

  ASSERT_TRUE(connection->connect());
  ASSERT_TRUE(wait_status(Status::IDLE));
  // Past the server's first head announcement.
  ASSERT_TRUE(pump_until([&] { return !ObjectIdV1::equal(impl()->server_head, ObjectIdV1{}); }));
  RecordingInterceptor first;
  first.connection = connection;
  first.consume = false;
  RecordingInterceptor second;
  second.connection = connection;
  connection->attach_message_interceptor(&first);
  connection->attach_message_interceptor(&second);
  EXPECT_EQ(first.ends + second.ends, 0);

  // The answer to a commit request passes the first and is consumed by
  // the second, so the connection never sees it.
  Allocator allocator;
  // Asks for the history of the current head with no commits named as already present, so that the
  // server has something to send back.
  MessageReqCommits* request = MessageReqCommits::build(&allocator, {}, impl()->server_head, 77);
  ASSERT_TRUE(connection->send_message(reinterpret_cast<const Message*>(request)));
  ASSERT_TRUE(pump_until([&] { return !second.types.empty(); }));
  EXPECT_EQ(first.types, (std::vector<int>{Message::TYPE_MULTI_OBJECT}));
  EXPECT_EQ(second.types, (std::vector<int>{Message::TYPE_MULTI_OBJECT}));

  // Detached interceptors see nothing more; leaving the online statuses
  // ends the rest, which detach themselves.
  connection->detach_message_interceptor(&first);
  // The end callbacks run inside this call, before the websocket is gone: the counts and the empty
  // list are checked without any pumping.
  connection->close(Status::DISCONNECTING);
  EXPECT_EQ(first.ends, 0);
  EXPECT_EQ(second.ends, 1);
  EXPECT_TRUE(impl()->message_interceptors.empty());
  ASSERT_TRUE(wait_status(Status::INITIAL));
}

// Counts the answers to object requests that reach their end (the flagged
// last message), passing every message on.
class RequestEndCounter : public IMessageInterceptor {
 public:
  // The tag is read only after the type check, because the cast to MessageWithTag suits just the
  // two object answers. A long answer may span several messages, and only the one with the flag
  // set counts as an end.
  bool handle_message(const Message* message) override {
    const uint8_t type = Message::type_of(message);
    if (type != Message::TYPE_OBJECT && type != Message::TYPE_MULTI_OBJECT) return false;
    if (reinterpret_cast<const MessageWithTag*>(message)->tag & MessageWithTag::FLAG) ++ends;
    return false;
  }
  // Does not detach itself when the connection ends, so whoever attaches it must detach it before
  // it goes out of scope.
  void handle_end() override {}
  int ends = 0;
};

// An objects request of more ids than one message holds goes out in parts,
// one after the other, each answered on its own; the pull ends with the
// last part's answer.
TEST_F(DriveConnectionTest, AnObjectsRequestTooLongForOneMessageGoesOutInParts) {
  add_drive(remote);
  store_token(remote);
  DriveConnectionImpl* conn = make_connection();
  ASSERT_TRUE(connection->connect());
  ASSERT_TRUE(pump_until([&] { return !ObjectIdV1::equal(conn->server_head, ObjectIdV1{}); }));
  // The pull that follows the handshake must be over before the counter is attached, or the end of
  // its answer would be counted with the two expected below.
  ASSERT_TRUE(pump_until([&] { return connection->status() == Status::IDLE && conn->request_id == 0; }));
  RequestEndCounter counter;
  connection->attach_message_interceptor(&counter);

  // One id repeated is enough, since the split depends on the number of ids and not on their
  // values. MAX_IDS + 1000 makes two parts, a full one and one of 1000, hence the two ends awaited
  // below.
  std::vector<ObjectIdV1> want(MessageReqObjectsV1_5::MAX_IDS + 1000, conn->server_head);
  Allocator allocator;
  conn->request_objects(&allocator, {want.size(), want.data()}, {});
  EXPECT_EQ(connection->status(), Status::PULLING);
  ASSERT_TRUE(pump_until([&] { return counter.ends == 2 && conn->request_id == 0; }));
  EXPECT_NE(connection->status(), Status::PULLING);
  connection->detach_message_interceptor(&counter);
}

// Covers a silent server on a reconnect, where the status stays CONNECTION_TEMP_LOST instead of
// going to HANDSHAKE. Unlike a first connect that times out, this one keeps the drive token,
// because the drive had been online with it.
TEST_F(DriveConnectionTest, ReconnectThatIsNeverAnsweredIsDetectedWithinTheHandshakeTime) {
  add_drive(remote);
  store_token(remote);
  DriveConnectionImpl* conn = make_connection();
  ASSERT_TRUE(connection->connect());
  ASSERT_TRUE(wait_status(Status::IDLE));

  add_fault({{"route", "ws_connect"}, {"action", "ignore"}});
  cut_connection();
  ASSERT_TRUE(wait_status(Status::CONNECTION_TEMP_LOST));
  ASSERT_TRUE(pump_until([&] { return conn->reconnect_timer.armed; }));
  ASSERT_TRUE(timers.fire(ManualTimers::of(conn->reconnect_timer)));
  // The reconnect keeps its status through the handshake, but is timed.
  ASSERT_TRUE(pump_until([&] { return conn->awaiting_connect_response; }));
  EXPECT_EQ(connection->status(), Status::CONNECTION_TEMP_LOST);
  ManualTimers::Timer* handshake = ManualTimers::of(conn->handshake_timer);
  ASSERT_TRUE(handshake->pending());
  EXPECT_EQ(handshake->delay_ms(), HANDSHAKE_TIMEOUT_MS);
  // Firing the reconnect moved the clock to 500, and the handshake wait was started at that
  // moment. Firing it moves the clock to 10500, so the difference is the timeout alone, however
  // long the pumping took in real time.
  int64_t before = timers.now_ms();
  ASSERT_TRUE(timers.fire(handshake));
  EXPECT_EQ(timers.now_ms() - before, HANDSHAKE_TIMEOUT_MS);
  EXPECT_EQ(connection->status(), Status::ERROR_NETWORK);
  EXPECT_FALSE(connection->is_online());
  EXPECT_TRUE(has_token(remote)) << "an online drive's token is not blamed for a silent server";

  // The next attempt is answered.
  ASSERT_TRUE(pump_until([&] { return conn->reconnect_timer.armed && conn->ws == nullptr; }));
  ASSERT_TRUE(timers.fire(ManualTimers::of(conn->reconnect_timer)));
  ASSERT_TRUE(wait_status(Status::IDLE));
}

// Creation fails inside the call, so the status can be checked with no pumping. connect() still
// returns true because a retry is scheduled, and the second failure doubles the wait from 500 to
// 1000 ms.
TEST_F(DriveConnectionTest, WebsocketThatCannotBeCreatedIsRetried) {
  std::string bad = "not a url";
  add_drive(bad);
  std::string value = server->issue_drive_token("alice@example.com", kDrivePath, nullptr);
  ASSERT_TRUE(Auth::put_token(str(Auth::DRIVE_TOKEN_TYPE), str(bad), str(value), nullptr));
  DriveConnectionImpl* conn = make_connection();
  ASSERT_TRUE(connection->connect());
  EXPECT_EQ(connection->status(), Status::ERROR_NETWORK);
  EXPECT_TRUE(conn->reconnect_timer.armed);
  ASSERT_TRUE(timers.fire(ManualTimers::of(conn->reconnect_timer)));
  EXPECT_EQ(connection->status(), Status::ERROR_NETWORK);
  EXPECT_TRUE(conn->reconnect_timer.armed);
  EXPECT_EQ(ManualTimers::of(conn->reconnect_timer)->delay_ms(), 1000);
}

// Without a stored token connect() succeeds but waits in PENDING_AUTH. The test then plays the
// token store's part and sends the change events itself.
TEST_F(DriveConnectionTest, TokenChangesForTheDriveOpenAndClose) {
  add_drive(remote);
  DriveConnectionImpl* conn = make_connection();
  ASSERT_TRUE(connection->connect());
  EXPECT_EQ(connection->status(), Status::PENDING_AUTH);

  std::string value = server->issue_drive_token("alice@example.com", kDrivePath, nullptr);
  // Events travel as raw bytes, so the record is passed with the size it works out for itself.
  auto dispatch = [](const AuthTokenChangeEvent* event) {
    EventEmitterBase::get(AUTH_TOKEN_CHANGE)
        ->dispatch_event({AuthTokenChangeEvent::size_of(event), reinterpret_cast<const unsigned char*>(event)});
  };
  Allocator allocator;
  // Another URI and another type are not this connection's.
  for (const auto& [type, uri] : std::vector<std::pair<std::string, std::string>>{{"drive", remote + "x"},
                                                                                   {"vemra-auth:access", remote}}) {
    // These tokens are only built and announced, never stored. The first has the right type with a
    // URI one character too long, the second the right URI with another type, so each fails on one
    // field alone.
    TokenBuilder builder(&allocator);
    builder.set_type(str(type));
    builder.set_uri(str(uri));
    builder.set_value_plain(str(value));
    dispatch(AuthTokenChangeEvent::build_success(&allocator, builder.finish()));
    EXPECT_EQ(connection->status(), Status::PENDING_AUTH);
  }
  const Token* stored = nullptr;
  ASSERT_TRUE(Auth::put_token(str(Auth::DRIVE_TOKEN_TYPE), str(remote), str(value), &stored));
  // The token is stored before the event goes out, so it is already in the store when the
  // connection reacts.
  dispatch(AuthTokenChangeEvent::build_success(&allocator, stored));
  ASSERT_TRUE(wait_status(Status::IDLE));

  // A failed refresh closes the connection and waits for a token.
  dispatch(AuthTokenChangeEvent::build_error(&allocator, AuthResult::ERR_HTTP_NETWORK_FAILED,
                                             str(Auth::DRIVE_TOKEN_TYPE), str(remote)));
  EXPECT_EQ(connection->status(), Status::PENDING_AUTH);
  // The status changes during the dispatch, but the websocket closes later, on the main loop.
  ASSERT_TRUE(pump_until([&] { return conn->ws == nullptr; }));
}

// These errors are found before any websocket is made, and connect() returns false: no retry could
// help. Drive 9 has a record and drive 8 has none, which gives the two messages.
TEST_F(DriveConnectionTest, MissingDriveOrRemoteUriIsFatalAndLeavesInitial) {
  add_drive("", 9);
  struct Case {
    uint32_t drive;
    const char* message;
  };
  for (const Case& c : {Case{8, "Drive not found in DB"}, Case{9, "No remote_uri configured for drive"}}) {
    SCOPED_TRACE(c.message);
    LogCapture log(spdlog::get("drive_conn"));
    StateChanges changes;
    make_connection(c.drive);
    EXPECT_FALSE(connection->connect());
    EXPECT_EQ(connection->status(), Status::INITIAL);
    EXPECT_TRUE(changes.events.empty()) << "no change to the same status";
    // The log is the one place where the reason can still be read, as the return to INITIAL clears
    // it from the state record.
    EXPECT_TRUE(logged(log, spdlog::level::critical, std::string("DRIVE CONN ERROR: ") + c.message));
    Allocator allocator;
    DriveConnectionState* state = connection->fetch_state(&allocator);
    EXPECT_EQ(state->error_message.size, 0u) << "the reset empties the error";
    DriveConnection::destroy(connection);
    connection = nullptr;
  }
}

// Pins the numeric values as well as the names, since events and state records carry the status as
// a number. 9, 10 and 14 belong to no status and give "unknown". The online statuses are the
// unbroken range 5 to 8, so a lost connection that is still retrying counts and HANDSHAKE does
// not.
TEST(DriveConnectionStatus, NamesAndOnlineStatuses) {
  const std::pair<int, const char*> names[] = {
      {0, "INITIAL"}, {1, "PENDING_AUTH"}, {2, "CONNECTING"}, {3, "DISCONNECTING"}, {4, "HANDSHAKE"},
      {5, "IDLE"}, {6, "PULLING"}, {7, "PUSHING"}, {8, "CONNECTION_TEMP_LOST"}, {9, "unknown"},
      {10, "unknown"}, {11, "ERROR_NETWORK"}, {12, "ERROR_AUTH"}, {13, "ERROR_FATAL"}, {14, "unknown"}};
  for (const auto& [value, name] : names) {
    EXPECT_STREQ(DriveConnection::status_name(static_cast<uint8_t>(value)), name);
    EXPECT_EQ(DriveConnection::is_online(static_cast<DriveConnection::Status>(value)), value >= 5 && value <= 8)
        << value;
  }
}

}  // namespace
}  // namespace drive_test

// Token refresh carried by the production AuthHttp over the real HTTP
// client, against the loopback test server: a full pass must end in a
// stored token and an AUTH_TOKEN_CHANGE event, with completions arriving
// through the main loop.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/db/token_rows.h"
#include "common/event_emitter.h"
#include "common/http2/http2.h"
#include "common/io_context.h"
#include "test_server.h"
#include "vemrafs/auth/auth_http_http2.h"
#include "vemrafs/auth/auth_options.h"
#include "vemrafs/auth/auth_test_server.h"
#include "vemrafs/auth/auth_test_util.h"
#include "vemrafs/auth/auth_token_change_event.h"

namespace {

using auth_test::clock_ms;
using auth_test::text;

constexpr auto PASS_DEADLINE = std::chrono::seconds(30);
constexpr const char* kAccessToken = "alice-access-token";

struct Recorded {
  AuthResult result;
  std::string uri;
  std::string token;
};

class AuthHttp2E2E : public auth_test::AuthDatabase {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Http2::init()); }
  static void TearDownTestSuite() { Http2::destroy(); }

  void SetUp() override {
    AuthDatabase::SetUp();
    listener_ = EventEmitterBase::get(AUTH_TOKEN_CHANGE)->add_listener({}, &record, this);
    AuthOptions::drive_origins_allowed() = {};
    Auth::init(&http, &drives);  // no drives yet: nothing is requested
  }
  void TearDown() override {
    Auth::destroy();
    run_until_idle();
    EventEmitterBase::get(AUTH_TOKEN_CHANGE)->remove_listener(listener_);
    if (server) server->stop();
    global::access_token.reset();
    AuthDatabase::TearDown();
  }

  static void record(ConstArray<unsigned char> payload, void* user_data) {
    auto* self = static_cast<AuthHttp2E2E*>(user_data);
    const auto* event = reinterpret_cast<const AuthTokenChangeEvent*>(payload.data);
    ASSERT_TRUE(AuthTokenChangeEvent::is_valid(event, payload));
    Recorded r{static_cast<AuthResult>(event->result), "", ""};
    if (r.result == AuthResult::SUCCESS) {
      r.uri = text(event->token()->uri.get());
      r.token = text(event->token()->value.plain.get());
    } else {
      r.uri = text(event->key()->uri.get());
    }
    self->events.push_back(r);
  }

  void start_server(const nlohmann::json& schemes) {
    std::string error;
    server = auth_test::start_auth_server(temp, schemes, "alice@example.com", kAccessToken, &error);
    ASSERT_TRUE(server) << error;
  }
  std::string drive_uri() { return server->origin() + "/team/drive"; }

  // Runs the main loop until no authentication request is pending.
  static bool run_until_idle() {
    auto deadline = std::chrono::steady_clock::now() + PASS_DEADLINE;
    while (Auth::pending_request_count() != 0 && std::chrono::steady_clock::now() < deadline) {
      if (io_context_poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Auth::pending_request_count() == 0;
  }
  // One pass at the current clock, its HTTP completed through the main loop.
  void pass() {
    Auth::refresh_all_tokens({});
    ASSERT_TRUE(run_until_idle());
  }
  bool stored(const std::string& uri) {
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
    bool found = TokenRows::lookup(txn, &allocator_, str("drive"), str(uri)) != nullptr;
    DriveDB::txn_abort(&txn);
    return found;
  }
  // The token get_drive_token hands out for the drive; empty when none.
  std::string drive_token(uint32_t number) {
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
    const Token* token = nullptr;
    std::string value;
    if (Auth::get_drive_token(txn, number, &token)) value = text(token->value.plain.get());
    DriveDB::txn_abort(&txn);
    return value;
  }

  std::unique_ptr<test_server::TestServer> server;
  AuthHttpHttp2 http;
  auth_test::FakeDrives drives;
  std::vector<Recorded> events;
  int listener_ = 0;
  AllocatorFixed<2048> allocator_;
};

// Options GET then the "basic" POST with its JSON body: both must reach the
// server intact for it to issue a token.
TEST_F(AuthHttp2E2E, BasicSchemeEndsInAStoredTokenAndAnEvent) {
  start_server({"basic"});
  drives.drives = {{1, {drive_uri(), "Bob Lee <bob@example.com>"}}};
  pass();

  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].result, AuthResult::SUCCESS);
  EXPECT_EQ(events[0].uri, drive_uri());
  EXPECT_EQ(events[0].token.substr(0, 3), "eyJ");
  EXPECT_TRUE(stored(drive_uri()));
  EXPECT_EQ(drive_token(1), events[0].token);
}

// The drive-token GET carries the access token as Authorization; a wrong
// one must come back as the server's 403, not as a network failure.
TEST_F(AuthHttp2E2E, DriveTokenFetch) {
  start_server({"vemra-auth"});
  struct Case {
    const char* access_token;
    AuthResult expected;
  };
  for (const Case& c : {Case{"wrong-token", AuthResult::ERR_PERMISSION_DENIED}, Case{kAccessToken, AuthResult::SUCCESS}}) {
    SCOPED_TRACE(c.access_token);
    events.clear();
    global::access_token = std::make_unique<TokenOnHeap>(&allocator_, str(""), str(c.access_token), "vemra-auth:access");
    drives.drives = {{7, {drive_uri(), "old@example.com"}}};
    pass();

    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].result, c.expected);
    EXPECT_EQ(events[0].uri, drive_uri());
    EXPECT_EQ(stored(drive_uri()), c.expected == AuthResult::SUCCESS);
  }
  EXPECT_EQ(drives.drives[7].user, "alice@example.com");
  EXPECT_EQ(drive_token(7), events[0].token);
}

// An abort ends the request once with STATE_ABORTED, even while it waits
// between retries; aborting the id again after its end must be harmless.
TEST_F(AuthHttp2E2E, AbortEndsTheRequestOnceWithAborted) {
  struct Completion {
    int calls = 0;
    uint8_t state = 0;
  } completion;
  AuthHttpRequest request;
  request.method = "GET";
  request.url = "http://127.0.0.1:9/nothing";  // refused at once
  request.timeout_ms = 10000;
  request.max_retries = 3;
  request.retry_base_delay_ms = 3000;
  request.retry_max_delay_ms = 3000;
  auto on_done = [](const AuthHttpResponse& response, void* user_data) {
    auto* c = static_cast<Completion*>(user_data);
    ++c->calls;
    c->state = response.state;
  };
  uint64_t id = 0;
  ASSERT_TRUE(http.queue(request, on_done, &completion, &id));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first try has failed by now
  http.abort(id);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  while (std::chrono::steady_clock::now() < until) {
    if (completion.calls > 0) http.abort(id);
    if (io_context_poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(completion.state, AUTH_HTTP_STATE_ABORTED);
}

}  // namespace

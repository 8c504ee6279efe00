// Token refresh, options and schemes against the loopback test server, on
// a manual clock, with a listener that records AUTH_TOKEN_CHANGE.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth_test_server.h"
#include "auth_test_util.h"
#include "common/db/token_rows.h"
#include "common/event_emitter.h"
#include "loopback_http.h"
#include "test_server.h"
#include "vemrafs/auth/auth_options.h"
#include "vemrafs/auth/auth_token_change_event.h"

namespace {

using auth_test::clock_ms;
using auth_test::text;

// Runs the token refresh end to end: a test fills an in-memory drive table, starts a pass, lets a
// loopback server answer the queued HTTP requests, then checks the recorded events, the requests
// sent and the token rows in the database. Requests wait in http until deliver_all, so a test can
// also look at the state between sending and answering. Auth and the server share the manual
// clock_ms, which lets expiry, cache age and backoff be checked to the millisecond. The Auth
// state, run flags and allowed origins are global, so they are reset around the tests.
struct Recorded {
  AuthResult result;
  std::string uri;
  std::string token;  // value on success
  uint64_t length;
};

class AuthRefresh : public auth_test::AuthDatabase {
 protected:
  static constexpr const char* kAccessToken = "alice-access-token";

  void SetUp() override {
    AuthDatabase::SetUp();
    // Registered before Auth::init so that no event can be missed. The fixture travels as user
    // data because record is static.
    listener_ = EventEmitterBase::get(AUTH_TOKEN_CHANGE)->add_listener({}, &record, this);
    AuthOptions::drive_origins_allowed() = {};
    // No drives yet: the first pass finds nothing to do.
    Auth::init(&http, &drives);
  }
  void TearDown() override {
    // The order matters: destroy aborts what is still in flight, and deliver_all then completes
    // those requests on nothing. Only afterwards do the listener, the server and finally the
    // database go away.
    Auth::destroy();
    http.deliver_all();
    EventEmitterBase::get(AUTH_TOKEN_CHANGE)->remove_listener(listener_);
    if (server) server->stop();
    // This global was built with the fixture's allocator_, so it must not outlive the fixture.
    global::access_token.reset();
    AuthDatabase::TearDown();
  }

  static void record(ConstArray<unsigned char> payload, void* user_data) {
    auto* self = static_cast<AuthRefresh*>(user_data);
    const auto* event = reinterpret_cast<const AuthTokenChangeEvent*>(payload.data);
    // A failed ASSERT returns from this callback only, so an invalid payload fails the test and is
    // not read further.
    ASSERT_TRUE(AuthTokenChangeEvent::is_valid(event, payload));
    Recorded r{static_cast<AuthResult>(event->result), "", "", payload.size};
    // The event has two forms. Only a success carries a token; an error carries just the key, so
    // the result must be checked before either accessor is used.
    if (r.result == AuthResult::SUCCESS) {
      r.uri = text(event->token()->uri.get());
      r.token = text(event->token()->value.plain.get());
    } else {
      r.uri = text(event->key()->uri.get());
    }
    self->events.push_back(r);
  }

  // Starts the server with these schemes and users alice (access token,
  // team/drive only) and bob (no password).
  void start_server(const nlohmann::json& schemes = {"basic", "vemra-auth"},
                    const std::string& alice = "alice@example.com") {
    std::string error;
    server = auth_test::start_auth_server(temp, schemes, alice, kAccessToken, &error);
    ASSERT_TRUE(server) << error;
  }
  // An empty path gives the bare origin, which SchemeOutcomes uses for a drive URI without a path.
  std::string drive_uri(const std::string& path = "/team/drive") { return server->origin() + path; }
  // The rule goes into the running server, so start_server has to come first.
  void add_fault(const nlohmann::json& rule) {
    test_server::FaultRule parsed;
    std::string error;
    ASSERT_TRUE(test_server::parse_fault_rule(rule, &parsed, &error)) << error;
    server->faults().add(parsed);
  }

  // One pass at the current clock, all its HTTP delivered.
  void pass() {
    // One call can lead to two requests per drive: the answer to the options request sends the
    // token request, and deliver_all delivers that one as well.
    Auth::refresh_all_tokens({});
    http.deliver_all();
  }
  // Compares only the end of the URL, since the origin with its port is known only once the server
  // runs. The count covers all the URLs http still holds, not just those of the last pass.
  int count_sent(const std::string& suffix) {
    int n = 0;
    for (const std::string& url : http.urls()) n += url.size() >= suffix.size() && url.ends_with(suffix);
    return n;
  }
  std::vector<AuthResult> results() const {
    std::vector<AuthResult> r;
    for (const auto& e : events) r.push_back(e.result);
    return r;
  }
  // Asks the database itself, not the token cache. The row is only compared with null, so nothing
  // from the transaction is used after the abort.
  bool stored(const std::string& uri) {
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
    bool found = TokenRows::lookup(txn, &allocator_, str("drive"), str(uri)) != nullptr;
    DriveDB::txn_abort(&txn);
    return found;
  }

  // Null until a test calls start_server, which it does itself in order to choose the schemes.
  std::unique_ptr<test_server::TestServer> server;
  auth_test::LoopbackHttp http;
  auth_test::FakeDrives drives;
  std::vector<Recorded> events;
  int listener_ = 0;
  AllocatorFixed<2048> allocator_;
};

TEST_F(AuthRefresh, BasicSchemeStoresTheTokenAndReportsIt) {
  start_server({"basic"});
  for (bool subdrive : {false, true}) {
    SCOPED_TRACE(subdrive ? "test sub-drive flag" : "plain");
    // Empties only the token cache. The options cached in the first round stay, and the second
    // round depends on that.
    Auth::clear_token_cache();
    events.clear();
    http.sent.clear();
    drives.drives = {{1, {drive_uri(), "Bob Lee <bob@example.com>"}}};
    global::run_flags = global::RUN_FLAGS_DEFAULT | (subdrive ? global::RUN_FLAG_TEST_SUBDRIVE : 0);
    if (subdrive) {
      // The row from the first round is still valid, so without this the pass would find nothing
      // to renew and send nothing.
      ASSERT_TRUE(Auth::del_token(str("drive"), str(drive_uri())));
    }
    pass();

    // The plain round sends the options request and then the token request; the sub-drive round
    // sends only the token request.
    ASSERT_EQ(http.sent.size(), subdrive ? 1u : 2u) << "options are cached after the first fetch";
    const AuthHttpRequest& basic = http.sent.back();
    EXPECT_EQ(basic.method, "POST");
    EXPECT_EQ(basic.url, server->origin() + "/auth-basic");
    ASSERT_EQ(basic.headers.size(), 1u);
    EXPECT_EQ(basic.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    // Compact, keys sorted, the address without the display name.
    std::string expected = subdrive ? R"({"drive_uri":")" + drive_uri() +
                                          R"(","paths":["shared/subpath"],"user":"bob@example.com"})"
                                    : R"({"drive_uri":")" + drive_uri() + R"(","user":"bob@example.com"})";
    // Compared as text, not as parsed JSON, so a change in key order or spacing fails here.
    EXPECT_EQ(basic.body, expected);

    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].result, AuthResult::SUCCESS);
    EXPECT_EQ(events[0].uri, drive_uri());
    // A JWT starts with its base64url-coded JSON header, and the opening {" always encodes to eyJ.
    EXPECT_EQ(events[0].token.substr(0, 3), "eyJ");
    EXPECT_TRUE(stored(drive_uri()));
    EXPECT_EQ(Auth::pending_request_count(), 0u);

    // Looks the token up by drive number, as a user of Auth would. The token is read before the
    // abort because it may point into the transaction.
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
    const Token* token = nullptr;
    EXPECT_TRUE(Auth::get_drive_token(txn, 1, &token));
    EXPECT_EQ(text(token->value.plain.get()), events[0].token);
    DriveDB::txn_abort(&txn);
  }
  // A valid token is not fetched again.
  http.sent.clear();
  // The clock has not moved since the token was issued, so it is far from its expiry.
  pass();
  EXPECT_TRUE(http.sent.empty());
}

TEST_F(AuthRefresh, VemraAuthFetchesTheDriveTokenAndUpdatesTheUser) {
  start_server({"vemra-auth", "basic"});
  // The access token is held in this global, not in the database, and has an empty URI because it
  // belongs to no single drive.
  global::access_token = std::make_unique<TokenOnHeap>(&allocator_, str(""), str(kAccessToken), "vemra-auth:access");
  drives.drives = {{7, {drive_uri(), "old@example.com"}}};
  pass();

  ASSERT_EQ(http.sent.size(), 2u);
  // Index 0 is the options request, so index 1 is the request for the drive token.
  const AuthHttpRequest& request = http.sent[1];
  EXPECT_EQ(request.method, "GET");
  // The drive's path is placed between the fixed prefix and the suffix: /team/drive becomes
  // /workspaces/drives/team/drive/vemra-fs-token.
  EXPECT_EQ(request.url, server->origin() + "/workspaces/drives/team/drive/vemra-fs-token");
  ASSERT_EQ(request.headers.size(), 1u);
  // The header holds the bare token, with no Bearer prefix.
  EXPECT_EQ(request.headers[0], (std::pair<std::string, std::string>{"Authorization", kAccessToken}));
  EXPECT_EQ(results(), std::vector<AuthResult>{AuthResult::SUCCESS});
  // The user named in the fetched token replaces the one the drive table had.
  EXPECT_EQ(drives.drives[7].user, "alice@example.com");
}

// Each case: schemes offered, drive, access token and fault; the result and
// whether it counts for backoff.
TEST_F(AuthRefresh, SchemeOutcomes) {
  struct Case {
    const char* name;
    nlohmann::json schemes;
    std::string path;
    std::string user;
    // False leaves the global empty, which fails before a token request is made; true with a wrong
    // access_value reaches the server and gets a 403.
    bool access_token;
    std::string access_value;
    nlohmann::json fault;
    AuthResult expected;
    bool backoff;
  };
  // The first entry alone would be usable, but one entry without a scheme makes the whole answer
  // invalid.
  const std::string bad_options = R"([{"scheme":"basic"},{"name":"x"}])";
  // In this table exactly the ERR_INVALID_RESPONSE rows back off. The same status can end
  // differently by route: a 500 for the drive token is an invalid response and backs off, while a
  // 500 for the options is a wrong status code and does not. The name "basi" shows that schemes
  // are compared whole, not by prefix.
  std::vector<Case> cases = {
      {"no access token", {"vemra-auth"}, "/team/drive", "a@b.c", false, "", {}, AuthResult::ERR_NO_TOKEN, false},
      {"access token refused: 403", {"vemra-auth"}, "/team/drive", "a@b.c", true, "wrong", {},
       AuthResult::ERR_PERMISSION_DENIED, false},
      {"drive not allowed: 403", {"vemra-auth"}, "/other/drive", "a@b.c", true, kAccessToken, {},
       AuthResult::ERR_PERMISSION_DENIED, false},
      {"drive token 500", {"vemra-auth"}, "/team/drive", "a@b.c", true, kAccessToken,
       {{"route", "drive_token"}, {"status", 500}}, AuthResult::ERR_INVALID_RESPONSE, true},
      {"drive token not a JWT", {"vemra-auth"}, "/team/drive", "a@b.c", true, kAccessToken,
       {{"route", "drive_token"}, {"status", 200}, {"body", "not-a-jwt"}}, AuthResult::ERR_INVALID_RESPONSE, true},
      {"drive URI without a path", {"vemra-auth"}, "", "a@b.c", true, kAccessToken, {}, AuthResult::ERR_DATABASE,
       false},
      {"basic: user not a mailbox", {"basic"}, "/team/drive", "not a mailbox", false, "", {},
       AuthResult::ERR_DATABASE, false},
      {"basic: 403", {"basic"}, "/team/drive", "nobody@example.com", false, "", {},
       AuthResult::ERR_HTTP_STATUS_CODE_WRONG, false},
      {"basic: answer without token", {"basic"}, "/team/drive", "bob@example.com", false, "",
       {{"route", "auth_basic"}, {"status", 200}, {"body", R"({"user":"bob@example.com"})"}},
       AuthResult::ERR_INVALID_RESPONSE, true},
      {"options 500", {"basic"}, "/team/drive", "bob@example.com", false, "",
       {{"route", "auth_options"}, {"status", 500}}, AuthResult::ERR_HTTP_STATUS_CODE_WRONG, false},
      {"options not JSON", {"basic"}, "/team/drive", "bob@example.com", false, "",
       {{"route", "auth_options"}, {"status", 200}, {"body", "[{"}}, AuthResult::ERR_INVALID_RESPONSE, true},
      {"options not an array", {"basic"}, "/team/drive", "bob@example.com", false, "",
       {{"route", "auth_options"}, {"status", 200}, {"body", R"({"scheme":"basic"})"}},
       AuthResult::ERR_INVALID_RESPONSE, true},
      {"second option lacks scheme", {"basic"}, "/team/drive", "bob@example.com", false, "",
       {{"route", "auth_options"}, {"status", 200}, {"body", bad_options}}, AuthResult::ERR_INVALID_RESPONSE, true},
      {"no known scheme", {"basic"}, "/team/drive", "bob@example.com", false, "",
       {{"route", "auth_options"}, {"status", 200}, {"body", R"([{"scheme":"kerberos"},{"scheme":"basi"}])"}},
       AuthResult::ERR_NO_SUPPORTED_SCHEMES, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new server, so a fault rule cannot carry over into the next case.
    start_server(c.schemes);
    // An empty {} in the table becomes a JSON null, which here means no fault.
    if (!c.fault.is_null()) add_fault(c.fault);
    global::access_token.reset();
    if (c.access_token) {
      global::access_token = std::make_unique<TokenOnHeap>(&allocator_, str(""), str(c.access_value), "vemra-auth:access");
    }
    drives.drives = {{1, {drive_uri(c.path), c.user}}};
    Auth::reset_state();
    events.clear();
    pass();
    // Comparing the whole vector also proves that a failed pass reports exactly one event for the
    // drive.
    EXPECT_EQ(results(), std::vector<AuthResult>{c.expected});
    Auth::BackoffState backoff;
    EXPECT_EQ(Auth::backoff_state(drive_uri(c.path), &backoff), c.backoff);
    EXPECT_FALSE(stored(drive_uri(c.path)));
    server->stop();
  }
}

TEST_F(AuthRefresh, DriveTokenUserMustBeAMailbox) {
  // The server names the user in the token exactly as configured.
  start_server({"vemra-auth"}, "alice");
  global::access_token = std::make_unique<TokenOnHeap>(&allocator_, str(""), str(kAccessToken), "vemra-auth:access");
  drives.drives = {{1, {drive_uri(), "a@b.c"}}};
  pass();
  // The user "alice" in the token has no address form, so the answer is refused as a whole: no row
  // is stored and the drive keeps its old user.
  EXPECT_EQ(results(), std::vector<AuthResult>{AuthResult::ERR_INVALID_SCHEME});
  EXPECT_FALSE(stored(drive_uri()));
  EXPECT_EQ(drives.drives[1].user, "a@b.c");
}

TEST_F(AuthRefresh, AccessTokenGoesOnlyToAnAllowedOrigin) {
  start_server({"vemra-auth"});
  global::access_token = std::make_unique<TokenOnHeap>(&allocator_, str(""), str(kAccessToken), "vemra-auth:access");
  // The drive is reached as localhost; the options name 127.0.0.1.
  std::string port = server->origin().substr(server->origin().rfind(':'));
  // Both names reach the same server, but as origins they differ, and the origin in the options is
  // neither the drive's own nor a listed one.
  std::string uri = "http://localhost" + port + "/team/drive";
  drives.drives = {{1, {uri, "a@b.c"}}};
  pass();
  EXPECT_EQ(results(), std::vector<AuthResult>{AuthResult::ERR_INVALID_SCHEME});
  EXPECT_EQ(count_sent("/vemra-fs-token"), 0) << "the access token was not sent";

  AuthOptions::drive_origins_allowed().origins = {server->origin()};
  events.clear();
  // Runs at the same clock value as the refused pass, so this also shows that ERR_INVALID_SCHEME
  // does not block the next attempt.
  pass();
  EXPECT_EQ(results(), std::vector<AuthResult>{AuthResult::SUCCESS});
  EXPECT_EQ(count_sent("/vemra-fs-token"), 1);
}

// An origin passes when it is listed, or when it equals the drive's own origin and the flag is
// true. Plain http passes only for a loopback host, even if listed. The host is compared whole, so
// 127.0.0.1.evil.com is no loopback, and a path or an @ part is refused.
TEST(DriveOriginAllowed, Rules) {
  AuthOptions::drive_origins_allowed() = {true, {"https://drive.example.com", "http://drive.example.com"}};
  struct Case {
    const char* origin;
    const char* drive_origin;
    bool allowed;
  } cases[] = {
      {"https://drive.example.com", "https://other.example", true},
      {"https://Drive.EXAMPLE.com", "https://other.example", true},
      {"HTTPS://drive.example.com", "https://other.example", false},  // not an http(s) URI to the parser
      {"https://files.example.com", "https://files.example.com", true},
      {"https://files.example.com", "https://other.example", false},
      {"http://drive.example.com", "https://other.example", false},  // listed, but plain http off the loopback
      {"http://files.example.com", "http://files.example.com", false},
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000", true},
      {"http://localhost:8000", "http://localhost:8000", true},
      {"http://[::1]:8000", "http://[::1]:8000", true},
      {"http://127.0.0.1.evil.com", "http://127.0.0.1.evil.com", false},
      {"https://drive.example.com/path", "https://other.example", false},
      {"https://drive.example.com@evil.com", "https://other.example", false},
      {"ftp://drive.example.com", "ftp://drive.example.com", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AuthOptions::drive_origin_allowed(str(c.origin), str(c.drive_origin)), c.allowed) << c.origin;
  }
  // With the flag false and an empty list, even the drive's own https origin is refused.
  AuthOptions::drive_origins_allowed() = {false, {}};
  EXPECT_FALSE(AuthOptions::drive_origin_allowed(str("https://files.example.com"), str("https://files.example.com")));
  // This test has no fixture to restore the global, so it puts the default back itself.
  AuthOptions::drive_origins_allowed() = {};
}

TEST_F(AuthRefresh, RefreshMarginAndExpiry) {
  start_server({"basic"});
  drives.drives = {{1, {drive_uri(), "bob@example.com"}}};
  // A token that never expires is never renewed.
  ASSERT_TRUE(Auth::put_token(str("drive"), str(drive_uri()), str("opaque"), nullptr));
  // One year later, far beyond the 3600 s a server token lives.
  clock_ms += 1000LL * 86400 * 365;
  pass();
  EXPECT_TRUE(http.sent.empty());

  // A JWT's expiry is whole seconds; the server's tokens live 3600 s.
  clock_ms = 1'700'000'000'000;
  // The opaque token without expiry would otherwise count as valid for good, and the pass would
  // fetch nothing.
  ASSERT_TRUE(Auth::del_token(str("drive"), str(drive_uri())));
  pass();
  ASSERT_EQ(results(), std::vector<AuthResult>{AuthResult::SUCCESS});
  const int64_t expiry = 1'700'000'000'000 + 3600 * 1000;
  http.sent.clear();
  events.clear();
  // The margin is 30000 ms and the comparison is strict: at 1'700'003'570'000 exactly 30000 ms
  // remain and the token is kept, one millisecond later it is renewed.
  clock_ms = expiry - Auth::REFRESH_MARGIN_MS;
  pass();
  EXPECT_TRUE(http.sent.empty()) << "exactly 30000 ms left: not yet";
  clock_ms = expiry - Auth::REFRESH_MARGIN_MS + 1;
  pass();
  EXPECT_EQ(results(), std::vector<AuthResult>{AuthResult::SUCCESS}) << "29999 ms left: renewed";

  // An expired token is deleted and renewed in the same pass.
  events.clear();
  // Two hours exceed the one-hour life of the token just renewed.
  clock_ms = clock_ms + 2 * 3600 * 1000;
  ASSERT_TRUE(stored(drive_uri()));
  // Called without deliver_all to see the state in between: the old token is already gone from the
  // database and the cache while its replacement is still pending.
  Auth::refresh_all_tokens({});
  EXPECT_FALSE(stored(drive_uri()));
  EXPECT_EQ(Auth::token_cache_size(), 0u);
  EXPECT_EQ(Auth::pending_request_count(), 1u);
  http.deliver_all();
  EXPECT_EQ(results(), std::vector<AuthResult>{AuthResult::SUCCESS});
  EXPECT_TRUE(stored(drive_uri()));
}

// The delay is 10000 ms shifted left by the number of failures, capped at 3600000. Eight failures
// give 2560000; nine would give 5120000 and are cut to the hour.
TEST(AuthBackoff, DelayDoublesFromTwentySecondsUpToAnHour) {
  std::vector<int64_t> expected = {20000, 40000, 80000, 160000, 320000, 640000, 1280000, 2560000,
                                   3600000, 3600000, 3600000, 3600000, 3600000};
  for (int n = 1; n <= 13; ++n) EXPECT_EQ(Auth::backoff_delay_ms(n), expected[n - 1]) << n;
}

TEST_F(AuthRefresh, NetworkFailuresBackOffUntilASuccess) {
  start_server({"basic"});
  drives.drives = {{1, {drive_uri(), "bob@example.com"}}};
  // Requests now fail as network errors, without an HTTP status.
  http.fail_transport = true;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    events.clear();
    pass();
    ASSERT_EQ(results(), std::vector<AuthResult>{AuthResult::ERR_HTTP_NETWORK_FAILED});
    Auth::BackoffState backoff;
    ASSERT_TRUE(Auth::backoff_state(drive_uri(), &backoff));
    EXPECT_EQ(backoff.attempts, attempt);
    EXPECT_EQ(backoff.last_failure_ms, clock_ms);
    // Gives 20000, 40000 and 80000 ms for attempts 1 to 3, matching Auth::backoff_delay_ms.
    int64_t delay = 10000LL << attempt;
    clock_ms += delay - 1;
    pass();
    // The one event is from the first pass of this round; the blocked pass adds none.
    EXPECT_EQ(events.size(), 1u) << "still blocked one millisecond before the delay";
    // Brings the clock to exactly the end of the delay, where the next pass, in the loop or after
    // it, is allowed again.
    clock_ms += 1;
  }
  http.fail_transport = false;
  events.clear();
  pass();
  EXPECT_EQ(results(), std::vector<AuthResult>{AuthResult::SUCCESS});
  Auth::BackoffState backoff;
  // A success removes the record entirely, so a later failure starts again at the shortest delay.
  EXPECT_FALSE(Auth::backoff_state(drive_uri(), &backoff));
}

TEST_F(AuthRefresh, OptionsAreCachedForExactlyOneHour) {
  // [] offers nothing: every request fails without backing off.
  start_server(nlohmann::json::array());
  drives.drives = {{1, {drive_uri(), "bob@example.com"}}};
  const int64_t start = clock_ms;
  pass();
  EXPECT_EQ(count_sent("/auth-options"), 1);
  // Computed from the first fetch. The second pass only reads the cache, and using an item does
  // not extend its life.
  clock_ms = start + AuthOptions::OPTIONS_CACHE_TTL_MS;
  pass();
  EXPECT_EQ(count_sent("/auth-options"), 1) << "an item exactly one hour old is used";
  clock_ms += 1;
  pass();
  EXPECT_EQ(count_sent("/auth-options"), 2) << "one millisecond later it is fetched again";
  // Three passes, three failures: none was held back, which is what lets the request counts above
  // show the cache alone.
  EXPECT_EQ(results(), std::vector<AuthResult>(3, AuthResult::ERR_NO_SUPPORTED_SCHEMES));
  EXPECT_EQ(http.sent.size(), 2u) << "nothing but the options was requested";
}

TEST_F(AuthRefresh, BadDrivesAreSkippedAndTheOthersServed) {
  start_server({"basic"});
  drives.drives = {{1, {"wss://not-http.example/drive", "bob@example.com"}},
                   {2, {"", "bob@example.com"}},
                   {3, {drive_uri(), "bob@example.com"}}};
  pass();
  // The wss drive and the one with an empty URI produce no event at all, not even an error, and do
  // not stop the pass before drive 3.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].result, AuthResult::SUCCESS);
  EXPECT_EQ(events[0].uri, drive_uri());
}

TEST_F(AuthRefresh, PendingRequestsAreNotDuplicatedAndAreDroppedAtDestroy) {
  start_server({"basic"});
  // The fixture has already called init with an empty drive table. It is undone here so that the
  // next init finds a drive to serve.
  Auth::destroy();
  drives.drives = {{1, {drive_uri(), "bob@example.com"}}};
  Auth::init(&http, &drives);
  EXPECT_EQ(Auth::pending_request_count(), 1u) << "init runs a pass at once";
  Auth::refresh_all_tokens({});
  EXPECT_EQ(http.sent.size(), 1u) << "a pending drive is skipped";
  EXPECT_TRUE(Auth::request_pending(1));

  // A configuration change runs a pass at once.
  drives.drives[2] = {drive_uri("/team/other"), "bob@example.com"};
  EventEmitterBase::get(CONFIG_CHANGE)->dispatch_event({});
  EXPECT_TRUE(Auth::request_pending(2));
  // Nothing has been delivered yet, so no options are cached and drive 2 has to send a request of
  // its own, although the server is the same.
  EXPECT_EQ(http.sent.size(), 2u);

  // TearDown calls destroy once more, so it must also work when nothing is running.
  Auth::destroy();
  EXPECT_EQ(Auth::pending_request_count(), 0u);
  EventEmitterBase::get(CONFIG_CHANGE)->dispatch_event({});
  EXPECT_EQ(Auth::pending_request_count(), 0u) << "the listener is gone";
  http.deliver_all();  // the aborted options request completes on nothing
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(Auth::pending_http_count(), 0u);
  EXPECT_FALSE(stored(drive_uri()));
}

TEST_F(AuthRefresh, OfflineDeletesAndRequestsNothing) {
  start_server({"basic"});
  drives.drives = {{1, {drive_uri(), "bob@example.com"}}};
  // No drive has this URI, so its later removal shows that the cleanup goes by the stored tokens
  // and not by the drive table.
  ASSERT_TRUE(Auth::put_token(str("drive"), str("http://h/expired"), str("x"), nullptr));
  AllocatorFixed<1024> a;
  TokenBuilder builder(&a);
  builder.set_type(str("drive"));
  builder.set_uri(str("http://h/expired"));
  // Already over by one millisecond, so the first pass that is allowed to clean up must delete it.
  builder.set_time_expiry(clock_ms - 1);
  builder.set_value_plain(str("x"));
  DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
  ASSERT_TRUE(TokenRows::insert(txn, builder.finish()));
  ASSERT_TRUE(DriveDB::txn_commit(&txn));

  global::run_flags |= global::RUN_FLAG_OFFLINE;
  // Offline stops the cleanup as well as the requests: the expired row stays, since it could not
  // be replaced.
  pass();
  EXPECT_TRUE(http.sent.empty());
  EXPECT_TRUE(stored("http://h/expired"));
  global::run_flags &= ~global::RUN_FLAG_OFFLINE;
  pass();
  EXPECT_FALSE(stored("http://h/expired"));
  // A single event, for the drive's new token; deleting the expired row reports nothing.
  EXPECT_EQ(results(), std::vector<AuthResult>{AuthResult::SUCCESS});
}

// Pins the byte layout that listeners read: a 32-bit result, a 32-bit offset, a 16-byte key head,
// then the type and URI texts without separators.
TEST(AuthTokenChangeEvent, ErrorFormLayout) {
  AllocatorFixed<512> allocator;
  const std::string uri = "http://h/d";
  AuthTokenChangeEvent* event =
      AuthTokenChangeEvent::build_error(&allocator, AuthResult::ERR_PERMISSION_DENIED, str("drive"), str(uri));
  const auto* bytes = reinterpret_cast<const unsigned char*>(event);
  uint32_t result;
  int32_t offset;
  // Copied out byte by byte, so the check does not depend on the struct's own accessors.
  std::memcpy(&result, bytes, 4);
  std::memcpy(&offset, bytes + 4, 4);
  EXPECT_EQ(result, 9u);
  // The offset counts from its own position: the field lies at byte 4, so a value of 4 puts the
  // key at byte 8.
  EXPECT_EQ(offset, 4);
  // With the 10-character URI this is 8 + 16 + 5 + 10 = 39 bytes, with no terminating zero; the
  // texts start at byte 24.
  EXPECT_EQ(AuthTokenChangeEvent::size_of(event), 8u + 16 + 5 + uri.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes) + 24, 5 + uri.size()), "drive" + uri);
  EXPECT_EQ(text(event->key()->uri.get()), uri);
  // A number outside the known results must still give a printable text.
  EXPECT_EQ(std::string(auth_result_to_string(static_cast<AuthResult>(42))), "???");
}

}  // namespace

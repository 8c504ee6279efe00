/*
 * Keeps drive tokens fresh by running a pass at init, on each configuration change and when a
 * timer fires. A pass deletes expired tokens and plans requests in one transaction, then starts
 * them after it has ended. Each request fetches the origin's schemes, runs the first registered
 * one, stores the token, dispatches AUTH_TOKEN_CHANGE and removes itself. Pending requests and the
 * backoff per URI are shared state that the next pass consults. init must run before the timer can
 * be armed, and destroy must orphan HTTP work before the requests are freed.
 */
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

// After a standard header: asio picks its handler memory functions by a
// macro of the standard library, and a file that includes asio first
// would pick another pair than the rest of the program (memory from
// operator new handed to free).
#include <asio/steady_timer.hpp>

#include "abstract/utils/mailbox.h"
#include "abstract/utils/remote_uri.h"
#include "common/db/token_rows.h"
#include "common/event_emitter.h"
#include "common/io_context.h"
#include "common/os/machine.h"
#include "vemrafs/auth/auth_internal.h"
#include "vemrafs/auth/auth_options.h"
#include "vemrafs/auth/auth_token_change_event.h"
#include "vemrafs/global.h"

namespace Auth {

namespace {

// One pending drive-token request. It reports through AUTH_TOKEN_CHANGE and
// then deletes itself from auth_requests.
class AuthRequest final : public IAuthSchemeCallback {
 public:
  AuthRequest(uint32_t drive_number_in, std::string uri_in)
      : drive_number(drive_number_in), uri(std::move(uri_in)) {}

  void handle_options(AuthResult result, ConstArray<AuthOptions::Scheme> schemes);
  // Receives the scheme's outcome. Any path through it ends in result(), which deletes this
  // object, so nothing may touch a member afterwards.
  void operator()(AuthResult result, ConstArray<char> token, ConstArray<char> user) override;
  // Ends the request: dispatches the event, counts backoff and deletes this.
  void result(AuthResult result, const Token* token);

  const uint32_t drive_number;
  const std::string uri;
};

// Owns the requests, while callbacks in flight hold raw pointers to them. The unique_ptr keeps
// each address stable when the vector grows or erases a neighbour.
std::vector<std::unique_ptr<AuthRequest>> auth_requests;
// Keyed by remote URI, so drives that share a URI share their backoff. A success erases the entry.
std::map<std::string, BackoffState> drive_backoff_state;

struct RefreshState {
  std::unique_ptr<asio::steady_timer> timer;
  int config_listener = 0;
};
RefreshState refresh_state;

// The empty error code means "no error", so the pass runs as if the timer had fired.
void on_config_change(ConstArray<unsigned char>, void*) { refresh_all_tokens({}); }

void arm_refresh_timer() {
  // Without a timer, before init or after destroy, there is nothing to arm.
  if (!refresh_state.timer) return;
  refresh_state.timer->expires_after(std::chrono::milliseconds(REFRESH_INTERVAL_MS));
  refresh_state.timer->async_wait([](const std::error_code& error) { refresh_all_tokens(error); });
}

// Matches on the drive number, not the URI, so two drives with the same URI can each have a
// request.
bool is_pending(uint32_t drive_number) {
  return std::any_of(auth_requests.begin(), auth_requests.end(),
                     [drive_number](const auto& request) { return request->drive_number == drive_number; });
}

// A drive token still in the table after the expired ones were deleted.
struct DriveTokenExpiry {
  std::string uri;
  int64_t time_expiry;
};

// The drives that need a token, found inside the pass's transaction and
// started after it ended.
struct PlannedRequest {
  uint32_t drive_number;
  std::string uri;
  std::string origin;
};

// The pass's database part: deletes expired tokens and plans requests.
// False when the pass must end here (the transaction is then ended).
bool plan_requests(int64_t now, std::vector<PlannedRequest>* planned) {
  // One read-write transaction covers both the deletions and the drive list, so the plan rests on
  // the same state the deletions leave.
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  AllocatorFixed<4096> allocator;
  Array<const Token*> tokens;
  if (!TokenRows::lookup_all(txn, &allocator, &tokens)) {
    logger()->critical("DriveDB::lookup_all_tokens() failed");
    DriveDB::txn_abort(&txn);
    return false;
  }
  // Copy what is needed first: deleting rows may move the map's pages.
  std::vector<std::pair<std::string, std::string>> expired;
  std::vector<DriveTokenExpiry> remaining;
  for (const Token* token : tokens) {
    std::string type(to_string_view(token->type.get()));
    std::string uri(to_string_view(token->uri.get()));
    // An expiry of 0 means the token does not expire. Otherwise the bound is inclusive: with now
    // at 5000, an expiry of 5000 is deleted and 5001 is kept, which matches is_valid_at.
    if (token->time_expiry != 0 && token->time_expiry <= now) {
      expired.emplace_back(std::move(type), std::move(uri));
    } else if (type == DRIVE_TOKEN_TYPE) {
      remaining.push_back({std::move(uri), token->time_expiry});
    }
  }
  for (const auto& [type, uri] : expired) {
    if (!TokenRows::remove(txn, str(type), str(uri))) {
      logger()->critical("DriveDB::remove_token() failed");
      DriveDB::txn_abort(&txn);
      return false;
    }
    // The cache answers before the database in get_token, so a deleted row must leave it too.
    token_cache_remove(str(type), str(uri));
  }

  ConstArray<AuthDrive> drives;
  if (!module().drives || !module().drives->list(txn, &allocator, &drives)) {
    logger()->critical("DriveDB::lookup_all_drives() failed");
    DriveDB::txn_abort(&txn);
    return false;
  }
  for (const AuthDrive& drive : drives) {
    if (drive.remote_uri.empty()) continue;
    std::string uri(to_string_view(drive.remote_uri));
    auto token = std::find_if(remaining.begin(), remaining.end(),
                              [&uri](const DriveTokenExpiry& t) { return t.uri == uri; });
    // A token is renewed while it still works, once less than REFRESH_MARGIN_MS remains; exactly
    // that much still counts as fresh. The old token stays stored until a new one replaces it.
    if (token != remaining.end() && (token->time_expiry == 0 || token->time_expiry - now >= REFRESH_MARGIN_MS)) {
      continue;
    }
    if (auto backoff = drive_backoff_state.find(uri); backoff != drive_backoff_state.end()) {
      // The wait is measured from the last failure and grows with the attempts. A failure at 1000
      // with a delay of 4000 blocks passes until 5000; a pass at 5000 itself goes ahead.
      int64_t blocked_until = backoff->second.last_failure_ms + backoff_delay_ms(backoff->second.attempts);
      if (now < blocked_until) {
        logger()->info("Drive {} is in backoff for {} more seconds, skipping token refresh", drive.drive_number,
                       (blocked_until - now) / 1000);
        continue;
      }
    }
    // A slow request can outlast the interval between passes, and this keeps a second one from
    // starting beside it.
    if (is_pending(drive.drive_number)) continue;
    RemoteUri parsed;
    if (!parse_remote_uri(drive.remote_uri, &parsed)) {
      // One bad record must not keep every other drive without a token.
      logger()->critical("Drive has invalid remote URI: {}", uri);
      continue;
    }
    // Copies the strings, since the drive views end with the transaction and the requests start
    // after it.
    planned->push_back({drive.drive_number, uri, std::string(to_string_view(parsed.origin))});
  }
  if (!DriveDB::txn_commit(&txn)) logger()->critical("DriveDB::txn_commit() failed");
  return true;
}

// Takes the first registered scheme in the server's order, and a failure of that scheme ends the
// request without trying the next. The scheme may complete inside authenticate and delete this
// object, hence the immediate return.
void AuthRequest::handle_options(AuthResult status, ConstArray<AuthOptions::Scheme> schemes) {
  if (status != AuthResult::SUCCESS) return result(status, nullptr);
  for (const AuthOptions::Scheme& scheme : schemes) {
    if (AuthenticateFunction authenticate = lookup_scheme(scheme.name)) {
      authenticate(drive_number, *scheme.options, this);
      return;
    }
  }
  result(AuthResult::ERR_NO_SUPPORTED_SCHEMES, nullptr);
}

void AuthRequest::operator()(AuthResult status, ConstArray<char> token, ConstArray<char> user) {
  if (status != AuthResult::SUCCESS) return result(status, nullptr);
  const Token* plain = nullptr;
  // put_token opens and ends its own write transaction, so it has to finish before the one for the
  // user begins. The returned token points into the cache and is used for the event below.
  if (!put_token(str(DRIVE_TOKEN_TYPE), str(uri), token, &plain)) return result(AuthResult::ERR_DATABASE, nullptr);
  AllocatorFixed<1024> allocator;
  Mailbox mailbox;
  // An empty user, or one that does not parse as a mailbox, leaves the drive's stored user alone,
  // and the request still succeeds.
  if (!user.empty() && parse_mailbox(&allocator, user, &mailbox)) {
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
    AuthDrive drive;
    if (!module().drives || !module().drives->lookup(txn, drive_number, &drive)) {
      DriveDB::txn_abort(&txn);
      return result(AuthResult::ERR_DATABASE, nullptr);
    }
    if (drive.user == user) {
      // Nothing to write when the user is unchanged, so aborting merely closes the transaction.
      DriveDB::txn_abort(&txn);
    } else {
      if (!module().drives->set_user(txn, drive_number, user)) {
        DriveDB::txn_abort(&txn);
        return result(AuthResult::ERR_DATABASE, nullptr);
      }
      if (!DriveDB::txn_commit(&txn)) return result(AuthResult::ERR_DATABASE, nullptr);
      logger()->info("updated user for drive {}: {}", drive_number, to_string_view(user));
    }
  }
  result(AuthResult::SUCCESS, plain);
}

void AuthRequest::result(AuthResult status, const Token* token) {
  logger()->info("{}", auth_result_to_string(status));
  AllocatorFixed<4096> allocator;
  AuthTokenChangeEvent* event;
  if (status == AuthResult::SUCCESS) {
    event = AuthTokenChangeEvent::build_success(&allocator, token);
    drive_backoff_state.erase(uri);
  } else {
    event = AuthTokenChangeEvent::build_error(&allocator, status, str(DRIVE_TOKEN_TYPE), str(uri));
  }
  // The event lives in this call's allocator, so its bytes are good only during the dispatch. The
  // request is still listed at this point, so a pass started by a listener skips this drive.
  EventEmitterBase::get(AUTH_TOKEN_CHANGE)
      ->dispatch_event({AuthTokenChangeEvent::size_of(event), reinterpret_cast<const unsigned char*>(event)});
  // Just these two results lengthen the backoff. Other errors, such as an aborted request or a
  // 403, neither add an attempt nor clear earlier ones, so the drive can be tried at the next
  // pass.
  if (status == AuthResult::ERR_HTTP_NETWORK_FAILED || status == AuthResult::ERR_INVALID_RESPONSE) {
    BackoffState& backoff = drive_backoff_state[uri];
    backoff.attempts += 1;
    backoff.last_failure_ms = now_ms();
    logger()->info("entering backoff attempt {} for drive {} due to {}", backoff.attempts, uri,
                   auth_result_to_string(status));
  }
  // Last: this deletes the request.
  auto self = std::find_if(auth_requests.begin(), auth_requests.end(),
                           [this](const auto& request) { return request.get() == this; });
  if (self != auth_requests.end()) auth_requests.erase(self);
}

}  // namespace

// Doubles the delay per attempt: below both limits, 1 attempt gives 2 times BACKOFF_BASE_MS and 3
// give 8 times. Clamping the exponent before the shift keeps a long run of failures from
// overflowing it; the second limit then caps the delay itself.
int64_t backoff_delay_ms(int attempts) {
  int exponent = attempts < BACKOFF_MAX_EXPONENT ? attempts : BACKOFF_MAX_EXPONENT;
  int64_t delay = (int64_t{1} << exponent) * BACKOFF_BASE_MS;
  return delay < BACKOFF_MAX_MS ? delay : BACKOFF_MAX_MS;
}

void refresh_all_tokens(const std::error_code& error) {
  // A cancelled wait arrives here with an error. Returning keeps it from starting a pass, or
  // arming a timer again, after destroy or a newer pass cancelled it.
  if (error) return;
  if (refresh_state.timer) refresh_state.timer->cancel();
  // Offline skips the work but still arms the timer below, so passes resume by themselves once the
  // flag is cleared.
  if (!(global::run_flags & global::RUN_FLAG_OFFLINE)) {
    std::vector<PlannedRequest> planned;
    if (plan_requests(now_ms(), &planned)) {
      // Started only now that the pass's read-write transaction has ended:
      // a request may complete at once and store a token.
      for (const PlannedRequest& plan : planned) {
        auth_requests.push_back(std::make_unique<AuthRequest>(plan.drive_number, plan.uri));
        // The pointer is taken before the call because a cached answer or a failure to queue can
        // finish and erase the request inside it. The loop walks the plan, not auth_requests, for
        // the same reason.
        AuthOptions::fetch_auth_options<&AuthRequest::handle_options>(str(plan.origin), auth_requests.back().get());
      }
    }
  }
  arm_refresh_timer();
}

void init(AuthHttp* http, AuthDrives* drives) {
  logger()->info("init");
  module().http = http;
  module().drives = drives;
  // A fingerprint set earlier through set_machine_fingerprint is kept.
  if (!module().has_fingerprint) set_machine_fingerprint(get_machine_fingerprint());
  refresh_state.config_listener =
      EventEmitterBase::get(CONFIG_CHANGE)->add_listener({}, &on_config_change, nullptr);
  // The timer must exist before the first pass, or arm_refresh_timer would return at once and no
  // periodic pass would follow. The HTTP layer and drives are set above because that pass may use
  // them right away.
  refresh_state.timer = std::make_unique<asio::steady_timer>(context);
  refresh_all_tokens({});
}

void destroy() {
  logger()->info("destroy");
  if (refresh_state.timer) refresh_state.timer->cancel();
  if (refresh_state.config_listener) EventEmitterBase::get(CONFIG_CHANGE)->remove_listener(refresh_state.config_listener);
  refresh_state.config_listener = 0;
  refresh_state.timer.reset();
  // Requests still pending would complete on state that is gone: their HTTP
  // requests are aborted and their completions only free themselves.
  orphan_pending_http(module().http);
  // Safe to free only after the orphaning above, since HTTP completions refer to these objects.
  // Backoff and the token cache are left as they are.
  auth_requests.clear();
  module().http = nullptr;
  module().drives = nullptr;
}

uint64_t pending_request_count() { return auth_requests.size(); }

bool request_pending(uint32_t drive_number) { return is_pending(drive_number); }

bool backoff_state(const std::string& uri, BackoffState* out) {
  auto it = drive_backoff_state.find(uri);
  if (it == drive_backoff_state.end()) return false;
  *out = it->second;
  return true;
}

void reset_state() {
  drive_backoff_state.clear();
  AuthOptions::clear_cache();
}

}  // namespace Auth

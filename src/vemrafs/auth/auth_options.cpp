/*
 * Fetches a server's list of authentication schemes, caches it by origin, and implements the
 * "basic" and "vemra-auth" schemes, which exchange a drive for a token and a user. Each HTTP
 * exchange belongs to a heap handler that travels as the callback's user data and sits in a live
 * list while in flight. Its completion claims the handler, reports one result and deletes it.
 * Teardown marks the listed handlers orphaned and aborts their requests, so completions arriving
 * afterwards just free memory. Schemes register by name during static initialisation and are found
 * through the same map.
 */
#include "vemrafs/auth/auth_options.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "abstract/base/assert.h"
#include "abstract/types/jwt.h"
#include "abstract/utils/mailbox.h"
#include "abstract/utils/remote_uri.h"
#include "common/http2/http_config.h"
#include "vemrafs/auth/auth_internal.h"
#include "vemrafs/global.h"

namespace {

using Auth::logger;

// --- HTTP requests in flight ---

// Base of the heap objects that wait for one HTTP completion. Orphaned
// handlers belong to a destroyed authentication: they free themselves and
// report nothing.
struct HttpHandler {
  // Filled in by the HTTP layer when the request is queued; orphan_pending_http needs it to abort
  // the request.
  uint64_t request_id = 0;
  bool orphaned = false;
  virtual ~HttpHandler() = default;
};

// The list does not own the handlers: each one deletes itself after reporting, or is deleted by
// claim_handler when orphaned.
std::vector<HttpHandler*>& live_handlers() {
  static std::vector<HttpHandler*> handlers;
  return handlers;
}

void forget_handler(HttpHandler* handler) {
  auto& handlers = live_handlers();
  handlers.erase(std::remove(handlers.begin(), handlers.end(), handler), handlers.end());
}

// Queues request with the handler as user data; false when there is no
// HTTP layer or it refused.
bool queue_request(HttpHandler* handler, const AuthHttpRequest& request, AuthHttpCallback callback) {
  AuthHttp* http = Auth::module().http;
  // On false the handler is not in the live list and its callback will not run, so the caller
  // still owns it and must free it. Adding it after queue returns is early enough because
  // completions are not delivered from inside queue.
  if (!http || !http->queue(request, callback, handler, &handler->request_id)) return false;
  live_handlers().push_back(handler);
  return true;
}

// Takes the completed handler out of the live set; false (and the handler
// deleted) when it was orphaned.
template <typename H>
bool claim_handler(H* handler) {
  // Leaving the list comes first, so the pending count has already dropped when the result is
  // reported. After a false return the handler is gone and must not be touched.
  forget_handler(handler);
  if (!handler->orphaned) return true;
  delete handler;
  return false;
}

// True when the request finished with a status; otherwise *failure is the
// result its final state maps to.
bool finished(const AuthHttpResponse& response, AuthResult* failure) {
  // Aborted is 24, which also passes the test for 16 or more below, so it has to be checked first
  // or an abort would count as a network failure.
  if (response.state == AUTH_HTTP_STATE_ABORTED) {
    *failure = AuthResult::ERR_HTTP_ABORTED;
    return false;
  }
  if (response.state >= AUTH_HTTP_STATE_FAILED_MIN) {
    *failure = AuthResult::ERR_HTTP_NETWORK_FAILED;
    return false;
  }
  return true;
}

// Retry fields of the scheme requests, read from the HTTP configuration
// when the request is built.
void set_scheme_retries(AuthHttpRequest* request) {
  request->timeout_ms = AuthOptions::REQUEST_TIMEOUT_MS;
  request->max_retries = g_http_config.max_retries;
  request->retry_base_delay_ms = g_http_config.retry_base_delay_ms;
  request->retry_max_delay_ms = g_http_config.retry_max_delay_ms;
  request->overload_backoff_base_ms = AuthOptions::OVERLOAD_BACKOFF_BASE_MS;
  request->overload_backoff_max_ms = g_http_config.retry_max_overload_backoff_ms;
}

// --- Options ---

struct CacheItem {
  std::string origin;
  int64_t time;
  nlohmann::json options;
};

std::vector<CacheItem>& options_cache() {
  static std::vector<CacheItem> cache;
  return cache;
}

struct OptionsHandler : HttpHandler {
  AuthOptions::Completion completion;
  void* user_data;
  std::string origin;

  static void handle_response(const AuthHttpResponse& response, void* user_data);
  // Deletes the handler once the completion returns, so callers must return straight after it and
  // use no member again.
  void complete(AuthResult result, ConstArray<AuthOptions::Scheme> schemes = {}) {
    completion(result, schemes, user_data);
    delete this;
  }
};

void OptionsHandler::handle_response(const AuthHttpResponse& response, void* user_data) {
  auto* handler = static_cast<OptionsHandler*>(user_data);
  if (!claim_handler(handler)) return;
  AuthResult failure;
  if (!finished(response, &failure)) return handler->complete(failure);
  if (response.status != 200) {
    logger()->warn("auth failed: status={} body={}", response.status, to_string_view(response.body));
    return handler->complete(AuthResult::ERR_HTTP_STATUS_CODE_WRONG);
  }
  // The false argument turns exceptions off: malformed text gives a discarded value, tested next.
  nlohmann::json json = nlohmann::json::parse(to_string_view(response.body), nullptr, false);
  if (json.is_discarded()) {
    logger()->critical("options response json parse error");
    return handler->complete(AuthResult::ERR_INVALID_RESPONSE);
  }
  if (!json.is_array()) {
    logger()->critical("options response was not an array");
    return handler->complete(AuthResult::ERR_INVALID_RESPONSE);
  }
  AllocatorFixed<1024> allocator;
  ConstArray<AuthOptions::Scheme> schemes;
  // This first pass validates the list before it is stored. As only lists that parse enter the
  // cache, later reads of it can assert success.
  if (!AuthOptions::parse_options(json, &allocator, &schemes)) {
    logger()->critical("options response parse error");
    return handler->complete(AuthResult::ERR_INVALID_RESPONSE);
  }
  options_cache().push_back({handler->origin, Auth::now_ms(), std::move(json)});
  // The schemes point into the cached copy; parse it again there.
  bool ok = AuthOptions::parse_options(options_cache().back().options, &allocator, &schemes);
  VEMRAFS_ASSERT_MSG(ok, "ok");
  handler->complete(AuthResult::SUCCESS, schemes);
}

// --- "basic" ---

struct BasicHandler : HttpHandler {
  IAuthSchemeCallback* callback;
  std::string remote_uri;
  static void handle_response(const AuthHttpResponse& response, void* user_data);
  void report(AuthResult result, ConstArray<char> token = {}, ConstArray<char> user = {}) {
    (*callback)(result, token, user);
    delete this;
  }
};

void BasicHandler::handle_response(const AuthHttpResponse& response, void* user_data) {
  auto* handler = static_cast<BasicHandler*>(user_data);
  if (!claim_handler(handler)) return;
  AuthResult failure;
  if (!finished(response, &failure)) return handler->report(failure);
  if (response.status != 200) return handler->report(AuthResult::ERR_HTTP_STATUS_CODE_WRONG);
  nlohmann::json json = nlohmann::json::parse(to_string_view(response.body), nullptr, false);
  if (json.is_discarded()) {
    logger()->critical("response parse error");
    return handler->report(AuthResult::ERR_INVALID_RESPONSE);
  }
  // On anything but an object, end() is a mere placeholder; the next line tests is_object first
  // and so never dereferences it.
  auto token = json.is_object() ? json.find("token") : json.end();
  if (!json.is_object() || token == json.end() || !token->is_string()) {
    logger()->critical("no token member in response JSON");
    return handler->report(AuthResult::ERR_INVALID_RESPONSE);
  }
  std::string token_text = token->get<std::string>();
  std::string user_text;
  // The user is optional: a missing or non-string member leaves the text empty and the result is
  // still a success.
  if (auto user = json.find("user"); user != json.end() && user->is_string()) user_text = user->get<std::string>();
  // Both views point at local strings, so the callback must copy what it wants to keep.
  handler->report(AuthResult::SUCCESS, str(token_text), str(user_text));
}

// --- "vemra-auth" ---

struct VemraAuthHandler : HttpHandler {
  IAuthSchemeCallback* callback = nullptr;
  uint32_t drive_number = 0;
  std::string origin;
  std::string user;

  // Reports nothing itself: on false, authenticate_vemra_auth deletes the handler and sends
  // ERR_INVALID_SCHEME.
  bool prepare(uint32_t drive, const nlohmann::json& options, IAuthSchemeCallback* callback_in);
  void tick();
  static void handle_drive_token(const AuthHttpResponse& response, void* user_data);
  void result(AuthResult result, ConstArray<char> token = {}, ConstArray<char> user_text = {}) {
    (*callback)(result, token, user_text);
    delete this;
  }
};

bool VemraAuthHandler::prepare(uint32_t drive, const nlohmann::json& options, IAuthSchemeCallback* callback_in) {
  drive_number = drive;
  callback = callback_in;
  if (!options.is_object()) return false;
  auto it = options.find("origin");
  if (it == options.end() || !it->is_string()) return false;
  origin = it->get<std::string>();
  return true;
}

// Checks the drive, then the origin, then the access token, and only then queues the request. Each
// early exit closes the read transaction before reporting, so the callback does not run inside it.
// Any failure here reports at once and deletes the handler.
void VemraAuthHandler::tick() {
  AuthHttpRequest request;
  {
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
    AuthDrive drive;
    RemoteUri uri;
    bool found = Auth::module().drives && Auth::module().drives->lookup(txn, drive_number, &drive);
    // The path's first character is dropped when the URL is built, so a path of one character or
    // less would name no drive.
    if (!found || !parse_remote_uri(drive.remote_uri, &uri) || uri.path.size <= 1) {
      DriveDB::txn_abort(&txn);
      return result(AuthResult::ERR_DATABASE);
    }
    // The origin comes from the scheme's options, and the request sent there carries the access
    // token, so it must pass the allow rules first.
    if (!AuthOptions::drive_origin_allowed(str(origin), uri.origin)) {
      logger()->critical("drive {}: drive token origin {} is not allowed", drive_number, origin);
      DriveDB::txn_abort(&txn);
      return result(AuthResult::ERR_INVALID_SCHEME);
    }
    // For example, the path "/abc" gives "/workspaces/drives/abc/vemra-fs-token" after the origin.
    // The text is copied here because the URI's views end with the transaction.
    request.url = origin + "/workspaces/drives/" + to_std_string(uri.path.slice(1)) + "/vemra-fs-token";
    DriveDB::txn_abort(&txn);
  }
  if (!global::access_token) return result(AuthResult::ERR_NO_TOKEN);
  request.method = "GET";
  request.headers.push_back({"Authorization", global::access_token->value});
  set_scheme_retries(&request);
  if (!queue_request(this, request, &VemraAuthHandler::handle_drive_token)) {
    return result(AuthResult::ERR_HTTP_NETWORK_FAILED);
  }
}

void VemraAuthHandler::handle_drive_token(const AuthHttpResponse& response, void* user_data) {
  auto* handler = static_cast<VemraAuthHandler*>(user_data);
  if (!claim_handler(handler)) return;
  AuthResult failure;
  if (!finished(response, &failure)) return handler->result(failure);
  // A refusal of this user gets its own result, apart from the other unexpected statuses.
  if (response.status == 403) return handler->result(AuthResult::ERR_PERMISSION_DENIED);
  if (response.status != 200) return handler->result(AuthResult::ERR_INVALID_RESPONSE);
  AllocatorFixed<4096> allocator;
  JWT jwt;
  // The whole body is the token, not JSON around it; decoding it here serves to find the user it
  // names.
  if (!JWT::decode(&allocator, response.body, &jwt)) {
    logger()->critical("drive token is not a valid JWT");
    return handler->result(AuthResult::ERR_INVALID_RESPONSE);
  }
  ConstArray<char> user;
  // The "user" claim wins and the subject is the fallback. Whichever is used must parse as a
  // mailbox, but it is passed on as written.
  if (!JWT::Payload::find(&jwt, str("user"), &user)) user = jwt.payload.sub;
  Mailbox mailbox;
  if (user.empty() || !parse_mailbox(&allocator, user, &mailbox)) {
    return handler->result(AuthResult::ERR_INVALID_SCHEME);
  }
  handler->user = to_std_string(user);
  handler->result(AuthResult::SUCCESS, response.body, str(handler->user));
}

// --- Registry ---

struct NameLess {
  // Orders names by their characters rather than their addresses, so a lookup with another copy of
  // the text finds the entry.
  bool operator()(ConstArray<char> a, ConstArray<char> b) const {
    return to_string_view(a) < to_string_view(b);
  }
};

// The null is in place before any dynamic initialiser runs, so it cannot overwrite the pointer
// that define sets.
std::map<ConstArray<char>, AuthenticateFunction, NameLess>* SCHEMES = nullptr;

// These constants exist for their initialisers, which register the schemes. The map keeps views of
// the names, so a name must outlive it, as a literal does.
const bool BASIC_DEFINED = AuthSchemeDef::define(str("basic"), &authenticate_basic);
const bool VEMRA_AUTH_DEFINED = AuthSchemeDef::define(str("vemra-auth"), &authenticate_vemra_auth);

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z alone, whatever the locale; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "localhost", an IPv4 address in 127.0.0.0/8 or [::1], with any port.
bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    // Keeps the text through the bracket, dropping a port: "[::1]:8080" becomes "[::1]". Without a
    // closing bracket the whole text is kept and the comparison fails.
    name = name.substr(0, name.find(']') == std::string_view::npos ? name.size() : name.find(']') + 1);
    return name == "[::1]";
  }
  name = name.substr(0, name.find(':'));
  if (equal_ignoring_ascii_case(name, "localhost")) return true;
  if (name.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : name) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace

namespace AuthOptions {

// The completion may run before this returns, on a fresh cache entry or when the request cannot be
// queued; otherwise it runs later from the event loop. Callers must have their state ready first.
void fetch_auth_options(ConstArray<char> origin, Completion completion, void* user_data) {
  auto& cache = options_cache();
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->origin != to_string_view(origin)) continue;
    // An entry exactly as old as the limit is still used. Erasing invalidates the iterator, so the
    // loop has to stop here.
    if (Auth::now_ms() - it->time > OPTIONS_CACHE_TTL_MS) {
      cache.erase(it);
      break;
    }
    // The schemes live in this stack arena, so they are valid only while the completion runs.
    AllocatorFixed<1024> allocator;
    ConstArray<Scheme> schemes;
    bool ok = parse_options(it->options, &allocator, &schemes);
    VEMRAFS_ASSERT_MSG(ok, "ok");
    completion(AuthResult::SUCCESS, schemes, user_data);
    return;
  }
  auto* handler = new OptionsHandler;
  handler->completion = completion;
  handler->user_data = user_data;
  handler->origin = to_std_string(origin);
  AuthHttpRequest request;
  request.method = "GET";
  request.url = handler->origin + "/auth-options";
  request.timeout_ms = REQUEST_TIMEOUT_MS;
  request.max_retries = OPTIONS_MAX_RETRIES;
  request.retry_base_delay_ms = OPTIONS_RETRY_BASE_DELAY_MS;
  request.retry_max_delay_ms = OPTIONS_RETRY_MAX_DELAY_MS;
  request.overload_backoff_base_ms = OVERLOAD_BACKOFF_BASE_MS;
  request.overload_backoff_max_ms = OPTIONS_OVERLOAD_BACKOFF_MAX_MS;
  if (!queue_request(handler, request, &OptionsHandler::handle_response)) {
    delete handler;
    completion(AuthResult::ERR_HTTP_NETWORK_FAILED, {}, user_data);
  }
}

// One element that is not an object with a string "scheme" rejects the whole list and leaves *out
// untouched; an empty array succeeds with no schemes. Names are copied into the allocator, but
// each scheme's options point into json, which must outlive them.
bool parse_options(const nlohmann::json& json, Allocator* allocator, ConstArray<Scheme>* out) {
  // The extra slot keeps the allocation above zero bytes for an empty array.
  auto* schemes = static_cast<Scheme*>(allocator->alloc(sizeof(Scheme) * (json.size() + 1)));
  uint64_t count = 0;
  for (const nlohmann::json& element : json) {
    if (!element.is_object()) return false;
    auto name = element.find("scheme");
    if (name == element.end() || !name->is_string()) return false;
    const std::string& text = name->get_ref<const std::string&>();
    auto* copy = static_cast<char*>(allocator->alloc(text.size() + 1));
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = 0;
    schemes[count++] = {{text.size(), copy}, &element};
  }
  *out = {count, schemes};
  return true;
}

void clear_cache() { options_cache().clear(); }

}  // namespace AuthOptions

bool AuthSchemeDef::define(ConstArray<char> name, AuthenticateFunction authenticate) {
  // A function-local map is built on first use, so registration works whichever initialiser comes
  // first. A duplicate name keeps its first function.
  static std::map<ConstArray<char>, AuthenticateFunction, NameLess> schemes;
  SCHEMES = &schemes;
  schemes.emplace(name, authenticate);
  return true;
}

AuthenticateFunction lookup_scheme(ConstArray<char> name) {
  if (!SCHEMES) return nullptr;
  auto it = SCHEMES->find(name);
  return it == SCHEMES->end() ? nullptr : it->second;
}

// Reports ERR_DATABASE at once when the drive, its URI or its user cannot be used; otherwise the
// handler takes over the reporting. The drive's fields are views into the transaction, which
// therefore stays open until the body, URL and handler hold copies.
void authenticate_basic(uint32_t drive_number, const nlohmann::json&, IAuthSchemeCallback* callback) {
  AllocatorFixed<1024> allocator;
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  AuthDrive drive;
  RemoteUri uri;
  Mailbox mailbox;
  bool usable = Auth::module().drives && Auth::module().drives->lookup(txn, drive_number, &drive) &&
                parse_remote_uri(drive.remote_uri, &uri) && parse_mailbox(&allocator, drive.user, &mailbox);
  if (!usable) {
    DriveDB::txn_abort(&txn);
    (*callback)(AuthResult::ERR_DATABASE, {}, {});
    return;
  }
  // nlohmann's objects keep their keys sorted, and dump() is compact.
  nlohmann::json body = {{"drive_uri", to_std_string(drive.remote_uri)},
                         {"user", std::string(to_string_view(mailbox.local_part)) + "@" +
                                      std::string(to_string_view(mailbox.domain))}};
  if (global::run_flags & global::RUN_FLAG_TEST_SUBDRIVE) body["paths"] = global::test_subdrive_paths;
  auto* handler = new BasicHandler;
  handler->callback = callback;
  handler->remote_uri = to_std_string(drive.remote_uri);
  AuthHttpRequest request;
  request.method = "POST";
  request.url = to_std_string(uri.origin) + "/auth-basic";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body.dump();
  set_scheme_retries(&request);
  DriveDB::txn_abort(&txn);
  if (!queue_request(handler, request, &BasicHandler::handle_response)) {
    // The handler was not queued, so report both tells the caller and frees it.
    handler->report(AuthResult::ERR_HTTP_NETWORK_FAILED);
  }
}

void authenticate_vemra_auth(uint32_t drive_number, const nlohmann::json& options, IAuthSchemeCallback* callback) {
  auto* handler = new VemraAuthHandler;
  if (!handler->prepare(drive_number, options, callback)) {
    delete handler;
    (*callback)(AuthResult::ERR_INVALID_SCHEME, {}, {});
    return;
  }
  // May report and delete the handler before returning, so it must not be used after this call.
  handler->tick();
}

namespace AuthOptions {

// Returns the one shared, modifiable rule set; a change applies to the checks that follow.
DriveOriginsAllowed& drive_origins_allowed() {
  static DriveOriginsAllowed allowed;
  return allowed;
}

bool drive_origin_allowed(ConstArray<char> origin, ConstArray<char> drive_origin) {
  RemoteUri parsed;
  if (!parse_remote_uri(origin, &parsed) || parsed.origin.size != origin.size || parsed.host.empty()) return false;
  // Plain HTTP is accepted for loopback hosts alone, and even those must still match a rule below.
  if (!parsed.https && !is_loopback_host(to_string_view(parsed.host))) return false;
  const DriveOriginsAllowed& allowed = drive_origins_allowed();
  if (allowed.drive_origin && equal_ignoring_ascii_case(to_string_view(origin), to_string_view(drive_origin))) {
    return true;
  }
  for (const std::string& entry : allowed.origins) {
    if (equal_ignoring_ascii_case(to_string_view(origin), entry)) return true;
  }
  return false;
}

}  // namespace AuthOptions

namespace Auth {

void orphan_pending_http(AuthHttp* http) {
  // Works on a copy because a completion removes its handler from the live list. All are marked
  // before the first abort, so any completion that follows finds the mark.
  std::vector<HttpHandler*> handlers = live_handlers();
  for (HttpHandler* handler : handlers) handler->orphaned = true;
  if (http) {
    for (HttpHandler* handler : handlers) http->abort(handler->request_id);
  }
}

// Orphaned handlers still count until their completions arrive.
uint64_t pending_http_count() { return live_handlers().size(); }

}  // namespace Auth

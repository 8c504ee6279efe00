/*
 * Serves drives over HTTP: it issues signed drive tokens, turns object requests that carry one
 * into expiring signed storage URLs, and streams object bytes at those URLs. Each exchange enters
 * through handle, which sets control and hop requests apart and has route_name name a route for
 * the rest. A matching fault rule then answers the request itself or only distorts the exchange,
 * in which case route still picks the handler. A RequestContext carries the parsed target and the
 * fault flags between these steps. Tokens and URLs are signed with the same secret_, so start
 * loads it and config_ before the HTTP server runs.
 */
#include "test_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "byte_range.h"
#include "abstract/types/drive_messages.h"
#include "abstract/utils/log_text.h"
#include "common/logging.h"
#include "signing.h"
#include "server_common.h"

namespace test_server {
namespace {

// Small request bodies (JSON) are read whole; nothing larger is expected.
constexpr int64_t kMaxJsonBodyBytes = 64 * 1024;
// The upper bound of one read from the store and one write to the client in handle_storage_get, so
// memory use does not grow with the object.
constexpr size_t kStreamPieceBytes = 128 * 1024;
// Besides labelling downloads, this type goes into the signature of a presigned PUT. The uploader
// must send exactly this value, or the signature check in handle_storage_put sees another text
// than the one signed.
constexpr const char kUploadContentType[] = "application/octet-stream";
constexpr const char kStoragePrefix[] = "/storage";
constexpr const char kControlPrefix[] = "/_control/";
constexpr const char kHopPrefix[] = "/_hop/";
constexpr const char kDriveTokenPrefix[] = "/workspaces/drives/";
constexpr const char kDriveTokenSuffix[] = "/vemra-fs-token";

const HttpHeaders kJsonHeaders = {{"Content-Type", "application/json"}};

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr cuts the count down to the text's length, so a text shorter than the prefix compares
  // unequal instead of reading past its end.
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test has to come first: with a shorter text the subtraction would wrap around and
  // substr would throw out_of_range.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Headers given by a caller replace the JSON Content-Type, they are not added to it; the 401 and
// 416 answers therefore name the type again.
void send_error(HttpExchange& exchange, int status, std::string_view code, std::string_view message,
                HttpHeaders headers = kJsonHeaders) {
  nlohmann::json body = {{"error", code}, {"message", message}};
  exchange.send(status, headers, body.dump() + "\n");
}

void send_json(HttpExchange& exchange, int status, const nlohmann::json& body) {
  exchange.send(status, kJsonHeaders, body.dump() + "\n");
}

// Reads a small JSON body. Answers the error itself and returns false when
// the body is too large, cut short or not JSON.
bool read_json_body(HttpExchange& exchange, nlohmann::json* out) {
  const HttpRequest& request = exchange.request();
  // Checked before the buffer is allocated, so the announced length cannot ask for more than
  // kMaxJsonBodyBytes.
  if (request.content_length > kMaxJsonBodyBytes) {
    send_error(exchange, 413, "BodyTooLarge", "the body is too large");
    return false;
  }
  std::string text(static_cast<size_t>(request.content_length), '\0');
  size_t done = 0;
  // One read may return less than was asked for, so the loop goes on until the announced length is
  // there.
  while (done < text.size()) {
    size_t got = exchange.read_body(text.data() + done, text.size() - done);
    if (got == 0) return false;  // connection gone: nobody to answer
    done += got;
  }
  *out = nlohmann::json::parse(text, nullptr, false);
  // parse was told not to throw and marks bad input as discarded instead. An empty body ends here
  // too, because empty text is not JSON.
  if (out->is_discarded()) {
    send_error(exchange, 400, "InvalidJson", "the body is not JSON");
    return false;
  }
  return true;
}

// Where an object request points: "<drive>/blob/<name>.data" or
// "<drive>/chunk/<name>.data" (path relative to the origin or to /storage).
struct ObjectTarget {
  std::string drive;
  ObjectKind kind = ObjectKind::BLOB;
  std::string name;  // as given, before canonicalisation
};

// Works from the end of the path, since a drive may itself contain slashes. "/a/b/chunk/N.data"
// gives the file "N.data" and the prefix "/a/b/chunk"; taking off ".data" leaves the name N, and
// taking off the 6 characters of "/chunk" leaves "/a/b" for the drive. When it returns false,
// out->name may already have been overwritten, so out counts only on true.
bool parse_object_target(std::string_view path, ObjectTarget* out) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view file = path.substr(slash + 1);
  std::string_view prefix = path.substr(0, slash);
  // A file of exactly 5 characters is ".data" alone, an object without a name.
  if (!ends_with(file, ".data") || file.size() == 5) return false;
  out->name = std::string(file.substr(0, file.size() - 5));
  if (ends_with(prefix, "/blob")) {
    out->kind = ObjectKind::BLOB;
    prefix.remove_suffix(5);
  } else if (ends_with(prefix, "/chunk")) {
    out->kind = ObjectKind::CHUNK;
    prefix.remove_suffix(6);
  } else {
    return false;
  }
  out->drive = normalize_drive_path(prefix);
  return true;
}

// Canonical name of an object, or false when the name does not parse.
bool canonical_name(const ObjectTarget& target, std::string* out) {
  if (target.kind == ObjectKind::BLOB) {
    BlobName blob;
    if (!parse_blob_name(target.name, &blob)) return false;
    *out = blob.text;
  } else {
    ChunkName chunk;
    if (!parse_chunk_name(target.name, &chunk)) return false;
    *out = chunk.text;
  }
  return true;
}

// The drive path named by an http or https URI, or false.
bool drive_of_uri(std::string_view uri, std::string* out) {
  size_t host_start;
  if (starts_with(uri, "http://")) {
    host_start = 7;
  } else if (starts_with(uri, "https://")) {
    host_start = 8;
  } else {
    return false;
  }
  size_t slash = uri.find('/', host_start);
  *out = slash == std::string_view::npos ? std::string() : normalize_drive_path(uri.substr(slash));
  return true;
}

// The comparison is exact, so drive must already be in the normalised form. A user who restricts
// drives but lists none is refused every drive.
bool drive_allowed(const UserEntry& user, const std::string& drive) {
  if (!user.restricts_drives) return true;
  for (const auto& allowed : user.drives) {
    if (allowed == drive) return true;
  }
  return false;
}

// The route names that fault rules match.
const char* route_name(const HttpRequest& request, ObjectTarget* target, std::string* drive) {
  // The order of the tests decides between overlapping forms. An upgrade header wins over any
  // path, and the storage test must precede the plain object test, which would otherwise read
  // "/storage/a/blob/N.data" as a blob of the drive "storage/a". target is meaningful only for the
  // object routes, and drive only for ws_upgrade and drive_token.
  const std::string& path = request.path;
  if (request.header("upgrade") != nullptr) {
    *drive = normalize_drive_path(path);
    return "ws_upgrade";
  }
  if (path == "/auth-options") return "auth_options";
  if (path == "/auth-basic") return "auth_basic";
  // Each sizeof counts the terminating NUL, hence the -2. The length test keeps prefix and suffix
  // from sharing a slash: "/workspaces/drives/vemra-fs-token" has 33 characters and matches both,
  // but they need 19 + 15 = 34. Without the test the drive's length would come out as -1 and wrap
  // to a huge count.
  if (starts_with(path, kDriveTokenPrefix) && ends_with(path, kDriveTokenSuffix) &&
      path.size() >= sizeof kDriveTokenPrefix + sizeof kDriveTokenSuffix - 2) {
    *drive = normalize_drive_path(std::string_view(path).substr(
        sizeof kDriveTokenPrefix - 1, path.size() - (sizeof kDriveTokenPrefix - 1) - (sizeof kDriveTokenSuffix - 1)));
    return "drive_token";
  }
  if (starts_with(path, std::string(kStoragePrefix) + "/") &&
      parse_object_target(std::string_view(path).substr(sizeof kStoragePrefix - 1), target)) {
    // Any method but PUT is named storage_get here; route then turns away what is not a GET with
    // 405.
    return request.method == "PUT" ? "storage_put" : "storage_get";
  }
  if (parse_object_target(path, target)) {
    if (target->kind == ObjectKind::BLOB) return "blob";
    return request.method == "POST" ? "presign" : "chunk";
  }
  return "unknown";
}

// The real clock, in milliseconds since the epoch. The request record uses it directly, so its
// times stay real even when options_.now_ms replaces the clock for tokens and signatures.
int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// What is known about one request, living on the stack of handle. route_name fills target and
// drive (the latter for websocket upgrades as well), apply_fault sets the two flags, and the
// handlers read them. Both flags must start out false, because a request without a fault never
// touches them.
struct TestServer::RequestContext {
  std::string route;
  ObjectTarget target;
  std::string drive;  // of the drive-token route
  bool expire_signatures = false;
  bool double_protocol = false;  // of the websocket upgrade
};

// protocol_ keeps pointers to drives_, store_ and faults_, and both callbacks capture this, so the
// server must stay at one address for its whole life. Members are initialised in the order of
// their declaration, and options_ must come before those that read options_.root.
TestServer::TestServer(TestServerOptions options)
    : options_(std::move(options)),
      store_(options_.root),
      drives_(options_.root),
      protocol_(&drives_, &store_, &faults_,
                [this](std::string_view token, const std::string& drive) { return check_connect_token(token, drive); }),
      http_([this](HttpExchange& exchange) { handle(exchange); }, options_.http_limits) {
  for (auto& rule : options_.faults) faults_.add(rule);
  protocol_.set_frozen_learns_chunk_ids(options_.frozen_learns_chunk_ids);
}

// Stops the HTTP server while the other members still exist; its handler reaches them through
// this.
TestServer::~TestServer() { stop(); }

// The order matters: handlers read store_, config_ and secret_ as soon as a connection is
// accepted, so http_.start comes last. Any failing step returns false with *error set by that
// step, and nothing is served.
bool TestServer::start(std::string* error) {
  if (options_.root.empty()) {
    *error = "no root directory";
    return false;
  }
  if (!store_.init(error)) return false;
  std::string config_path = options_.config_path;
  struct stat st;
  // A path given in the options wins and is not probed, so a missing file there is left to
  // load_server_config to judge. The config.json under the root is optional: when it does not
  // exist, config_path stays empty and config_ keeps its defaults.
  if (config_path.empty() && ::stat((options_.root + "/config.json").c_str(), &st) == 0) {
    config_path = options_.root + "/config.json";
  }
  if (!config_path.empty() && !load_server_config(config_path, &config_, error)) return false;
  if (!load_or_create_secret(options_.root, &secret_, error)) return false;
  return http_.start(options_.port, error);
}

void TestServer::stop() { http_.stop(); }

// Redirects and signed URLs are built on this loopback origin, so clients on other machines cannot
// follow them.
std::string TestServer::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

// The clock for everything that expires. A test that supplies options_.now_ms can make tokens and
// signed URLs run out without waiting.
int64_t TestServer::now_ms() const { return options_.now_ms ? options_.now_ms() : system_now_ms(); }

std::string TestServer::issue_drive_token(const std::string& user, const std::string& drive,
                                          const nlohmann::json* paths) const {
  // iat and exp are in whole seconds, as JWT wants, while the rest of the server counts in
  // milliseconds. At now_ms() 10999 the token says iat 10, and with a token_ttl_s of 60 it says
  // exp 70.
  int64_t now_s = now_ms() / 1000;
  nlohmann::json claims = {{"iat", now_s},   {"exp", now_s + config_.token_ttl_s},
                           {"sub", user},    {"user", user},
                           {"drive", drive}};
  // The claim is a string holding JSON text, not a JSON array: the array ["a"] is stored as the
  // five characters ["a"]. A null paths leaves the claim out, which differs from an empty list,
  // stored as "[]".
  if (paths != nullptr) claims["paths"] = paths->dump();
  std::string error;
  // A failure here is only logged; the token is issued all the same.
  if (!drives_.ensure_drive(drive, now_ms(), &error)) logger->error("{}: {}", drive, error);
  return jwt_issue_hs256(secret_, claims);
}

// Gives protocol_ its verdict on a token as a connect response code. The signature and the expiry
// come first, because the claims count only once the token is verified. The drive claim must then
// equal the requested drive exactly.
uint32_t TestServer::check_connect_token(std::string_view token, const std::string& drive) const {
  nlohmann::json claims;
  TokenCheck check = jwt_verify_hs256(secret_, token, now_ms(), &claims);
  if (check == TokenCheck::EXPIRED) return MessageConnectResponse::ERR_TOKEN_EXPIRED;
  if (check != TokenCheck::OK) return MessageConnectResponse::ERR_TOKEN_INVALID;
  auto token_drive = claims.find("drive");
  if (token_drive == claims.end() || !token_drive->is_string() || token_drive->get<std::string>() != drive) {
    return MessageConnectResponse::ERR_ACCESS_DENIED;
  }
  auto user = claims.find("user");
  // The user's drive limits are looked up in config_ again and not taken from the token. A name
  // that config_ does not list adds no limit; this is how servers without configured users work,
  // where the drive claim decides alone.
  const UserEntry* entry = user != claims.end() && user->is_string() ? config_.find_user(user->get<std::string>()) : nullptr;
  if (entry != nullptr && !drive_allowed(*entry, drive)) return MessageConnectResponse::ERR_ACCESS_DENIED;
  return MessageConnectResponse::SUCCESS;
}

void TestServer::handle(HttpExchange& exchange) {
  const HttpRequest& request = exchange.request();
  RequestContext context;
  // Control requests are neither recorded nor subject to faults, so a test can read the record or
  // clear the rules without changing the one or setting off the other.
  if (starts_with(request.path, kControlPrefix)) {
    handle_control(exchange);
  } else {
    context.route = starts_with(request.path, kHopPrefix) ? "hop" : route_name(request, &context.target, &context.drive);
    RecordedRequest entry;
    entry.route = context.route;
    entry.method = request.method;
    entry.path = request.path;
    if (const std::string* range = request.header("range")) entry.range = *range;
    entry.start_ms = system_now_ms();
    // begin and end must come in pairs with the same route; nothing between them returns early.
    record_.begin(entry.route);
    // Hops skip the fault rules, so the redirects of a running chain are not themselves disturbed.
    if (context.route == "hop") {
      handle_hop(exchange);
    } else {
      std::optional<FaultRule> fault = faults_.take(context.route, request.path);
      if (fault) {
        logger->info("{} {}: fault {}", text_for_log(request.method), text_for_log(request.path),
                     fault_rule_to_json(*fault).dump());
      }
      // apply_fault returns true when it has dealt with the exchange for good. On false the normal
      // handler still runs, perhaps with the shaping or the context flags changed.
      if (!fault || !apply_fault(exchange, *fault, &context)) route(exchange, &context);
    }
    // The status and the byte counts are read only now, after the answer, so they tell what was
    // really sent and read and not what was intended.
    entry.status = exchange.status();
    entry.body_bytes = exchange.body_bytes_sent();
    entry.request_body_bytes = exchange.body_bytes_read();
    entry.end_ms = system_now_ms();
    record_.end(std::move(entry));
  }
  // The path is the client's (percent-decoded): a CR or LF in it must not
  // start a line of its own in the log.
  logger->info("{} {} -> {}", text_for_log(request.method), text_for_log(request.path), exchange.status());
}

// Returns true when the request needs no further handling, because an answer was sent or the
// connection closed. The actions that return false only leave settings in exchange.shaping or in
// *context, which take effect while the normal handler answers; they must therefore be set before
// route runs.
bool TestServer::apply_fault(HttpExchange& exchange, const FaultRule& fault, RequestContext* context) {
  switch (fault.action) {
    case FaultAction::STATUS: {
      std::string body = fault.body.empty() ? std::string(http_reason(fault.status)) + "\n" : fault.body;
      exchange.send(fault.status, {{"Content-Type", "text/plain"}}, body);
      return true;
    }
    case FaultAction::DELAY:
      if (!exchange.sleep_ms(fault.delay_ms)) {
        exchange.close_connection(true);
        return true;
      }
      return false;
    case FaultAction::STALL:
      // delay_ms serves two actions: here it is the length of the pause within the answer, for
      // DELAY the wait before it.
      exchange.shaping.stall_after = fault.after_bytes;
      exchange.shaping.stall_ms = fault.delay_ms;
      return false;
    case FaultAction::WRONG_LENGTH:
      exchange.shaping.length_delta = fault.length_delta;
      return false;
    case FaultAction::BAD_STATUS_LINE:
      // Written raw because send would form a correct status line of its own. The connection is
      // closed afterwards, as the answer itself announces.
      exchange.write_raw(fault.status_line + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      exchange.close_connection(true);
      return true;
    case FaultAction::EXTRA_CONTINUE:
      exchange.shaping.extra_continues = 1;
      return false;
    case FaultAction::REDIRECT_CHAIN: {
      // The original target travels inside a query parameter, so its own "?" and "&" must be
      // encoded or they would cut the parameter short. With hops = 3 this answer points to hop 2,
      // that one to hop 1, and hop 1 to the original target: three redirects in all. The final
      // request then passes through handle like any other.
      std::string to = percent_encode(exchange.request().target, false);
      std::string status = std::to_string(fault.status);
      std::string location = fault.hops > 1 ? origin() + kHopPrefix + std::to_string(fault.hops - 1) +
                                                  "?status=" + status + "&to=" + to
                                            : origin() + exchange.request().target;
      exchange.send(fault.status, {{"Location", location}}, "");
      return true;
    }
    case FaultAction::DROP:
      // A negative after_bytes closes the connection without any answer; from 0 upwards the normal
      // handler runs and its answer is cut off after that many bytes.
      if (fault.after_bytes < 0) {
        exchange.close_connection(true);
        return true;
      }
      exchange.shaping.drop_after = fault.after_bytes;
      return false;
    case FaultAction::EXPIRE_SIGNATURE:
      // Takes effect in signed_storage_url, so it matters only on the routes that hand out URLs:
      // blob, chunk and presign.
      context->expire_signatures = true;
      return false;
    case FaultAction::RATE:
      exchange.shaping.rate_bytes_per_sec = fault.bytes_per_sec;
      return false;
    case FaultAction::WS_DOUBLE_PROTOCOL:
      context->double_protocol = true;
      return false;
    default: return false;  // the websocket message actions (drive_protocol.cpp)
  }
  return false;
}

void TestServer::route(HttpExchange& exchange, RequestContext* context) {
  const std::string& method = exchange.request().method;
  const std::string& route = context->route;
  // Answers 405 itself when the method is wrong, so a caller only has to skip its handler. presign
  // and storage_put do without it, because route_name gives those names only to POST and PUT.
  auto expect = [&](const char* wanted) {
    if (method == wanted) return true;
    send_error(exchange, 405, "MethodNotAllowed", "use " + std::string(wanted), {{"Allow", wanted}});
    return false;
  };
  if (route == "ws_upgrade") {
    protocol_.serve(exchange, context->drive, context->double_protocol);
  } else if (route == "auth_options") {
    if (expect("GET")) handle_auth_options(exchange);
  } else if (route == "auth_basic") {
    if (expect("POST")) handle_auth_basic(exchange);
  } else if (route == "drive_token") {
    if (expect("GET")) handle_drive_token(exchange, context->drive);
  } else if (route == "blob" || route == "chunk") {
    if (expect("GET")) handle_object_redirect(exchange, context);
  } else if (route == "presign") {
    handle_presign(exchange, context);
  } else if (route == "storage_get") {
    if (expect("GET")) handle_storage_get(exchange, context);
  } else if (route == "storage_put") {
    handle_storage_put(exchange, context);
  } else {
    send_error(exchange, 404, "NotFound", "no such endpoint");
  }
}

void TestServer::handle_auth_options(HttpExchange& exchange) {
  nlohmann::json schemes = nlohmann::json::array();
  for (const auto& scheme : config_.auth_schemes) {
    if (scheme == "vemra-auth") {
      schemes.push_back({{"scheme", scheme}, {"origin", origin()}});
    } else {
      schemes.push_back({{"scheme", scheme}});
    }
  }
  send_json(exchange, 200, schemes);
}

void TestServer::handle_auth_basic(HttpExchange& exchange) {
  nlohmann::json body;
  if (!read_json_body(exchange, &body)) return;
  auto drive_uri = body.find("drive_uri");
  auto user = body.find("user");
  std::string drive;
  // The type and end tests run before any get, as get<std::string> throws on a value that is not a
  // string.
  if (!body.is_object() || drive_uri == body.end() || !drive_uri->is_string() || user == body.end() ||
      !user->is_string() || user->get<std::string>().empty()) {
    send_error(exchange, 400, "InvalidRequest", "need \"drive_uri\" and \"user\" strings");
    return;
  }
  if (!drive_of_uri(drive_uri->get<std::string>(), &drive)) {
    send_error(exchange, 400, "InvalidRequest", "\"drive_uri\" is not an http or https URI");
    return;
  }
  const nlohmann::json* paths = nullptr;
  if (auto it = body.find("paths"); it != body.end()) {
    // Starting from is_array refuses objects and scalars whatever they hold. An empty array passes
    // and stays distinct from a missing "paths".
    bool all_strings = it->is_array();
    for (const auto& item : *it) all_strings = all_strings && item.is_string();
    if (!all_strings) {
      send_error(exchange, 400, "InvalidRequest", "\"paths\" must be an array of strings");
      return;
    }
    // Points into body, which therefore has to live until the token is issued at the end.
    paths = &*it;
  }

  std::string user_text = user->get<std::string>();
  // Without configured users any non-empty name gets a token. With them the name must be known,
  // its password must match if it has one, and the drive must be allowed, in that order.
  if (!config_.users.empty()) {
    const UserEntry* entry = config_.find_user(user_text);
    if (entry == nullptr) {
      send_error(exchange, 403, "UnknownUser", "no such user");
      return;
    }
    if (!entry->password.empty()) {
      const std::string* authorization = exchange.request().header("authorization");
      std::string credentials;
      std::string given;
      if (authorization != nullptr && starts_with(*authorization, "Basic ")) {
        given = authorization->substr(6);
        // Basic credentials come in the standard base64 alphabet, while the decoder takes the URL
        // form, so the two differing characters are swapped: "ab+/" becomes "ab-_".
        for (char& c : given) c = c == '+' ? '-' : c == '/' ? '_' : c;
      }
      // A missing header leaves credentials empty, which cannot match, since the expected text
      // contains at least the colon.
      if (!base64url_decode(given, &credentials) || credentials != entry->user + ":" + entry->password) {
        send_error(exchange, 401, "Unauthorized", "wrong or missing credentials",
                   {{"Content-Type", "application/json"}, {"WWW-Authenticate", "Basic realm=\"vemrafs\""}});
        return;
      }
    }
    if (!drive_allowed(*entry, drive)) {
      send_error(exchange, 403, "AccessDenied", "the user may not open this drive");
      return;
    }
  }
  send_json(exchange, 200, {{"token", issue_drive_token(user_text, drive, paths)}, {"user", user_text}});
}

void TestServer::handle_drive_token(HttpExchange& exchange, const std::string& drive) {
  const std::string* authorization = exchange.request().header("authorization");
  std::string token = authorization == nullptr ? std::string() : *authorization;
  // The word Bearer is optional: a header holding just the token is looked up as it is.
  if (starts_with(token, "Bearer ")) token.erase(0, 7);
  const UserEntry* entry = config_.find_access_token(token);
  if (entry == nullptr) {
    send_error(exchange, 403, "AccessDenied", "the access token is not accepted");
    return;
  }
  if (drive.empty()) {
    send_error(exchange, 404, "NotFound", "no drive named");
    return;
  }
  if (!drive_allowed(*entry, drive)) {
    send_error(exchange, 403, "AccessDenied", "the user may not open this drive");
    return;
  }
  // issue_drive_token wants JSON, so the list is converted into a local that outlives the call.
  // has_paths, not the list's length, decides whether the claim is written.
  nlohmann::json paths = entry->paths;
  exchange.send(200, {{"Content-Type", "application/jwt"}},
                issue_drive_token(entry->user, drive, entry->has_paths ? &paths : nullptr));
}

// Sends the refusal itself and returns false, after which the caller must return without
// answering. 401 means that a new token would help (none, expired or invalid); 403 means that the
// token is good but names another drive.
bool TestServer::authorize_drive(HttpExchange& exchange, const std::string& drive) {
  const std::string* authorization = exchange.request().header("authorization");
  if (authorization == nullptr || !starts_with(*authorization, "Bearer ")) {
    send_error(exchange, 401, "Unauthorized", "a bearer drive token is required",
               {{"Content-Type", "application/json"}, {"WWW-Authenticate", "Bearer"}});
    return false;
  }
  nlohmann::json claims;
  TokenCheck check = jwt_verify_hs256(secret_, std::string_view(*authorization).substr(7), now_ms(), &claims);
  if (check != TokenCheck::OK) {
    const char* reason = check == TokenCheck::EXPIRED ? "the drive token has expired" : "the drive token is not valid";
    send_error(exchange, 401, "InvalidToken", reason,
               {{"Content-Type", "application/json"}, {"WWW-Authenticate", "Bearer error=\"invalid_token\""}});
    return false;
  }
  auto token_drive = claims.find("drive");
  if (token_drive == claims.end() || !token_drive->is_string() || token_drive->get<std::string>() != drive) {
    send_error(exchange, 403, "AccessDenied", "the drive token is for another drive");
    return false;
  }
  return true;
}

std::string TestServer::signed_storage_url(const std::string& method, const std::string& drive, ObjectKind kind,
                                           const std::string& name, const std::string& content_type,
                                           const RequestContext& context) const {
  std::string prefix = drive.empty() ? std::string(kStoragePrefix) : std::string(kStoragePrefix) + "/" + drive;
  std::string path = prefix + (kind == ObjectKind::BLOB ? "/blob/" : "/chunk/") + name + ".data";
  // One millisecond in the past is enough to be expired. The signature below is made over that
  // same time, so such a URL is correctly signed and merely too old.
  int64_t expires = context.expire_signatures ? now_ms() - 1 : now_ms() + config_.signed_url_ttl_s * 1000;
  // The signature covers the path before percent-encoding, because the check is later given
  // request.path, which is already decoded.
  std::string sig = storage_signature(secret_, method, path, expires, content_type);
  return origin() + percent_encode(path, true) + "?expires=" + std::to_string(expires) + "&sig=" + sig;
}

void TestServer::handle_object_redirect(HttpExchange& exchange, RequestContext* context) {
  const ObjectTarget& target = context->target;
  // Comes before the name and existence tests, so a client without a token for the drive does not
  // learn which objects it has.
  if (!authorize_drive(exchange, target.drive)) return;
  std::string name;
  // The signed URL carries the canonical name, whatever spelling the client used.
  if (!canonical_name(target, &name)) {
    send_error(exchange, 400, "InvalidName", "not a valid object name");
    return;
  }
  if (!store_.exists(target.drive, target.kind, name)) {
    send_error(exchange, 404, "NoSuchKey", "no such object");
    return;
  }
  std::string url = signed_storage_url("GET", target.drive, target.kind, name, "", *context);
  exchange.send(302, {{"Location", url}}, "");
}

void TestServer::handle_presign(HttpExchange& exchange, RequestContext* context) {
  const ObjectTarget& target = context->target;
  if (!authorize_drive(exchange, target.drive)) return;
  // The body is read and dropped because nothing in it is needed; the chunk's name says it all.
  exchange.drain_body(kMaxJsonBodyBytes);
  ChunkName chunk;
  if (!parse_chunk_name(target.name, &chunk)) {
    send_error(exchange, 400, "InvalidName", "not a valid chunk name");
    return;
  }
  std::string url = signed_storage_url("PUT", target.drive, ObjectKind::CHUNK, chunk.text, kUploadContentType,
                                       *context);
  // The headers are part of the offer: the client has to repeat this Content-Type on its PUT,
  // since the URL was signed for it.
  send_json(exchange, 200, {{"url", url}, {"headers", {{"Content-Type", kUploadContentType}}}});
}

void TestServer::handle_storage_get(HttpExchange& exchange, RequestContext* context) {
  const HttpRequest& request = exchange.request();
  // No drive token is asked for here; the signature in the query takes its place. It was made for
  // GET with an empty content type, so a URL signed for a PUT does not match.
  SignatureCheck check = check_storage_signature(secret_, "GET", request.path, request.query_param("expires"),
                                                 request.query_param("sig"), "", now_ms());
  if (check == SignatureCheck::FORGED) {
    send_error(exchange, 403, "SignatureDoesNotMatch", "the signature does not match");
    return;
  }
  if (check == SignatureCheck::EXPIRED) {
    send_error(exchange, 401, "RequestExpired", "the signed URL has expired");
    return;
  }
  const ObjectTarget& target = context->target;
  std::string name;
  StoredObject object;
  if (!canonical_name(target, &name) || !store_.open(target.drive, target.kind, name, &object)) {
    send_error(exchange, 404, "NoSuchKey", "no such object");
    return;
  }

  ByteRange range = resolve_byte_range(request.header("range"), object.size());
  if (range.kind == ByteRange::UNSATISFIABLE) {
    send_error(exchange, 416, "InvalidRange", "the range is outside the object",
               {{"Content-Type", "application/json"},
                {"Content-Range", "bytes */" + std::to_string(object.size())}});
    return;
  }
  uint64_t first = 0;
  uint64_t end = object.size();
  HttpHeaders headers = {{"Content-Type", kUploadContentType}, {"Accept-Ranges", "bytes"}};
  int status = 200;
  if (range.kind == ByteRange::PARTIAL) {
    status = 206;
    first = range.first;
    // range.last is inclusive, end is not. For bytes 100 to 199 of a 1000-byte object, first is
    // 100 and end is 200, the length sent is 100, and Content-Range reads "bytes 100-199/1000".
    end = range.last + 1;
    headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                              std::to_string(range.last) + "/" + std::to_string(object.size()));
  }
  if (!exchange.send_head(status, headers, static_cast<int64_t>(end - first))) return;
  std::unique_ptr<char[]> piece(new char[kStreamPieceBytes]);
  // offset moves on by what was read, not by what was asked for, so short reads are harmless. An
  // empty object has end 0 and skips the loop after its head.
  for (uint64_t offset = first; offset < end;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kStreamPieceBytes, end - offset));
    int64_t got = object.read_at(offset, piece.get(), want);
    if (got <= 0) {
      logger->error("{} read failed at {}", text_for_log(request.path), offset);
      // The head with status and length is already out, so no error answer is possible; closing
      // early lets the client see that the body is incomplete.
      exchange.close_connection(true);
      return;
    }
    if (!exchange.send_body(piece.get(), static_cast<size_t>(got))) return;
    offset += static_cast<uint64_t>(got);
  }
}

void TestServer::handle_storage_put(HttpExchange& exchange, RequestContext* context) {
  const HttpRequest& request = exchange.request();
  if (request.method != "PUT") {
    send_error(exchange, 405, "MethodNotAllowed", "use GET or PUT", {{"Allow", "GET, PUT"}});
    return;
  }
  const std::string* content_type = request.header("content-type");
  // The content type is the one the client sent, not the expected constant: a missing or different
  // header gives another signed text, and the upload is refused as forged.
  SignatureCheck check =
      check_storage_signature(secret_, "PUT", request.path, request.query_param("expires"), request.query_param("sig"),
                              content_type == nullptr ? "" : *content_type, now_ms());
  if (check == SignatureCheck::FORGED) {
    send_error(exchange, 403, "SignatureDoesNotMatch", "the signature does not match the request");
    return;
  }
  if (check == SignatureCheck::EXPIRED) {
    send_error(exchange, 401, "RequestExpired", "the signed URL has expired");
    return;
  }
  ChunkName chunk;
  if (context->target.kind != ObjectKind::CHUNK || !parse_chunk_name(context->target.name, &chunk)) {
    send_error(exchange, 400, "InvalidName", "only chunks are uploaded");
    return;
  }
  if (request.header("content-length") == nullptr) {
    send_error(exchange, 411, "MissingContentLength", "the upload needs a Content-Length");
    return;
  }
  // The length is part of the chunk's name, so a body of the wrong size is refused before any of
  // it is read or stored.
  if (request.content_length != chunk.length) {
    send_error(exchange, 400, "IncompleteBody", "the body length differs from the chunk length");
    return;
  }
  // Lets the store pull the body piece by piece. read_body returns 0 both at the end of the body
  // and after a failure; the reader splits these into 0 and -1.
  ByteReader reader = [&exchange](char* out, size_t n) -> int64_t {
    size_t got = exchange.read_body(out, n);
    if (got == 0 && exchange.body_failed()) return -1;
    return static_cast<int64_t>(got);
  };
  PutResult result = store_.put_chunk(context->target.drive, chunk, reader);
  switch (result) {
    case PutResult::OK:
      exchange.send(200, {{"ETag", "\"" + chunk.md5_hex + "\""}}, "");
      return;
    case PutResult::DIGEST_MISMATCH:
      send_error(exchange, 400, "BadDigest", "the content does not match the chunk's MD5");
      return;
    case PutResult::LENGTH_MISMATCH:
    case PutResult::READ_FAILED:
      send_error(exchange, 400, "IncompleteBody", "the body ended early");
      return;
    case PutResult::IO_ERROR:
      send_error(exchange, 500, "InternalError", "the upload could not be stored");
      return;
  }
}

void TestServer::handle_hop(HttpExchange& exchange) {
  const HttpRequest& request = exchange.request();
  std::string to = request.query_param("to");
  std::string status_text = request.query_param("status");
  // Text that is no number becomes 0 and fails the status test below, so only a missing status
  // falls back to 302.
  int status = status_text.empty() ? 302 : std::atoi(status_text.c_str());
  int hop = std::atoi(request.path.c_str() + sizeof kHopPrefix - 1);
  // The target goes into the Location header: a control character (a CR
  // or LF above all) would end the header and start others.
  bool has_control = std::any_of(to.begin(), to.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
  // The leading slash is required because to is appended directly to origin(): without it, "1/x"
  // would run on into the port number. Only statuses that redirect with a Location are let
  // through.
  if (to.empty() || to[0] != '/' || has_control || (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)) {
    send_error(exchange, 400, "InvalidRequest", "bad hop");
    return;
  }
  // Counts down by one for each redirect. Hop 1 leads to the target itself, as does a path without
  // a number, which atoi reads as 0.
  std::string location = hop > 1 ? origin() + kHopPrefix + std::to_string(hop - 1) + "?status=" +
                                       std::to_string(status) + "&to=" + percent_encode(to, false)
                                 : origin() + to;
  exchange.send(status, {{"Location", location}}, "");
}

void TestServer::handle_control(HttpExchange& exchange) {
  const HttpRequest& request = exchange.request();
  std::string_view rest = std::string_view(request.path).substr(sizeof kControlPrefix - 1);
  if (rest == "faults") {
    if (request.method == "GET") {
      nlohmann::json rules = nlohmann::json::array();
      for (const auto& rule : faults_.pending()) rules.push_back(fault_rule_to_json(rule));
      send_json(exchange, 200, rules);
    } else if (request.method == "DELETE") {
      faults_.clear();
      send_json(exchange, 200, nlohmann::json::object());
    } else if (request.method == "POST") {
      nlohmann::json body;
      if (!read_json_body(exchange, &body)) return;
      // A single rule may be posted without the array around it; from here on both forms are
      // handled alike.
      if (!body.is_array()) body = nlohmann::json::array({body});
      std::vector<FaultRule> rules;
      // All rules are parsed before the first is added, so one bad rule refuses the whole request
      // and leaves faults_ as it was.
      for (const auto& value : body) {
        FaultRule rule;
        std::string error;
        if (!parse_fault_rule(value, &rule, &error)) {
          send_error(exchange, 400, "InvalidFault", error);
          return;
        }
        rules.push_back(std::move(rule));
      }
      for (auto& rule : rules) faults_.add(std::move(rule));
      send_json(exchange, 200, {{"added", rules.size()}});
    } else {
      send_error(exchange, 405, "MethodNotAllowed", "use GET, POST or DELETE");
    }
    return;
  }
  if (rest == "requests") {
    if (request.method == "GET") {
      send_json(exchange, 200, record_.to_json());
    } else if (request.method == "DELETE") {
      record_.clear();
      send_json(exchange, 200, nlohmann::json::object());
    } else {
      send_error(exchange, 405, "MethodNotAllowed", "use GET or DELETE");
    }
    return;
  }
  if (starts_with(rest, "blob/")) {
    if (request.method != "PUT") {
      send_error(exchange, 405, "MethodNotAllowed", "use PUT");
      return;
    }
    std::string_view spec = rest.substr(5);
    // The last slash parts drive from blob id, since drives may contain slashes: "a/b/ID" is the
    // blob ID in the drive "a/b". Without a slash the blob goes to the empty drive.
    size_t slash = spec.rfind('/');
    std::string drive = slash == std::string_view::npos ? std::string() : normalize_drive_path(spec.substr(0, slash));
    BlobName blob;
    if (!parse_blob_name(slash == std::string_view::npos ? spec : spec.substr(slash + 1), &blob)) {
      send_error(exchange, 400, "InvalidName", "not a blob id");
      return;
    }
    // A negative size skips this comparison, as there is then no length to hold the body against.
    if (blob.size >= 0 && request.content_length != blob.size) {
      send_error(exchange, 400, "IncompleteBody", "the body length differs from the blob's size");
      return;
    }
    ByteReader reader = [&exchange](char* out, size_t n) -> int64_t {
      size_t got = exchange.read_body(out, n);
      if (got == 0 && exchange.body_failed()) return -1;
      return static_cast<int64_t>(got);
    };
    PutResult result = store_.put_blob(drive, blob, reader);
    if (result == PutResult::OK) {
      send_json(exchange, 201, {{"drive", drive}, {"blob", blob.text}});
    } else {
      // Only a storage failure counts as the server's fault and gets 500; the other results blame
      // the uploaded content with 400.
      send_error(exchange, result == PutResult::IO_ERROR ? 500 : 400, put_result_name(result), "not stored");
    }
    return;
  }
  send_error(exchange, 404, "NotFound", "no such control endpoint");
}

}  // namespace test_server

// The loopback test server: a stand-in for the drive server's
// authentication endpoints and blob storage, for integration tests and the
// demo.
//
// Endpoints (the origin is http://127.0.0.1:<port>; <drive> is a drive
// path such as "team/drive", <remote> is origin + "/" + <drive>):
//   GET  /auth-options                         the offered schemes
//   POST /auth-basic                           {"drive_uri", "user", "paths"?}
//                                              -> {"token", "user"}
//   GET  /workspaces/drives/<drive>/vemra-fs-token
//                                              Authorization: access token
//                                              -> the drive token (a JWT)
//   GET  <remote>/blob/<blob id>.data          Bearer drive token -> 302 to
//   GET  <remote>/chunk/<len>-<md5>.data         a signed storage URL
//   POST <remote>/chunk/<len>-<md5>.data       Bearer drive token -> presign:
//                                              {"url", "headers"}
//   GET  /storage/<drive>/{blob,chunk}/<name>.data?expires=&sig=
//                                              ranged download (200/206/416)
//   PUT  /storage/<drive>/chunk/<name>.data?expires=&sig=
//                                              upload; length and MD5 checked
//   GET  <remote>  Upgrade: websocket        the drive protocol (drive_protocol.h)
// Control endpoints for tests (never faulted):
//   POST   /_control/faults   a fault rule or an array of them (fault_switches.h)
//   GET    /_control/faults   the rules with hits left
//   DELETE /_control/faults   drop every rule
//   PUT    /_control/blob/<drive>/<blob id>   store a blob's content
//   GET    /_control/requests every other request served since the last
//                             DELETE, and the peak in flight per route
//                             (request_record.h)
//   DELETE /_control/requests empty that record
//
// Drive tokens are HS256 JSON web tokens with the claims "user" and "sub"
// (the user), "iat" and "exp" (seconds), "drive" (the drive path) and,
// for sub-drives, "paths": the JSON text of an array of paths (claims are
// read as strings by the client).
//
// Thread safety: start and stop from one thread; requests are served on
// the HTTP server's connection threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "blob_store.h"
#include "drive_protocol.h"
#include "drive_store.h"
#include "fault_switches.h"
#include "http_server.h"
#include "request_record.h"
#include "server_config.h"

namespace test_server {

struct TestServerOptions {
  std::string root;         // storage and secret; created when missing
  uint16_t port = 0;        // 0: the kernel chooses
  std::string config_path;  // empty: root/config.json when it exists
  std::vector<FaultRule> faults;
  // Wall clock in milliseconds since the epoch; null: the system clock.
  // Tests move it to expire tokens and signatures.
  std::function<int64_t()> now_ms;
  // Connection limits and timeouts of the HTTP server (and of the
  // websockets it hands over); tests shorten them.
  HttpServerLimits http_limits;
  // The lenient rule for frozen drafts (DriveProtocol::
  // set_frozen_learns_chunk_ids); off: the drive server's strict rule.
  bool frozen_learns_chunk_ids = false;
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Loads the configuration and the secret, prepares the storage and starts
  // listening. False with the reason in *error.
  bool start(std::string* error);
  void stop();

  uint16_t port() const { return http_.port(); }
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  FaultSwitches& faults() { return faults_; }
  BlobStore& store() { return store_; }
  DriveStore& drives() { return drives_; }
  const ServerConfig& config() const { return config_; }
  RequestRecord& requests() { return record_; }

  // A drive token for user on drive, valid for the configured time.
  // paths, when not null, is the array for the "paths" claim. The drive
  // comes into being (with its initial commit) when it did not exist.
  std::string issue_drive_token(const std::string& user, const std::string& drive,
                                const nlohmann::json* paths) const;

 private:
  struct RequestContext;

  void handle(HttpExchange& exchange);
  bool apply_fault(HttpExchange& exchange, const FaultRule& fault, RequestContext* context);
  void route(HttpExchange& exchange, RequestContext* context);

  void handle_auth_options(HttpExchange& exchange);
  void handle_auth_basic(HttpExchange& exchange);
  void handle_drive_token(HttpExchange& exchange, const std::string& drive);
  void handle_object_redirect(HttpExchange& exchange, RequestContext* context);
  void handle_presign(HttpExchange& exchange, RequestContext* context);
  void handle_storage_get(HttpExchange& exchange, RequestContext* context);
  void handle_storage_put(HttpExchange& exchange, RequestContext* context);
  void handle_hop(HttpExchange& exchange);
  void handle_control(HttpExchange& exchange);

  // Checks the bearer drive token for drive; answers 401/403 itself and
  // returns false when it does not hold.
  bool authorize_drive(HttpExchange& exchange, const std::string& drive);
  // The connect-response code for a token presented on drive's websocket.
  uint32_t check_connect_token(std::string_view token, const std::string& drive) const;
  // The signed storage URL (absolute) of an object.
  std::string signed_storage_url(const std::string& method, const std::string& drive, ObjectKind kind,
                                 const std::string& name, const std::string& content_type,
                                 const RequestContext& context) const;
  int64_t now_ms() const;

  TestServerOptions options_;
  ServerConfig config_;
  std::string secret_;
  BlobStore store_;
  // Issuing a token creates its drive, also from const callers.
  mutable DriveStore drives_;
  FaultSwitches faults_;
  RequestRecord record_;
  DriveProtocol protocol_;
  HttpServer http_;
};

}  // namespace test_server

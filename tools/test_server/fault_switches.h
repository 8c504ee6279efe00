// Fault switches: rules that make the test server misbehave on purpose, so
// that tests can drive a client through its error paths.
//
// A rule is a JSON object, given on the command line (--fault) or posted to
// the control endpoint:
//   "route":  which requests it hits: "auth_options", "auth_basic",
//             "drive_token", "blob", "chunk", "presign", "storage_get",
//             "storage_put" or "any" (default)
//   "path_contains": only requests whose path contains this text (optional)
//   "count":  how many requests it hits (default 1; -1: every one)
//   "action": what happens to each of them:
//     "status"           answer "status" (e.g. 429, 502, 503, 404) with "body"
//     "delay"            wait "delay_ms" before answering normally
//     "stall"            answer normally but pause "delay_ms" (default 30 s)
//                        after "after_bytes" (default 0) body bytes
//     "wrong_length"     announce Content-Length + "length_delta" (default 1);
//                        a longer announcement cuts the connection after the
//                        real body, a shorter one truncates the body
//     "bad_status_line"  write "status_line" (default "HTTP/1.1 OK") and close
//     "continue"         send an unasked "100 Continue" before the answer
//     "redirect_chain"   redirect "hops" times (default 3) through the
//                        server before answering (status "status", default 302)
//     "drop"             cut the connection before any answer, or after
//                        "after_bytes" body bytes when given
//     "expire_signature" storage URLs handed out are already expired
//     "rate"             send the response body, and read the request
//                        body (a slow upload), at "bytes_per_sec"
// Websocket routes (drive_protocol.h): "ws_upgrade" takes the HTTP actions
// above and
//     "double_protocol"  the upgrade answer names the subprotocol twice
// and the routes of received messages ("ws_connect", "ws_set_head",
// "ws_push", "ws_req_commits", "ws_req_objects", "ws_blob_open",
// "ws_blob_update", "ws_blob_close", "ws_peer_chunk_request") take
//     "delay"            wait "delay_ms", then handle the message
//     "drop"             cut the connection without a close frame
//     "ignore"           never answer the message (a connect left hanging)
//     "close"            close the websocket with "code" (default 1011)
//     "connect_code"     answer a connect with response "code" (1 to 8;
//                        0 handles it as usual)
//     "blob_error"       answer a blob message with BLOB_ERR "code"
//                        (default 8, SERVER_ERROR)
//     "set_head_err"     answer with SET_HEAD_ERR "code" (default 4)
//     "send_malformed"   first send a head message of a wrong size,
//     "send_text"        a text frame,
//     "send_short"       a 2-byte binary frame, or
//     "send_unsupported" a valid message the client never expects (a set
//                        head), then handle the message
// "any" matches every HTTP route and none of the websocket routes.
// Rules are tried in the order they were added; the first that matches a
// request and has hits left applies, and only that one.
//
// Thread safety: all methods lock; any thread may call them.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_server {

// A stall without a given length lasts this long (or until the server stops).
constexpr int64_t kDefaultStallMs = 30000;

enum class FaultAction {
  STATUS,
  DELAY,
  STALL,
  WRONG_LENGTH,
  BAD_STATUS_LINE,
  EXTRA_CONTINUE,
  REDIRECT_CHAIN,
  DROP,
  EXPIRE_SIGNATURE,
  RATE,
  WS_DOUBLE_PROTOCOL,
  WS_IGNORE,
  WS_CLOSE,
  WS_CONNECT_CODE,
  WS_BLOB_ERROR,
  WS_SET_HEAD_ERR,
  WS_SEND_MALFORMED,
  WS_SEND_TEXT,
  WS_SEND_SHORT,
  WS_SEND_UNSUPPORTED,
  WS_WRONG_FINISHED_ID,
};

struct FaultRule {
  std::string route = "any";
  std::string path_contains;
  int64_t count = 1;  // hits left; -1: unlimited
  FaultAction action = FaultAction::STATUS;
  int status = 503;
  std::string body;
  int64_t delay_ms = 0;
  int64_t after_bytes = -1;
  int64_t length_delta = 1;
  int hops = 3;
  std::string status_line = "HTTP/1.1 OK";
  int64_t code = -1;  // websocket actions: the code sent; -1: the action's default
  int64_t bytes_per_sec = 0;  // "rate"
};

// Reads a rule from JSON. False with the reason in *error when a member is
// unknown, of the wrong type or out of range.
bool parse_fault_rule(const nlohmann::json& value, FaultRule* out, std::string* error);
// The rule as JSON (what the control endpoint lists).
nlohmann::json fault_rule_to_json(const FaultRule& rule);

class FaultSwitches {
 public:
  void add(FaultRule rule);
  void clear();
  // The rule that applies to a request of that route and path, with one hit
  // used up; none when no rule matches.
  std::optional<FaultRule> take(std::string_view route, std::string_view path);
  // The rules that still have hits left.
  std::vector<FaultRule> pending() const;

 private:
  mutable std::mutex mutex_;  // guards rules_
  std::vector<FaultRule> rules_;
};

}  // namespace test_server

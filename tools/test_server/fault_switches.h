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

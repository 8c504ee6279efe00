/*
 * Turns JSON fault rules into checked FaultRule values, prints them back as JSON, and keeps the
 * list from which requests draw their faults. parse_fault_rule validates a rule by itself and
 * fills in the defaults that depend on the action; it does not touch the list, so the caller
 * passes the result to FaultSwitches::add. After that take matches requests against the rules in
 * order and uses up their hits, while pending gives a snapshot for listing. The list is shared
 * between threads and is reached only under mutex_.
 */
#include "fault_switches.h"

#include <algorithm>
#include <array>

namespace test_server {
namespace {

// take compares routes as exact text, so a rule can name a route only if it stands here. A new
// route must be added to this list before parse_fault_rule accepts it.
constexpr std::array<std::string_view, 19> kRoutes = {
    "any", "auth_options", "auth_basic", "drive_token", "blob",
    "chunk", "presign", "storage_get", "storage_put",
    // The drive protocol's websocket: its upgrade and each received message.
    "ws_upgrade", "ws_connect", "ws_set_head", "ws_push", "ws_req_commits", "ws_req_objects",
    "ws_blob_open", "ws_blob_update", "ws_blob_close", "ws_peer_chunk_request"};

constexpr std::string_view kWebsocketRoutePrefix = "ws_";

struct ActionName {
  FaultAction action;
  std::string_view name;
};

// Searched both ways: by name when parsing and by action when printing. fault_rule_to_json uses
// the row it finds without checking for a miss, so a new FaultAction needs a row here.
constexpr std::array<ActionName, 21> kActions = {{
    {FaultAction::STATUS, "status"},
    {FaultAction::DELAY, "delay"},
    {FaultAction::STALL, "stall"},
    {FaultAction::WRONG_LENGTH, "wrong_length"},
    {FaultAction::BAD_STATUS_LINE, "bad_status_line"},
    {FaultAction::EXTRA_CONTINUE, "continue"},
    {FaultAction::REDIRECT_CHAIN, "redirect_chain"},
    {FaultAction::DROP, "drop"},
    {FaultAction::EXPIRE_SIGNATURE, "expire_signature"},
    {FaultAction::RATE, "rate"},
    {FaultAction::WS_DOUBLE_PROTOCOL, "double_protocol"},
    {FaultAction::WS_IGNORE, "ignore"},
    {FaultAction::WS_CLOSE, "close"},
    {FaultAction::WS_CONNECT_CODE, "connect_code"},
    {FaultAction::WS_BLOB_ERROR, "blob_error"},
    {FaultAction::WS_SET_HEAD_ERR, "set_head_err"},
    {FaultAction::WS_SEND_MALFORMED, "send_malformed"},
    {FaultAction::WS_SEND_TEXT, "send_text"},
    {FaultAction::WS_SEND_SHORT, "send_short"},
    {FaultAction::WS_SEND_UNSUPPORTED, "send_unsupported"},
    {FaultAction::WS_WRONG_FINISHED_ID, "wrong_finished_id"},
}};

constexpr std::array<std::string_view, 13> kMembers = {
    "route", "path_contains", "count", "action", "status", "body", "delay_ms",
    "after_bytes", "length_delta", "hops", "status_line", "code", "bytes_per_sec"};

// The slowest and fastest pace a "rate" rule may ask for.
constexpr int64_t kMinRateBytesPerSec = 1;
// About 1.1e12 bytes per second.
constexpr int64_t kMaxRateBytesPerSec = int64_t{1} << 40;

// An absent member counts as success and leaves *out alone, so the caller's default stands. Both
// bounds are inclusive and appear in the error text.
bool read_int(const nlohmann::json& value, const char* name, int64_t min, int64_t max, int64_t* out,
              std::string* error) {
  auto it = value.find(name);
  if (it == value.end()) return true;
  // The type is tested before the value is read, because get throws on a non-number. A number
  // written as 1.0 is refused too, since JSON holds it as a float.
  if (!it->is_number_integer() || it->get<int64_t>() < min || it->get<int64_t>() > max) {
    *error = std::string("\"") + name + "\" must be an integer from " + std::to_string(min) + " to " +
             std::to_string(max);
    return false;
  }
  *out = it->get<int64_t>();
  return true;
}

// Like read_int, keeps the default in *out when the member is absent; an empty string is accepted.
bool read_text(const nlohmann::json& value, const char* name, std::string* out, std::string* error) {
  auto it = value.find(name);
  if (it == value.end()) return true;
  if (!it->is_string()) {
    *error = std::string("\"") + name + "\" must be a string";
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

}  // namespace

// Checks run from the general to the specific: shape, member names, types and ranges, known route
// and action, then what the chosen action needs. *out is written only at the end, so a refused
// rule leaves it unchanged.
bool parse_fault_rule(const nlohmann::json& value, FaultRule* out, std::string* error) {
  if (!value.is_object()) {
    *error = "a fault rule must be a JSON object";
    return false;
  }
  // Without this a misspelled member would be ignored and the rule would quietly run with a
  // default.
  for (const auto& item : value.items()) {
    if (std::find(kMembers.begin(), kMembers.end(), item.key()) == kMembers.end()) {
      *error = "unknown member \"" + item.key() + "\"";
      return false;
    }
  }
  FaultRule rule;
  std::string action = "status";
  // status and hops are int in the rule while read_int writes int64_t, so they pass through locals
  // and are narrowed once their ranges (100 to 599, 1 to 50) are checked.
  int64_t status = rule.status;
  int64_t hops = rule.hops;
  bool has_status = value.contains("status");
  // The chain stops at the first reader that fails, so *error describes that member and no later
  // one overwrites it.
  if (!read_text(value, "route", &rule.route, error) || !read_text(value, "path_contains", &rule.path_contains, error) ||
      !read_text(value, "action", &action, error) || !read_text(value, "body", &rule.body, error) ||
      !read_text(value, "status_line", &rule.status_line, error) ||
      !read_int(value, "count", -1, INT32_MAX, &rule.count, error) ||
      !read_int(value, "status", 100, 599, &status, error) ||
      !read_int(value, "delay_ms", 0, 600000, &rule.delay_ms, error) ||
      !read_int(value, "after_bytes", 0, INT64_MAX, &rule.after_bytes, error) ||
      !read_int(value, "length_delta", -(int64_t{1} << 40), int64_t{1} << 40, &rule.length_delta, error) ||
      !read_int(value, "hops", 1, 50, &hops, error) || !read_int(value, "code", 0, 65535, &rule.code, error) ||
      !read_int(value, "bytes_per_sec", kMinRateBytesPerSec, kMaxRateBytesPerSec, &rule.bytes_per_sec, error)) {
    return false;
  }
  if (std::find(kRoutes.begin(), kRoutes.end(), rule.route) == kRoutes.end()) {
    *error = "unknown route \"" + rule.route + "\"";
    return false;
  }
  auto found = std::find_if(kActions.begin(), kActions.end(), [&](const ActionName& a) { return a.name == action; });
  if (found == kActions.end()) {
    *error = "unknown action \"" + action + "\"";
    return false;
  }
  // The range above lets 0 through, as it lies between -1 and INT32_MAX. take only counts down
  // from positive values, so a stored 0 would never run out.
  if (rule.count == 0) {
    *error = "\"count\" must not be 0";
    return false;
  }
  rule.action = found->action;
  rule.hops = static_cast<int>(hops);
  // The general default of 503 is no redirect, so an absent status becomes 302. A status given as
  // 503 stays and is refused below, which is why has_status is needed.
  if (rule.action == FaultAction::REDIRECT_CHAIN && !has_status) status = 302;
  if (rule.action == FaultAction::REDIRECT_CHAIN && status != 301 && status != 302 && status != 303 &&
      status != 307 && status != 308) {
    *error = "a redirect chain needs a redirect status";
    return false;
  }
  rule.status = static_cast<int>(status);
  // Tests for the member and not for 0, so that an explicit "delay_ms" of 0 is kept.
  if (rule.action == FaultAction::STALL && !value.contains("delay_ms")) {
    rule.delay_ms = kDefaultStallMs;
  }
  // The default -1 means no position was given; for a stall that becomes the start of the body. A
  // drop keeps -1, which tells it apart from a cut after 0 body bytes.
  if (rule.action == FaultAction::STALL && rule.after_bytes < 0) rule.after_bytes = 0;
  // read_int accepts nothing below 1, so 0 here can only mean the member was absent.
  if (rule.action == FaultAction::RATE && rule.bytes_per_sec == 0) {
    *error = "a rate needs \"bytes_per_sec\"";
    return false;
  }
  if (rule.action == FaultAction::WRONG_LENGTH && rule.length_delta == 0) {
    *error = "\"length_delta\" must not be 0";
    return false;
  }
  *out = std::move(rule);
  return true;
}

// Prints the members that matter for the rule's action and leaves out the others, so the defaults
// of unrelated members don't clutter the list.
nlohmann::json fault_rule_to_json(const FaultRule& rule) {
  auto action = std::find_if(kActions.begin(), kActions.end(),
                             [&](const ActionName& a) { return a.action == rule.action; });
  nlohmann::json out = {{"route", rule.route}, {"count", rule.count}, {"action", std::string(action->name)}};
  if (!rule.path_contains.empty()) out["path_contains"] = rule.path_contains;
  switch (rule.action) {
    case FaultAction::STATUS:
      out["status"] = rule.status;
      out["body"] = rule.body;
      break;
    case FaultAction::DELAY: out["delay_ms"] = rule.delay_ms; break;
    case FaultAction::STALL:
      out["delay_ms"] = rule.delay_ms;
      out["after_bytes"] = rule.after_bytes;
      break;
    case FaultAction::WRONG_LENGTH: out["length_delta"] = rule.length_delta; break;
    case FaultAction::BAD_STATUS_LINE: out["status_line"] = rule.status_line; break;
    case FaultAction::REDIRECT_CHAIN:
      out["hops"] = rule.hops;
      out["status"] = rule.status;
      break;
    case FaultAction::DROP: out["after_bytes"] = rule.after_bytes; break;
    case FaultAction::RATE: out["bytes_per_sec"] = rule.bytes_per_sec; break;
    case FaultAction::WS_CLOSE:
    case FaultAction::WS_CONNECT_CODE:
    case FaultAction::WS_BLOB_ERROR:
    case FaultAction::WS_SET_HEAD_ERR:
      // -1 stands for the action's own default code and is left out; parsing would refuse it as
      // below 0.
      if (rule.code >= 0) out["code"] = rule.code;
      break;
    default: break;
  }
  return out;
}

void FaultSwitches::add(FaultRule rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(std::move(rule));
}

void FaultSwitches::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
}

// Matching and counting down happen under one lock, so two requests arriving together cannot both
// use the last hit of a rule.
std::optional<FaultRule> FaultSwitches::take(std::string_view route, std::string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    // "any" stands for every HTTP route; websocket rules name their route.
    bool any_hits = it->route == "any" && !route.starts_with(kWebsocketRoutePrefix);
    if (!any_hits && it->route != route) continue;
    if (!it->path_contains.empty() && path.find(it->path_contains) == std::string_view::npos) continue;
    // Copied before the countdown, since the erase below destroys the element. The count in the
    // returned copy therefore still includes this hit.
    FaultRule hit = *it;
    // A rule with count 2 drops to 1 on its first hit and is erased on the second. A count of -1
    // fails the first test and stays until clear.
    if (it->count > 0 && --it->count == 0) rules_.erase(it);
    return hit;
  }
  return std::nullopt;
}

// Returns a copy, which stays usable after the lock is released; spent rules are already gone, as
// take erases them.
std::vector<FaultRule> FaultSwitches::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rules_;
}

}  // namespace test_server

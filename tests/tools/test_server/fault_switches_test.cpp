/*
 * Checks how JSON fault rules are parsed and how FaultSwitches hands them out to requests. A rule
 * starts as JSON text, goes through parse_fault_rule, and is then either inspected field by field
 * or added to a FaultSwitches, whose take() is asked with a route and a path. Rules are tried in
 * the order they were added and a match spends one hit, so the sequence of add and take calls
 * decides each expected status.
 */
#include "fault_switches.h"

#include <gtest/gtest.h>

namespace test_server {
namespace {

// A parse failure is reported with EXPECT, since ASSERT cannot be used in a function that returns
// a value; the test then goes on with whatever the rule holds.
FaultRule rule_of(const char* json) {
  FaultRule rule;
  std::string error;
  EXPECT_TRUE(parse_fault_rule(nlohmann::json::parse(json), &rule, &error)) << json << ": " << error;
  return rule;
}

TEST(FaultRules, ParseWithDefaultsAndRefuseNonsense) {
  FaultRule status = rule_of(R"({"action": "status", "status": 429, "route": "presign"})");
  EXPECT_EQ(status.action, FaultAction::STATUS);
  EXPECT_EQ(status.status, 429);
  // The JSON gives no count, so this is the default of a single hit.
  EXPECT_EQ(status.count, 1);

  FaultRule stall = rule_of(R"({"action": "stall"})");
  EXPECT_EQ(stall.delay_ms, kDefaultStallMs);
  EXPECT_EQ(stall.after_bytes, 0);
  FaultRule chain = rule_of(R"({"action": "redirect_chain", "hops": 2})");
  EXPECT_EQ(chain.status, 302);
  EXPECT_EQ(chain.hops, 2);
  FaultRule rate = rule_of(R"({"action": "rate", "route": "storage_get", "bytes_per_sec": 4194304, "count": -1})");
  EXPECT_EQ(rate.action, FaultAction::RATE);
  EXPECT_EQ(rate.bytes_per_sec, 4194304);
  EXPECT_EQ(fault_rule_to_json(rate)["bytes_per_sec"], 4194304);

  const char* refused[] = {
      R"([])",
      R"({"action": "explode"})",
      R"({"route": "everything"})",
      R"({"status": "503"})",
      R"({"status": 99})",
      R"({"count": 0})",
      R"({"action": "redirect_chain", "status": 200})",
      R"({"action": "redirect_chain", "hops": 0})",
      R"({"action": "wrong_length", "length_delta": 0})",
      R"({"action": "delay", "delay_ms": -1})",
      R"({"action": "status", "stauts": 503})",  // a misspelt member is an error, not ignored
      R"({"action": "rate"})",                     // a rate needs its pace
      R"({"action": "rate", "bytes_per_sec": 0})",
  };
  for (const char* json : refused) {
    // Fresh for each text, so that a message left by an earlier refusal cannot satisfy the check
    // on error.
    FaultRule rule;
    std::string error;
    EXPECT_FALSE(parse_fault_rule(nlohmann::json::parse(json), &rule, &error)) << json;
    EXPECT_FALSE(error.empty()) << json;
  }
}

TEST(FaultSwitches, FirstMatchingRuleAppliesUntilItsHitsAreUsed) {
  FaultSwitches faults;
  // The first and third take below spend these two hits; the second asks for main-8, which does
  // not contain main-7, and falls through to the 502 rule.
  faults.add(rule_of(R"({"route": "blob", "path_contains": "main-7", "status": 404, "count": 2})"));
  faults.add(rule_of(R"({"route": "blob", "status": 502})"));
  // A count of -1 is never used up, so this rule alone stays pending and answers all later
  // requests until clear().
  faults.add(rule_of(R"({"route": "any", "status": 429, "count": -1})"));

  EXPECT_EQ(faults.take("blob", "/d/blob/main-7-x.data")->status, 404);
  EXPECT_EQ(faults.take("blob", "/d/blob/main-8-x.data")->status, 502);  // other path: next rule
  EXPECT_EQ(faults.take("blob", "/d/blob/main-7-x.data")->status, 404);
  EXPECT_EQ(faults.pending().size(), 1u);  // both blob rules used up
  for (int i = 0; i < 3; ++i) EXPECT_EQ(faults.take("blob", "/d/blob/main-7-x.data")->status, 429);
  EXPECT_EQ(faults.take("auth_options", "/auth-options")->status, 429);
  faults.clear();
  EXPECT_FALSE(faults.take("blob", "/d/blob/main-7-x.data").has_value());
}

TEST(FaultSwitches, WebsocketRulesCarryACodeAndAnyLeavesThemAlone) {
  FaultRule connect = rule_of(R"({"route": "ws_connect", "action": "connect_code", "code": 5})");
  EXPECT_EQ(connect.action, FaultAction::WS_CONNECT_CODE);
  EXPECT_EQ(connect.code, 5);
  EXPECT_EQ(fault_rule_to_json(connect)["code"], 5);
  EXPECT_EQ(rule_of(R"({"route": "ws_blob_update", "action": "blob_error"})").code, -1) << "the action's default";
  FaultRule refused;
  std::string error;
  // A websocket close code travels in 16 bits, so 70000 is above the largest value, 65535.
  EXPECT_FALSE(parse_fault_rule(nlohmann::json::parse(R"({"action": "close", "code": 70000})"), &refused, &error));
  EXPECT_FALSE(parse_fault_rule(nlohmann::json::parse(R"({"route": "ws_everything"})"), &refused, &error));

  // A catch-all HTTP rule must not break the drive protocol of tests that
  // only meant to fault downloads.
  FaultSwitches faults;
  faults.add(rule_of(R"({"route": "any", "status": 503, "count": -1})"));
  EXPECT_FALSE(faults.take("ws_upgrade", "/team/drive").has_value());
  EXPECT_FALSE(faults.take("ws_connect", "/team/drive").has_value());
  EXPECT_TRUE(faults.take("blob", "/team/drive/blob/x.data").has_value());
  // The catch-all 503 rule was added earlier and is still pending, so this also shows that it does
  // not shadow a websocket rule behind it.
  faults.add(rule_of(R"({"route": "ws_connect", "action": "ignore"})"));
  EXPECT_EQ(faults.take("ws_connect", "/team/drive")->action, FaultAction::WS_IGNORE);
}

}  // namespace
}  // namespace test_server

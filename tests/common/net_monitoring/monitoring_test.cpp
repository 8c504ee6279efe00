/*
 * Runs the start and stop of log shipping against a local capture server and compares what reached
 * the server with what stayed in the local log. The fixture clears the environment, points the
 * deployment at the server and captures the "monitoring" logger. Shipping can be started only once
 * per process, so a single test goes through the whole cycle, while the other one checks that
 * unusable environments change nothing. A last test checks the form of the session id.
 */
#include "common/net_monitoring/monitoring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "abstract/utils/log_text.h"
#include "common/logging.h"
#include "common/net_monitoring/axiom_config.h"
#include "common/net_monitoring/axiom_logger.h"
#include "common/net_monitoring/crash_child.h"
#include "support/log_capture.h"

namespace {

using crash_test::CaptureServer;
using nlohmann::json;

// Log shipping starts once per process and changes process-wide state (the
// sinks of every logger, the run's ids). The fixture points the service at
// a capture server and puts the environment and the settings back.
class MonitoringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables set in the developer's shell would otherwise decide whether shipping starts, so
    // they are cleared before each test.
    for (const char* name : crash_test::CLEARED_VARIABLES) unsetenv(name);
    ASSERT_TRUE(server_.start());
    set_axiom_deployment_for_testing({server_.endpoint(), "test-dev-token", "test-production-token"});
  }
  void TearDown() override {
    unsetenv("AXIOM_ENVIRONMENT");
    set_axiom_deployment_for_testing(axiom_build_deployment());
  }

  // How many sinks each registered logger feeds, its LateSinks included.
  static std::map<std::string, size_t> sink_counts() {
    std::map<std::string, size_t> counts;
    spdlog::apply_all([&counts](const std::shared_ptr<spdlog::logger>& logger) {
      size_t count = logger->sinks().size();
      // Late sinks are counted in because a sink may be attached there and not in the logger's own
      // list; a comparison of sinks() alone could miss it.
      if (auto late = late_sinks(*logger)) count += late->sinks().size();
      counts[logger->name()] = count;
    });
    return counts;
  }

  CaptureServer server_{204};
  LogCapture monitoring_{spdlog::get("monitoring")};
};

// An unset variable is announced with one line, while an unknown value starts nothing and logs
// nothing. "Dev" is among the unknown ones, so the match is case-sensitive.
TEST_F(MonitoringTest, NothingStartsWithoutAKnownEnvironment) {
  struct Case {
    const char* environment;  // null: unset
    std::vector<std::string> lines;
  } cases[] = {
      {nullptr, {"Monitoring disabled: AXIOM_ENVIRONMENT not set"}},
      {"Dev", {}},
      {"staging", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment ? c.environment : "unset");
    // The loop never unsets the variable, so the null case has to come first, while the variable
    // is still cleared by SetUp.
    if (c.environment) setenv("AXIOM_ENVIRONMENT", c.environment, 1);
    std::map<std::string, size_t> before = sink_counts();
    std::string session_before = Monitoring::app_session_id;
    monitoring_.clear();

    Monitoring::start(str("user-1"));
    EXPECT_EQ(monitoring_.messages(spdlog::level::info), c.lines);
    // Together with the check of the info messages this rules out lines at other levels.
    EXPECT_EQ(monitoring_.lines().size(), c.lines.size());
    EXPECT_EQ(sink_counts(), before);
    EXPECT_FALSE(get_axiom_logger()->running());
    EXPECT_EQ(Monitoring::app_session_id, session_before);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(MonitoringTest, ShipsEveryLoggerButAxiomUnsafeUntilStopped) {
  auto module = create_logger("monitoring_test_module");
  setenv("AXIOM_ENVIRONMENT", "dev", 1);
  // Taken after the module's logger is created, so that this logger is among those that must gain
  // a sink.
  std::map<std::string, size_t> before = sink_counts();

  Monitoring::start(str("user-7"));
  ASSERT_TRUE(get_axiom_logger()->running());
  EXPECT_EQ(Monitoring::app_session_id.size(), 36u);
  EXPECT_EQ(Monitoring::app_session_id, get_axiom_logger()->session_id());
  EXPECT_EQ(Monitoring::user_id, "user-7");
  std::map<std::string, size_t> after = sink_counts();
  // Each logger gains exactly one sink, except axiom_unsafe, which must stay out of shipping.
  for (auto& [name, count] : before) EXPECT_EQ(after[name], count + (name == "axiom_unsafe" ? 0 : 1)) << name;

  LogCapture local(module);
  module->debug("debug record");
  module->trace("trace record");
  module->info("opened {} on {}", private_text("Reports/Q3.xlsx"), private_text("/Volumes/Work"));
  monitoring_logger->warn("monitoring record");
  unsafe_axiom_logger->error("unsafe record");
  // Stopping comes before the requests are read, so that the comparison below sees the complete
  // set of shipped records.
  Monitoring::stop();
  EXPECT_FALSE(get_axiom_logger()->running());
  EXPECT_EQ(monitoring_.messages(), (std::vector<std::string>{"Axiom logging pipeline started (dataset: vemrafs-dev)",
                                                              "monitoring record", "Monitoring stopped"}));

  std::vector<std::string> shipped;
  for (const CaptureServer::Request& request : server_.requests()) {
    EXPECT_EQ(request.target, "/v1/datasets/vemrafs-dev/ingest");
    ASSERT_NE(request.header("authorization"), nullptr);
    EXPECT_EQ(*request.header("authorization"), "Bearer test-dev-token");
    // Each body is a JSON array of records. Messages are collected over all requests, so the
    // expected list does not depend on how the records were split into batches.
    for (const json& object : json::parse(request.body)) {
      EXPECT_EQ(object["user_id"], "user-7");
      EXPECT_EQ(object["app_session_id"], Monitoring::app_session_id);
      shipped.push_back(object["message"].get<std::string>());
    }
  }
  // Names and the mount path stay in the local log.
  EXPECT_EQ(shipped, (std::vector<std::string>{"Axiom logging pipeline started (dataset: vemrafs-dev)", "debug record",
                                               "opened <private> on <private>", "monitoring record"}));
  EXPECT_EQ(local.messages(spdlog::level::info), (std::vector<std::string>{"opened Reports/Q3.xlsx on /Volumes/Work"}));

  // Stopped for good: records are refused, a second stop sends nothing.
  size_t requests = server_.requests().size();
  // Logged through a logger that was shipping a moment ago: the unchanged request count shows that
  // its record no longer leaves the process.
  module->error("after stop");
  Monitoring::stop();
  EXPECT_EQ(server_.requests().size(), requests);
  EXPECT_EQ(monitoring_.messages().back(), "Monitoring stopped");
}

TEST(SessionId, RandomHexadecimalInTheUuidGrouping) {
  // The groups hold 8+4+4+4+12 = 32 digits, which with four hyphens makes the 36 characters
  // expected after start. Any hexadecimal digit passes anywhere, so no UUID version is required.
  std::regex grouping("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::string first = generate_session_id();
  EXPECT_TRUE(std::regex_match(first, grouping)) << first;
  EXPECT_NE(generate_session_id(), first);
}

}  // namespace

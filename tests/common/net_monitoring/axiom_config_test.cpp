/*
 * Checks how an environment name, or the environment variables of a standalone process, becomes a
 * token, a dataset and a verdict on whether the config can be used. The fixture tests replace the
 * process-wide deployment, build an AxiomConfig from it and pass that to populate_axiom_config.
 * The standalone cases do the same in a child process and compare the line it prints. One test
 * looks at the build's own deployment instead, and is skipped when that has no endpoint.
 */
#include "common/net_monitoring/axiom_config.h"

#include <gtest/gtest.h>

#include <string>

#include "abstract/base/build_info.h"
#include "common/net_monitoring/crash_child.h"

namespace {

// The order is endpoint, dev token, production token; the expected tokens below depend on it.
const AxiomDeployment kTestDeployment = {"http://127.0.0.1:9", "test-dev-token", "test-production-token"};

// Runs the test with the test deployment in force and restores the one before.
class AxiomConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = axiom_deployment();
    set_axiom_deployment_for_testing(kTestDeployment);
  }
  void TearDown() override { set_axiom_deployment_for_testing(saved_); }

  // Held by value, so that replacing the deployment cannot change the saved one.
  AxiomDeployment saved_;
};

TEST_F(AxiomConfigTest, EnvironmentNameSelectsTheBuiltInCredentials) {
  struct Case {
    const char* environment;
    bool usable;
    const char* token;
    const char* dataset;
  };
  const Case cases[] = {
      {"dev", true, "test-dev-token", "vemrafs-dev"},
      {"production", true, "test-production-token", "vemrafs-prod"},
      {"Dev", false, "unchanged", "unchanged-dataset"},
      {"PRODUCTION", false, "unchanged", "unchanged-dataset"},
      {"staging", false, "unchanged", "unchanged-dataset"},
      {"", false, "unchanged", "unchanged-dataset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    // Built after SetUp has set the deployment: a new config takes its endpoint from the one in
    // force.
    AxiomConfig config;
    EXPECT_EQ(config.dataset, "vemrafs-dev");
    EXPECT_EQ(config.endpoint, kTestDeployment.endpoint);
    // Markers that a refused name must leave in place. "Dev" is refused although "dev" is
    // accepted: the match is case-sensitive.
    config.token = "unchanged";
    config.dataset = "unchanged-dataset";
    EXPECT_EQ(populate_axiom_config(&config, c.environment), c.usable);
    EXPECT_EQ(config.token, c.token);
    EXPECT_EQ(config.dataset, c.dataset);
    EXPECT_EQ(config.endpoint, kTestDeployment.endpoint);
  }
}

TEST_F(AxiomConfigTest, MissingTokenOrEndpointMakesTheConfigUnusable) {
  set_axiom_deployment_for_testing({"http://127.0.0.1:9", "", "test-production-token"});
  AxiomConfig config;
  EXPECT_FALSE(populate_axiom_config(&config, "dev"));
  EXPECT_TRUE(config.token.empty());
  // The same config succeeds after the failed call, since only the dev token is missing.
  EXPECT_TRUE(populate_axiom_config(&config, "production"));

  set_axiom_deployment_for_testing({"", "test-dev-token", "test-production-token"});
  AxiomConfig without_endpoint;
  EXPECT_FALSE(populate_axiom_config(&without_endpoint, "dev"));
  EXPECT_FALSE(populate_axiom_config(&without_endpoint, "production"));
}

TEST(AxiomBuildDeployment, HostBecomesAnHttpsEndpoint) {
  AxiomDeployment build = axiom_build_deployment();
  // The skip also keeps back() below from being called on an empty string, which is undefined.
  if (build.endpoint.empty()) GTEST_SKIP() << "this build names no log service";
  EXPECT_EQ(build.endpoint.rfind("https://", 0), 0u);
  EXPECT_NE(build.endpoint.back(), '/');
}

// The standalone target flag can only be set, never cleared: each case runs
// in a child process.
TEST(AxiomConfigStandalone, CredentialsComeFromTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    const char* environment_name;
    std::string expected;  // "usable token dataset" as the child prints it
  };
  // "token missing" passes "dev" and still fails: a standalone process does not fall back to
  // test-dev-token. An empty variable counts as a missing one.
  const Case cases[] = {
      {"both set", {{"AXIOM_LOGS_TOKEN", "env-token"}, {"AXIOM_LOGS_DATASET", "env-set"}}, "anything",
       "1 env-token env-set"},
      {"token missing", {{"AXIOM_LOGS_DATASET", "env-set"}}, "dev", "0 unchanged unchanged"},
      {"dataset empty", {{"AXIOM_LOGS_TOKEN", "env-token"}, {"AXIOM_LOGS_DATASET", ""}}, "dev",
       "0 unchanged unchanged"},
      {"no environment name", {{"AXIOM_LOGS_TOKEN", "env-token"}, {"AXIOM_LOGS_DATASET", "env-set"}}, "",
       "0 unchanged unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    crash_test::ChildOutcome child = crash_test::run_in_child(
        [&c] {
          set_axiom_deployment_for_testing(kTestDeployment);
          global::set_target_flags(global::TARGET_FLAG_STANDALONE);
          AxiomConfig config;
          config.token = "unchanged";
          config.dataset = "unchanged";
          bool usable = populate_axiom_config(&config, c.environment_name);
          std::printf("%d %s %s", usable ? 1 : 0, config.token.c_str(), config.dataset.c_str());
        },
        c.environment);
    // The exit code and output mean something only if the child ran to its end.
    ASSERT_TRUE(child.finished);
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.out, c.expected);
  }
}

}  // namespace

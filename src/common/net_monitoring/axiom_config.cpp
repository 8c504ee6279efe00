/*
 * Decides whether log events may be sent, and with which token and dataset. The build's strings
 * become one AxiomDeployment, held in a static that axiom_deployment reads and a test may
 * overwrite. populate_axiom_config then takes the credentials either from environment variables or
 * from that deployment, depending on a target flag.
 */
#include "common/net_monitoring/axiom_config.h"

#include <cstdlib>

#include "abstract/base/build_info.h"

// The build's deployment settings (generated from axiom_deployment.cpp.in).
extern const char AXIOM_BUILT_IN_HOST[];
extern const char AXIOM_BUILT_IN_DEV_TOKEN[];
extern const char AXIOM_BUILT_IN_PRODUCTION_TOKEN[];

namespace {

// Built on first use, so it does not depend on the order in which files initialise their globals.
// It hands out a mutable reference without a lock, hence the replacement must precede other
// threads.
AxiomDeployment& deployment_in_force() {
  static AxiomDeployment deployment = axiom_build_deployment();
  return deployment;
}

bool is_set(const char* value) { return value && value[0] != 0; }

bool populate_from_environment(AxiomConfig* config, const std::string& environment) {
  const char* token = std::getenv("AXIOM_LOGS_TOKEN");
  const char* dataset = std::getenv("AXIOM_LOGS_DATASET");
  // Everything is checked before the first write, so a failure leaves config as it was.
  if (environment.empty() || !is_set(token) || !is_set(dataset)) return false;
  config->token = token;
  config->dataset = dataset;
  return true;
}

bool populate_built_in(AxiomConfig* config, const std::string& environment) {
  const AxiomDeployment& deployment = axiom_deployment();
  const std::string* token;
  const char* dataset;
  if (environment == AXIOM_ENVIRONMENT_DEV) {
    token = &deployment.dev_token;
    dataset = AXIOM_DATASET_DEV;
  } else if (environment == AXIOM_ENVIRONMENT_PRODUCTION) {
    token = &deployment.production_token;
    dataset = AXIOM_DATASET_PRODUCTION;
  } else {
    return false;
  }
  if (token->empty()) return false;
  config->token = *token;
  config->dataset = dataset;
  return true;
}

}  // namespace

AxiomDeployment axiom_build_deployment() {
  AxiomDeployment deployment;
  if (is_set(AXIOM_BUILT_IN_HOST)) deployment.endpoint = std::string("https://") + AXIOM_BUILT_IN_HOST;
  deployment.dev_token = AXIOM_BUILT_IN_DEV_TOKEN;
  deployment.production_token = AXIOM_BUILT_IN_PRODUCTION_TOKEN;
  return deployment;
}

const AxiomDeployment& axiom_deployment() { return deployment_in_force(); }

void set_axiom_deployment_for_testing(const AxiomDeployment& deployment) { deployment_in_force() = deployment; }

bool populate_axiom_config(AxiomConfig* config, const std::string& environment) {
  // A build that names no service has nowhere to send to.
  if (config->endpoint.empty()) return false;
  // A standalone target never falls back to the built-in tokens when its variables are missing.
  if (global::get_target_flags() & global::TARGET_FLAG_STANDALONE) {
    return populate_from_environment(config, environment);
  }
  return populate_built_in(config, environment);
}

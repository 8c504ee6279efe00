// The settings of the outside log-ingestion service (its base URL, the
// ingest token and the dataset) and the rule that fills them from the
// deployment environment. The crash report and log shipping both use them.
//
// The service's host and the built-in ingest tokens are deployment
// settings given to the build (CMake cache variables VEMRAFS_AXIOM_HOST,
// VEMRAFS_AXIOM_DEV_TOKEN and VEMRAFS_AXIOM_PRODUCTION_TOKEN), empty by
// default: a build without them sends nothing anywhere.
//
// Thread safety: populate_axiom_config reads the environment and the
// deployment settings and may run on any thread, the crashing one
// included. set_axiom_deployment_for_testing runs before any other use.
#pragma once

#include <string>

// Environment names that select the built-in credentials, and their datasets.
inline constexpr char AXIOM_ENVIRONMENT_DEV[] = "dev";
inline constexpr char AXIOM_ENVIRONMENT_PRODUCTION[] = "production";
inline constexpr char AXIOM_DATASET_DEV[] = "vemrafs-dev";
inline constexpr char AXIOM_DATASET_PRODUCTION[] = "vemrafs-prod";

// Where the log service is and which credentials the build carries.
struct AxiomDeployment {
  std::string endpoint;          // base URL without a trailing "/"; empty: no service
  std::string dev_token;         // ingest token of "dev"; empty: none
  std::string production_token;  // ingest token of "production"; empty: none
};

// The deployment settings this program was built with: the endpoint is
// "https://" and the configured host, or empty when no host was given.
AxiomDeployment axiom_build_deployment();

// The deployment settings in force: the build's, unless a test replaced them.
const AxiomDeployment& axiom_deployment();

// Tests only: points the service at a loopback capture server and gives it
// test tokens. REQUIRES: called before anything reads the settings on
// another thread.
void set_axiom_deployment_for_testing(const AxiomDeployment& deployment);

// The settings of the log service. A plain value, copied by assignment.
struct AxiomConfig {
  std::string token;                         // ingest token, sent as a bearer token
  std::string dataset = AXIOM_DATASET_DEV;   // dataset that receives the events
  std::string endpoint = axiom_deployment().endpoint;  // base URL of the service
};

// Fills token and dataset for the environment name. With the standalone
// target flag (global::TARGET_FLAG_STANDALONE) they come from
// AXIOM_LOGS_TOKEN and AXIOM_LOGS_DATASET, whatever the (non-empty) name;
// otherwise "dev" and "production" (exact, case-sensitive) select the
// built-in credentials. Returns true when the config can be used; false
// (config unchanged) for any other name, for missing variables, and when
// the endpoint or the selected token is empty, so that nothing is sent.
// The endpoint is never changed.
bool populate_axiom_config(AxiomConfig* config, const std::string& environment);

/*
 * Turns log shipping on and off for the process. start reads AXIOM_ENVIRONMENT, fills a
 * configuration, configures and starts the shared shipper, copies its ids into the statics and
 * then hangs one ShippingSink on the registered loggers; from there a record goes from the logging
 * thread through the sink to the shipper. stop ends the shipper but leaves the sink in place.
 */
#include "common/net_monitoring/monitoring.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "common/logging.h"
#include "common/net_monitoring/axiom_config.h"
#include "common/net_monitoring/axiom_logger.h"

std::string Monitoring::app_session_id;
std::string Monitoring::user_id;

std::shared_ptr<spdlog::logger> monitoring_logger = create_logger("monitoring");

namespace {

std::once_flag curl_init_flag;

// The sink added to every logger: hands each record to the shipping
// instance, on the thread that logs. Its lock serialises those threads.
class ShippingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ShippingSink(std::shared_ptr<AxiomLogger> shipper) : shipper_(std::move(shipper)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& record) override { shipper_->queue_log(record); }
  void flush_() override {}

 private:
  std::shared_ptr<AxiomLogger> shipper_;  // kept alive as long as any logger holds the sink
};

void add_shipping_sink_to_loggers() {
  auto sink = std::make_shared<ShippingSink>(get_shared_axiom_logger());
  // Records below this level are dropped before the shipper sees them.
  sink->set_level(axiom_log_level);
  spdlog::apply_all([&sink](const std::shared_ptr<spdlog::logger>& logger) {
    if (logger->name() != AXIOM_UNSAFE_LOGGER_NAME) add_sink_to_logger(*logger, sink);
  });
}

}  // namespace

void Monitoring::start(ConstArray<char> user_id) {
  const char* environment = std::getenv("AXIOM_ENVIRONMENT");
  if (!environment) {
    monitoring_logger->info("Monitoring disabled: AXIOM_ENVIRONMENT not set");
    return;
  }
  // Once per process, however often start runs, and before the shipper starts.
  std::call_once(curl_init_flag, [] { curl_global_init(CURL_GLOBAL_ALL); });
  std::string session_id = generate_session_id();
  AxiomConfig config;
  if (!populate_axiom_config(&config, environment)) return;

  AxiomLogger* shipper = get_axiom_logger();
  shipper->configure(config, session_id, std::string(user_id.data, user_id.size));
  shipper->start();
  // Read back from the shipper, so the statics match what it holds, and set before a logger
  // carries the sink.
  Monitoring::app_session_id = shipper->session_id();
  Monitoring::user_id = shipper->user_id();
  add_shipping_sink_to_loggers();
  monitoring_logger->info("Axiom logging pipeline started (dataset: {})", config.dataset);
}

void Monitoring::stop() {
  get_axiom_logger()->stop();
  monitoring_logger->info("Monitoring stopped");
}

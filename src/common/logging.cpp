#include "common/logging.h"

#include <spdlog/sinks/stdout_color_sinks.h>

namespace {
constexpr const char* kModulePattern = "%^[%H:%M:%S.%e] [%L]%$ [%n] %v";
}  // namespace

std::shared_ptr<spdlog::logger> create_logger(const char* name) {
  if (auto existing = spdlog::get(name)) return existing;
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
  sink->set_level(spdlog::level::info);
  auto logger = std::make_shared<spdlog::logger>(name, sink);
  logger->set_level(spdlog::level::trace);
  logger->set_pattern(kModulePattern);
  spdlog::register_logger(logger);
  return logger;
}

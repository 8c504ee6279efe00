// Shared set-up of the libFuzzer targets.
//
// The targets run with every logger off: the log is not what they test,
// and formatting a line per refused input would slow a run down many
// times over (and fill the disk when a sink writes to a file).
//
// Thread safety: call from LLVMFuzzerInitialize, before any input runs.
#pragma once

#include <spdlog/spdlog.h>

inline void fuzz_silence_logging() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->set_level(spdlog::level::off); });
  spdlog::set_level(spdlog::level::off);
}

// The program's logging set-up over spdlog: one named logger per module,
// a colour terminal sink on each, one level for all sinks from SPDLOG_LEVEL,
// and a rotating "vemrafs.log" added to every logger once the daemon knows
// its database directory.
//
// Module loggers are made during static initialisation:
//   static std::shared_ptr<spdlog::logger> logger = create_logger("db");
//
// Thread safety: the sinks are thread-safe, so any thread may log. The
// set-up calls run on the main thread before other threads start.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

// A new logger registered under name: level trace, one colour standard
// output sink at the initial level. Asking again for a registered name
// returns the registered logger.
std::shared_ptr<spdlog::logger> create_logger(const char* name);

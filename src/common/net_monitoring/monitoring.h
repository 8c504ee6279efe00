// The identity of this run as the log service sees it (the session id of
// the run and the user id), and the switch of log shipping. Log shipping
// sets both ids when it starts; the crash report and the trace export read
// them.
//
// The daemon calls Monitoring::start once during its start-up, after the
// fatal-signal handler is installed, and Monitoring::stop once during its
// teardown, before the handler is removed.
//
// Thread safety: the ids are written once, while log shipping starts and
// before any crash report can read them; read without a lock afterwards.
// start and stop run on the daemon's main thread.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "abstract/base/array.h"

struct Monitoring {
  // 36 characters, lower-case hexadecimal in the 8-4-4-4-12 grouping;
  // empty until log shipping starts.
  static std::string app_session_id;
  // The user id log shipping was started with; empty until then.
  static std::string user_id;

  // Starts log shipping when AXIOM_ENVIRONMENT names a known environment
  // and the build carries the log service's settings (axiom_config.h):
  // starts the sender, publishes the ids, adds the shipping sink to every
  // logger registered now except "axiom_unsafe", and logs "Axiom logging
  // pipeline started (dataset: <dataset>)" on "monitoring". With the
  // variable unset it logs "Monitoring disabled: AXIOM_ENVIRONMENT not set"
  // and does nothing else; with an unknown name it does nothing at all.
  static void start(ConstArray<char> user_id);

  // Stops log shipping, sends what is left, and logs "Monitoring stopped"
  // on "monitoring". The shipping sink stays on the loggers and refuses
  // every record. Safe without a start.
  static void stop();
};

// The logger of log shipping's start and stop messages; shipped like the
// others.
extern std::shared_ptr<spdlog::logger> monitoring_logger;

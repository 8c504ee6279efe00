// The private text of log lines (private_text, abstract/utils/log_text.h)
// on its two ways out: the program's loggers hand every sink the line with
// the names and paths in it, and log shipping, which sends records off the
// machine, takes the line with each of them replaced by
// PRIVATE_TEXT_PLACEHOLDER.
//
// create_logger (logging.h) makes every module logger a ModuleLogger, and
// the default logger is made one during static initialisation.
//
// Thread safety: a ModuleLogger is used like any logger, from any thread;
// shipped_text answers for the hand-over under way on the calling thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "abstract/utils/log_text.h"

// Splits a formatted line that may hold framed private text into the local
// line (the frames dropped, the text kept) and the shipped line (each framed
// text replaced by PRIVATE_TEXT_PLACEHOLDER). A frame left open hides the
// rest of the line from the shipped one; a stray end byte is dropped.
void split_private_text(std::string_view line, std::string* local, std::string* shipped);

// The text of record as it may leave the machine: for a line holding
// private text that one of the program's loggers is handing to its sinks
// on this thread, the shipped line of split_private_text; otherwise the
// record's own text.
spdlog::string_view_t shipped_text(const spdlog::details::log_msg& record);

// The logger of create_logger and the default logger: hands its sinks each
// line without the private-text frames, and has shipped_text answer the
// line with the private text replaced while they run.
class ModuleLogger final : public spdlog::logger {
 public:
  using spdlog::logger::logger;

  // A copy under another name that is a ModuleLogger too (the base class's
  // clone would make a plain logger, which hands the frames to its sinks).
  std::shared_ptr<spdlog::logger> clone(std::string logger_name) override;

 protected:
  void sink_it_(const spdlog::details::log_msg& record) override;
};

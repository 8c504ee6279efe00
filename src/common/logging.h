// The program's logging set-up over spdlog: one named logger per module,
// a colour terminal sink on each (standard output, or standard error for a
// program whose standard output is its answer, which scripts read), one
// level for all sinks from SPDLOG_LEVEL (the terminal sinks never below the
// terminal floor), and a rotating "vemrafs.log" added to every logger once
// the program knows its database directory.
//
// Module loggers are made during static initialisation:
//   static std::shared_ptr<spdlog::logger> logger = create_logger("db");
// Log lines put the entity's id first: logger->info("{} opened", drive_id).
//
// Loggers stay at level trace; filtering happens in the sinks, so a sink
// added later (log shipping) can receive records below the terminal's level.
// Such a sink goes through the logger's LateSinks (add_sink_to_logger), the
// one way to add a sink while other threads log.
//
// Calling order: module loggers (static initialisation), then init_logging
// at the start of main, then create_rotating_file_logger for a database
// directory, then start_log_flushing in the daemon.
//
// Thread safety: the sinks are thread-safe, so any thread may log. The
// set-up calls run on the main thread before other threads start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <mutex>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "common/os/path.h"

// The level of every sink the program creates: info until SPDLOG_LEVEL
// names another.
extern spdlog::level::level_enum INITIAL_LEVEL;
// The terminal sinks show nothing below this, whatever SPDLOG_LEVEL says:
// trace (no floor) until move_terminal_to_stderr.
extern spdlog::level::level_enum TERMINAL_FLOOR;
// The terminal sinks write to standard error (else standard output).
extern bool TERMINAL_ON_STDERR;

// True for a terminal sink (either stream).
bool is_terminal_sink(const spdlog::sink_ptr& sink);

// The rotating log file: its size limit and number of backups.
constexpr uint64_t MAX_FILE_SIZE = 10485760;
constexpr size_t MAX_FILES = 1;
// The log file's name inside the database directory.
constexpr const char* LOG_FILE_NAME = "vemrafs.log";
// SPDLOG_LEVEL values longer than this are ignored.
constexpr size_t MAX_ENV_LEVEL_LENGTH = 512;
// How often the daemon flushes every logger.
constexpr std::chrono::seconds LOG_FLUSH_INTERVAL{1};

// The sink through which sinks added after a logger is in use receive its
// records. A logger iterates its own sink list without a lock, so that list
// must not change while other threads log; this sink keeps a list of its
// own under its lock instead. Its level stays trace: the sinks inside it
// filter for themselves, and load_env_levels leaves them all alone.
class LateSinks final : public spdlog::sinks::dist_sink<std::mutex> {};

// The logger's LateSinks, or null for a logger made without one.
std::shared_ptr<LateSinks> late_sinks(const spdlog::logger& logger);

// Adds sink to logger: into its LateSinks, safe while other threads log on
// it. A logger without one gets the sink appended to its own list.
// REQUIRES: for such a logger, no other thread uses it meanwhile.
void add_sink_to_logger(spdlog::logger& logger, const spdlog::sink_ptr& sink);

// A new logger registered under name: level trace, one terminal sink
// (colour only on a terminal) at INITIAL_LEVEL or TERMINAL_FLOOR, whichever
// is higher, then an empty LateSinks, the module line pattern. Asking again for a registered name
// returns the registered logger.
std::shared_ptr<spdlog::logger> create_logger(const char* name);

// Installs the error handler (logging errors are printed, never fatal),
// gives the default logger a fresh colour sink, an empty LateSinks and its
// pattern, then runs load_env_levels.
void init_logging();

// Applies SPDLOG_LEVEL: one level name as spdlog spells it (trace, debug,
// info, warning or warn, error or err, critical, off; "off" in any case).
// Unset, empty, over MAX_ENV_LEVEL_LENGTH bytes or unknown: nothing
// changes. Otherwise the level becomes INITIAL_LEVEL and the level of every
// sink of every registered logger (LateSinks and what they hold excepted;
// terminal sinks not below TERMINAL_FLOOR), and every logger is set to
// trace.
void load_env_levels();

// From now on the terminal sinks write to standard error and show nothing
// below floor: every registered logger's terminal sink is replaced, and
// later ones are made so. The command line shows only warnings and errors
// there; the log file keeps everything at its level.
// REQUIRES: no other thread logs yet.
void move_terminal_to_stderr(spdlog::level::level_enum floor);

// Adds one rotating file sink on directory/vemrafs.log (new file 0600,
// limit max_file_size, MAX_FILES backup, library line layout, level
// INITIAL_LEVEL) to every logger registered now. Returns the sink, or null
// when the file cannot be opened (logged on the default logger).
std::shared_ptr<spdlog::sinks::sink> create_rotating_file_logger(OSPath directory,
                                                                 uint64_t max_file_size = MAX_FILE_SIZE);

// Flushes every logger from a library thread every interval.
void start_log_flushing(std::chrono::seconds interval = LOG_FLUSH_INTERVAL);

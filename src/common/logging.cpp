/*
 * Sets up the spdlog loggers and their sinks, and separates text marked private from each line
 * before the sinks see it. A ModuleLogger hands its sinks the local form, while two thread-local
 * variables hold the shipped form for a sink that asks through shipped_text. Loggers are opened to
 * trace and the sinks do the filtering. The level, floor and stream globals are read when a sink
 * is made, so code that changes them must also update the sinks that already exist.
 */
#include "common/logging.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "abstract/base/allocator.h"
#include "common/os/file.h"
#include "common/private_log_text.h"

spdlog::level::level_enum INITIAL_LEVEL = spdlog::level::info;
spdlog::level::level_enum TERMINAL_FLOOR = spdlog::level::trace;
bool TERMINAL_ON_STDERR = false;

namespace {

constexpr const char* kModulePattern = "%^[%H:%M:%S.%e] [%L]%$ [%n] %v";
constexpr const char* kDefaultPattern = "%^[%H:%M:%S.%e] [%L]%$ %v";
constexpr size_t kLogPathScratchSize = 1024;

void print_logger_error(const std::string& message) {
  std::fprintf(stderr, "*** LOGGER ERROR ***: %s\n", message.c_str());
}

// spdlog's levels rise with severity, so the maximum is the stricter one: with a floor of warn,
// info becomes warn and err stays err.
spdlog::level::level_enum terminal_level(spdlog::level::level_enum level) { return std::max(level, TERMINAL_FLOOR); }

spdlog::sink_ptr make_terminal_sink() {
  spdlog::sink_ptr sink;
  if (TERMINAL_ON_STDERR) {
    sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
  } else {
    sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
  }
  sink->set_level(terminal_level(INITIAL_LEVEL));
  return sink;
}

// Gives each sink of every registered logger the level, LateSinks
// excepted; terminal sinks not below the floor.
void apply_sink_levels(spdlog::level::level_enum level) {
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& logger) {
    for (auto& sink : logger->sinks()) {
      if (std::dynamic_pointer_cast<LateSinks>(sink)) continue;
      sink->set_level(is_terminal_sink(sink) ? terminal_level(level) : level);
    }
  });
}

// The library opens its files with the process umask; the log can hold
// drive names and ids, so a new file is made for the owner alone first.
void create_owner_only(const spdlog::filename_t& filename) {
  // O_EXCL makes this fail when the file exists, which leaves an existing log and its mode
  // untouched. The result is not reported, because the library opens the same path next and raises
  // its own error. As the before_open handler it also runs for the new file after a rotation.
  int fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_EXCL, OSFile::CREATE_FILE_PERMISSIONS);
  if (fd >= 0) ::close(fd);
}

// The level SPDLOG_LEVEL names, or false when it names none.
bool parse_level(const char* text, spdlog::level::level_enum* level) {
  spdlog::level::level_enum parsed = spdlog::level::from_str(text);
  // The library answers off for names it does not know.
  if (parsed == spdlog::level::off && strcasecmp(text, "off") != 0) return false;
  *level = parsed;
  return true;
}

// The line a ModuleLogger is handing to its sinks on this thread and its
// shipped form; null outside such a hand-over.
thread_local const spdlog::details::log_msg* sinking_record = nullptr;
// Points into a string local to sink_it_, so it is valid only during the hand-over on this thread.
thread_local std::string_view sinking_shipped_text;

bool holds_private_text(std::string_view line) {
  return line.find_first_of(std::string_view("\x0e\x0f", 2)) != std::string_view::npos;
}

}  // namespace

// Neither marker reaches either output. With B and E standing for the markers, "open BxE now"
// gives local "open x now" and shipped "open ", the placeholder, " now". A second begin inside a
// section adds no second placeholder, a stray end is dropped, and a section that is never closed
// keeps the rest of the line out of shipped.
void split_private_text(std::string_view line, std::string* local, std::string* shipped) {
  local->clear();
  shipped->clear();
  bool inside = false;
  for (char c : line) {
    if (c == PRIVATE_TEXT_BEGIN) {
      if (!inside) shipped->append(PRIVATE_TEXT_PLACEHOLDER);
      inside = true;
    } else if (c == PRIVATE_TEXT_END) {
      inside = false;
    } else {
      local->push_back(c);
      if (!inside) shipped->push_back(c);
    }
  }
}

spdlog::string_view_t shipped_text(const spdlog::details::log_msg& record) {
  // The record is recognised by its address, so a sink must pass the very object it was given. A
  // copy would yield its payload, which is the local text with the private parts in it.
  if (sinking_record == &record) return {sinking_shipped_text.data(), sinking_shipped_text.size()};
  return record.payload;
}

std::shared_ptr<spdlog::logger> ModuleLogger::clone(std::string logger_name) {
  // Copying as a ModuleLogger keeps the private-text handling in the clone; the base class's clone
  // would make a plain logger. The copy shares its sinks with the original.
  auto cloned = std::make_shared<ModuleLogger>(*this);
  cloned->name_ = std::move(logger_name);
  return cloned;
}

void ModuleLogger::sink_it_(const spdlog::details::log_msg& record) {
  std::string_view line(record.payload.data(), record.payload.size());
  // A line without marker bytes has the same local and shipped form, so it skips the split and
  // shipped_text falls back to the payload.
  if (!holds_private_text(line)) {
    spdlog::logger::sink_it_(record);
    return;
  }
  std::string local;
  std::string shipped;
  split_private_text(line, &local, &shipped);
  // The copy keeps the level, time and logger name, and only the payload changes. That payload
  // views a string of this call, so a sink that keeps the text for later must copy it.
  spdlog::details::log_msg local_record = record;
  local_record.payload = spdlog::string_view_t(local.data(), local.size());
  // A sink may log in turn (a failing sink's error handler); the outer
  // hand-over is restored after this one.
  const spdlog::details::log_msg* outer_record = sinking_record;
  std::string_view outer_text = sinking_shipped_text;
  sinking_record = &local_record;
  sinking_shipped_text = shipped;
  spdlog::logger::sink_it_(local_record);
  sinking_record = outer_record;
  sinking_shipped_text = outer_text;
}

namespace {

// The library's default logger, made a ModuleLogger with the same name,
// sinks and levels during static initialisation, before anything logs.
bool make_default_logger_a_module_logger() {
  std::shared_ptr<spdlog::logger> library_made = spdlog::default_logger();
  auto logger = std::make_shared<ModuleLogger>(library_made->name(), library_made->sinks().begin(),
                                               library_made->sinks().end());
  // The constructor takes only a name and sinks, so both levels are carried over by hand.
  logger->set_level(library_made->level());
  logger->flush_on(library_made->flush_level());
  spdlog::set_default_logger(logger);
  return true;
}

const bool default_logger_is_module_logger = make_default_logger_a_module_logger();

}  // namespace

std::shared_ptr<LateSinks> late_sinks(const spdlog::logger& logger) {
  for (const spdlog::sink_ptr& sink : logger.sinks()) {
    if (auto late = std::dynamic_pointer_cast<LateSinks>(sink)) return late;
  }
  return nullptr;
}

void add_sink_to_logger(spdlog::logger& logger, const spdlog::sink_ptr& sink) {
  if (auto late = late_sinks(logger)) {
    late->add_sink(sink);
  } else {
    // The logger's own sink vector has no lock, so on this path no other thread may be logging
    // through it.
    logger.sinks().push_back(sink);
  }
}

std::shared_ptr<spdlog::logger> create_logger(const char* name) {
  // Registering a name twice makes spdlog throw, so a repeated call gets the first logger back.
  if (auto existing = spdlog::get(name)) return existing;
  spdlog::sinks_init_list sinks = {make_terminal_sink(), std::make_shared<LateSinks>()};
  auto logger = std::make_shared<ModuleLogger>(name, sinks);
  // A logger drops records below its own level before any sink sees them; trace leaves the choice
  // to each sink's level.
  logger->set_level(spdlog::level::trace);
  logger->set_pattern(kModulePattern);
  spdlog::register_logger(logger);
  return logger;
}

void init_logging() {
  spdlog::set_error_handler(print_logger_error);
  auto logger = spdlog::default_logger();
  logger->sinks().clear();
  logger->sinks().push_back(make_terminal_sink());
  logger->sinks().push_back(std::make_shared<LateSinks>());
  logger->set_pattern(kDefaultPattern);
  // Runs after the sinks are in place, so that a level from the environment reaches the new
  // terminal sink.
  load_env_levels();
}

void load_env_levels() {
  const char* value = std::getenv("SPDLOG_LEVEL");
  // An unset, empty, overlong or unknown value changes nothing.
  if (!value || value[0] == 0 || std::strlen(value) > MAX_ENV_LEVEL_LENGTH) return;
  spdlog::level::level_enum level;
  if (!parse_level(value, &level)) return;
  // Stored for sinks made later; the two calls below bring the existing loggers and sinks into
  // line.
  INITIAL_LEVEL = level;
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->set_level(spdlog::level::trace); });
  apply_sink_levels(level);
  spdlog::debug("set default log level to {}", spdlog::level::to_string_view(level));
}

std::shared_ptr<spdlog::sinks::sink> create_rotating_file_logger(OSPath directory, uint64_t max_file_size) {
  AllocatorFixed<kLogPathScratchSize> scratch;
  OSPath path = OSPath::join(&scratch, {directory, str(LOG_FILE_NAME)});
  std::string filename(path.data, path.size);
  spdlog::file_event_handlers handlers;
  handlers.before_open = create_owner_only;
  std::shared_ptr<spdlog::sinks::sink> sink;
  // spdlog reports a failed open by throwing. It is turned into a null result, and no logger
  // receives a sink.
  try {
    sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(filename, max_file_size, MAX_FILES,
                                                                  /*rotate_on_open=*/false, handlers);
  } catch (const spdlog::spdlog_ex& error) {
    spdlog::error("{}: cannot open the log file: {}", filename, error.what());
    return nullptr;
  }
  sink->set_level(INITIAL_LEVEL);
  // One sink is shared by the loggers registered at this moment; create_logger does not add it to
  // those made afterwards.
  spdlog::apply_all([&sink](const std::shared_ptr<spdlog::logger>& logger) { logger->sinks().push_back(sink); });
  return sink;
}

bool is_terminal_sink(const spdlog::sink_ptr& sink) {
  return std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(sink) != nullptr ||
         std::dynamic_pointer_cast<spdlog::sinks::stderr_color_sink_mt>(sink) != nullptr;
}

void move_terminal_to_stderr(spdlog::level::level_enum floor) {
  // Both globals must be set before the loop, because make_terminal_sink reads them for each
  // replacement.
  TERMINAL_FLOOR = floor;
  TERMINAL_ON_STDERR = true;
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) {
    for (auto& sink : logger->sinks()) {
      if (is_terminal_sink(sink)) sink = make_terminal_sink();
    }
  });
}

// spdlog flushes from a background thread of its own, so the sinks of registered loggers must be
// thread-safe, as the _mt types made here are.
void start_log_flushing(std::chrono::seconds interval) { spdlog::flush_every(interval); }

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
    logger.sinks().push_back(sink);
  }
}

std::shared_ptr<spdlog::logger> create_logger(const char* name) {
  if (auto existing = spdlog::get(name)) return existing;
  spdlog::sinks_init_list sinks = {make_terminal_sink(), std::make_shared<LateSinks>()};
  auto logger = std::make_shared<spdlog::logger>(name, sinks);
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
  load_env_levels();
}

void load_env_levels() {
  const char* value = std::getenv("SPDLOG_LEVEL");
  if (!value || value[0] == 0 || std::strlen(value) > MAX_ENV_LEVEL_LENGTH) return;
  spdlog::level::level_enum level;
  if (!parse_level(value, &level)) return;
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
  try {
    sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(filename, max_file_size, MAX_FILES,
                                                                  /*rotate_on_open=*/false, handlers);
  } catch (const spdlog::spdlog_ex& error) {
    spdlog::error("{}: cannot open the log file: {}", filename, error.what());
    return nullptr;
  }
  sink->set_level(INITIAL_LEVEL);
  spdlog::apply_all([&sink](const std::shared_ptr<spdlog::logger>& logger) { logger->sinks().push_back(sink); });
  return sink;
}

bool is_terminal_sink(const spdlog::sink_ptr& sink) {
  return std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(sink) != nullptr ||
         std::dynamic_pointer_cast<spdlog::sinks::stderr_color_sink_mt>(sink) != nullptr;
}

void move_terminal_to_stderr(spdlog::level::level_enum floor) {
  TERMINAL_FLOOR = floor;
  TERMINAL_ON_STDERR = true;
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) {
    for (auto& sink : logger->sinks()) {
      if (is_terminal_sink(sink)) sink = make_terminal_sink();
    }
  });
}

void start_log_flushing(std::chrono::seconds interval) { spdlog::flush_every(interval); }

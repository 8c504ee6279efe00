#include "vemrafs-xpc-service/relay_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "common/logging.h"
#include "common/os/home_directory.h"

namespace {

// The system log's subsystem and category, as the prefix of each line.
constexpr const char* kSystemLogPrefix = "com.vemra.xpc/service: ";
constexpr const char* kSystemLogErrorMark = "error: ";
// Below the state directory.
constexpr const char* kLogDirectory = "/vemrafs/xpc-service";
constexpr const char* kLogFileName = "/service.log";
// The log names database directories: the directories and the file are the
// user's alone.
constexpr mode_t kLogDirectoryMode = 0700;
constexpr mode_t kLogFileMode = 0600;
constexpr const char* kNoTime = "0000-00-00 00:00:00";

// Guards the file, its size and its rotation.
std::mutex log_mutex;
FILE* log_file = nullptr;
std::string log_path;
uint64_t log_size = 0;
uint64_t log_limit = RELAY_LOG_FILE_LIMIT;

// What standard error may still take: tokens, one per entry, refilled with
// time up to the burst. Guarded by log_mutex.
struct SystemLogBudget {
  double burst = RELAY_SYSTEM_LOG_BURST;
  double tokens = RELAY_SYSTEM_LOG_BURST;
  std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();
  uint64_t left_out = 0;
};
SystemLogBudget system_log_budget;

// One write per entry, so that entries of several processes sharing the
// stream never interleave within a line.
void system_log(bool error, const char* message) {
  std::string line = kSystemLogPrefix;
  if (error) line += kSystemLogErrorMark;
  line += message;
  line += '\n';
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

// Whether standard error takes one more entry now; counts it as left out
// when not. REQUIRES: log_mutex held.
bool system_log_admits_locked() {
  SystemLogBudget& budget = system_log_budget;
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::duration<double> elapsed = now - budget.refilled;
  budget.refilled = now;
  budget.tokens = std::min(budget.burst, budget.tokens + elapsed.count() * RELAY_SYSTEM_LOG_PER_SECOND);
  if (budget.tokens < 1) {
    budget.left_out++;
    return false;
  }
  budget.tokens -= 1;
  return true;
}

// Writes the entry to standard error when the budget allows, after the
// note of what was left out before it. REQUIRES: log_mutex held.
void system_log_limited_locked(bool error, const char* message) {
  if (!system_log_admits_locked()) return;
  if (system_log_budget.left_out > 0) {
    char note[96];
    snprintf(note, sizeof(note), "%llu entries left out of the system log: too many at once",
             static_cast<unsigned long long>(system_log_budget.left_out));
    system_log(true, note);
    system_log_budget.left_out = 0;
  }
  system_log(error, message);
}

// Creates each missing directory of path (an absolute path) in turn.
void make_directories(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    struct stat status;
    if (stat(prefix.c_str(), &status) != 0) mkdir(prefix.c_str(), kLogDirectoryMode);
    if (slash == std::string::npos) return;
  }
}

// The file, open for appending, with its mode set: the mode given at
// creation holds only for a new file, and an older one may have another.
FILE* open_log_file(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd >= 0 && fchmod(fd, kLogFileMode) != 0) {
    close(fd);
    fd = -1;
  }
  FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (!file) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  setvbuf(file, nullptr, _IOLBF, 0);
  return file;
}

// Renames the full file to "service.log.1" and begins a new one.
// REQUIRES: log_mutex held, log_file open.
void rotate_locked() {
  fclose(log_file);
  log_file = nullptr;
  rename(log_path.c_str(), (log_path + ".1").c_str());
  log_file = open_log_file(log_path);
  log_size = 0;
}

// REQUIRES: log_mutex held.
void append_to_file(const char* level, const std::string& message) {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm local;
  if (!localtime_r(&now, &local) || strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local) == 0) {
    snprintf(stamp, sizeof(stamp), "%s", kNoTime);
  }
  std::string line = std::string("[") + stamp + "] [" + level + "] " + message + "\n";
  if (log_size > 0 && log_size + line.size() > log_limit) rotate_locked();
  if (!log_file) return;
  fwrite(line.data(), 1, line.size(), log_file);
  log_size += line.size();
}

// message with each control byte written as "\xNN".
std::string escape_controls(const char* message) {
  std::string escaped;
  for (const char* at = message; *at; ++at) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte < 0x20 || byte == 0x7F) {
      char code[8];
      snprintf(code, sizeof(code), "\\x%02x", byte);
      escaped += code;
    } else {
      escaped += *at;
    }
  }
  return escaped;
}

// The layer's entries, as error entries of the relay's log.
class LayerSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& entry) override {
    if (entry.level < spdlog::level::warn) return;
    std::string text(entry.payload.data(), entry.payload.size());
    log_message("ERROR", "%s", text.c_str());
  }
  void flush_() override {}
};

}  // namespace

std::string relay_log_file_path() {
  std::string state;
  const char* xdg_state = getenv("XDG_STATE_HOME");
  if (xdg_state && xdg_state[0] == '/') {
    state = xdg_state;
  } else {
    std::string home = os_home_directory();
    if (home.empty()) return {};
    state = home + "/.local/state";
  }
  return state + kLogDirectory + kLogFileName;
}

void relay_log_open() {
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    const auto burst = relay_limit_from_environment("VEMRAFS_XPC_SYSTEM_LOG_BURST", RELAY_SYSTEM_LOG_BURST);
    system_log_budget.burst = system_log_budget.tokens = static_cast<double>(burst);
  }
  std::string path = relay_log_file_path();
  if (path.empty()) return;
  make_directories(path.substr(0, path.size() - strlen(kLogFileName)));
  FILE* file = open_log_file(path);
  if (!file) {
    std::string message = "Failed to open log file: " + path;
    system_log(true, message.c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(log_mutex);
  log_file = file;
  log_path = path;
  struct stat status;
  log_size = fstat(fileno(file), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
  log_limit = relay_limit_from_environment("VEMRAFS_XPC_LOG_LIMIT_BYTES", RELAY_LOG_FILE_LIMIT);
}

uint64_t relay_limit_from_environment(const char* name, uint64_t fallback) {
  const char* text = getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  unsigned long long value = strtoull(text, &end, 10);
  return (*end == 0 && value > 0) ? value : fallback;
}

void relay_log_capture_layer() {
  add_sink_to_logger(*create_logger("xpc"), std::make_shared<LayerSink>());
}

void log_message(const char* level, const char* format, ...) {
  char message[RELAY_LOG_MESSAGE_LIMIT];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(message, sizeof(message), format, arguments);
  va_end(arguments);
  const std::string escaped = escape_controls(message);

  // The file first: whoever sees an entry in the system log finds it in the
  // file too. One lock for both keeps their order the same.
  std::lock_guard<std::mutex> lock(log_mutex);
  if (log_file) append_to_file(level, escaped);
  system_log_limited_locked(strcmp(level, "ERROR") == 0, escaped.c_str());
}

#include "vemrafs-xpc-service/relay_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

FILE* log_file = nullptr;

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

// Creates each missing directory of path (an absolute path) in turn.
void make_directories(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    struct stat status;
    if (stat(prefix.c_str(), &status) != 0) mkdir(prefix.c_str(), kLogDirectoryMode);
    if (slash == std::string::npos) return;
  }
}

void append_to_file(const char* level, const char* message) {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm local;
  if (!localtime_r(&now, &local) || strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local) == 0) {
    snprintf(stamp, sizeof(stamp), "%s", kNoTime);
  }
  fprintf(log_file, "[%s] [%s] %s\n", stamp, level, message);
}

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
  std::string path = relay_log_file_path();
  if (path.empty()) return;
  make_directories(path.substr(0, path.size() - strlen(kLogFileName)));
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (!file) {
    if (fd >= 0) close(fd);
    std::string message = "Failed to open log file: " + path;
    system_log(true, message.c_str());
    return;
  }
  setvbuf(file, nullptr, _IOLBF, 0);
  log_file = file;
}

void log_message(const char* level, const char* format, ...) {
  char message[RELAY_LOG_MESSAGE_LIMIT];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(message, sizeof(message), format, arguments);
  va_end(arguments);

  // The file first: whoever sees an entry in the system log finds it in the
  // file too.
  if (log_file) append_to_file(level, message);
  system_log(strcmp(level, "ERROR") == 0, message);
}

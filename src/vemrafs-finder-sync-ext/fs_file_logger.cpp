/*
 * Sends each message to standard error on the calling thread, then queues the finished line for
 * the log file. The constructor opens the file and passes the descriptor to a block on the serial
 * queue, which also purges, rotates and writes the banner; since that block is queued first, all
 * of this precedes any logged line. Notices about the logger's own work go through fs_log_system
 * alone, so trouble with the file never leads back into the file. Flushing and destruction queue a
 * block of their own and wait for it, so neither may run on that queue.
 */
#include "vemrafs-finder-sync-ext/fs_file_logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <vector>

#include "abstract/base/build_info.h"
#include "common/os/user_directories.h"

namespace {

std::mutex observer_mutex;
std::function<void(const std::string&)> observer;

// "yyyy-MM-dd HH:mm:ss.SSS" in local time.
std::string timestamp(std::chrono::system_clock::time_point when) {
  time_t seconds = std::chrono::system_clock::to_time_t(when);
  // The remainder is the part below a second: 1700000000123 ms gives 123, printed as ".123".
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  struct tm local;
  localtime_r(&seconds, &local);
  char text[32];
  size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // strftime returns the length without the terminating zero, so this overwrites that zero and
  // appends the milliseconds.
  snprintf(text + n, sizeof text - n, ".%03lld", static_cast<long long>(millis));
  return text;
}

const char* last_path_component(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// A write may take only part of the data, so the loop goes on from where it stopped and retries
// when a signal interrupts. On false, part of the text may already be written.
bool write_all(int fd, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

struct LogEntry {
  std::string name;
  time_t modified = 0;
  uint64_t size = 0;
};

}  // namespace

void fs_log_system(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(observer_mutex);
    // Called with the lock held, so once a new observer is set the former one is no longer
    // running. The mutex is not recursive: an observer must neither log nor set an observer.
    if (observer) observer(text);
  }
  // Joined first so that text and line feed go out in one write where possible, rather than
  // leaving room for another thread's output between them.
  std::string line = text + "\n";
  write_all(STDERR_FILENO, line);
}

void fs_log_set_observer_for_testing(std::function<void(const std::string& text)> new_observer) {
  std::lock_guard<std::mutex> lock(observer_mutex);
  observer = std::move(new_observer);
}

std::string fs_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up its argument list, so it gets a copy and the original is left for
  // the real pass.
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // vsnprintf needs room for a terminating zero, which is cut off again afterwards. For "%d"
    // with 42, n is 2, the buffer 3 and the result 2 long. An error or an empty result gives an
    // empty string.
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

std::string fs_qualified_function_name(const char* pretty_function) {
  std::string name = pretty_function;
  size_t open = name.find('(');
  if (open != std::string::npos) name.resize(open);
  // With the parameters cut off, what follows the last space is the name, perhaps with a leading *
  // or &: "char *Foo::name(int)" becomes "*Foo::name" and then "Foo::name".
  size_t space = name.rfind(' ');
  if (space != std::string::npos) name.erase(0, space + 1);
  while (!name.empty() && (name[0] == '*' || name[0] == '&')) name.erase(0, 1);
  return name;
}

void fs_log(const std::string& message, const char* file, const char* pretty_function, int line) {
  FSFileLogger::shared().log(message, file, fs_qualified_function_name(pretty_function).c_str(), line);
}

FSFileLogger::FSFileLogger(std::string directory)
    : directory_(std::move(directory)), queue_(os_dispatch_queue_create("dev.vemrafs.findersync.logger")) {
  // A missing or failed directory is reported but does not stop the logger; it then still writes
  // to standard error.
  int error = directory_.empty() ? ENOENT : os_make_private_directories(directory_);
  if (error != 0) {
    fs_log_system("[FinderSync] Failed to create log directory: " + directory_ + ": " + strerror(error));
  }
  int fd = open_log_handle();
  os_dispatch_async(queue_, [this, fd] {
    fd_ = fd;
    purge_old_logs_sync();
    // May replace fd_, so the banner has to come after it to land in the current file.
    rotate_log_if_needed();
    log_startup_info();
  });
}

FSFileLogger::~FSFileLogger() {
  std::promise<void> closed;
  os_dispatch_async(queue_, [this, &closed] {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    closed.set_value();
  });
  closed.get_future().wait();
}

FSFileLogger& FSFileLogger::shared() {
  static std::once_flag once;
  static FSFileLogger* logger = nullptr;
  // Never destroyed: threads of the library may log while the process ends.
  std::call_once(once, [] { logger = new FSFileLogger(default_directory()); });
  return *logger;
}

std::string FSFileLogger::default_directory() {
  std::string state = os_user_state_directory();
  if (state.empty()) return {};
  return state + "/vemrafs/finder-sync";
}

int FSFileLogger::open_log_handle() {
  if (directory_.empty()) {
    fs_log_system(std::string("[FinderSync] Failed to open log file: ") + strerror(ENOENT));
    return -1;
  }
  // The mode counts only when the file is created, which is why it is set again below for an
  // existing one.
  int fd = open(file_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    fs_log_system(std::string("[FinderSync] Failed to open log file: ") + strerror(errno));
    return -1;
  }
  // A log left by an older build may be open to others.
  fchmod(fd, 0600);
  return fd;
}

void FSFileLogger::log(const std::string& message, const char* file, const char* function, int line) {
  auto now = std::chrono::system_clock::now();
  // Formatted here, not in the block: the time is that of the call, and function may point into a
  // temporary string, as it does when fs_log calls, which is gone when the block runs.
  std::string text = fs_format("[%s] [%s:%d] %s - %s\n", timestamp(now).c_str(), last_path_component(file), line,
                               function, message.c_str());
  fs_log_system("[FinderSync] " + message);
  os_dispatch_async(queue_, [this, text = std::move(text)] {
    if (fd_ >= 0) write_all(fd_, text);
  });
}

void FSFileLogger::flush() {
  std::promise<void> done;
  os_dispatch_async(queue_, [&done] { done.set_value(); });
  done.get_future().wait();
}

void FSFileLogger::log_startup_info() {
  if (fd_ < 0) return;
  std::string separator(60, '=');
  ConstArray<char> version = global::get_version();
  ConstArray<char> revision = global::get_revision();
  std::string banner = "\n" + separator + "\n[" + timestamp(std::chrono::system_clock::now()) +
                       "] VemraFS FinderSync Started\nVersion: " + std::string(version.data, version.size) +
                       " (build " + std::string(revision.data, revision.size) + ")\nBundle: " +
                       FS_BUNDLE_IDENTIFIER + "\n" + separator + "\n\n";
  write_all(fd_, banner);
}

void FSFileLogger::rotate_log_if_needed() {
  struct stat st;
  if (directory_.empty() || stat(file_path().c_str(), &st) != 0) return;
  if (static_cast<uint64_t>(st.st_size) <= FS_LOG_ROTATE_SIZE) return;
  // An open descriptor follows a file through a rename, so without closing and reopening, new
  // lines would still go to the rotated log.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // The name keeps the prefix and the .log ending that purge_old_logs_sync looks for, as in
  // finder-sync-20240102-030405.log.
  std::string name = std::string(FS_LOG_NAME_PREFIX) + "-" + stamp + ".log";
  rename(file_path().c_str(), (directory_ + "/" + name).c_str());
  fd_ = open_log_handle();
  fs_log_system("[FinderSync] Log file rotated to: " + name);
  // The first purge spared this file as the current log. Under its new name it can be deleted, for
  // example when it alone is larger than the total allowed.
  purge_old_logs_sync();
}

void FSFileLogger::purge_old_logs_sync() {
  if (directory_.empty()) return;
  DIR* dir = opendir(directory_.c_str());
  if (!dir) return;
  std::vector<LogEntry> entries;
  uint64_t total = 0;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    size_t dot = name.rfind('.');
    if (name.rfind(FS_LOG_NAME_PREFIX, 0) != 0 || dot == std::string::npos || name.substr(dot) != ".log") continue;
    LogEntry log_entry;
    log_entry.name = name;
    // If stat fails, the entry keeps time 0 and size 0, so it sorts first and counts as too old.
    struct stat st;
    // Creation dates cannot be set, nor always read, here: files are dated
    // by their last change, which nothing makes after a rotation.
    if (stat((directory_ + "/" + name).c_str(), &st) == 0) {
      log_entry.modified = st.st_mtime;
      log_entry.size = static_cast<uint64_t>(st.st_size);
    }
    total += log_entry.size;
    entries.push_back(std::move(log_entry));
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
    return a.modified != b.modified ? a.modified < b.modified : a.name < b.name;
  });
  time_t cutoff = time(nullptr) - std::chrono::duration_cast<std::chrono::seconds>(FS_LOG_MAX_AGE).count();
  for (const LogEntry& entry : entries) {
    if (entry.name == FS_LOG_FILE_NAME) continue;
    // total includes the current log and shrinks with each deletion. With recent rotated logs of
    // 5, 5 and 5 MiB and a current one of 1 MiB, it goes from 16 to 11 to 6, so the newest rotated
    // log stays.
    if (entry.modified >= cutoff && total <= FS_LOG_MAX_TOTAL) continue;
    unlink((directory_ + "/" + entry.name).c_str());
    total -= std::min(total, entry.size);
    fs_log_system("[FinderSync] Purged old log file: " + entry.name);
  }
}

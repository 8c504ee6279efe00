// FSFileLogger: the Finder extension's own log. Every message goes to
// standard error at once as "[FinderSync] <message>" (the system log of
// this platform) and, later, as a timestamped line to "finder-sync.log" in
// the user's state folder (common/os/user_directories.h):
//
//   $XDG_STATE_HOME/vemrafs/finder-sync/finder-sync.log
//
// When the logger starts it deletes old logs (finder-sync*.log older than
// 7 days, and the oldest while all of them together pass 10 MiB; never the
// current one), rotates the current log when it is larger than 2 MiB, and
// writes a start banner. The folder is made 0700 and the log 0600: both
// hold users' paths.
//
// The process has one logger (FSFileLogger::shared(), made on first use);
// the library logs through FS_LOG. Tests make loggers of their own over a
// folder of their choosing.
//
// Thread safety: any thread may log. Only the logger's serial queue
// ("dev.vemrafs.findersync.logger") touches the file; lines reach it in the
// order their calls reached the queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/os/dispatch_queue.h"

// The log's name, and what every name of a rotated log starts with.
inline constexpr const char* FS_LOG_FILE_NAME = "finder-sync.log";
inline constexpr const char* FS_LOG_NAME_PREFIX = "finder-sync";
// A log larger than this is rotated when the logger starts.
inline constexpr uint64_t FS_LOG_ROTATE_SIZE = 2097152;
// Rotated logs older than this are deleted...
inline constexpr std::chrono::hours FS_LOG_MAX_AGE = std::chrono::hours(24 * 7);
// ...and the oldest while all logs together are larger than this.
inline constexpr uint64_t FS_LOG_MAX_TOTAL = 10485760;
// The bundle name the banner shows.
inline constexpr const char* FS_BUNDLE_IDENTIFIER = "dev.vemrafs.findersync";

class FSFileLogger {
 public:
  // A logger writing into directory, which it creates. Runs the purge, the
  // rotation and the banner on its queue.
  explicit FSFileLogger(std::string directory);
  // Closes the file on the queue, after the lines queued before.
  ~FSFileLogger();
  FSFileLogger(const FSFileLogger&) = delete;
  FSFileLogger& operator=(const FSFileLogger&) = delete;

  // The process's logger, over the state folder above.
  static FSFileLogger& shared();
  // The state folder's log directory, "" when there is no home.
  static std::string default_directory();

  // Logs message from function (its qualified name) at file:line.
  void log(const std::string& message, const char* file, const char* function, int line);

  // Returns once every line queued before has been written. For tests.
  void flush();

  const std::string& directory() const { return directory_; }
  std::string file_path() const { return directory_ + "/" + FS_LOG_FILE_NAME; }

 private:
  int open_log_handle();
  void log_startup_info();
  void rotate_log_if_needed();
  void purge_old_logs_sync();

  std::string directory_;
  int fd_ = -1;  // touched on queue_ only, once the constructor returns
  OSDispatchQueueRef queue_;
};

// Writes text and a line feed to standard error at once (and hands text to
// the observer). The logger's own notices go there alone.
void fs_log_system(const std::string& text);

// Sees every text that goes to standard error, on the logging thread,
// before it is written. An empty function removes it. For tests.
void fs_log_set_observer_for_testing(std::function<void(const std::string& text)> observer);

// printf rules into a string.
std::string fs_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "FinderSync::connectToXPC" from "void FinderSync::connectToXPC()".
std::string fs_qualified_function_name(const char* pretty_function);

void fs_log(const std::string& message, const char* file, const char* pretty_function, int line);

#define FS_LOG(...) fs_log(fs_format(__VA_ARGS__), __FILE__, __PRETTY_FUNCTION__, __LINE__)

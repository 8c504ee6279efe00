// The relay service's log: every entry goes to the system log (standard
// error, one line per entry, prefixed "com.vemra.xpc/service: " and, for an
// error entry, "error: ") and, when it could be opened, to the file
// "service.log" in $XDG_STATE_HOME/vemrafs/xpc-service/ (or
// <home>/.local/state/vemrafs/xpc-service/). The file only grows.
//
// Thread safety: none. The relay calls these from its main queue only.
#pragma once

#include <string>

// Where service.log goes for the current environment: XDG_STATE_HOME when
// it is set and absolute, else <home>/.local/state; empty when there is no
// home directory (common/os/home_directory.h).
std::string relay_log_file_path();

// Creates the missing directories of the log file (mode 0700) and opens the
// file for appending (created 0600), line-buffered. A file that cannot be
// opened is reported as the error entry "Failed to open log file: <path>"
// and the relay logs to the system log alone. Call once, before any entry.
void relay_log_open();

// Formats the entry with printf rules into at most RELAY_LOG_MESSAGE_LIMIT
// bytes (longer texts are cut), writes it to the system log (an error entry
// exactly when level is "ERROR") and appends "[<local time>] [<level>]
// <message>" to the file when it is open.
inline constexpr size_t RELAY_LOG_MESSAGE_LIMIT = 1024;
void log_message(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));

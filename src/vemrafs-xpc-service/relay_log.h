// The relay service's log: every entry goes to the system log (standard
// error, one line per entry, prefixed "com.vemra.xpc/service: " and, for an
// error entry, "error: ") and, when it could be opened, to the file
// "service.log" in $XDG_STATE_HOME/vemrafs/xpc-service/ (or
// <home>/.local/state/vemrafs/xpc-service/). When the file would grow past
// its limit it is renamed "service.log.1" (replacing the one before) and a
// new one begun, so the two take at most twice the limit. The file is the
// user's alone (0600, set at every open, whatever mode it had). Bytes below
// 0x20 and 0x7F in a message are written as "\xNN": a peer's text cannot
// begin a line of its own.
//
// Standard error takes a flood in part only: RELAY_SYSTEM_LOG_BURST entries
// at once, then RELAY_SYSTEM_LOG_PER_SECOND more each second; the entries
// left out are counted, and the next entry it takes is preceded by the
// error entry "<n> entries left out of the system log: too many at once".
// The file keeps every entry.
//
// The local XPC layer's own log ("xpc": a refused peer, one that does not
// read, a malformed frame) goes to the same places, as error entries, once
// relay_log_capture_layer has run.
//
// Thread safety: log_message may be called from any thread (the layer logs
// from its connections' threads); relay_log_open and
// relay_log_capture_layer run once, first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Where service.log goes for the current environment: XDG_STATE_HOME when
// it is set and absolute, else <home>/.local/state; empty when there is no
// home directory (common/os/home_directory.h).
std::string relay_log_file_path();

// Creates the missing directories of the log file (mode 0700) and opens the
// file for appending (mode 0600), line-buffered. A file that cannot be
// opened is reported as the error entry "Failed to open log file: <path>"
// and the relay logs to the system log alone. Call once, before any entry.
void relay_log_open();

// The size service.log may reach before it is rotated;
// VEMRAFS_XPC_LOG_LIMIT_BYTES (a positive decimal) replaces it, for tests.
inline constexpr uint64_t RELAY_LOG_FILE_LIMIT = uint64_t{8} << 20;

// A positive decimal in the environment variable name, else fallback: the
// limits tests lower.
uint64_t relay_limit_from_environment(const char* name, uint64_t fallback);

// What standard error takes (above); VEMRAFS_XPC_SYSTEM_LOG_BURST (a
// positive decimal) replaces the burst, for tests.
inline constexpr uint64_t RELAY_SYSTEM_LOG_BURST = 1000;
inline constexpr uint64_t RELAY_SYSTEM_LOG_PER_SECOND = 10;

// Sends the layer's log entries to log_message.
void relay_log_capture_layer();

// Formats the entry with printf rules into at most RELAY_LOG_MESSAGE_LIMIT
// bytes (longer texts are cut), writes it to the system log (an error entry
// exactly when level is "ERROR") and appends "[<local time>] [<level>]
// <message>" to the file when it is open.
inline constexpr size_t RELAY_LOG_MESSAGE_LIMIT = 1024;
void log_message(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));

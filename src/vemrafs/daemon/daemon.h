// The daemon: global::main brings the services up in a fixed order,
// reconciles drive connections and mounts with the database, runs the main
// event loop until a stop is requested (global::stop: SIGINT, SIGTERM,
// SIGHUP, the stop command, a failed process-id check, a failed
// reconciliation, an unmount under quit-on-unmount) and takes everything
// down in a fixed order.
//
// Before the start-up the database's commits stop syncing themselves and
// the database flusher starts (common/db/db_flusher.h): it syncs them in
// the background and, with the deferred cache-file syncs, at the end.
//
// Start-up: the profiler (with RUN_FLAG_PROFILE), the IPC server (which
// claims the database's daemon lock, publishes the address and the process
// id and commits the start-up transaction), SIGINT, SIGTERM and SIGHUP, log
// flushing, the fatal-signal handler, log shipping, the machine id and seed, the periodic database cleanup and
// process-id check, the services (services.h: cache storage, mount-event
// log, mounts manager, file streams, HTTP with the stored speed limits,
// authentication, transfers), the reconciliation and its listeners
// (drive/drive_connections.h). Teardown runs the other way round; a
// start-up that fails takes down what it had started.
//
// Thread safety: global::main runs on the main thread, which becomes the
// main event loop's; everything here runs there.
#pragma once

#include <cstdint>

#include "common/db/db_flusher.h"
#include "common/db/drive_db.h"
#include "common/os/path.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/mounts_manager.h"

namespace global {

// The periods of the database cleanup and of the process-id check; tests
// shorten them before global::main.
inline constexpr int64_t DRIVE_DB_CLEANUP_PERIOD_MS = 600000;
inline constexpr int64_t PID_VALIDATION_PERIOD_MS = 60000;
inline int64_t drive_db_cleanup_period_ms = DRIVE_DB_CLEANUP_PERIOD_MS;
inline int64_t pid_validation_period_ms = PID_VALIDATION_PERIOD_MS;
// How often freed heap memory goes back to the system (release_free_heap_memory).
inline constexpr int64_t HEAP_RELEASE_PERIOD_MS = 30000;
// How often the daemon's database reaches the disk while it changes
// (DbFlusher); tests shorten it before global::main.
inline int64_t db_sync_period_ms = DbFlusher::SYNC_PERIOD_MS;

// The environment variable that holds the trace export's ingest token.
inline constexpr char OTLP_TOKEN_VARIABLE[] = "VEMRAFS_OTLP_TOKEN";

// Runs the daemon on global::db until it is stopped. *txn is consumed by
// the start of the IPC server. False after a clean stop; true when the
// start-up failed (logged), after taking down what it had started.
// REQUIRES: *txn is a live READWRITE transaction on global::db; on the
//           main thread, with the main loop not running.
bool main(DriveDB::Txn* txn, RunFlags flags, OSPath mount_log_file, MountsManager::Driver driver);

// One pass of the periodic checks, then the next is armed:
// the database cleanup (every bit; committed when it succeeds) and the
// check that client_pid is still this process's (another one there: logged
// "Another VemraFS instance has taken over (DB PID: X, our PID: Y).
// Shutting down." and stop()); none there: the address is published again
// (IPC::republish_server_address), or the daemon stops when it cannot be.
void drive_db_cleanup_timer_tick();
void pid_validation_timer_tick();
// Freed heap memory back to the system (release_free_heap_memory), then the
// next is armed.
void heap_release_timer_tick();

}  // namespace global

#include "vemrafs/daemon/daemon.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <asio/signal_set.hpp>
#include <spdlog/spdlog.h>

#include "abstract/base/assert.h"
#include "common/db/db_flusher.h"
#include "common/db/drive_db_cleanup.h"
#include "common/file_io/file_io.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "common/net_monitoring/fatal_signal_handler.h"
#include "common/net_monitoring/monitoring.h"
#include "common/net_monitoring/profiler_output.h"
#include "common/os/deferred_fsync.h"
#include "common/os/writeback_starter.h"
#include "common/os/heap_release.h"
#include "common/profiler.h"
#include "vemrafs/drive/drive_connections.h"
#include "vemrafs/drive/drive_timer.h"
#include "vemrafs/cache/cache_watch.h"
#include "vemrafs/commands/command_fingerprint.h"
#include "vemrafs/ipc/ipc_server.h"
#include "vemrafs/ipc/xpc/xpc_host.h"
#include "vemrafs/mount/smb/smb_fuse_calls.h"
#include "vemrafs/mount/smb_calls.h"
#include "vemrafs/services.h"

namespace global {
namespace {

std::shared_ptr<spdlog::logger> ipc_logger = create_logger("ipc");

// SIGINT, SIGTERM and SIGHUP reach the daemon through the main loop: the
// signal is caught by the loop's own handler, which only asks for a stop.
// A hang-up (the terminal of "start --inproc" closed) ends the daemon as
// a termination does, with its teardown: killed outright, it would leave
// a dead mount and its address behind. Once
// made, the set stays for the life of the process, as the handlers do:
// it is never destroyed, since the main loop it belongs to may be gone
// first when the process exits.
asio::signal_set* stop_signals = nullptr;

void wait_for_stop_signal() {
  stop_signals->async_wait([](const asio::error_code& error, int) {
    if (error) return;
    stop();
    wait_for_stop_signal();
  });
}

void install_stop_signals() {
  if (stop_signals) return;
  stop_signals = new asio::signal_set(context, SIGINT, SIGTERM, SIGHUP);
  wait_for_stop_signal();
}

// The user the log service files this run under: the first drive's.
std::string first_drive_user() {
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READONLY);
  Allocator allocator;
  ConstArray<const DriveState*> drives;
  std::string user = "unknown";
  if (DriveDB::lookup_all_drives(txn, &allocator, &drives) && drives.size != 0) {
    user = std::string(to_string_view(drives[0]->user.get()));
  }
  DriveDB::txn_abort(&txn);
  return user;
}

// With profiling, the profiler's frames also go out as traces when the
// environment names a deployment. The ingest token comes from the
// environment, never from the build.
void start_trace_export() {
  const char* environment = std::getenv("AXIOM_ENVIRONMENT");
  if (environment == nullptr) return;
  const char* dataset = nullptr;
  if (std::strcmp(environment, "dev") == 0) dataset = "vemrafs-dev";
  if (std::strcmp(environment, "production") == 0) dataset = "vemrafs-prod";
  if (dataset == nullptr) return;
  const char* token = std::getenv(OTLP_TOKEN_VARIABLE);
  if (token == nullptr || *token == 0) {
    spdlog::info("trace export off: {} not set", OTLP_TOKEN_VARIABLE);
    return;
  }
  profiler_init_otlp(token, dataset, nullptr);
}

bool read_machine_identity() {
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READONLY);
  bool has_id = DriveDB::get_machine_id(txn, &machine_id);
  ConstArray<unsigned char> seed;
  bool has_seed = DriveDB::get_machine_seed(txn, &seed);
  DriveDB::txn_abort(&txn);
  if (!has_id) {
    spdlog::critical("Couldn't read machine ID from DB file. Check that you've properly set credentials");
    return false;
  }
  if (!has_seed) {
    spdlog::critical("Couldn't read machine seed from DB file. Check that you've properly set credentials");
    return false;
  }
  return true;
}

void start_periodic_checks() {
  drive_db_cleanup_timer = main_loop_timer_factory()->create_timer();
  drive_db_cleanup_timer_tick();
  own_pid = static_cast<uint64_t>(getpid());
  pid_validation_timer = main_loop_timer_factory()->create_timer();
  pid_validation_timer_tick();
  heap_release_timer = main_loop_timer_factory()->create_timer();
  heap_release_timer->start(HEAP_RELEASE_PERIOD_MS, heap_release_timer_tick);
}

void stop_periodic_checks() {
  if (pid_validation_timer) pid_validation_timer->cancel();
  pid_validation_timer.reset();
  if (heap_release_timer) heap_release_timer->cancel();
  heap_release_timer.reset();
  if (drive_db_cleanup_timer) drive_db_cleanup_timer->cancel();
  drive_db_cleanup_timer.reset();
}

// The stop handler's first act: page writes waiting for disk space give
// up at once, so nothing on the way down waits on them.
void on_stop() { FileIO::shutdown(); }

// How far the start-up got; the teardown takes down exactly that much.
enum class Stage {
  PROFILER,     // the profiler and the main thread's registration
  IPC,          // the IPC server, signals, crash handler, log shipping
  CHECKS,       // the periodic checks
  SERVICES,     // services_start
  CONNECTIONS,  // the reconciliation and its listeners
};

// Runs what the teardown left ready on the main loop (the IPC server is
// deleted by a posted handler), so nothing of the daemon is left behind
// for the loop's destruction at exit. Bounded in case a handler keeps
// posting itself.
void finish_deferred_work() {
  constexpr int kMaxHandlers = 10000;
  if (context.stopped()) context.restart();
  for (int i = 0; i < kMaxHandlers && io_context_poll_one() != 0; ++i) {
  }
}

void take_down(Stage reached) {
  if (reached >= Stage::CONNECTIONS) {
    io_context_stop_keepalive();
    context.restart();
    // Every connection closes; those not back in INITIAL yet need the
    // loop to finish their close.
    while (!stop_drive_connections()) io_context_run_one();
  }
  // A fingerprint computation reads cache files on a thread of its own:
  // it ends before the cache file storage goes.
  if (reached >= Stage::SERVICES) CommandFingerprint::stop_running_workers();
  if (reached >= Stage::SERVICES) services_teardown();
  if (reached >= Stage::CHECKS) stop_periodic_checks();
  if (reached >= Stage::IPC) {
    Monitoring::stop();
    FatalSignalHandler::uninstall();
    IPC::stop_server();
  }
  finish_deferred_work();
  set_stop_hook(nullptr);
  profiler_thread_end();
  profiler_stop();
}

// Steps up to the running loop. Returns the stage reached; *ok false when
// a step failed.
Stage start_up(DriveDB::Txn* txn, RunFlags flags, OSPath mount_log_file, MountsManager::Driver driver, bool* ok) {
  *ok = false;
  OSPath database_dir = OSPath::parent(db->data_path);
  if (flags & RUN_FLAG_PROFILE) profiler_start(database_dir, (flags & RUN_FLAG_PROFILE_SUMMARY) != 0);
  profiler_thread_begin("main");

  uint64_t holder = 0;
  int server = IPC::start_server(txn, &holder);
  if (*txn) DriveDB::txn_abort(txn);
  if (server != IPC::SERVER_STARTED) {
    if (server == IPC::SERVER_ALREADY_RUNNING) {
      ipc_logger->critical("VemraFS is already running on this database (PID: {})", holder);
    } else if (server == IPC::SERVER_NO_PORT || server == IPC::SERVER_DB_FAILED) {
      ipc_logger->critical("failed to bind to a port");
    } else {
      ipc_logger->critical("failed to start server");
    }
    return Stage::PROFILER;
  }
  install_stop_signals();
  set_stop_hook(on_stop);
  spdlog::info("starting {}", user_agent);
  start_log_flushing();
  FatalSignalHandler::install();
  std::string user = first_drive_user();
  Monitoring::start(str(user));
  if (flags & RUN_FLAG_PROFILE) start_trace_export();
  if (!read_machine_identity()) return Stage::IPC;

  start_periodic_checks();
  ServicesOptions services;
  services.database_dir = database_dir;
  services.mount_log_file = mount_log_file;
  services.mount_driver = driver;
  // The SMB driver serves the mounts' FUSE calls in-process: its table must
  // be in place before the mounts manager starts the driver.
  if (driver == MountsManager::SMB) smb_calls_install(&smb_fuse_calls());
  if (!services_start(services)) return Stage::CHECKS;
  // The relay's lost clients take their cache watch lists with them.
  XPCHost::set_cache_watch_hooks({&CacheWatch::clean, &CacheWatch::clean_by_host_name});

  bool reconciled = start_drive_connections();
  if (!reconciled) return Stage::CONNECTIONS;
  *ok = true;
  return Stage::CONNECTIONS;
}

}  // namespace

bool main(DriveDB::Txn* txn, RunFlags flags, OSPath mount_log_file, MountsManager::Driver driver) {
  VEMRAFS_ASSERT_MSG(txn && *txn && txn->type == DriveDB::Txn::READWRITE, "txn && txn->type == READWRITE");
  run_flags = flags;
  // With restore points running, the daemon's commits reach the kernel
  // only; the flusher brings them to the disk (db_flusher.h) and a restore
  // point keeps a power loss from leaving a database that does not open
  // (restore_point.h). They start once the start-up transaction is gone
  // (recording one takes the writer lock); until then, and without them,
  // every commit syncs itself, as the command line's do.
  RestorePoint::Keeper restore_points(db->env, db->data_path);
  DbFlusher::Options sync_options;
  sync_options.period_ms = db_sync_period_ms;
  sync_options.before_sync = DeferredFsync::sync_all_before_records;
  sync_options.after_sync = DeferredFsync::records_synced;
  sync_options.has_deferred = [] { return DeferredFsync::pending() != 0; };
  sync_options.restore_points = &restore_points;
  DbFlusher flusher(DbFlusher::lmdb_store(db->env), sync_options);
  flusher.start();
  DbFlusher::set_active(&flusher);
  DeferredFsync::set_filling_hook([] {
    if (DbFlusher* active = DbFlusher::active()) active->sync_soon();
  });
  DeferredFsync::set_enabled(true);
  // Large writes go to the disk while they are made, so that the deferred
  // fsync of their file does not hold up the database sync after them.
  WritebackStarter::start();

  bool ok = false;
  Stage reached = start_up(txn, flags, mount_log_file, driver, &ok);
  if (ok && restore_points.start()) mdb_env_set_flags(db->env, MDB_NOSYNC, 1);
  if (ok) {
    io_context_start_keepalive();
    io_context_run();
    VEMRAFS_ASSERT_MSG(should_quit.load(), "should_quit");
  }
  take_down(reached);
  // The folder times the database keeps in memory go to it before it closes.
  DriveDB::write_deferred_stamps(db);

  WritebackStarter::stop();
  DeferredFsync::set_enabled(false);
  DbFlusher::set_active(nullptr);
  flusher.stop();
  DeferredFsync::sync_all();
  mdb_env_set_flags(db->env, MDB_NOSYNC, 0);
  // After a failed sync the last good restore point stays the record.
  DbFlusher::Failure failure;
  restore_points.stop(!flusher.failure(&failure));
  return !ok;
}

void drive_db_cleanup_timer_tick() {
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
  if (drive_db_cleanup(txn, CLEANUP_ALL)) {
    DriveDB::txn_commit(&txn);
  } else {
    DriveDB::txn_abort(&txn);
  }
  if (drive_db_cleanup_timer) drive_db_cleanup_timer->start(drive_db_cleanup_period_ms, drive_db_cleanup_timer_tick);
}

void pid_validation_timer_tick() {
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READONLY);
  uint64_t stored = 0;
  bool present = DriveDB::get_client_pid(txn, &stored);
  DriveDB::txn_abort(&txn);
  if (present && stored != own_pid) {
    spdlog::critical("Another VemraFS instance has taken over (DB PID: {}, our PID: {}). Shutting down.", stored,
                     own_pid);
    stop();
  } else if (!present && !IPC::republish_server_address()) {
    // Nobody could find this daemon any more, and a start would run a
    // second one on the same database.
    spdlog::critical("The daemon's address was removed and cannot be stored again. Shutting down.");
    stop();
  }
  if (pid_validation_timer) pid_validation_timer->start(pid_validation_period_ms, pid_validation_timer_tick);
}

void heap_release_timer_tick() {
  release_free_heap_memory();
  if (heap_release_timer) heap_release_timer->start(HEAP_RELEASE_PERIOD_MS, heap_release_timer_tick);
}

}  // namespace global

// vemrafs-mount-fixture: mounts one drive of the loopback test server for
// end-to-end tests, until the daemon can do it itself (the daemon's mount
// commands retire this tool).
//
// It makes a temporary drive database (or uses --db), gives the machine an
// identity, configures one drive on the server (--server ORIGIN, the drive
// path e2e/<NAME> unless --drive-path says otherwise), starts the services
// through services_start, which logs in through the server's "basic"
// scheme, syncs the drive over its connection, and mounts it below --base
// as NAME. It prints "mounted at <path>" and every later status change as
// "mount state <n>", and stays until SIGINT or SIGTERM, or until the volume
// is unmounted; then it tears down, prints "drive flags 0x<flags>" (the
// drive's stored flags after the teardown) and exits 0. Failures print
// "mount fixture: <reason>" and exit 1.
//
// "--probe DIR" only mounts and unmounts an empty FUSE volume at DIR: exit
// 0 when FUSE works here.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/signal_set.hpp>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "abstract/types/machine_id.h"
#include "common/db/drive_db.h"
#include "common/db/drive_state_builder.h"
#include "common/event_emitter.h"
#include "common/http2/http_config.h"
#include "common/io_context.h"
#include "common/os/os_random.h"
#include "vemrafs/drive/drive_connection.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/fuse_library.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/mounts_manager.h"
#include "vemrafs/services.h"

namespace {

constexpr const char kUsage[] =
    "usage: %s --server ORIGIN --drive NAME [options]\n"
    "  --server ORIGIN     the test server, e.g. http://127.0.0.1:4000\n"
    "  --drive NAME        the volume name (and the drive path e2e/NAME)\n"
    "  --drive-path PATH   the drive's path on the server instead\n"
    "  --user USER         the user logged in (default e2e@example.com)\n"
    "  --base DIR          where the volume is mounted (default: the mount base setting)\n"
    "  --read-only         mount the drive read-only\n"
    "  --db DIR            the drive database (default: a temporary one, removed at exit)\n"
    "  --mount-log FILE    write the mount-event log there\n"
    "  --db-setting NAME=VALUE  store a database setting before the start (may repeat):\n"
    "                      max_cache_size (MiB), cache_clear_ratio, cache_clean_interval (ms),\n"
    "                      max_recv_speed_large, max_send_speed_large (bytes/s), cache_root_dir\n"
    "  --http FIELD=VALUE  set an HttpConfig field (may repeat)\n"
    "  --sync-timeout S    seconds the first sync may take (default 60)\n"
    "   or: %s --probe DIR\n"
    "  mounts and unmounts an empty FUSE volume at DIR\n";

constexpr uint32_t kDrive = 1;
constexpr int kDefaultSyncTimeoutSeconds = 60;
// How long the drive connection may take to close at the end.
constexpr std::chrono::seconds kCloseLimit{10};

struct Options {
  std::string server;
  std::string drive_name;
  std::string drive_path;
  std::string user = "e2e@example.com";
  std::string base;
  bool read_only = false;
  std::string db_dir;
  std::string mount_log;
  std::vector<std::string> db_settings;
  int sync_timeout_seconds = kDefaultSyncTimeoutSeconds;
  std::string probe_dir;
};

void fail(const std::string& reason) { std::fprintf(stderr, "mount fixture: %s\n", reason.c_str()); }

// ---- HttpConfig settings by name ------------------------------------------

using FieldSetter = std::function<bool(const std::string&)>;

template <typename T>
FieldSetter setter_of(HttpConfigField<T>* field) {
  return [field](const std::string& text) {
    char* end = nullptr;
    errno = 0;
    if constexpr (std::is_same_v<T, double>) {
      double value = std::strtod(text.c_str(), &end);
      if (end == text.c_str() || *end != '\0' || errno != 0) return false;
      field->store(value);
    } else {
      long long value = std::strtoll(text.c_str(), &end, 10);
      if (end == text.c_str() || *end != '\0' || errno != 0) return false;
      field->store(static_cast<T>(value));
    }
    return true;
  };
}

const std::map<std::string, FieldSetter>& http_fields() {
  static const std::map<std::string, FieldSetter> fields = [] {
    HttpConfig& c = g_http_config;
    std::map<std::string, FieldSetter> m;
#define VEMRAFS_HTTP_FIELD(name) m[#name] = setter_of(&c.name);
    VEMRAFS_HTTP_FIELD(max_connections)
    VEMRAFS_HTTP_FIELD(max_concurrent_downloads)
    VEMRAFS_HTTP_FIELD(max_concurrent_uploads)
    VEMRAFS_HTTP_FIELD(low_speed_time_sec)
    VEMRAFS_HTTP_FIELD(low_speed_limit_bytes)
    VEMRAFS_HTTP_FIELD(max_retries)
    VEMRAFS_HTTP_FIELD(retry_base_delay_ms)
    VEMRAFS_HTTP_FIELD(retry_max_delay_ms)
    VEMRAFS_HTTP_FIELD(retry_max_overload_backoff_ms)
    VEMRAFS_HTTP_FIELD(file_stream_threads)
    VEMRAFS_HTTP_FIELD(warmup_chunk_small)
    VEMRAFS_HTTP_FIELD(warmup_chunk_large)
    VEMRAFS_HTTP_FIELD(small_file_threshold)
    VEMRAFS_HTTP_FIELD(small_file_bulk_chunk)
    VEMRAFS_HTTP_FIELD(seed_chunk)
    VEMRAFS_HTTP_FIELD(max_doublings)
    VEMRAFS_HTTP_FIELD(seq_tolerance)
    VEMRAFS_HTTP_FIELD(prefetch_trigger_distance_bytes)
    VEMRAFS_HTTP_FIELD(parallel_prefetches)
    VEMRAFS_HTTP_FIELD(min_chunk_size)
    VEMRAFS_HTTP_FIELD(max_chunk_size)
    VEMRAFS_HTTP_FIELD(ewma_alpha)
    VEMRAFS_HTTP_FIELD(aimd_floor)
    VEMRAFS_HTTP_FIELD(aimd_additive_increase)
    VEMRAFS_HTTP_FIELD(aimd_successes_to_grow)
    VEMRAFS_HTTP_FIELD(aimd_initial_uploads)
    VEMRAFS_HTTP_FIELD(aimd_initial_downloads)
    VEMRAFS_HTTP_FIELD(fuse_read_error_timeout_ms)
    VEMRAFS_HTTP_FIELD(fuse_read_active_timeout_ms)
    VEMRAFS_HTTP_FIELD(presign_request_timeout_ms)
    VEMRAFS_HTTP_FIELD(download_active_expiry_ms)
    VEMRAFS_HTTP_FIELD(rate_limit_backoff_base_ms)
    VEMRAFS_HTTP_FIELD(rate_limit_backoff_max_ms)
#undef VEMRAFS_HTTP_FIELD
    return m;
  }();
  return fields;
}

bool apply_http_setting(const std::string& setting) {
  size_t equals = setting.find('=');
  if (equals == std::string::npos) return false;
  auto found = http_fields().find(setting.substr(0, equals));
  return found != http_fields().end() && found->second(setting.substr(equals + 1));
}

// ---- Options ----------------------------------------------------------------

bool parse_options(int argc, char** argv, Options* out) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--read-only") {
      out->read_only = true;
      continue;
    }
    if (!has_value) return false;
    std::string value = argv[++i];
    if (arg == "--server") {
      out->server = value;
    } else if (arg == "--drive") {
      out->drive_name = value;
    } else if (arg == "--drive-path") {
      out->drive_path = value;
    } else if (arg == "--user") {
      out->user = value;
    } else if (arg == "--base") {
      out->base = value;
    } else if (arg == "--db") {
      out->db_dir = value;
    } else if (arg == "--mount-log") {
      out->mount_log = value;
    } else if (arg == "--db-setting") {
      out->db_settings.push_back(value);
    } else if (arg == "--http") {
      if (!apply_http_setting(value)) {
        fail("unknown HttpConfig field or bad value: " + value);
        return false;
      }
    } else if (arg == "--sync-timeout") {
      out->sync_timeout_seconds = std::atoi(value.c_str());
    } else if (arg == "--probe") {
      out->probe_dir = value;
    } else {
      return false;
    }
  }
  if (!out->probe_dir.empty()) return true;
  if (out->drive_path.empty()) out->drive_path = "e2e/" + out->drive_name;
  while (!out->server.empty() && out->server.back() == '/') out->server.pop_back();
  return !out->server.empty() && !out->drive_name.empty() && out->sync_timeout_seconds > 0;
}

// ---- The probe ----------------------------------------------------------------

int run_probe(const std::string& dir) {
  MountContext::driver = MountContext::DRIVER_FUSE;
  if (!fuse_library_load()) {
    fail("the FUSE library cannot be loaded");
    return 1;
  }
  std::vector<std::string> arguments = {"vemrafs-probe", dir, "-o", "fsname=probe", "-o", "subtype=vemrafs-probe"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(arguments.size()), argv.data());
  char* mount_point = nullptr;
  int result = 1;
  if (fuse_parse_cmdline(&args, &mount_point, nullptr, nullptr) != -1) {
    struct fuse_chan* channel = fuse_mount(mount_point, &args);
    if (channel != nullptr) {
      fuse_unmount(mount_point, channel);
      result = 0;
    }
    fuse_opt_free_args(&args);
  }
  std::free(mount_point);
  if (result != 0) fail("probe mount at " + dir + " failed");
  return result;
}

// ---- The database -------------------------------------------------------------

bool open_database(const std::string& dir, DriveDB* db) {
  bool exists = std::filesystem::exists(dir + "/data.mdb");
  uint8_t flags = DriveDB::OPEN_KIND_DEFAULT | (exists ? 0 : GenericDB::OPEN_CREATE);
  GenericDB::OpenResult result = DriveDB::open(OSPath(dir.size(), dir.c_str()), flags, db);
  if (result != GenericDB::SUCCESS) {
    fail("cannot open the database at " + dir + ": " + GenericDB::open_result_to_string(result));
    return false;
  }
  return true;
}

// Stores one "NAME=VALUE" database setting; false when the name is unknown
// or the value does not parse.
bool store_db_setting(DriveDB::Txn txn, const std::string& setting) {
  size_t equals = setting.find('=');
  if (equals == std::string::npos) return false;
  std::string name = setting.substr(0, equals);
  std::string value = setting.substr(equals + 1);
  char* end = nullptr;
  errno = 0;
  if (name == "cache_root_dir") return DriveDB::set_cache_root_dir(txn, str(value));
  if (name == "cache_clear_ratio") {
    double ratio = std::strtod(value.c_str(), &end);
    return end != value.c_str() && *end == '\0' && errno == 0 && DriveDB::set_cache_clear_ratio(txn, ratio);
  }
  long long number = std::strtoll(value.c_str(), &end, 10);
  if (end == value.c_str() || *end != '\0' || errno != 0 || number < 0) return false;
  if (name == "max_cache_size") return DriveDB::set_max_cache_size(txn, static_cast<uint64_t>(number));
  if (name == "cache_clean_interval") return DriveDB::set_cache_clean_interval(txn, number);
  if (name == "max_recv_speed_large") return DriveDB::set_max_recv_speed_large(txn, number);
  if (name == "max_send_speed_large") return DriveDB::set_max_send_speed_large(txn, number);
  return false;
}

// Gives a new database a machine id and seed, reads the id, and configures
// the drive (to be mounted, not read-only yet: a read-only drive does not
// sync) unless it is there.
bool prepare_database(const Options& options) {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  bool ok = true;
  if (!DriveDB::get_machine_id(txn, &global::machine_id)) {
    random_bytes(global::machine_id.bytes, sizeof global::machine_id.bytes);
    ok = ok && DriveDB::set_machine_id(txn, global::machine_id);
  }
  ConstArray<unsigned char> seed;
  if (!DriveDB::get_machine_seed(txn, &seed)) {
    unsigned char fresh[32];
    random_bytes(fresh, sizeof fresh);
    ok = ok && DriveDB::set_machine_seed(txn, {sizeof fresh, fresh});
  }
  for (const std::string& setting : options.db_settings) {
    if (ok && !store_db_setting(txn, setting)) {
      fail("unknown database setting or bad value: " + setting);
      ok = false;
    }
  }
  Allocator allocator;
  if (ok && DriveDB::lookup_drive(txn, kDrive, &allocator) == nullptr) {
    std::string remote = options.server + "/" + options.drive_path;
    DriveStateBuilder builder(&allocator);
    builder.set_drive_number(kDrive)
        .set_remote_uri(str(remote))
        .set_user(str(options.user))
        .set_mount_name(str(options.drive_name))
        .set_mounted(true);
    ok = ok && DriveDB::insert_drive(txn, builder.finish());
  }
  if (ok) ok = DriveDB::txn_commit(&txn);
  DriveDB::txn_abort(&txn);
  if (!ok) fail("cannot prepare the database");
  return ok;
}

const DriveState* read_drive(Allocator* allocator) {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  const DriveState* drive = DriveDB::lookup_drive(txn, kDrive, allocator);
  DriveDB::txn_abort(&txn);
  return drive;
}

bool set_read_only() {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  Allocator allocator;
  const DriveState* stored = DriveDB::lookup_drive(txn, kDrive, &allocator);
  bool ok = stored != nullptr;
  if (ok) {
    DriveStateBuilder builder(&allocator);
    ok = DriveDB::insert_drive(txn, builder.set_read_only(true).copy_rest_from(stored).finish()) &&
         DriveDB::txn_commit(&txn);
  }
  DriveDB::txn_abort(&txn);
  return ok;
}

// ---- The main loop ---------------------------------------------------------------

// Runs the main loop until done() holds or the limit passes; false then,
// and false at once after SIGINT or SIGTERM unless the wait is part of
// the way down.
enum class OnSignal { GIVE_UP, GO_ON };
template <typename Predicate>
bool pump_until(Predicate done, std::chrono::steady_clock::duration limit, OnSignal on_signal = OnSignal::GIVE_UP) {
  if (context.stopped()) context.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (on_signal == OnSignal::GIVE_UP && global::is_stopping()) return false;
    if (io_context_poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The drive is idle on a head that it pulled from the server.
bool synced(DriveConnection* connection) {
  if (connection->status() != DriveConnection::Status::IDLE) return false;
  Allocator allocator;
  const DriveState* drive = read_drive(&allocator);
  return drive != nullptr && drive->root_ino != 0 && !ObjectIdV1::equal(drive->local_head, ObjectIdV1{}) &&
         ObjectIdV1::equal(drive->local_head, drive->remote_head);
}

void close_connection(DriveConnection* connection) {
  if (connection == nullptr) return;
  connection->close(DriveConnection::Status::DISCONNECTING);
  pump_until([&] { return connection->status() == DriveConnection::Status::INITIAL; }, kCloseLimit, OnSignal::GO_ON);
  if (connection->status() != DriveConnection::Status::INITIAL) {
    fail("the drive connection did not close; left as it is");
    return;
  }
  DriveConnection::destroy(connection);
}

// Set when the drive's volume is gone. Main loop.
bool unmounted = false;

// Prints every status change of the drive's Mount.
void report_mount_state(const MountStateChangeEvent& event) {
  if (event.drive_number != kDrive) return;
  std::printf("mount state %d\n", event.status);
  std::fflush(stdout);
  if (event.status == MountStatus::UNMOUNTED) unmounted = true;
}

// Syncs the drive, then mounts it; the connection stays open (null for a
// read-only drive) in *connection. False after a failure (reported).
bool sync_and_mount(const Options& options, DriveConnection** connection) {
  *connection = DriveConnection::init(kDrive);
  if (!(*connection)->connect()) {
    fail("the drive cannot connect");
    return false;
  }
  if (!pump_until([&] { return synced(*connection); }, std::chrono::seconds(options.sync_timeout_seconds))) {
    fail("the drive did not sync within " + std::to_string(options.sync_timeout_seconds) + " s");
    return false;
  }
  if (options.read_only) {
    close_connection(*connection);
    *connection = nullptr;
    if (!set_read_only()) {
      fail("cannot mark the drive read-only");
      return false;
    }
  }
  if (!MountsManager::mount(kDrive, str(options.drive_name), str(options.base))) {
    fail("the mount could not be created");
    return false;
  }
  pump_until([] { return MountsManager::is_mounted(kDrive) || !MountsManager::knows_about(kDrive); },
             std::chrono::seconds(30));
  if (!MountsManager::is_mounted(kDrive)) {
    fail("the volume did not mount");
    return false;
  }
  return true;
}

int run_fixture(const Options& options) {
  std::string db_dir = options.db_dir;
  bool temporary_db = db_dir.empty();
  if (temporary_db) {
    char pattern[] = "/tmp/vemrafs-mount-fixture-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      fail("cannot make a temporary directory");
      return 1;
    }
    db_dir = pattern;
  } else {
    ::mkdir(db_dir.c_str(), 0700);
  }
  DriveDB db;
  if (!open_database(db_dir, &db)) return 1;
  global::db = &db;
  global::user_agent = "vemrafs-mount-fixture";
  global::machine_description = "mount fixture";

  int exit_code = 1;
  int listener = EventEmitter<MOUNT_STATE_CHANGE, MountStateChangeEvent>::add_listener(&report_mount_state);
  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([](const std::error_code& error, int) {
    if (!error) global::stop();
  });

  ServicesOptions services;
  services.database_dir = OSPath(db_dir.size(), db_dir.c_str());
  services.mount_log_file = OSPath(options.mount_log.size(), options.mount_log.c_str());
  services.mount_driver = MountsManager::FUSE;
  DriveConnection* connection = nullptr;
  if (!prepare_database(options)) {
    // nothing started
  } else if (!services_start(services)) {
    fail("the services did not start");
  } else {
    if (sync_and_mount(options, &connection)) {
      std::printf("mounted at %s\n", MountsManager::find(kDrive)->mount_path.c_str());
      std::fflush(stdout);
      while (!unmounted && !global::is_stopping()) {
        if (io_context_run_one() == 0) break;
      }
      exit_code = 0;
    }
    close_connection(connection);
    if (context.stopped()) context.restart();
    services_teardown();
  }
  signals.cancel();
  EventEmitter<MOUNT_STATE_CHANGE, MountStateChangeEvent>::remove_listener(listener);

  Allocator allocator;
  if (const DriveState* drive = read_drive(&allocator)) {
    std::printf("drive flags 0x%x\n", drive->flags);
    std::fflush(stdout);
  }
  global::db = nullptr;
  GenericDB::close(&db);
  if (temporary_db) {
    std::error_code ignored;
    std::filesystem::remove_all(db_dir, ignored);
  }
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    std::fprintf(stderr, kUsage, argv[0], argv[0]);
    return 1;
  }
  // Writes to a closed socket are reported as errors, not as signals.
  ::signal(SIGPIPE, SIG_IGN);
  if (!options.probe_dir.empty()) return run_probe(options.probe_dir);
  return run_fixture(options);
}

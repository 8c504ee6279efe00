// vemrafs-mount-fixture: mounts one drive of the loopback test server for
// end-to-end tests, until the daemon's own mount commands retire it.
//
// It makes a temporary drive database (or uses --db), gives the machine an
// identity, configures one drive on the server (--server ORIGIN, the drive
// path e2e/<NAME> unless --drive-path says otherwise) to be mounted below
// --base as NAME, and runs the daemon (global::main) on it with the FUSE
// driver, quitting when the volume is unmounted. The daemon's
// reconciliation connects the drive, whose connection logs in through the
// server's "basic" scheme and syncs it; once it is in step with the
// server, the fixture flags it for mounting (read-only with --read-only:
// a read-only drive does not sync, so the flag follows the sync) and the
// reconciliation mounts it. It prints "mounted at <path>" and every status
// change of the volume as "mount state <n>", and stays until SIGINT or
// SIGTERM, or until the volume is unmounted; then the daemon tears down,
// the fixture prints "drive flags 0x<flags>" (the drive's stored flags
// after the teardown) and exits 0. Failures print "mount fixture:
// <reason>" and exit 1.
//
// With --subdrive-paths P,... the drive logs in with a token asked for
// those paths (a sub-drive), so the server sends, and accepts, only them;
// a drive token stored by an earlier run is dropped first, so that the
// paths always take effect.
// Every UNSAFE_NAME_WARNING (event 23) is printed as
// "unsafe name warning drive=<n> op="<op>" basename="<name>"
// parent_path="<path>"".
//
// SIGUSR1 prints the cache manager's state between the lines "cache
// state" and "end of cache state" (a test aid until the daemon's cache
// command can show it).
//
// "--pin PATH" (may repeat) pins PATH of the drive ('/' between names)
// once the volume is mounted, through the pin command's own code, and
// prints "pinned PATH"; each SIGUSR2 unpins them all (printing "unpinned
// PATH") or pins them again, in turn.
//
// "--probe DIR" only mounts and unmounts an empty FUSE volume at DIR: exit
// 0 when FUSE works here.

#include "mount_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// After the standard headers: asio picks its allocation functions from
// what they define, and every file must pick the same ones.
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "abstract/types/machine_id.h"
#include "common/db/drive_db.h"
#include "common/db/drive_state_builder.h"
#include "common/event_emitter.h"
#include "common/http2/http_config.h"
#include "common/io_context.h"
#include "common/os/os_random.h"
#include "common/types/unsafe_name_warning_event.h"
#include "vemrafs/auth/auth.h"
#include "vemrafs/cache/cache_manager.h"
#include "vemrafs/commands/command_lookup.h"
#include "vemrafs/commands/command_pin.h"
#include "vemrafs/daemon/daemon.h"
#include "vemrafs/drive/drive_connection.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/fuse_library.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/mounts_manager.h"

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
    "  --subdrive-paths P,...  log in as a sub-drive of these paths\n"
    "  --pin PATH          pin PATH of the drive once mounted (may repeat); SIGUSR2 unpins or pins again\n"
    "   or: %s --probe DIR\n"
    "  mounts and unmounts an empty FUSE volume at DIR\n";

constexpr uint32_t kDrive = 1;
constexpr int kDefaultSyncTimeoutSeconds = 60;
// How long the volume may take to mount once the drive is flagged.
constexpr std::chrono::seconds kMountLimit{30};
// How often the fixture looks at the drive while it waits.
constexpr std::chrono::milliseconds kWatchPeriod{10};

struct FixtureOptions {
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
  std::vector<std::string> subdrive_paths;
  std::vector<std::string> pins;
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

bool parse_options(int argc, char** argv, FixtureOptions* out) {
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
    } else if (arg == "--subdrive-paths") {
      for (size_t start = 0; start <= value.size();) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        if (comma > start) out->subdrive_paths.push_back(value.substr(start, comma - start));
        start = comma + 1;
      }
      if (out->subdrive_paths.empty()) return false;
    } else if (arg == "--probe") {
      out->probe_dir = value;
    } else if (arg == "--pin") {
      out->pins.push_back(value);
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

// Gives a new database a machine id and seed and configures the drive:
// to be mounted below the base under its name, but not flagged for
// mounting nor read-only yet (the flags follow the first sync). A drive
// already there keeps its state and gets the same treatment.
bool prepare_database(const FixtureOptions& options) {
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
  if (ok) {
    const DriveState* stored = DriveDB::lookup_drive(txn, kDrive, &allocator);
    DriveStateBuilder builder(&allocator);
    builder.set_mounted(false).set_read_only(false).set_mount_path(str(options.base));
    if (stored != nullptr) {
      builder.copy_rest_from(stored);
    } else {
      std::string remote = options.server + "/" + options.drive_path;
      builder.set_drive_number(kDrive)
          .set_remote_uri(str(remote))
          .set_user(str(options.user))
          .set_mount_name(str(options.drive_name));
    }
    ok = DriveDB::insert_drive(txn, builder.finish());
  }
  if (ok) ok = DriveDB::txn_commit(&txn);
  DriveDB::txn_abort(&txn);
  if (!ok) fail("cannot prepare the database");
  return ok;
}

// Forgets the drive token a run of the database stored (none: nothing).
bool drop_drive_token(const FixtureOptions& options) {
  std::string remote = options.server + "/" + options.drive_path;
  const Token* stored = nullptr;
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  bool exists = Auth::get_token(txn, str(Auth::DRIVE_TOKEN_TYPE), str(remote), &stored) || stored != nullptr;
  DriveDB::txn_abort(&txn);
  if (exists && !Auth::del_token(str(Auth::DRIVE_TOKEN_TYPE), str(remote))) {
    fail("cannot drop the stored drive token");
    return false;
  }
  return true;
}

const DriveState* read_drive(Allocator* allocator) {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  const DriveState* drive = DriveDB::lookup_drive(txn, kDrive, allocator);
  DriveDB::txn_abort(&txn);
  return drive;
}

// Flags the drive for mounting (and read-only when asked) and tells the
// reconciliation, which mounts it.
bool flag_for_mounting(bool read_only) {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  Allocator allocator;
  const DriveState* stored = DriveDB::lookup_drive(txn, kDrive, &allocator);
  bool ok = stored != nullptr;
  if (ok) {
    DriveStateBuilder builder(&allocator);
    ok = DriveDB::insert_drive(txn, builder.set_mounted(true).set_read_only(read_only).copy_rest_from(stored).finish()) &&
         DriveDB::txn_commit(&txn);
  }
  DriveDB::txn_abort(&txn);
  if (ok) EventEmitterBase::get(CONFIG_CHANGE)->dispatch_event({});
  return ok;
}

// The drive's connection is idle on a head that it pulled from the server.
bool synced() {
  auto found = global::drive_connections.find(kDrive);
  if (found == global::drive_connections.end() || found->second->status() != DriveConnection::Status::IDLE) {
    return false;
  }
  Allocator allocator;
  const DriveState* drive = read_drive(&allocator);
  return drive != nullptr && drive->root_ino != 0 && !ObjectIdV1::equal(drive->local_head, ObjectIdV1{}) &&
         ObjectIdV1::equal(drive->local_head, drive->remote_head);
}

// Prints every status change of the drive's Mount.
void report_mount_state(const MountStateChangeEvent& event) {
  if (event.drive_number != kDrive) return;
  std::printf("mount state %d\n", event.status);
  std::fflush(stdout);
}

// Prints every unsafe-name warning of the daemon's mounts.
void report_unsafe_name(const UnsafeNameWarningEvent* event) {
  ConstArray<unsigned char> bytes{event->record_size, reinterpret_cast<const unsigned char*>(event)};
  if (!UnsafeNameWarningEvent::is_valid(event, bytes)) {
    std::printf("unsafe name warning (invalid record)\n");
  } else {
    auto text = [&](size_t index) { return std::string(to_string_view(event->texts[index].get())); };
    std::printf("unsafe name warning drive=%u op=\"%s\" basename=\"%s\" parent_path=\"%s\"\n", event->drive_number,
                text(UnsafeNameWarningEvent::OP).c_str(), text(UnsafeNameWarningEvent::BASENAME).c_str(),
                text(UnsafeNameWarningEvent::PARENT_PATH).c_str());
  }
  std::fflush(stdout);
}

// ---- Pins (--pin, SIGUSR2) ---------------------------------------------------

// The inode at path of the drive, resolved as fs:lookup does; 0 when the
// drive or a name is missing.
uint64_t ino_at_path(const std::string& path) {
  Allocator allocator;
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  const DriveState* drive = DriveDB::lookup_drive(txn, kDrive, &allocator);
  uint64_t ino = 0;
  if (drive == nullptr || drive->root_ino == 0 ||
      !CommandLookup::resolve(txn, &allocator, drive->root_ino, {path.size(), path.data()}, &ino, nullptr)) {
    ino = 0;
  }
  DriveDB::txn_abort(&txn);
  return ino;
}

// Pins or unpins each path with the pin command's add and remove and says
// so; false when a path is not on the drive or the command fails.
bool set_pins(const std::vector<std::string>& paths, bool pinned) {
  for (const std::string& path : paths) {
    uint64_t ino = ino_at_path(path);
    if (ino == 0) {
      fail("cannot " + std::string(pinned ? "pin " : "unpin ") + path + ": not on the drive");
      return false;
    }
    Allocator allocator;
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
    const ConstArray<uint64_t> inos{1, &ino};
    CommandResult result = pinned ? CommandPin::add(&allocator, txn, inos) : CommandPin::remove(&allocator, txn, inos);
    if (result.code != 0) {
      fail("cannot " + std::string(pinned ? "pin " : "unpin ") + path + ": " +
           std::string(to_string_view(result.message)));
      return false;
    }
    std::printf("%s %s\n", pinned ? "pinned" : "unpinned", path.c_str());
    std::fflush(stdout);
  }
  return true;
}

// Never destroyed, like the dump signal below.
asio::signal_set* unpin_signal = nullptr;

void wait_for_unpin_signal(const std::vector<std::string>& paths, bool pinned) {
  unpin_signal->async_wait([paths, pinned](const asio::error_code& error, int) {
    if (error) return;
    set_pins(paths, !pinned);
    wait_for_unpin_signal(paths, !pinned);
  });
}

void install_unpin_signal(const std::vector<std::string>& paths) {
  if (unpin_signal || paths.empty()) return;
  unpin_signal = new asio::signal_set(context, SIGUSR2);
  wait_for_unpin_signal(paths, true);
}

// Follows the running daemon on its main loop: waits for the first sync,
// flags the drive for mounting, waits for the volume and prints where it
// is. A wait that runs out is reported and stops the daemon. Its handlers
// share its ownership, so one still queued once the daemon has returned
// finds it finished and does nothing.
class Watch : public std::enable_shared_from_this<Watch> {
 public:
  explicit Watch(const FixtureOptions& options) : options_(options), timer_(context) {}

  // Posted before the daemon runs: the first look comes with its loop.
  void arm() {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(options_.sync_timeout_seconds);
    io_context_post([self = shared_from_this()] { self->look(); });
  }
  void finish() {
    finished_ = true;
    timer_.cancel();
  }
  bool mounted() const { return phase_ == Phase::MOUNTED; }

 private:
  enum class Phase { SYNCING, MOUNTING, MOUNTED };

  void look() {
    if (finished_ || global::is_stopping()) return;
    if (phase_ == Phase::SYNCING && synced()) {
      if (!flag_for_mounting(options_.read_only)) return give_up("cannot flag the drive for mounting");
      phase_ = Phase::MOUNTING;
      deadline_ = std::chrono::steady_clock::now() + kMountLimit;
    }
    if (phase_ == Phase::MOUNTING && MountsManager::is_mounted(kDrive)) {
      phase_ = Phase::MOUNTED;
      std::printf("mounted at %s\n", MountsManager::find(kDrive)->mount_path.c_str());
      std::fflush(stdout);
      if (!set_pins(options_.pins, true)) global::stop();
      return;
    }
    if (std::chrono::steady_clock::now() > deadline_) {
      return give_up(phase_ == Phase::SYNCING
                         ? "the drive did not sync within " + std::to_string(options_.sync_timeout_seconds) + " s"
                         : std::string("the volume did not mount"));
    }
    timer_.expires_after(kWatchPeriod);
    timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (!error) self->look();
    });
  }

  void give_up(const std::string& reason) {
    fail(reason);
    global::stop();
  }

  const FixtureOptions options_;
  asio::steady_timer timer_;
  Phase phase_ = Phase::SYNCING;
  bool finished_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

// ---- The cache state on SIGUSR1 ------------------------------------------

// Never destroyed, like the daemon's stop signals: the main loop may be gone
// first when the process exits.
asio::signal_set* dump_signal = nullptr;

void wait_for_dump_signal() {
  dump_signal->async_wait([](const asio::error_code& error, int) {
    if (error) return;
    std::printf("cache state\n");
    CacheState::dump_state(CacheManager::state);
    std::printf("end of cache state\n");
    std::fflush(stdout);
    wait_for_dump_signal();
  });
}

void install_dump_signal() {
  if (dump_signal) return;
  dump_signal = new asio::signal_set(context, SIGUSR1);
  wait_for_dump_signal();
}

// The daemon on the prepared database until it stops; true when the volume
// was mounted and the daemon stopped cleanly.
bool run_daemon(const FixtureOptions& options) {
  install_dump_signal();
  install_unpin_signal(options.pins);
  int listener = EventEmitter<MOUNT_STATE_CHANGE, MountStateChangeEvent>::add_listener(&report_mount_state);
  int unsafe_listener = EventEmitter<UNSAFE_NAME_WARNING, UnsafeNameWarningEvent>::add_listener(&report_unsafe_name);
  global::RunFlags flags = global::RUN_FLAGS_DEFAULT | global::RUN_FLAG_QUIT_ON_UNMOUNT;
  if (!options.subdrive_paths.empty()) {
    global::test_subdrive_paths = options.subdrive_paths;
    flags |= global::RUN_FLAG_TEST_SUBDRIVE;
  }
  auto watch = std::make_shared<Watch>(options);
  watch->arm();
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  OSPath mount_log(options.mount_log.size(), options.mount_log.c_str());
  bool failed = global::main(&txn, flags, mount_log, MountsManager::FUSE);
  watch->finish();
  EventEmitter<MOUNT_STATE_CHANGE, MountStateChangeEvent>::remove_listener(listener);
  EventEmitter<UNSAFE_NAME_WARNING, UnsafeNameWarningEvent>::remove_listener(unsafe_listener);
  if (failed) {
    fail("the daemon did not start");
  } else if (!watch->mounted()) {
    fail("stopped before the volume was mounted");
  }
  return !failed && watch->mounted();
}

int run_fixture(const FixtureOptions& options) {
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

  bool ok = prepare_database(options) && (options.subdrive_paths.empty() || drop_drive_token(options)) &&
            run_daemon(options);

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
  return ok ? 0 : 1;
}

}  // namespace

int mount_fixture_main(int argc, char** argv) {
  FixtureOptions options;
  if (!parse_options(argc, argv, &options)) {
    std::fprintf(stderr, kUsage, argv[0], argv[0]);
    return 1;
  }
  // Writes to a closed socket are reported as errors, not as signals.
  ::signal(SIGPIPE, SIG_IGN);
  if (!options.probe_dir.empty()) return run_probe(options.probe_dir);
  return run_fixture(options);
}

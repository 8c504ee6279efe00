#include "vemrafs/services.h"

#include <string>

#include <spdlog/spdlog.h>

#include "abstract/types/machine_id.h"
#include "common/db/drive_db.h"
#include "common/file_io/file_io.h"
#include "common/http2/file_stream.h"
#include "common/http2/http2.h"
#include "vemrafs/auth/auth.h"
#include "vemrafs/auth/auth_http_http2.h"
#include "vemrafs/auth/database_auth_drives.h"
#include "vemrafs/cache/cache_manager.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/mounts_manager.h"
#include "vemrafs/mount/node_handle.h"
#include "vemrafs/mount/volume_icon.h"
#include "vemrafs/network/downloader.h"
#include "vemrafs/transfers/transfers_manager.h"
#include "vemrafs/transfers/uploader.h"

namespace {

// How far the start-up got; the teardown takes down exactly that much.
enum class Stage {
  NONE,
  FILE_IO,
  MOUNT_LOG,
  MOUNTS,
  FILE_STREAMS,
  HTTP,
  AUTH,
  CACHE,
  TRANSFERS,
  DOWNLOADER,
};

Stage stage = Stage::NONE;

// What authentication talks through and reads its drives from.
AuthHttpHttp2 auth_http;
DatabaseAuthDrives auth_drives;

// The cache's data root: the database's cache_root_dir, else the database
// directory.
std::string data_root_of(OSPath database_dir) {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  ConstArray<char> stored;
  std::string root(database_dir.data, database_dir.size);
  if (DriveDB::get_cache_root_dir(txn, &stored) && stored.size != 0) root.assign(stored.data, stored.size);
  DriveDB::txn_abort(&txn);
  return root;
}

// The stored download and upload speed limits, each only when present.
void apply_speed_limits() {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  int64_t bytes_per_second = 0;
  if (DriveDB::get_max_recv_speed_large(txn, &bytes_per_second)) Http2::set_download_speed_limit(bytes_per_second);
  if (DriveDB::get_max_send_speed_large(txn, &bytes_per_second)) Http2::set_upload_speed_limit(bytes_per_second);
  DriveDB::txn_abort(&txn);
}

bool start_cache_storage(OSPath database_dir) {
  std::string data_root = data_root_of(database_dir);
  if (!FileIO::init(database_dir, OSPath(data_root.size(), data_root.c_str()), global::machine_id)) {
    FileIO::logger->error("failed to init FileIO (meta_root='{}', data_root='{}')",
                          std::string(database_dir.data, database_dir.size), data_root);
    return false;
  }
  return true;
}

bool open_mount_log(OSPath mount_log_file) {
  if (mount_log_file.empty()) return true;
  if (!global::mount_event_stream.open(mount_log_file)) {
    spdlog::critical("Failed to create mount log file");
    return false;
  }
  return true;
}

bool start_http() {
  if (!Http2::init()) {
    spdlog::critical("Http2::init failed; HTTP layer unavailable");
    return false;
  }
  Http2::set_default_user_agent({global::user_agent.size(), global::user_agent.data()});
  apply_speed_limits();
  return true;
}

bool run_start_up(const ServicesOptions& options) {
  // Before any drive gets its local head, which places the icon in a new
  // root; registered once per process, nothing to take down.
  volume_icon_register();
  // Each step records its stage only once it has succeeded.
  if (!start_cache_storage(options.database_dir)) return false;
  stage = Stage::FILE_IO;
  if (!open_mount_log(options.mount_log_file)) return false;
  stage = Stage::MOUNT_LOG;

  MountsManager::setup(options.mount_driver);
  stage = Stage::MOUNTS;
  // Its result is not examined: without the pool no file opens, and the
  // open operation answers that itself.
  handle_init_all();

  if (!FileStream::init_all()) {
    spdlog::critical("FileStream::init_all failed");
    return false;
  }
  stage = Stage::FILE_STREAMS;
  if (!start_http()) return false;
  stage = Stage::HTTP;
  Auth::init(&auth_http, &auth_drives);
  stage = Stage::AUTH;

  // Before the transfers manager and the downloader, whose first changes
  // it follows.
  CacheManager::init();
  stage = Stage::CACHE;
  // The upload pipeline's stages, and the downloader as the hasher's source
  // of missing bytes, before the transfers manager starts the hasher.
  install_upload_pipeline();
  if (!TransfersManager::init()) {
    spdlog::critical("TransfersManager::init failed");
    return false;
  }
  stage = Stage::TRANSFERS;
  Downloader::init();
  stage = Stage::DOWNLOADER;
  return true;
}

// Takes down every stage from `from` back to the first, newest first.
void take_down(Stage from) {
  if (from >= Stage::DOWNLOADER) Downloader::destroy();
  if (from >= Stage::TRANSFERS) TransfersManager::destroy();
  if (from >= Stage::CACHE) CacheManager::destroy();
  if (from >= Stage::AUTH) Auth::destroy();
  if (from >= Stage::HTTP) Http2::destroy();
  if (from >= Stage::FILE_STREAMS) FileStream::destroy_all();
  // Again after a full run (nothing then): a failed start-up reaches only
  // this one.
  if (from >= Stage::MOUNTS) MountsManager::teardown();
  if (from >= Stage::MOUNT_LOG) global::mount_event_stream.close();
}

}  // namespace

bool services_start(const ServicesOptions& options) {
  if (run_start_up(options)) return true;
  if (stage >= Stage::FILE_IO) FileIO::shutdown();
  take_down(stage);
  stage = Stage::NONE;
  return false;
}

void services_teardown() {
  if (stage == Stage::NONE) return;
  // The write throttle first, so that no page write waits on the way down.
  FileIO::shutdown();
  // The mounts first (at most 30 s), while everything they use still runs.
  if (stage >= Stage::MOUNTS) MountsManager::teardown();
  take_down(stage);
  stage = Stage::NONE;
}


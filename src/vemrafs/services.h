// The daemon's services, brought up and taken down in one fixed order by
// one function each, so that the daemon's start-up and the tests all run
// the same sequence.
//
// Start-up order: the cache file storage, the mount-event log, the mounts
// manager and the open-file handle pool, the file streams, the HTTP layer
// (with the daemon's user agent and the stored speed limits),
// authentication, the cache manager, the transfers manager (whose refusal
// ends the start-up) and the downloader. Teardown: the cache file storage's
// write throttle, the mounts, the downloader, the transfers manager, the
// cache manager, authentication, the HTTP layer, the file streams, the
// mounts once more, the mount-event log. A start-up that fails takes down
// what it had started, in reverse order, before it returns.
//
// The daemon's own pieces around them (the IPC server, signals, the
// periodic database cleanup and process-id check, the drive connections,
// the main loop) belong to the daemon's start-up, which calls
// services_start.
//
// Thread safety: main thread (the main event loop's), with the loop not
// running. services_start and services_teardown alternate; the pair may
// run any number of times in one process.
#pragma once

#include "common/os/path.h"
#include "vemrafs/mount/mounts_manager.h"

struct ServicesOptions {
  // The database directory: the cache's meta root, and its data root
  // unless the database names another (cache_root_dir).
  OSPath database_dir;
  // Where the mount-event log goes; empty: no log.
  OSPath mount_log_file;
  // The driver that mounts the drives.
  MountsManager::Driver mount_driver = MountsManager::FUSE;
};

// Brings the services up. REQUIRES: global::db open, global::machine_id
// read. False after a failure (logged) with nothing left running.
bool services_start(const ServicesOptions& options);

// Takes down what services_start brought up; nothing when nothing runs.
void services_teardown();

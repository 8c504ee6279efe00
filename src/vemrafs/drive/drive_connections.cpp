/*
 * Brings the running connections and mounts in line with the drives stored in the database. Each
 * pass copies the drive records out of a read transaction, drops connections of drives no longer
 * listed, then settles every drive's connection and, where mounting is possible, its mount. Passes
 * run at start and again, posted to the main loop, after configuration changes and certain
 * connection status changes. Closing can take several passes, since a connection stays in the
 * shared map until it is back in INITIAL and can be destroyed.
 */
#include "vemrafs/drive/drive_connections.h"

#include <algorithm>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/db/drive_db.h"
#include "common/event_emitter.h"
#include "common/io_context.h"
#include "vemrafs/drive/drive_connection_impl.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/mounts_manager.h"

namespace global {
namespace {

// The listener ids mean something only while active is true. The options are kept so that posted
// passes create connections with the same settings as the first one.
struct Listening {
  bool active = false;
  int config_listener = 0;
  int state_listener = 0;
  DriveConnectionOptions options;
};
Listening listening;

// A reconciliation that cannot read the drives stops the daemon.
void post_refresh() {
  // Posting keeps a pass from running inside the event dispatch that asked for it, where it could
  // destroy the very connection reporting its status. The active flag is tested when the posted
  // work runs, because listening may have ended in between.
  io_context_post([] {
    if (listening.active && !refresh_global_state(listening.options)) stop();
  });
}

// Closes the connection unless it is closing already; true when it is
// INITIAL and may be destroyed.
bool close_for_removal(DriveConnection* connection) {
  if (connection->status() == DriveConnection::Status::INITIAL) return true;
  if (connection->status() != DriveConnection::Status::DISCONNECTING) {
    connection->close(DriveConnection::Status::DISCONNECTING);
  }
  // The status is read again because close resets to INITIAL at once when no websocket is open;
  // otherwise the caller has to come back later.
  return connection->status() == DriveConnection::Status::INITIAL;
}

}  // namespace

namespace {

// What the reconciliation needs of one drive, copied out of the read
// transaction (connecting and mounting open transactions of their own).
struct DriveWanted {
  uint32_t number;
  std::string remote_uri;
  uint32_t flags;
  uint64_t root_ino;
  std::string mount_name;
  std::string mount_path;
};

bool read_drives(std::vector<DriveWanted>* out) {
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READONLY);
  Allocator allocator;
  ConstArray<const DriveState*> drives;
  bool read = DriveDB::lookup_all_drives(txn, &allocator, &drives);
  if (read) {
    for (const DriveState* drive : drives) {
      out->push_back({drive->drive_number, std::string(to_string_view(drive->remote_uri.get())), drive->flags,
                      drive->root_ino, std::string(to_string_view(drive->mount_name.get())),
                      std::string(to_string_view(drive->mount_path.get()))});
    }
  }
  // The strings were copied into out before this point, so nothing in the result depends on the
  // transaction or the local allocator.
  DriveDB::txn_abort(&txn);
  return read;
}

// The connection of a drive that is gone from the database is closed, and
// destroyed once it is back in INITIAL.
void drop_connections_of_deleted_drives(const std::vector<DriveWanted>& drives) {
  for (auto it = drive_connections.begin(); it != drive_connections.end();) {
    bool listed = std::any_of(drives.begin(), drives.end(),
                              [&](const DriveWanted& drive) { return drive.number == it->first; });
    if (!listed && close_for_removal(it->second)) {
      DriveConnection::destroy(it->second);
      it = drive_connections.erase(it);
    } else {
      ++it;
    }
  }
}

// One drive's connection: kept while it talks to the drive's remote URI,
// closed when that changed (a later pass replaces it once it is back in
// INITIAL), replaced when it is INITIAL, created when there is none.
void reconcile_connection(const DriveWanted& drive, const DriveConnectionOptions& options) {
  auto existing = drive_connections.find(drive.number);
  if (existing != drive_connections.end()) {
    DriveConnection* connection = existing->second;
    DriveConnection::Status status = connection->status();
    if (status == DriveConnection::Status::DISCONNECTING) return;
    if (status != DriveConnection::Status::INITIAL) {
      const std::string& current = DriveConnectionImpl::from(connection)->remote_uri;
      bool wanted = !drive.remote_uri.empty() && !(run_flags & RUN_FLAG_OFFLINE) &&
                    !(drive.flags & DriveState::FLAG_READ_ONLY);
      // An empty current URI counts as a match, so a connection that has not recorded one yet is
      // left alone.
      if (wanted && (current.empty() || current == drive.remote_uri)) return;
      connection->close(DriveConnection::Status::DISCONNECTING);
      return;
    }
    // An INITIAL connection is replaced rather than restarted, because connect may be called only
    // once per connection.
    DriveConnection::destroy(connection);
    drive_connections.erase(existing);
  }
  if ((run_flags & RUN_FLAG_OFFLINE) || (drive.flags & DriveState::FLAG_READ_ONLY)) return;
  if (drive.remote_uri.empty()) {
    spdlog::warn("no remote_uri configured for drive {}", drive.number);
    return;
  }
  DriveConnection* connection = DriveConnection::init(drive.number, options);
  // A failed connect leaves the connection in INITIAL, which destroy requires.
  if (!connection->connect()) {
    spdlog::warn("failed to initialised drive connection for drive {}", drive.number);
    DriveConnection::destroy(connection);
    return;
  }
  // The status change made during connect only posts a pass, so by the time that pass runs this
  // entry is in the map and no second connection is created.
  drive_connections[drive.number] = connection;
}

// Mounts the drives flagged for it and unmounts the others.
void reconcile_mount(const DriveWanted& drive) {
  if (!(drive.flags & DriveState::FLAG_MOUNT)) {
    MountsManager::unmount(drive.number);
    return;
  }
  if (MountsManager::knows_about(drive.number)) return;
  if (drive.root_ino == 0) {
    spdlog::info("requested drive to mount ({}) has no local head (yet)", drive.number);
    return;
  }
  if (!MountsManager::mount(drive.number, str(drive.mount_name), str(drive.mount_path))) {
    spdlog::warn("failed to mount drive");
  }
}

}  // namespace

// False means only that the drives could not be read. Without a database there is nothing to do,
// and a failed connect or mount is logged but still yields true.
bool refresh_global_state(const DriveConnectionOptions& options) {
  if (db == nullptr) return true;
  std::vector<DriveWanted> drives;
  if (!read_drives(&drives)) {
    spdlog::critical("couldn't read drives from DB");
    return false;
  }
  drop_connections_of_deleted_drives(drives);
  for (const DriveWanted& drive : drives) reconcile_connection(drive, options);

  if (drives.empty()) {
    spdlog::warn("no drives configured");
    return true;
  }
  if (!MountsManager::can_mount()) {
    spdlog::warn("can't mount. Fuse/WinFsp dependencies not configured/installed/found");
    return true;
  }
  for (const DriveWanted& drive : drives) reconcile_mount(drive);
  return true;
}

bool start_drive_connections(const DriveConnectionOptions& options) {
  listening.active = true;
  listening.options = options;
  // Both listeners are added before the first pass, so status changes that it causes are heard.
  listening.config_listener =
      EventEmitterBase::get(CONFIG_CHANGE)->add_listener({}, [](ConstArray<unsigned char>, void*) { post_refresh(); }, nullptr);
  listening.state_listener = EventEmitterBase::get(DRIVE_CONN_STATE_CHANGE)
                                 ->add_listener(
                                     {},
                                     [](ConstArray<unsigned char> payload, void*) {
                                       if (payload.size != sizeof(DriveConnStateChangeEvent)) return;
                                       const auto* event = reinterpret_cast<const DriveConnStateChangeEvent*>(payload.data);
                                       // Leaving DISCONNECTING for INITIAL makes a connection
                                       // ready to be destroyed or replaced, which the posted pass
                                       // does. Changes between other statuses, such as IDLE to
                                       // PULLING, need no pass.
                                       if (event->previous_status == DriveConnection::Status::INITIAL ||
                                           event->previous_status == DriveConnection::Status::DISCONNECTING) {
                                         post_refresh();
                                       }
                                     },
                                     nullptr);
  return refresh_global_state(options);
}

void close_drive_connection(uint32_t drive) {
  auto it = drive_connections.find(drive);
  if (it == drive_connections.end() || !close_for_removal(it->second)) return;
  DriveConnection::destroy(it->second);
  drive_connections.erase(it);
}

// Returns false while a connection is still closing; call it again until it returns true. The
// listeners go first, so that the closing connections do not set off passes that would open new
// ones.
bool stop_drive_connections() {
  if (listening.active) {
    listening.active = false;
    EventEmitterBase::get(CONFIG_CHANGE)->remove_listener(listening.config_listener);
    EventEmitterBase::get(DRIVE_CONN_STATE_CHANGE)->remove_listener(listening.state_listener);
  }
  for (auto it = drive_connections.begin(); it != drive_connections.end();) {
    if (close_for_removal(it->second)) {
      DriveConnection::destroy(it->second);
      it = drive_connections.erase(it);
    } else {
      ++it;
    }
  }
  return drive_connections.empty();
}

}  // namespace global

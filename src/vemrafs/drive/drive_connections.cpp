#include "vemrafs/drive/drive_connections.h"

#include <string>

#include "common/db/drive_db.h"
#include "common/event_emitter.h"
#include "common/io_context.h"
#include "vemrafs/drive/drive_connection_impl.h"
#include "vemrafs/global.h"

namespace global {
namespace {

struct Listening {
  bool active = false;
  int config_listener = 0;
  int state_listener = 0;
  DriveConnectionOptions options;
};
Listening listening;

void post_refresh() {
  io_context_post([] {
    if (listening.active) refresh_global_state(listening.options);
  });
}

// Closes the connection unless it is closing already; true when it is
// INITIAL and may be destroyed.
bool close_for_removal(DriveConnection* connection) {
  if (connection->status() == DriveConnection::Status::INITIAL) return true;
  if (connection->status() != DriveConnection::Status::DISCONNECTING) {
    connection->close(DriveConnection::Status::DISCONNECTING);
  }
  return connection->status() == DriveConnection::Status::INITIAL;
}

}  // namespace

void refresh_global_state(const DriveConnectionOptions& options) {
  if (db == nullptr) return;
  // The wanted connections: drive number -> remote URI.
  std::map<uint32_t, std::string> wanted;
  {
    DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READONLY);
    Allocator allocator;
    ConstArray<const DriveState*> drives;
    if (!(run_flags & RUN_FLAG_OFFLINE) && DriveDB::lookup_all_drives(txn, &allocator, &drives)) {
      for (const DriveState* drive : drives) {
        if (drive->remote_uri.size == 0 || (drive->flags & DriveState::FLAG_READ_ONLY)) continue;
        wanted[drive->drive_number] = std::string(to_string_view(drive->remote_uri.get()));
      }
    }
    DriveDB::txn_abort(&txn);
  }

  for (auto it = drive_connections.begin(); it != drive_connections.end();) {
    DriveConnectionImpl* impl = DriveConnectionImpl::from(it->second);
    auto want = wanted.find(it->first);
    bool keep = want != wanted.end() && (impl->remote_uri.empty() || impl->remote_uri == want->second);
    if (!keep && close_for_removal(it->second)) {
      DriveConnection::destroy(it->second);
      it = drive_connections.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [number, uri] : wanted) {
    if (drive_connections.count(number)) continue;
    DriveConnection* connection = DriveConnection::init(number, options);
    drive_connections[number] = connection;
    connection->connect();
  }
}

void start_drive_connections(const DriveConnectionOptions& options) {
  listening.active = true;
  listening.options = options;
  listening.config_listener =
      EventEmitterBase::get(CONFIG_CHANGE)->add_listener({}, [](ConstArray<unsigned char>, void*) { post_refresh(); }, nullptr);
  listening.state_listener = EventEmitterBase::get(DRIVE_CONN_STATE_CHANGE)
                                 ->add_listener(
                                     {},
                                     [](ConstArray<unsigned char> payload, void*) {
                                       if (payload.size != sizeof(DriveConnStateChangeEvent)) return;
                                       const auto* event = reinterpret_cast<const DriveConnStateChangeEvent*>(payload.data);
                                       if (event->previous_status == DriveConnection::Status::INITIAL ||
                                           event->previous_status == DriveConnection::Status::DISCONNECTING) {
                                         post_refresh();
                                       }
                                     },
                                     nullptr);
  refresh_global_state(options);
}

void close_drive_connection(uint32_t drive) {
  auto it = drive_connections.find(drive);
  if (it == drive_connections.end() || !close_for_removal(it->second)) return;
  DriveConnection::destroy(it->second);
  drive_connections.erase(it);
}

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

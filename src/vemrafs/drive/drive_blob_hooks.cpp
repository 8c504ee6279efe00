// The connection's entry points of blob sync and peer chunk requests: each
// hands over to the connection's ConnectionBlobSync.

#include <utility>

#include "abstract/types/drive_messages.h"
#include "vemrafs/drive/connection_blob_sync.h"
#include "vemrafs/drive/drive_connection_impl.h"
#include "vemrafs/drive/peer_chunk_requests.h"

namespace {

// Sets the timers and the database and leaves the remaining options at their defaults.
BlobSyncOptions options_of(DriveConnectionImpl* connection, DriveTimerFactory* timers) {
  BlobSyncOptions options;
  options.timers = timers;
  options.db = connection->db;
  return options;
}

}  // namespace

// The connection member is declared before sync, so it is already set if sync calls back through
// this object while being constructed.
ConnectionBlobSync::ConnectionBlobSync(DriveConnectionImpl* connection_in, DriveTimerFactory* timers)
    : connection(connection_in),
      sync(this, connection_in->drive_number, connection_in->logger, options_of(connection_in, timers)) {}

// Judged by the status alone, which can still count as online while a lost websocket is being
// reopened; hence the separate websocket test.
bool ConnectionBlobSync::blob_sync_is_online() const { return DriveConnection::is_online(connection->status); }

bool ConnectionBlobSync::blob_sync_has_websocket() const { return connection->ws != nullptr; }

// Goes straight to send_raw, without the online test that DriveConnection::send_message makes
// first.
void ConnectionBlobSync::blob_sync_send(const Message* message) { connection->send_raw(message); }

void ConnectionBlobSync::blob_sync_fatal_error(const char* text) { connection->fatal_error(text); }

// Part of DriveConnectionImpl::reset(). Besides what a closed websocket undoes, this also empties
// peers, so peer_is_connected answers false afterwards.
void DriveConnectionImpl::blob_sync_on_reset() {
  peers.clear();
  blob_sync->sync.sync_blobs_timer_cancel();
  blob_sync->sync.forget_server_copies();
  BlobSync::reopen_unfinished_transfers(drive_number);
}

void DriveConnectionImpl::blob_sync_on_close() {
  // The server forgets what this websocket had open; every unfinished
  // draft is opened again on the next connection.
  blob_sync->sync.sync_blobs_timer_cancel();
  BlobSync::reopen_unfinished_transfers(drive_number);
  blob_sync->sync.forget_server_copies();
}

void DriveConnectionImpl::sync_blobs_timer_set() { blob_sync->sync.sync_blobs_timer_set(); }

// The message must already be known to be a blob update: the cast checks nothing and relies on the
// caller having chosen this handler by message type.
void DriveConnectionImpl::on_message_blob_update(const Message* message) {
  blob_sync->sync.on_message_blob_update(reinterpret_cast<const MessageBlobUpdate*>(message));
}

void DriveConnectionImpl::on_message_blob_error(const Message* message) {
  blob_sync->sync.on_message_blob_error(reinterpret_cast<const MessageBlobError*>(message));
}

void DriveConnectionImpl::on_message_peer_chunk_request(const Message* message) {
  ::on_message_peer_chunk_request(*logger, reinterpret_cast<const MessagePeerChunkRequest*>(message));
}

void DriveConnection::request_chunk_from_peer(const BlobId& blob_id, int chunk_index, IChunkRequestCallback*) {
  send_peer_chunk_request(DriveConnectionImpl::from(this)->ws, blob_id, chunk_index);
}

// Looks only at the peers recorded on this connection; an unknown machine id simply gives false.
bool DriveConnection::peer_is_connected(const Hash& machine_id) const {
  return DriveConnectionImpl::from(this)->peers.count(machine_id) != 0;
}

// ConnectionBlobSync: the blob sync of one drive connection, and the face
// of that connection it sees (online test, websocket, sending, fatal
// error). The connection owns one from its creation to its destruction and
// calls it from its blob hooks (drive_blob_hooks.cpp).
//
// Thread safety: main event loop only, like the connection.
#pragma once

#include "vemrafs/drive/blob_sync.h"

class DriveConnectionImpl;
class DriveTimerFactory;

struct ConnectionBlobSync final : IBlobSyncConnection {
  // REQUIRES: connection outlives this object; timers may be null (the
  // main loop's).
  ConnectionBlobSync(DriveConnectionImpl* connection, DriveTimerFactory* timers);
  ConnectionBlobSync(const ConnectionBlobSync&) = delete;
  ConnectionBlobSync& operator=(const ConnectionBlobSync&) = delete;

  bool blob_sync_is_online() const override;
  bool blob_sync_has_websocket() const override;
  void blob_sync_send(const Message* message) override;
  void blob_sync_fatal_error(const char* text) override;

  DriveConnectionImpl* connection;
  BlobSync sync;
};

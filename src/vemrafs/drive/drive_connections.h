// The daemon's set of drive connections (global::drive_connections) kept
// in step with the drives of the database.
//
// Thread safety: main event loop only.
#pragma once

#include "vemrafs/drive/drive_connection.h"

namespace global {

// Makes global::drive_connections match the database: a connection is
// created and connected for every drive that has a remote URI and is not
// read-only (none with the offline run flag); a connection whose drive is
// gone, read-only or has another remote URI now is closed, and destroyed
// once it is back in INITIAL. options apply to the connections created.
void refresh_global_state(const DriveConnectionOptions& options = {});

// Runs refresh_global_state now and again, posted to the main loop, on
// CONFIG_CHANGE and on every DRIVE_CONN_STATE_CHANGE that leaves INITIAL.
void start_drive_connections(const DriveConnectionOptions& options = {});
// Stops the listeners and closes every connection with DISCONNECTING,
// destroying those that are already INITIAL. True when none is left; the
// caller runs the main loop and calls again until then.
bool stop_drive_connections();

}  // namespace global

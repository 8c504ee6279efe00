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
// CONFIG_CHANGE, on every DRIVE_CONN_STATE_CHANGE that leaves INITIAL and
// on every one that leaves DISCONNECTING (the connection is back in
// INITIAL and may be destroyed).
void start_drive_connections(const DriveConnectionOptions& options = {});
// Closes the connection of a drive that was deleted with DISCONNECTING. It
// stays in drive_connections until it is back in INITIAL: a connection
// already there is destroyed at once, any other by the reconciliation
// that runs when it returns from DISCONNECTING. Nothing without one.
void close_drive_connection(uint32_t drive);

// Stops the listeners and closes every connection with DISCONNECTING,
// destroying those that are already INITIAL. True when none is left; the
// caller runs the main loop and calls again until then.
bool stop_drive_connections();

}  // namespace global

// The daemon's set of drive connections (global::drive_connections) kept
// in step with the drives of the database.
//
// Thread safety: main event loop only.
#pragma once

#include "vemrafs/drive/drive_connection.h"

namespace global {

// The daemon's reconciliation of drive connections and mounts with the
// database. For each drive in database order:
//   - its connection is kept while it talks to the drive's remote URI;
//     one whose URI changed (or whose drive became read-only, or the
//     daemon offline) is closed with DISCONNECTING and replaced by a later
//     pass once it is back in INITIAL; one in INITIAL is replaced now;
//   - unless the daemon is offline (RUN_FLAG_OFFLINE) or the drive
//     read-only, a drive without a connection gets one and connects
//     (logged "no remote_uri configured for drive N" without a URI);
// connections of drives no longer in the database are closed and
// destroyed once INITIAL. Then, when there are drives and the mounts
// manager can mount, each drive flagged for mounting is mounted (not when
// it has no root inode yet: "requested drive to mount (N) has no local
// head (yet)") and each other one unmounted. options apply to the
// connections created. False only when the drives cannot be read ("couldn't
// read drives from DB").
bool refresh_global_state(const DriveConnectionOptions& options = {});

// Runs refresh_global_state now and returns its result, and again, posted
// to the main loop, on CONFIG_CHANGE, on every DRIVE_CONN_STATE_CHANGE
// that leaves INITIAL and on every one that leaves DISCONNECTING (the
// connection is back in INITIAL and may be replaced or destroyed). A
// posted pass that cannot read the drives stops the daemon (global::stop).
// The passes are posted rather than run inside the dispatch because the
// dispatcher may be a drive connection in the middle of its own work.
bool start_drive_connections(const DriveConnectionOptions& options = {});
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

// Since when each drive's connection has been cut off from its server: the
// websocket was lost (CONNECTION_TEMP_LOST) or could not be opened
// (ERROR_NETWORK), and the connection has not been back in an online
// status with a websocket (IDLE, PULLING, PUSHING) since. The mount's read
// path asks it to give up on downloads that cannot happen, the status
// commands to say that a drive is offline.
//
// The drive connections report their status changes; a connection that
// is closed or destroyed counts as not offline.
//
// Thread safety: any thread; the record has a mutex of its own.
#pragma once

#include <cstdint>

#include "common/types/drive_connection_state.h"

// Notes the new status of drive's connection at now_ms (wall-clock ms since
// the epoch). Entering a cut-off status keeps the earliest time of the
// episode; a status with a websocket, or INITIAL, ends the episode; the
// statuses in between (connecting, handshake) leave it as it is.
void drive_offline_note_status(uint32_t drive_number, DriveConnectionState::Status status, int64_t now_ms);

// When the drive's connection was cut off (wall-clock ms), 0 while it is not.
int64_t drive_offline_since_ms(uint32_t drive_number);

// Forgets every drive (tests, and the daemon's end).
void drive_offline_clear();

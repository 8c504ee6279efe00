// Process-wide state of the daemon that the drive modules read: the open
// drive database, the user's access token, the machine id, the run flags
// and the set of blob transfers.
//
// This is the part of the daemon's globals that authentication, the drive
// connections and blob sync need; the daemon adds the rest when it is
// built, and owns setting these values at start-up.
//
// Thread safety: main event loop only, like the modules that read it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "abstract/base/box.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/hash.h"
#include "abstract/types/machine_id.h"
#include "abstract/types/token.h"
#include "common/db/drive_db.h"
#include "common/types/blob_transfer_state.h"

class DriveConnection;

namespace global {

// Bits of run_flags.
inline constexpr uint32_t RUN_FLAG_OFFLINE = 0x01;        // no connections, no token refresh
inline constexpr uint32_t RUN_FLAG_AUTO_COMMIT = 0x04;
inline constexpr uint32_t RUN_FLAG_AUTO_SYNC = 0x08;
inline constexpr uint32_t RUN_FLAG_TEST_SUBDRIVE = 0x10;  // "basic" requests ask for a sub-drive
inline constexpr uint32_t RUN_FLAGS_DEFAULT = RUN_FLAG_AUTO_COMMIT | RUN_FLAG_AUTO_SYNC;

// The type of the user's access token.
inline constexpr char ACCESS_TOKEN_TYPE[] = "vemra-auth:access";

// The open drive database of the process; null until the daemon opened it.
extern DriveDB* db;
// The user's access token (type ACCESS_TOKEN_TYPE), or null when none was
// given; set by the start and config commands.
extern std::unique_ptr<TokenOnHeap> access_token;
// global::machine_id (abstract/types/machine_id.h): this machine's 32-byte
// id, read from the database at start-up.
extern uint32_t run_flags;
// The machine's name and the build's user agent, sent in the drive
// protocol's connect message; set at program start.
extern std::string machine_description;
extern std::string user_agent;
// The connection of each connected drive, by drive number. Owned by the
// daemon: refresh_global_state (drive/drive_connections.h) creates and
// destroys them.
extern std::map<uint32_t, DriveConnection*> drive_connections;

// The transfer state of every blob draft being uploaded or followed, by
// draft id. Shared on the main loop by the drive connections, the transfer
// engine and the cache manager; each announces its changes with
// TRANSFERS_CHANGE and its own origin.
using TransferMap = std::map<BlobId, Box<BlobTransferState>, BlobId::Compare>;
extern TransferMap transfers;

}  // namespace global

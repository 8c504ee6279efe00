// Process-wide state of the daemon: the open drive database, the run flags
// chosen at start, the machine's identity, the drive connections, the blob
// transfers, the mount-event log, the user's access token and a short
// memory of blobs that could not be read; and the questions the file
// system and the commands ask of it: can this blob be read now, which
// drive holds it, which drive connection serves it.
//
// The command-line entry and the daemon's start-up set these values; the
// modules of the daemon read them.
//
// Thread safety: main event loop only (other threads reach it through
// io_context_post or an IOContextLock), with three exceptions:
// unreadable_blob_record and unreadable_blob_recent hold a mutex of their
// own and may be called from any thread; global::stop only posts and may
// be called from any thread; is_stopping may be read anywhere.
// mount_event_stream locks itself (mount_event_stream_writer.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "abstract/base/box.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/hash.h"
#include "abstract/types/machine_id.h"
#include "abstract/types/token.h"
#include "common/db/drive_db.h"
#include "common/types/blob_transfer_state.h"
#include "vemrafs/mount_event_stream_writer.h"
#include "vemrafs/transfer_map.h"

class DriveConnection;
class DriveTimer;

namespace global {

// The options of the running daemon, one byte of bits, built by the start
// command from its options.
using RunFlags = uint8_t;
inline constexpr RunFlags RUN_FLAG_OFFLINE = 0x01;          // no drive connections, no drive token refresh
inline constexpr RunFlags RUN_FLAG_QUIT_ON_UNMOUNT = 0x02;  // the daemon stops when a drive is unmounted
inline constexpr RunFlags RUN_FLAG_AUTO_COMMIT = 0x04;      // local patches are committed on their own
inline constexpr RunFlags RUN_FLAG_AUTO_SYNC = 0x08;        // push after local commits, apply remote changes
inline constexpr RunFlags RUN_FLAG_TEST_SUBDRIVE = 0x10;    // "basic" requests ask for a sub-drive
inline constexpr RunFlags RUN_FLAG_MULTIPART_PIN = 0x20;    // pin reads are cut into pieces
inline constexpr RunFlags RUN_FLAG_PROFILE = 0x40;          // the profiler runs from start-up
inline constexpr RunFlags RUN_FLAG_PROFILE_SUMMARY = 0x80;  // with a summary at the end
inline constexpr RunFlags RUN_FLAGS_DEFAULT = RUN_FLAG_AUTO_COMMIT | RUN_FLAG_AUTO_SYNC;

// The type of the user's access token.
inline constexpr char ACCESS_TOKEN_TYPE[] = "vemra-auth:access";

// A blob found unreadable is reported unreadable at once for this long, so
// that a file system does not ask the network again for every access.
inline constexpr int64_t UNREADABLE_BLOB_MEMORY_MS = 30000;

// ---- The globals -----------------------------------------------------------

// The open drive database of the process; null until the command-line
// entry opened it.
extern DriveDB* db;
// The user's access token (type ACCESS_TOKEN_TYPE), or null when none was
// given; replaced whole by the start and config commands.
extern std::unique_ptr<TokenOnHeap> access_token;
// global::machine_id (abstract/types/machine_id.h): this machine's 32-byte
// id, read from the database at start-up.
extern RunFlags run_flags;
// The paths the "basic" requests of RUN_FLAG_TEST_SUBDRIVE ask for
// ("shared/subpath").
extern const std::vector<std::string> test_subdrive_paths;
// The computer's name and the build's user agent, sent in the drive
// protocol's connect message; set when the program starts.
extern std::string machine_description;
extern std::string user_agent;
// When the process started: wall-clock milliseconds since the Unix epoch.
extern int64_t time_started;
// The connection of each connected drive, by drive number. Owned by the
// daemon: refresh_global_state (drive/drive_connections.h) creates and
// destroys them.
extern std::map<uint32_t, DriveConnection*> drive_connections;

// The transfer state of every blob draft being uploaded or followed, by
// draft id. Shared on the main loop by the drive connections, the transfer
// engine and the cache manager; each announces its changes with
// TRANSFERS_CHANGE and its own origin. Whole records are written through
// store, erase and clear only (transfer_map.h).
extern TransferMap transfers;

// The mount-event log; closed (descriptor -1) unless the start-up opened it
// from a mount log file.
extern MountEventStreamWriter mount_event_stream;

// When each blob was last found unreadable (wall-clock ms), guarded by
// unreadable_blobs_mutex. Use the two functions below.
using UnreadableBlobMap = std::map<BlobId, int64_t, BlobId::Compare>;
extern UnreadableBlobMap unreadable_blobs;
extern std::mutex unreadable_blobs_mutex;
// The wall clock of that memory in milliseconds since the epoch; tests
// install their own (before other threads use it).
int64_t unreadable_blobs_clock_default();
inline int64_t (*unreadable_blobs_clock)() = unreadable_blobs_clock_default;

// State of the daemon's main loop: whether the stop handler has run, the
// daemon's process id, and the timers of the periodic database cleanup,
// process-id check and heap release (created and cancelled by the start-up).
extern std::atomic<bool> should_quit;
extern uint64_t own_pid;
extern std::unique_ptr<DriveTimer> drive_db_cleanup_timer;
extern std::unique_ptr<DriveTimer> pid_validation_timer;
extern std::unique_ptr<DriveTimer> heap_release_timer;

// ---- Blob readability --------------------------------------------------------

// Whether the blob's bytes can be read now through drive's mount:
//   1. BLOB_NONE always;
//   2. never while the blob was recorded unreadable in the last
//      UNREADABLE_BLOB_MEMORY_MS;
//   3. the serving connection is get_drive_connection_for_remote_uri;
//      online means it exists and is online;
//   4. a committed blob: at once when online, otherwise only when its cache
//      file exists and holds every byte;
//   5. a draft: only when its record exists, and then when it is this
//      machine's (FLAG_LOCAL), or when it is frozen or finished, the
//      connection online and the draft's creating machine a connected peer.
// REQUIRES: txn open; the cache store initialised (FileIO::init).
bool blob_is_readable(DriveDB::Txn txn, uint32_t drive, const BlobId& blob);

// Remembers that the blob could not be read, stamped now (replacing an
// older stamp). Any thread.
void unreadable_blob_record(const BlobId& blob);
// True when the blob was recorded less than UNREADABLE_BLOB_MEMORY_MS ago.
// An older entry is erased and false returned. Any thread.
bool unreadable_blob_recent(const BlobId& blob);

// ---- Drives and connections ------------------------------------------------

// The drive whose local head (ObjectRelations::is_descendant) or local
// patch (an operation setting a file's blob) holds the blob: first among
// the drives that have a connection, in drive order, then among all
// drives; 0 when none does. 0 too, logged "DriveDB::lookup_all_drives()
// failed" at critical level, when the drives cannot be read.
uint32_t get_drive_number_for_blob(DriveDB::Txn txn, const BlobId& blob);
// The drive's connection, or null.
DriveConnection* get_drive_connection_for_drive(uint32_t drive);
// The drive's own connection; else the first connection, in drive order,
// that talks to the same remote URI as the drive; null when the drive does
// not exist, has no remote URI or no connection matches.
DriveConnection* get_drive_connection_for_remote_uri(DriveDB::Txn txn, uint32_t drive);
// The connection of get_drive_number_for_blob's drive; null for drive 0.
DriveConnection* get_drive_connection_for_blob(DriveDB::Txn txn, const BlobId& blob);

// ---- Stopping the daemon ---------------------------------------------------

// Asks the main loop to stop: posts the stop handler, once, and returns at
// once. The handler sets should_quit, runs the stop hook and stops the
// main loop. Any thread.
void stop();
// True once the stop handler has run.
bool is_stopping();
// What the stop handler runs before it stops the loop; the start-up
// installs it. None until then (null).
using StopHook = void (*)();
void set_stop_hook(StopHook hook);
// Forgets an earlier stop (should_quit false, stop may post again) for a
// daemon run again in the same process, as tests do. Main loop, with the
// loop not running.
void reset_stop();

}  // namespace global

// DriveConnection: the link of one drive to its drive server. It keeps a
// websocket to the server open, authenticates with the drive token, runs
// the drive protocol (connect handshake, message dispatch) and reconnects
// with backoff, reporting its progress as a one-byte status
// (DriveConnectionState::Status) and DRIVE_CONN_STATE_CHANGE events.
//
// Statuses 5 to 8 (IDLE, PULLING, PUSHING, CONNECTION_TEMP_LOST) count as
// online; CONNECTION_TEMP_LOST does so while no websocket may be open.
//
// The daemon owns the connections (global::drive_connections): init, then
// connect; at the end close(DISCONNECTING) and destroy once the status is
// back to INITIAL.
//
// Thread safety: main event loop only; no locks. The websocket's callbacks,
// the timers and the event listeners all run there.
#pragma once

#include <cstdint>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/types/message.h"
#include "abstract/types/patch.h"
#include "common/types/drive_connection_state.h"

class DriveTimerFactory;
class IChunkRequestCallback;
struct BlobId;
struct DriveDB;
struct Hash;

// A hook that sees the received messages of a connection before they are
// dispatched (the fetch command uses it). Not owned by the connection.
class IMessageInterceptor {
 public:
  // True when the message is consumed: it is then not dispatched.
  virtual bool handle_message(const Message* message) = 0;
  // The connection left the online statuses, or was not online when the
  // interceptor was attached. The interceptor should detach itself here.
  virtual void handle_end() = 0;

 protected:
  ~IMessageInterceptor() = default;
};

// The payload of DRIVE_CONN_STATE_CHANGE (event 6): the drive and its
// status before the change.
struct DriveConnStateChangeEvent {
  uint32_t drive_number;
  uint8_t previous_status;
  uint8_t reserved[3];
};
static_assert(sizeof(DriveConnStateChangeEvent) == 8);

// The payload of LOCAL_HEAD_COMMIT (event 4): the drive and the patch it
// committed. The patch points into memory that lives only during the
// synchronous dispatch.
struct LocalHeadCommitEvent {
  uint32_t drive_number;
  Patch patch;
};

// Delays of a connection. The defaults are the product's; tests shorten
// them or run the timers on a manual clock.
inline constexpr int32_t RECONNECT_DELAY_INITIAL_MS = 500;
inline constexpr int32_t RECONNECT_DELAY_MAX_MS = 10000;
inline constexpr int32_t RECONNECT_DELAY_FACTOR = 2;
inline constexpr int32_t HANDSHAKE_TIMEOUT_MS = 10000;
// Local changes are committed this long after the first inode change.
inline constexpr int32_t COMMIT_DELAY_MS = 2000;
// Or at once, on an inode change, once the local patch has grown past
// this: every change to the drive rewrites its whole record, pending local
// patch included, so a fast writer (an archive unpacked) would otherwise
// rewrite hundreds of kilobytes per file. A commit is not free either: it
// rewrites the folders it changes and references each of their entries
// again, so the bound is not much smaller than this.
inline constexpr uint64_t COMMIT_EARLY_PATCH_BYTES = 64u << 10;
// The commit rewrites every folder the patch touches whole (its object,
// its inode and a reference row per entry): a create in a folder of tens
// of thousands of entries would make each early commit cost megabytes for
// a patch of 64 KiB. So the patch must also weigh at least this share of
// the inode records of the folders it touches before it is committed
// early; below that the timer commits it.
inline constexpr uint64_t COMMIT_EARLY_FOLDER_SHARE = 4;
// A pull or push that the server leaves unanswered this long is given up,
// so that a lost reply cannot hold the connection in PULLING or PUSHING.
inline constexpr int32_t REQUEST_TIMEOUT_MS = 60000;
// A push stops filling messages while more than this waits to be written
// to the socket, and goes on once the backlog is down to half of it.
inline constexpr uint64_t PUSH_SEND_WINDOW_BYTES = 4u << 20;
// A pull's objects are stored in write transactions of at most this many
// objects, which bounds the pages a transaction holds dirty in memory.
// Each transaction ends with a flush to disk, so batches are large.
inline constexpr uint64_t PULL_STORE_BATCH_OBJECTS = 16384;

struct DriveConnectionOptions {
  DriveTimerFactory* timers = nullptr;  // null: timers on the main loop
  int32_t reconnect_delay_initial_ms = RECONNECT_DELAY_INITIAL_MS;
  int32_t reconnect_delay_max_ms = RECONNECT_DELAY_MAX_MS;
  int32_t reconnect_delay_factor = RECONNECT_DELAY_FACTOR;
  int32_t handshake_timeout_ms = HANDSHAKE_TIMEOUT_MS;
  int32_t commit_delay_ms = COMMIT_DELAY_MS;
  uint64_t commit_early_patch_bytes = COMMIT_EARLY_PATCH_BYTES;
  int32_t request_timeout_ms = REQUEST_TIMEOUT_MS;
  uint64_t push_send_window_bytes = PUSH_SEND_WINDOW_BYTES;
  uint64_t pull_store_batch_objects = PULL_STORE_BATCH_OBJECTS;
  // The drive database and this machine's id; null: global::db and
  // global::machine_id (tests run several machines in one process).
  DriveDB* db = nullptr;
  const Hash* machine_id = nullptr;
};

class DriveConnection {
 public:
  using Status = DriveConnectionState::Status;

  // A new connection in INITIAL; logs "init". Never fails.
  static DriveConnection* init(uint32_t drive_number, const DriveConnectionOptions& options = {});
  // Removes the connection's event listeners and frees it.
  // REQUIRES: status INITIAL (assertion).
  static void destroy(DriveConnection* connection);

  // Starts connecting with the drive's stored token (PENDING_AUTH without
  // one). True at once when already online. False only when the drive
  // record or its remote URI is missing (the connection is then INITIAL).
  // Called once per connection: it registers the event listeners.
  bool connect();
  // Ends the connection: with a websocket open the status becomes status
  // until the close arrives (DISCONNECTING then resets to INITIAL);
  // without one the connection resets to INITIAL at once.
  void close(Status status);

  Status status() const;
  uint32_t drive_number() const;
  bool is_online() const { return is_online(status()); }
  static bool is_online(Status status) { return status >= Status::IDLE && status <= Status::CONNECTION_TEMP_LOST; }
  // The status record, built in allocator; never null.
  DriveConnectionState* fetch_state(Allocator* allocator) const;

  // Sends message when online with a websocket open; false (dropped)
  // otherwise.
  bool send_message(const Message* message);

  // Appends interceptor; when the connection is not online its handle_end
  // runs before this returns.
  void attach_message_interceptor(IMessageInterceptor* interceptor);
  // Stops offering messages to interceptor (its first entry).
  void detach_message_interceptor(IMessageInterceptor* interceptor);

  // Asks the drive server to have chunk chunk_index of another machine's
  // draft uploaded by its owner (peer_chunk_requests.h). Callers check
  // is_online; without a websocket the request is dropped. The callback is
  // not used.
  void request_chunk_from_peer(const BlobId& blob_id, int chunk_index, IChunkRequestCallback* callback);
  // Whether the peer is known to be connected to the drive server. No
  // message announces peers to this system, so in the product: never.
  bool peer_is_connected(const Hash& machine_id) const;

  // Brings the drive's local head and the server in step (push, rebase,
  // reset or root creation). Acts only when IDLE.
  void sync();

  // Appends the ids that a pull of objects in progress relies on while no
  // head reaches them yet: every object it has stored, and every object
  // named by one it still holds in memory (those found stored count as
  // complete and are not asked for again). A cleanup must keep them, or
  // the pulled tree is stored with holes. Nothing when no such pull runs.
  void append_pulled_objects(std::vector<ObjectIdV1>* out) const;

  // The name of a status for logs; "unknown" for other values.
  static const char* status_name(uint8_t status);

 protected:
  DriveConnection() = default;
  ~DriveConnection() = default;
};

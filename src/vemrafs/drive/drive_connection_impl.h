// DriveConnectionImpl: the state and operations behind a DriveConnection,
// shared by the sources of the connection (status machine, protocol
// exchange, sync). The rest of the system holds the DriveConnection face;
// tests and the connection's own sources convert with from().
//
// Timers are one-shot with an armed flag of their own: arming an armed
// timer does nothing, and cancelling clears the flag at once, so a new wait
// can follow a cancelled one immediately.
//
// Thread safety: main event loop only (see drive_connection.h).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <spdlog/spdlog.h>

#include "abstract/model/object_set.h"
#include "abstract/types/hash.h"
#include "abstract/types/message.h"
#include "abstract/types/object_id.h"
#include "abstract/types/refusal_log.h"
#include "abstract/types/token.h"
#include "common/db/drive_db.h"
#include "common/net/websocket.h"
#include "vemrafs/auth/auth_token_change_event.h"
#include "vemrafs/drive/drive_connection.h"
#include "vemrafs/drive/drive_timer.h"

struct SubdriveSpec;
struct DriveState;
struct PatchPacked;
class IModelDelegate;
struct MessageConnectResponse;
struct ConnectionBlobSync;
struct PushStream;

class DriveConnectionImpl final : public IWebsocketDelegate, public DriveConnection {
 public:
  // A one-shot timer and whether a wait is pending.
  struct ArmedTimer {
    std::unique_ptr<DriveTimer> timer;
    bool armed = false;

    // Starts a wait unless one is pending. handler runs with the flag
    // already cleared.
    void arm(int64_t delay_ms, std::function<void()> handler);
    void cancel();
  };

  struct MessageInterceptorEntry {
    IMessageInterceptor* interceptor;
    bool active;
  };

  DriveConnectionImpl(uint32_t drive_number, const DriveConnectionOptions& options);
  ~DriveConnectionImpl();
  DriveConnectionImpl(const DriveConnectionImpl&) = delete;
  DriveConnectionImpl& operator=(const DriveConnectionImpl&) = delete;

  static DriveConnectionImpl* from(DriveConnection* connection) { return static_cast<DriveConnectionImpl*>(connection); }
  static const DriveConnectionImpl* from(const DriveConnection* connection) {
    return static_cast<const DriveConnectionImpl*>(connection);
  }

  // --- Status machine ---
  // The event listeners of a connected connection (INODES_CHANGE only with
  // auto-commit).
  void register_listeners();
  // Stores status; on a change logs it, moves the handshake timer, ends
  // the interceptors when leaving the online statuses and dispatches
  // DRIVE_CONN_STATE_CHANGE with the old status.
  void set_status(Status new_status);
  // Back to INITIAL: forgets the server's state and cancels every timer.
  void reset();
  // Logs "DRIVE CONN ERROR: {}" and closes with ERROR_FATAL.
  void fatal_error(const std::string& message);
  void on_auth_token_change(const AuthTokenChangeEvent* event);
  // Opens the websocket with the stored drive token (PENDING_AUTH without).
  void open_websocket();
  // REQUIRES: no websocket open; token != nullptr.
  void open_websocket(const Token* token);
  void reconnect_timer_set();
  void reconnect_timer_tick();
  void handshake_timer_set();
  void handshake_timer_tick();
  // Frees the websocket; callbacks it has queued are dropped.
  void release_websocket();
  // What a lost (or never made) websocket does, by the status at the time.
  void handle_connection_lost(const std::string& reason);

  // --- Protocol exchange ---
  // Sends the connect message with the stored drive token (PENDING_AUTH
  // without one).
  void send_message_connect();
  // REQUIRES: a websocket is open; token != nullptr.
  void send_message_connect(const Token* token, const Hash& machine_id);
  void on_message_connect_response(const MessageConnectResponse* message);
  // Sends on the open websocket; dropped (false) without one.
  bool send_raw(const Message* message);

  // --- Sync (head and object exchange) ---
  // Forgets the pull request in flight and the objects received for it.
  void sync_forget_request();
  void commit_timer_set();
  void commit_timer_tick();
  // An inode changed: arms the commit timer, or commits at once when the
  // local patch has passed commit_early_patch_bytes and a share of the
  // folders it touches (COMMIT_EARLY_FOLDER_SHARE).
  void on_inodes_change();
  void on_local_head_commit(const LocalHeadCommitEvent& event);
  void sync_now();
  // Stores the token's path set in the drive record (when there is one) as
  // its root is created from the server's head, which the server cut to
  // those paths already; left to a later sync, the stored set would look
  // changed and the reset that follows would drop commits made meanwhile.
  bool store_subdrive_spec_with_root(DriveDB::Txn& txn);
  // Rebases (or with reset, resets) the local head onto the record's
  // remote head; commits txn itself on success and then returns true. A
  // reset whose local patch cannot be saved first is not made: txn is
  // aborted, the patch stays, the status goes back to IDLE and the next
  // sync tries again.
  bool apply_remote_changes(DriveDB::Txn& txn, const DriveState* record, bool reset);
  // Starts sending the objects the server lacks, then the head. txn is not
  // committed. The objects stream as fast as the socket takes them: the
  // push pauses while the socket's backlog is full and goes on from
  // on_send_ready, so a push of any size keeps only a few messages in
  // memory. Leaving PUSHING abandons it.
  void push_local_changes(DriveDB::Txn txn, const DriveState* record);
  // Whether the commits up to txn (the local head among them) are on disk.
  // When not, a database sync is asked for without waiting, and sync_now
  // runs again on the main loop once it has completed.
  bool local_head_on_disk(DriveDB::Txn txn);
  // The transaction a database sync was asked for on behalf of a push; 0
  // when none is awaited.
  uint64_t push_sync_awaited = 0;
  // Fills and sends messages of the push in flight until the socket is
  // full or the push has ended.
  void push_continue();
  // Sends the message being filled and starts the next.
  void push_send_message();
  // Sends one object too large for a multi-object message.
  void push_send_single(const ObjectIdV1& id, const Object* object);
  // The end of the object stream, then the new head.
  void push_finish();
  void handle_remote_changes();
  // Asks the server for the missing root trees (PULLING). False after a
  // fatal error.
  bool request_missing_roots(const IModelDelegate& delegate, Allocator* allocator,
                             ConstArray<ObjectIdV1> missing_roots);
  // Sends a request for want and everything below it that have does not
  // reach (PULLING). Ids too many for one message go out in parts
  // (MessageReqObjectsV1_5::part), one after the other: the next is sent
  // when the answer to the last one ends, and the pull ends with the last.
  void request_objects(Allocator* allocator, ConstArray<ObjectIdV1> want, ConstArray<ObjectIdV1> have);
  // Sends the part of the objects request from wanted_roots[first_want] on
  // under a new request id and arms the request timer.
  void send_objects_request_part(uint64_t first_want);
  // Asks the server again for the objects missing below the stored trees
  // of the heads' commits (PULLING). False when none is missing, or when
  // the same ones were asked for last time and are missing still.
  bool request_missing_descendants(const IModelDelegate& delegate, Allocator* allocator,
                                   ConstArray<ObjectIdV1> heads);
  // Stores a received object under its computed id; false when the id the
  // server named does not match its content. With lookups (a pull of
  // objects), the object goes through pull_intake.
  bool receive_object(const ObjectIdV1& id, const Object* object, bool* duplicate, const DriveDB::Txn* lookups);
  struct PullMessageScope;
  // Ends the request in flight when the end mark has come.
  void end_of_request_message(uint32_t tag);
  // A pull of objects stores them as they arrive: an object is ready once
  // everything below it is stored or ready, and the ready ones are written,
  // children before parents, whenever pull_store_batch_objects of them
  // have gathered (and at the end of the pull). received_objects holds
  // what is not written yet. pull_intake takes in a just-received object;
  // lookups is a read transaction for the objects stored before the pull.
  void pull_intake(const ObjectIdV1& id, DriveDB::Txn lookups);
  // Writes the ready objects in one transaction; false when that fails.
  bool pull_store_ready();
  // Forgets the bookkeeping of the pull (not received_objects).
  void pull_forget();
  void request_timer_set();
  void request_timer_tick();
  // Keeps a copy of a local patch that a reset is about to discard, in the
  // folder "discarded-patches" beside the database (0700), as a file of its
  // own (0600) named "drive-<drive>-<ms>-<local head>.patch" that holds the
  // packed patch; the local head in the name is the commit the patch
  // applies to. False when the copy is not safely on disk (a partial file
  // is removed).
  bool save_discarded_patch(const PatchPacked* patch, const ObjectIdV1& local_head);
  void on_message_head(const Message* message);
  void on_message_set_head_err(const Message* message);
  void on_message_object(const Message* message);
  void on_message_multi_object(const Message* message);
  void on_message_req_objects_err(const Message* message);

  // --- Blob sync and peer requests ---
  // The blob-sync part of reset: the server's drafts and the peers are
  // forgotten, unfinished transfers of the drive go back to NOT_OPEN.
  void blob_sync_on_reset();
  // The blob-sync part of a websocket close.
  void blob_sync_on_close();
  void sync_blobs_timer_set();
  void on_message_blob_update(const Message* message);
  void on_message_blob_error(const Message* message);
  void on_message_peer_chunk_request(const Message* message);

  // --- IWebsocketDelegate ---
  void on_open(Websocket* websocket, Message::Protocol protocol) override;
  void on_message(Websocket* websocket, const Message* message, ConstArray<uint8_t> bytes) override;
  void on_close(Websocket* websocket, int code, ConstArray<char> reason) override;
  void on_error(Websocket* websocket) override;
  void on_send_ready(Websocket* websocket) override;

  Status status = Status::INITIAL;
  Websocket* ws = nullptr;
  uint32_t drive_number;
  std::string remote_uri;
  std::string last_error;
  Message::Protocol protocol = Message::PROTOCOL_NONE;
  // The sub-drive path set read from the drive token, or empty.
  std::vector<uint8_t> subdrive_spec;
  ObjectIdV1 server_head{};
  // The head the last commits request asked for: when that pull ends
  // without server_head, a newer head came meanwhile unless they are the
  // same.
  ObjectIdV1 commits_pull_head{};
  // Machine ids of the peers known to be connected to the drive server.
  // No message announces peers to this system, so nothing adds to it in
  // the product; tests fill it. Forgotten on reset.
  std::set<Hash, Hash::Compare> peers;
  std::vector<MessageInterceptorEntry> message_interceptors;
  ObjectSet received_objects;
  // Pull bookkeeping (pull_intake): the ids of received_objects that are
  // ready, in the order they became so; every id ready or written during
  // the pull; for an object not yet ready, the children it waits for
  // (child -> parent) and how many.
  std::vector<ObjectIdV1> pull_ready;
  std::unordered_set<ObjectIdV1, ObjectIdV1::HashCmp, ObjectIdV1::Equal> pull_done;
  std::unordered_multimap<ObjectIdV1, ObjectIdV1, ObjectIdV1::HashCmp, ObjectIdV1::Equal> pull_waiters;
  std::unordered_map<ObjectIdV1, uint32_t, ObjectIdV1::HashCmp, ObjectIdV1::Equal> pull_missing;
  uint32_t request_id = 0;
  bool request_is_objects = false;
  std::vector<ObjectIdV1> wanted_roots;
  // Of an objects request sent in parts: its have ids, and the index in
  // wanted_roots of the first want no part has asked for yet.
  std::vector<ObjectIdV1> request_have;
  uint64_t request_next_want = 0;
  // The objects missing below the heads that were last asked for again
  // (request_missing_descendants): asked once, not in a loop.
  std::vector<ObjectIdV1> descendants_requested;
  ArmedTimer request_timer;
  // The push in flight (drive_sync.cpp); null when none.
  std::shared_ptr<PushStream> push_stream;
  int32_t request_timeout_ms;
  uint64_t push_send_window_bytes;
  uint64_t pull_store_batch_objects;
  DriveDB* db;
  Hash machine_id;
  // A connect message was sent and its response has not come yet.
  bool awaiting_connect_response = false;

  ArmedTimer reconnect_timer;
  int32_t reconnect_delay_ms;
  int32_t reconnect_delay_initial_ms;
  int32_t reconnect_delay_max_ms;
  int32_t reconnect_delay_factor;
  ArmedTimer commit_timer;
  int32_t commit_delay_ms;
  uint64_t commit_early_patch_bytes;
  // The patch size below which the folders the patch touched weighed more
  // when last looked at (0: not looked at since the last commit), so that
  // they are weighed again only once the patch has caught up.
  uint64_t commit_early_folders_bar = 0;
  ArmedTimer handshake_timer;
  int32_t handshake_timeout_ms;

  // Event listener ids; 0 while not registered.
  int inodes_change_listener = 0;
  int auth_token_change_listener = 0;
  int local_head_commit_listener = 0;
  std::shared_ptr<spdlog::logger> logger;
  // The messages and objects refused on the current websocket, whose log
  // lines it limits; begun anew with each websocket on refusal_clock (null:
  // the monotonic clock).
  RefusalLogLimit refusals;
  RefusalLogLimit::Clock refusal_clock = nullptr;
  // The blob half of the connection (connection_blob_sync.h).
  std::unique_ptr<ConnectionBlobSync> blob_sync;

 private:
  // Removes the inactive interceptor entries, keeping the order.
  void compact_interceptors();
};

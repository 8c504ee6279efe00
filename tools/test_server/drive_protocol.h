// The drive protocol of the test server: binary Message frames over a
// websocket on the drive's remote URI (origin + "/" + drive path), with the
// subprotocol "vemrafs-v1.2.37".
//
// What each message gets:
//   TYPE_CONNECT            the first token is checked (connect_token_check);
//                           TYPE_CONNECT_RESPONSE with its code, and on
//                           success TYPE_HEAD with the drive's head. Before
//                           a successful connect every other message is
//                           ignored. A drive the server does not know is
//                           closed with code 4040 right after the upgrade.
//                           A token with a "paths" claim makes the session
//                           a sub-drive's (below); one whose claim cannot be
//                           read is refused with ERR_ACCESS_DENIED.
//   TYPE_REQ_COMMITS        the commits from the wanted head back to a have
//                           (or the root) as TYPE_MULTI_OBJECT messages
//                           carrying the request id, the last with bit 31.
//   TYPE_REQ_OBJECTS        the trees and files reachable from the wanted
//                           roots and not from the haves, the same way; a
//                           wanted id the drive lacks gives
//                           TYPE_REQ_OBJECTS_ERR listing the missing ids.
//   TYPE_OBJECT,            a push: each object is stored when its id is
//   TYPE_MULTI_OBJECT       its content hash; a forged id spoils the push.
//   TYPE_SET_HEAD           the head moves (drive_store.h) and TYPE_HEAD
//                           goes to every connection of the drive; else
//                           TYPE_SET_HEAD_ERR with a SetHeadResult code.
//   TYPE_BLOB_OPEN          registers a draft: the connection whose machine
//                           created the draft (the id's hash) owns it, any
//                           other follows it; answered by TYPE_BLOB_UPDATE
//                           from the opener's copy to the server's draft.
//                           A draft its owner opens complete (frozen, every
//                           chunk known and uploaded: re-opened after the
//                           server lost it) is finished as below.
//   TYPE_BLOB_UPDATE        from the owner: applied, acknowledged to the
//                           owner and relayed to the followers. A frozen
//                           draft keeps its size and its chunk ids and
//                           learns only uploads (BLOB_IS_FROZEN otherwise),
//                           unless set_frozen_learns_chunk_ids allows it
//                           the ids of chunks it had none for. When a
//                           frozen draft has every chunk known and uploaded
//                           and the chunks are in the blob store, the blob
//                           is assembled from them under the finished id
//                           (BlobDraft::compute_finished_blob_id) and the
//                           finished update follows.
//   TYPE_BLOB_CLOSE         the owner's close forgets the draft; a
//                           follower's ends its following.
//   TYPE_PEER_CHUNK_REQUEST relayed to the owner of the draft.
// A sub-drive session sees the drive through its token's paths
// (subdrive_view.h): the heads it gets are the drive's heads cut down to
// the paths, it may ask only for commits and root trees of that view, and
// the head it sets is spliced back into the whole drive; a push that
// changes anything outside the paths is refused (TYPE_SET_HEAD_ERR with
// OUTSIDE_PATHS, logged) and leaves the drive as it was.
// Errors on blobs answer TYPE_BLOB_ERR: BLOB_IS_COMMITTED for an id that
// is not a draft, NOT_FOUND for a draft nobody owns, NOT_OPEN, NOT_OWNER,
// BLOB_IS_FROZEN for a content change of a frozen draft, INVALID_UPDATE
// for an update of a finished draft or one that finishes it,
// SERVER_ERROR when the blob cannot be assembled.
//
// Fault rules (fault_switches.h) hit websocket routes: "ws_upgrade" (the
// HTTP actions, and "double_protocol"), and per received message
// "ws_connect", "ws_set_head", "ws_push", "ws_req_commits",
// "ws_req_objects", "ws_blob_open", "ws_blob_update", "ws_blob_close",
// "ws_peer_chunk_request"; path_contains matches "/" + drive path.
//
// Thread safety: serve runs on an HTTP connection thread, one per
// websocket, several at once; shared state is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "abstract/model/subdrive_spec.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/hash.h"
#include "abstract/types/message.h"
#include "blob_store.h"
#include "drive_store.h"
#include "fault_switches.h"
#include "http_server.h"
#include "websocket_framing.h"

namespace test_server {

// The subprotocol the drive protocol speaks.
constexpr const char kDriveSubprotocol[] = "vemrafs-v1.2.37";
// Close code for a websocket on a drive the server does not know.
constexpr uint16_t kCloseUnknownDrive = 4040;
// Room for objects in each multi-object message of an answer.
constexpr uint64_t kMultiObjectCapacity = 1024 * 1024;

// The connect-response code for a token presented on a drive
// (MessageConnectResponse codes).
using ConnectTokenCheck = std::function<uint32_t(std::string_view token, const std::string& drive)>;

class DriveProtocol {
 public:
  DriveProtocol(DriveStore* drives, BlobStore* blobs, FaultSwitches* faults, ConnectTokenCheck connect_token_check);
  DriveProtocol(const DriveProtocol&) = delete;
  DriveProtocol& operator=(const DriveProtocol&) = delete;

  // The lenient rule for frozen drafts: one may still learn the ids of
  // chunks it had none for. Off by default, as on the drive server, so
  // that a client that freezes a draft before hashing it is caught. Set
  // before the first connection.
  void set_frozen_learns_chunk_ids(bool learns) { frozen_learns_chunk_ids_ = learns; }

  // Answers a websocket upgrade request on drive's URI and serves the
  // connection until it ends. double_protocol names the subprotocol twice
  // in the answer (a fault). Requests that are not a valid upgrade
  // offering the subprotocol are answered 400.
  void serve(HttpExchange& exchange, const std::string& drive, bool double_protocol);

  // One websocket of a drive.
  struct Session {
    int id = 0;
    std::string drive;
    WebsocketConnection* ws = nullptr;
    HttpExchange* exchange = nullptr;  // for waits that end at the server's stop
    bool connected = false;            // a connect succeeded
    Hash machine_id{};
    // The SubdriveSpec record of the token's "paths"; empty for the whole
    // drive.
    std::vector<uint32_t> subdrive_spec;
    const SubdriveSpec* spec() const {
      return subdrive_spec.empty() ? nullptr : reinterpret_cast<const SubdriveSpec*>(subdrive_spec.data());
    }
    // The push in flight: its request id, and whether it carried a forged
    // object (its head is then refused).
    uint32_t push_request_id = 0;
    bool push_spoiled = false;
    // The next finish of a draft this session owns reports a wrong id
    // (fault "wrong_finished_id").
    bool wrong_finished_id = false;
  };
  // A blob draft registered on a drive.
  struct Draft {
    std::string drive;
    BlobId id{};
    std::vector<uint64_t> record;  // the server's copy of the BlobDraft
    Session* owner = nullptr;      // null while the owner is not connected
    std::set<Session*> followers;
    const BlobDraft* get() const { return reinterpret_cast<const BlobDraft*>(record.data()); }
  };

 private:
  // Applies a fault rule hit by a received message (without mutex_);
  // true when the message is then handled as usual.
  bool apply_message_fault(Session* session, const Message* message, const FaultRule& fault);
  // Assembles the blob of a finished draft from its chunks (without
  // mutex_), then sends the finished update. Runs on the session's thread.
  void finish_draft(Session* session, const std::string& key);
  // Stores the objects of a push message (without mutex_, which it takes
  // for the session's state); a forged id spoils the push.
  void handle_push(Session* session, const Message* message);

  // Everything below runs with mutex_ held.
  // *finish_job receives the key of a draft that is ready to finish.
  void handle_message(Session* session, const Message* message, std::string* finish_job);
  void handle_connect(Session* session, const Message* message);
  void handle_set_head(Session* session, const ObjectIdV1& head);
  void handle_req_commits(Session* session, const Message* message);
  void handle_req_objects(Session* session, const Message* message);
  // The objects as multi-object messages with request_id, the last with
  // the end flag (an empty one when the objects ran out exactly).
  void send_answer(Session* session, uint32_t request_id, const ObjectList& objects);
  // Both true when the draft is then ready to finish.
  bool handle_blob_open(Session* session, const Message* message);
  bool handle_blob_update(Session* session, const Message* message);
  void handle_blob_close(Session* session, const Message* message);
  void handle_peer_chunk_request(Session* session, const Message* message);
  void broadcast_head(const std::string& drive);
  // The head as the session sees it: the drive's, or its sub-drive view's.
  // False (logged) when a view's head cannot be made.
  bool session_head(Session* session, ObjectIdV1* out);
  void send_head(Session* session);
  // Whether the session may ask for id: always, unless it sees a
  // sub-drive view that has not shown id.
  bool may_ask_for(Session* session, const ObjectIdV1& id);
  void send_blob_error(Session* session, const BlobId& id, uint8_t code);
  void forget_session(Session* session);

  DriveStore* drives_;
  BlobStore* blobs_;
  FaultSwitches* faults_;
  ConnectTokenCheck connect_token_check_;
  bool frozen_learns_chunk_ids_ = false;

  std::mutex mutex_;  // guards everything below and every Session and Draft
  std::map<std::string, std::set<Session*>> sessions_;  // by drive
  std::map<std::string, Draft> drafts_;                 // by drive and blob id
  int next_session_id_ = 1;
};

}  // namespace test_server

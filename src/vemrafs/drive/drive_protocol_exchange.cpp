// The drive protocol as the connection speaks it: the connect handshake,
// the connect responses, and the dispatch of received messages.

#include <cstdio>
#include <vector>

#include "abstract/base/profiler_hooks.h"
#include "abstract/model/subdrive_spec.h"
#include "abstract/types/drive_messages.h"
#include "abstract/types/jwt.h"
#include "common/db/drive_db.h"
#include "vemrafs/auth/auth.h"
#include "vemrafs/drive/drive_connection_impl.h"
#include "vemrafs/global.h"

namespace {

// Room for the text of a refused connect.
constexpr size_t CONNECT_ERROR_TEXT_SIZE = 128;

}  // namespace

// True means the message was handed to the websocket, not that the server received it.
bool DriveConnectionImpl::send_raw(const Message* message) {
  if (ws == nullptr) return false;
  websocket_send_message(ws, message);
  return true;
}

void DriveConnectionImpl::send_message_connect() {
  ProfileScope scope("DriveConnection::send_message_connect[1]");
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READONLY);
  const Token* token = nullptr;
  if (Auth::get_drive_token(txn, drive_number, &token)) {
    send_message_connect(token, machine_id);
  } else {
    set_status(Status::PENDING_AUTH);
  }
  // Ends after the send because token was looked up through txn and may point into its snapshot.
  DriveDB::txn_abort(&txn);
}

// Serves both the first connect and a token refresh on an open websocket; only CONNECTING moves to
// HANDSHAKE, so a refresh during a pull or push leaves that status alone. Unlike send_raw, it
// requires ws to be set.
void DriveConnectionImpl::send_message_connect(const Token* token, const Hash& machine_id) {
  ProfileScope scope("DriveConnection::send_message_connect[2]");
  VEMRAFS_ASSERT_MSG(ws != nullptr, "this->ws != nullptr");
  VEMRAFS_ASSERT_MSG(token != nullptr, "token != nullptr");
  if (status == Status::CONNECTING) {
    logger->debug("not yet authenticated");
    set_status(Status::HANDSHAKE);
  } else {
    logger->debug("already authenticated, refreshing token");
    // A reconnect keeps its online status through the handshake; it is
    // timed all the same, so that a server that never answers is noticed.
    if (status == Status::CONNECTION_TEMP_LOST) handshake_timer_set();
  }
  awaiting_connect_response = true;

  ConstArray<char> value = token->value.plain.get();
  AllocatorFixed<4096> allocator;
  JWT jwt;
  SubdriveSpec* spec = nullptr;
  if (JWT::decode(&allocator, value, &jwt) && SubdriveSpec::read_from_jwt(&allocator, &jwt, &spec) && spec) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(spec);
    // Copied because spec is read through the local allocator, while sync_now later compares these
    // bytes with the spec stored for the drive. An empty vector stands for no spec.
    subdrive_spec.assign(bytes, bytes + SubdriveSpec::size_of(spec));
  } else {
    subdrive_spec.clear();
  }

  ConstArray<char> tokens[] = {value};
  MessageConnectV1_4* message = MessageConnectV1_4::build(
      &allocator, {1, tokens}, machine_id, str(global::machine_description), str(global::user_agent),
      subdrive_spec.empty() ? 0 : 1);
  if (message == nullptr) {
    fatal_error("connect message too large to send");
    return;
  }
  websocket_send_message(ws, reinterpret_cast<const Message*>(message));
}

void DriveConnectionImpl::on_message(Websocket* websocket, const Message* message, ConstArray<uint8_t> bytes) {
  ProfileScope scope("DriveConnection::on_message");
  // A message from a websocket this connection no longer uses must not touch the state of the
  // current one.
  if (websocket != ws) return;
  bool valid;
  {
    // Past the first few refusals the validators' reasons are not logged.
    refusal_log::MuteScope mute(!refusals.next_is_logged());
    // Must come before the interceptors and the switch, which cast the message to its concrete
    // type and read its fields without checking the layout again.
    valid = Message::is_valid(message, Message::PROTOCOL_DRIVE_V1_2_37, bytes);
  }
  if (!valid) {
    if (refusals.count(logger.get())) logger->critical("received malformed message from server");
    return;
  }

  bool consumed = false;
  // Interceptors see the message first, in list order, and the first to return true keeps it from
  // the switch. Indexing and copying the entry keep the loop valid if a handler adds an
  // interceptor and the vector reallocates.
  for (size_t i = 0; i < message_interceptors.size() && !consumed; ++i) {
    MessageInterceptorEntry entry = message_interceptors[i];
    if (entry.active && entry.interceptor->handle_message(message)) consumed = true;
  }
  // Runs after the loop, since removing entries during it would shift those not yet visited.
  compact_interceptors();
  if (consumed) return;

  switch (Message::type_of(message)) {
    case Message::TYPE_CONNECT_RESPONSE:
      on_message_connect_response(reinterpret_cast<const MessageConnectResponse*>(message));
      break;
    case Message::TYPE_HEAD: on_message_head(message); break;
    case Message::TYPE_SET_HEAD_ERR: on_message_set_head_err(message); break;
    case Message::TYPE_OBJECT: on_message_object(message); break;
    case Message::TYPE_BLOB_UPDATE: on_message_blob_update(message); break;
    case Message::TYPE_BLOB_ERR: on_message_blob_error(message); break;
    case Message::TYPE_PEER_CHUNK_REQUEST: on_message_peer_chunk_request(message); break;
    case Message::TYPE_MULTI_OBJECT: on_message_multi_object(message); break;
    case Message::TYPE_REQ_OBJECTS_ERR: on_message_req_objects_err(message); break;
    default:
      if (refusals.count(logger.get())) logger->critical("received unsupported message type {}", Message::type_of(message));
      break;
  }
}

void DriveConnectionImpl::on_message_connect_response(const MessageConnectResponse* message) {
  ProfileScope scope("DriveConnection::on_message_connect_response");
  // Any response, success or refusal, ends the wait, so the timer is cancelled before the code is
  // examined.
  handshake_timer.cancel();
  awaiting_connect_response = false;
  uint32_t result = message->response_code;
  if (result == MessageConnectResponse::SUCCESS) {
    logger->info("received connect success");
    // After a token refresh the connection may be PULLING or PUSHING; forcing IDLE then would
    // break off the request under way.
    if (!DriveConnection::is_online()) set_status(Status::IDLE);
    sync_blobs_timer_set();
    return;
  }
  // These codes reject the token itself, so it is deleted and a later connect that finds none goes
  // to PENDING_AUTH. Other errors keep the token for another try.
  if (result == MessageConnectResponse::ERR_ACCESS_DENIED || result == MessageConnectResponse::ERR_TOKEN_INVALID ||
      result == MessageConnectResponse::ERR_TOKEN_EXPIRED) {
    Auth::del_token(str(Auth::DRIVE_TOKEN_TYPE), str(remote_uri));
  }
  char text[CONNECT_ERROR_TEXT_SIZE];
  std::snprintf(text, sizeof text, "MessageConnectResponse(%d)", static_cast<int>(result));
  // Set before the status so that whatever reacts to ERROR_NETWORK can already read the reason;
  // code 3 gives "MessageConnectResponse(3)".
  last_error = text;
  set_status(Status::ERROR_NETWORK);
  if (ws != nullptr) websocket_close(ws);
}

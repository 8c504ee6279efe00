/*
 * Speaks the drive protocol over a websocket: it upgrades an HTTP exchange, reads messages in a
 * loop and answers from the drive and blob stores. serve lasts as long as its connection and keeps
 * the Session on its stack, listed in sessions_ so that other connections can send to it. A valid
 * message first meets the fault rules, then goes to handle_push or, with mutex_ held, to
 * handle_message. Storing pushed objects and assembling a finished blob take long and run outside
 * mutex_, which guards sessions_, drafts_ and what sessions share. A push is judged by the
 * set-head message after it.
 */
#include "drive_protocol.h"

#include <cctype>
#include <cstring>
#include <optional>

#include "abstract/base/allocator.h"
#include "abstract/types/drive_messages.h"
#include "abstract/types/jwt.h"
#include "abstract/types/message_frame.h"
#include "abstract/types/object.h"
#include "common/logging.h"
#include "signing.h"
#include "server_common.h"

namespace test_server {
namespace {

// Close code of a "close" fault without its own code.
constexpr uint16_t kCloseInternalError = 1011;
constexpr const char kTextFrameFault[] = "the test server sends a text frame";
// Room beyond a multi-object message in the buffer answers are built in.
constexpr size_t kAnswerBufferSlackWords = 8;
// Two bytes: shorter than any message header.
constexpr char kShortFrameFault[] = {0x03, 0x00};
// What a drive-not-found close and an unknown subprotocol say.
constexpr const char kUnknownDriveReason[] = "drive not found";

// Whether a comma-separated header value names token (any case for
// "Upgrade", exactly for subprotocols).
bool header_lists(std::string_view value, std::string_view token, bool ignore_case) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    // Without a further comma find gives npos, and substr then takes the rest as the last item.
    // For "a, WebSocket" the items are "a" and, once trimmed, "WebSocket".
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (ignore_case ? to_lower(item) == to_lower(token) : item == token) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The fault route of a received message type; null for types no rule hits.
const char* route_of_type(uint8_t type) {
  switch (type) {
    case Message::TYPE_CONNECT: return "ws_connect";
    case Message::TYPE_SET_HEAD: return "ws_set_head";
    case Message::TYPE_OBJECT:
    case Message::TYPE_MULTI_OBJECT: return "ws_push";
    case Message::TYPE_REQ_COMMITS: return "ws_req_commits";
    case Message::TYPE_REQ_OBJECTS: return "ws_req_objects";
    case Message::TYPE_BLOB_OPEN: return "ws_blob_open";
    case Message::TYPE_BLOB_UPDATE: return "ws_blob_update";
    case Message::TYPE_BLOB_CLOSE: return "ws_blob_close";
    case Message::TYPE_PEER_CHUNK_REQUEST: return "ws_peer_chunk_request";
    default: return nullptr;
  }
}

// The blob id a blob message names, or none for other types.
std::optional<BlobId> blob_id_of(const Message* message) {
  switch (Message::type_of(message)) {
    case Message::TYPE_BLOB_OPEN: return read_blob_id(&reinterpret_cast<const MessageBlobOpen*>(message)->blob_id);
    case Message::TYPE_BLOB_UPDATE:
      return read_blob_id(&reinterpret_cast<const MessageBlobUpdate*>(message)->blob_id);
    case Message::TYPE_BLOB_CLOSE: return read_blob_id(&reinterpret_cast<const MessageBlobClose*>(message)->blob_id);
    case Message::TYPE_PEER_CHUNK_REQUEST:
      return read_blob_id(&reinterpret_cast<const MessagePeerChunkRequest*>(message)->blob_id);
    default: return std::nullopt;
  }
}

std::string draft_key(const std::string& drive, const BlobId& id) {
  // The drive is part of the key, so one draft id used in two drives names two drafts. The id's
  // raw bytes have a fixed length at the end, which keeps keys of different drives apart.
  std::string key = drive;
  key.push_back('\n');
  key.append(reinterpret_cast<const char*>(&id), sizeof id);
  return key;
}

std::string blob_text(const BlobId& id) {
  Allocator allocator;
  // Copied into a string because the text is built in an allocator that ends with this function.
  return std::string(to_string_view(BlobId::to_string(&allocator, id)));
}

// Keeps the record in 64-bit words, so it is aligned for reading in place; a record of 41 bytes
// takes (41 + 7) / 8 = 6 words. Unused bytes of the last word are zero, so copies of equal records
// compare equal, which finish_draft relies on.
std::vector<uint64_t> copy_draft(const BlobDraft* draft) {
  std::vector<uint64_t> record((BlobDraft::size_of(draft) + 7) / 8);
  std::memcpy(record.data(), draft, BlobDraft::size_of(draft));
  return record;
}

// The length sent is the one the message states itself, so its header must be filled in before the
// call.
bool send_message(WebsocketConnection* ws, const void* message) {
  return ws->send_binary(message, Message::size_of(static_cast<const Message*>(message)));
}

// The name of chunk index of a draft whose ids are all known.
std::string chunk_name(const BlobDraft* draft, uint64_t index) {
  Hash16 md5 = BlobDraft::get_chunk_id(draft, static_cast<int>(index));
  // The same form as a ChunkName text, so it leads to the file that put_chunk wrote.
  return std::to_string(BlobDraft::chunk_length(draft->file_size, index)) + "-" + hex_lower(md5.bytes, sizeof md5.bytes);
}

// Every chunk id known and uploaded, and the draft frozen but not finished.
bool ready_to_finish(const BlobDraft* draft) {
  uint8_t flags = BlobDraft::flags_of(draft);
  if (!(flags & BlobDraft::FLAG_FROZEN) || (flags & BlobDraft::FLAG_FINISHED)) return false;
  // With no chunks the loop has nothing to refuse, so such a draft is ready as soon as it is
  // frozen.
  uint64_t count = BlobDraft::num_chunks(draft);
  for (uint64_t i = 0; i < count; ++i) {
    if (Hash16::equal(BlobDraft::get_chunk_id(draft, static_cast<int>(i)), CHUNK_NONE)) return false;
    if (!BlobDraft::is_chunk_uploaded(draft, i)) return false;
  }
  return true;
}

// A frozen draft's content is fixed: it keeps its size and stays frozen,
// and may still learn uploads. Under the lenient rule it may also learn the
// ids of chunks it had none for (a draft frozen before it was hashed gets
// them later); a known id never changes. The strict rule, the drive
// server's, takes no chunk id at all.
bool allowed_on_frozen(const BlobDraft* old, const BlobUpdate* update, bool learns_chunk_ids) {
  if (update->file_size != old->file_size || !(update->flags & BlobDraft::FLAG_FROZEN)) return false;
  if (!learns_chunk_ids) return update->changed_chunks.size == 0;
  for (const Pair<int32_t, Hash16>& change : update->changed_chunks) {
    if (Hash16::equal(change.second, CHUNK_NONE)) return false;
    // An update that repeats a known id is refused too, even with the same value.
    if (!Hash16::equal(BlobDraft::get_chunk_id(old, change.first), CHUNK_NONE)) return false;
  }
  return true;
}

// The SubdriveSpec record of a token's "paths" claim, read the way the
// client reads it, into *out (left empty for the whole drive). False when
// the token or its claim cannot be read.
bool read_token_paths(std::string_view token, std::vector<uint32_t>* out) {
  Allocator allocator;
  JWT jwt;
  SubdriveSpec* spec = nullptr;
  if (!JWT::decode(&allocator, {token.size(), token.data()}, &jwt) ||
      !SubdriveSpec::read_from_jwt(&allocator, &jwt, &spec)) {
    return false;
  }
  if (spec == nullptr) return true;
  // The size is rounded up to 32-bit words: 10 bytes take 3. The copy is needed because spec was
  // read into the local allocator, while the session uses the paths for as long as it is
  // connected.
  out->resize((SubdriveSpec::size_of(spec) + 3) / 4);
  std::memcpy(out->data(), spec, SubdriveSpec::size_of(spec));
  return true;
}

}  // namespace

// The stores and the fault switches are borrowed and must outlive this object and its connections.
DriveProtocol::DriveProtocol(DriveStore* drives, BlobStore* blobs, FaultSwitches* faults,
                             ConnectTokenCheck connect_token_check)
    : drives_(drives), blobs_(blobs), faults_(faults), connect_token_check_(std::move(connect_token_check)) {}

// Returns when the connection is over. Up to take_over a refusal is an HTTP answer; from there on
// the socket belongs to the websocket and a refusal is a close frame.
void DriveProtocol::serve(HttpExchange& exchange, const std::string& drive, bool double_protocol) {
  const HttpRequest& request = exchange.request();
  const std::string* upgrade = request.header("upgrade");
  const std::string* key = request.header("sec-websocket-key");
  const std::string* version = request.header("sec-websocket-version");
  const std::string* offered = request.header("sec-websocket-protocol");
  if (request.method != "GET" || upgrade == nullptr || !header_lists(*upgrade, "websocket", true) ||
      key == nullptr || version == nullptr || *version != "13") {
    exchange.send(400, {{"Content-Type", "text/plain"}}, "not a websocket upgrade\n");
    return;
  }
  if (offered == nullptr || !header_lists(*offered, kDriveSubprotocol, false)) {
    exchange.send(400, {{"Content-Type", "text/plain"}},
                  std::string("the subprotocol ") + kDriveSubprotocol + " is required\n");
    return;
  }
  // Receives what was already read from the socket beyond the request. The websocket starts with
  // these bytes; dropping them could cost the beginning of the first frame.
  std::string leftover;
  asio::ip::tcp::socket* socket = exchange.take_over(&leftover);
  WebsocketConnection ws(socket, std::move(leftover));
  // Until a token has been shown the peer gets little room and little
  // patience; a connected drive client may then stay quiet at will.
  WebsocketLimits connected_limits;
  connected_limits.frame_timeout_ms = exchange.limits().body_timeout_ms;
  WebsocketLimits unconnected_limits = connected_limits;
  unconnected_limits.max_message_bytes = kMaxWebsocketBytesBeforeConnect;
  unconnected_limits.idle_timeout_ms = exchange.limits().idle_timeout_ms;
  ws.set_limits(unconnected_limits);
  std::string protocol_header = kDriveSubprotocol;
  // The answer then names the subprotocol twice in one header value, joined by a comma.
  if (double_protocol) protocol_header += std::string(", ") + kDriveSubprotocol;
  if (!ws.send_upgrade(*key, protocol_header)) return;

  WsMessage frame;
  uint16_t close_code = 0;
  // Tested after the upgrade, so that the client learns of the unknown drive from a websocket
  // close code and not from an HTTP status.
  if (!drives_->has_drive(drive)) {
    logger->warn("{}: websocket for an unknown drive, closing with {}", drive, kCloseUnknownDrive);
    ws.send_close(kCloseUnknownDrive, kUnknownDriveReason);
    // Drops whatever still arrives until reading ends. Closing the socket while the peer is
    // sending can lose the close frame before the peer has read it.
    while (ws.read_message(&frame, &close_code)) {
    }
    return;
  }

  Session session;
  session.drive = drive;
  session.ws = &ws;
  session.exchange = &exchange;
  {
    // From here on other threads can reach this stack object through sessions_. The loop below is
    // therefore left by break, not by return, so that forget_session runs.
    std::lock_guard<std::mutex> lock(mutex_);
    session.id = next_session_id_++;
    sessions_[drive].insert(&session);
  }
  logger->info("ws#{} {}: open", session.id, drive);

  std::vector<uint64_t> words;
  while (true) {
    // Only this thread changes session.connected.
    ws.set_limits(session.connected ? connected_limits : unconnected_limits);
    if (!ws.read_message(&frame, &close_code)) break;
    if (frame.opcode == WsOpcode::TEXT) {
      logger->error("ws#{}: text frame ignored", session.id);
      continue;
    }
    // Records are read in place, from 8-byte aligned memory: the frame's
    // own buffer when it is aligned (heap buffers are), else a copy (kept
    // from message to message, so it is cleared only when it grows).
    const void* aligned = frame.payload.data();
    if (reinterpret_cast<uintptr_t>(aligned) % alignof(uint64_t) != 0) {
      if (words.size() < (frame.payload.size() + 7) / 8) words.resize((frame.payload.size() + 7) / 8);
      std::memcpy(words.data(), frame.payload.data(), frame.payload.size());
      aligned = words.data();
    }
    const auto* message = reinterpret_cast<const Message*>(aligned);
    ConstArray<unsigned char> bytes{frame.payload.size(), reinterpret_cast<const unsigned char*>(aligned)};
    // The check gets the frame's real length and comes before any field is read. The casts to
    // concrete message types further on rest on it.
    if (!Message::is_valid(message, Message::PROTOCOL_DRIVE_V1_2_37, bytes)) {
      logger->error("ws#{}: malformed message ignored ({} bytes)", session.id, frame.payload.size());
      continue;
    }

    const char* route = route_of_type(Message::type_of(message));
    std::optional<FaultRule> fault;
    if (route != nullptr) fault = faults_->take(route, "/" + drive);
    bool handle = true;
    if (fault) {
      logger->info("ws#{}: fault {}", session.id, fault_rule_to_json(*fault).dump());
      handle = apply_message_fault(&session, message, *fault);
      if (ws.closed()) {
        if (fault->action == FaultAction::DROP) break;
        continue;  // reads on until the peer answers the close
      }
    }
    if (!handle) continue;
    uint8_t type = Message::type_of(message);
    // Handled before mutex_ is taken, because handle_push locks it itself and the mutex cannot be
    // locked twice by one thread.
    if (type == Message::TYPE_OBJECT || type == Message::TYPE_MULTI_OBJECT) {
      handle_push(&session, message);
      continue;
    }
    // Carries the key of a draft that became complete out of the locked part. finish_draft takes
    // mutex_ itself and reads the whole content, so it has to wait until the lock is released.
    std::string finish_job;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handle_message(&session, message, &finish_job);
    }
    if (!finish_job.empty()) finish_draft(&session, finish_job);
  }

  // Other threads send through session.ws with mutex_ held, so once the session is removed under
  // the lock none of them can still be using it when the stack objects go away.
  std::lock_guard<std::mutex> lock(mutex_);
  forget_session(&session);
  logger->info("ws#{} {}: closed (code {})", session.id, drive, close_code);
}

// Returns true when the message is to be handled as usual, perhaps after a delay or an extra
// frame, and false when the fault has taken its place. Called without mutex_; the cases that
// change the session lock it themselves.
bool DriveProtocol::apply_message_fault(Session* session, const Message* message, const FaultRule& fault) {
  WebsocketConnection* ws = session->ws;
  switch (fault.action) {
    case FaultAction::DELAY:
      // Sleeps on this connection's thread with no lock held, so the other sessions go on
      // meanwhile.
      if (session->exchange->sleep_ms(fault.delay_ms)) return true;
      ws->cut();  // the server stops
      return false;
    case FaultAction::DROP: ws->cut(); return false;
    case FaultAction::WS_IGNORE: return false;
    case FaultAction::WS_CLOSE:
      ws->send_close(fault.code >= 0 ? static_cast<uint16_t>(fault.code) : kCloseInternalError, "closed by a fault");
      return false;
    case FaultAction::WS_CONNECT_CODE: {
      // Any other message, or a code that is not positive, is handled normally: 0 and below cannot
      // stand for a refusal here.
      if (Message::type_of(message) != Message::TYPE_CONNECT || fault.code <= 0) return true;
      MessageConnectResponse response;
      message_fill(&response, Message::TYPE_CONNECT_RESPONSE);
      response.response_code = static_cast<uint32_t>(fault.code);
      // broadcast_head reads connected from other threads, so it changes under the lock. A session
      // that was connected before has to connect again.
      std::lock_guard<std::mutex> lock(mutex_);
      session->connected = false;
      send_message(ws, &response);
      return false;
    }
    case FaultAction::WS_BLOB_ERROR: {
      std::optional<BlobId> id = blob_id_of(message);
      // A message that names no blob cannot be answered with a blob error and goes on as usual.
      if (!id) return true;
      send_blob_error(session, *id, fault.code >= 0 ? static_cast<uint8_t>(fault.code) : MessageBlobError::SERVER_ERROR);
      return false;
    }
    case FaultAction::WS_SET_HEAD_ERR: {
      MessageSetHeadErr error;
      message_fill(&error, Message::TYPE_SET_HEAD_ERR);
      error.error_code = fault.code >= 0 ? static_cast<uint32_t>(fault.code)
                                         : static_cast<uint32_t>(SetHeadResult::NOT_DESCENDANT);
      send_message(ws, &error);
      return false;
    }
    case FaultAction::WS_SEND_MALFORMED: {
      // A head message one byte longer than its fixed size.
      std::vector<uint64_t> words((sizeof(MessageHead) + 1 + 7) / 8, 0);
      Message::set_header(reinterpret_cast<Message*>(words.data()), Message::TYPE_HEAD, sizeof(MessageHead) + 1);
      ws->send_binary(words.data(), sizeof(MessageHead) + 1);
      return true;
    }
    case FaultAction::WS_SEND_TEXT: ws->send_text(kTextFrameFault); return true;
    case FaultAction::WS_SEND_SHORT: ws->send_binary(kShortFrameFault, sizeof kShortFrameFault); return true;
    case FaultAction::WS_WRONG_FINISHED_ID: {
      std::lock_guard<std::mutex> lock(mutex_);
      // Takes effect later: finish_draft reads and clears the flag when it next finishes a draft
      // this session owns.
      session->wrong_finished_id = true;
      return true;
    }
    case FaultAction::WS_SEND_UNSUPPORTED: {
      // A valid message of a type the server never sends to clients.
      MessageSetHead unsupported;
      MessageSetHead::build(&unsupported, drives_->head(session->drive));
      send_message(ws, &unsupported);
      return true;
    }
    // Actions that mean nothing for a received message let it through.
    default: return true;
  }
}

// Runs with mutex_ held by serve, so nothing called from here may lock it again. finish_job stays
// empty unless an open or an update left its draft ready to finish.
void DriveProtocol::handle_message(Session* session, const Message* message, std::string* finish_job) {
  uint8_t type = Message::type_of(message);
  if (type == Message::TYPE_CONNECT) {
    handle_connect(session, message);
    return;
  }
  // Comes after the connect case, since a connect is what sets the flag. Anything sent too early
  // is dropped without an answer.
  if (!session->connected) {
    logger->error("ws#{}: message type {} before a successful connect, ignored", session->id, type);
    return;
  }
  switch (type) {
    case Message::TYPE_SET_HEAD:
      handle_set_head(session, reinterpret_cast<const MessageSetHead*>(message)->head);
      break;
    case Message::TYPE_REQ_COMMITS: handle_req_commits(session, message); break;
    case Message::TYPE_REQ_OBJECTS: handle_req_objects(session, message); break;
    case Message::TYPE_BLOB_OPEN:
      if (handle_blob_open(session, message)) {
        *finish_job =
            draft_key(session->drive, read_blob_id(&reinterpret_cast<const MessageBlobOpen*>(message)->blob_id));
      }
      break;
    case Message::TYPE_BLOB_UPDATE:
      if (handle_blob_update(session, message)) {
        *finish_job = draft_key(session->drive,
                                read_blob_id(&reinterpret_cast<const MessageBlobUpdate*>(message)->blob_id));
      }
      break;
    case Message::TYPE_BLOB_CLOSE: handle_blob_close(session, message); break;
    case Message::TYPE_PEER_CHUNK_REQUEST: handle_peer_chunk_request(session, message); break;
    default: logger->error("ws#{}: unsupported message type {} ignored", session->id, type); break;
  }
}

// Judges each connect afresh, also on a session that is already connected: success replaces the
// machine id and the paths, failure turns connected off. The message's first token is the one that
// counts.
void DriveProtocol::handle_connect(Session* session, const Message* message) {
  const auto* connect = reinterpret_cast<const MessageConnectV1_4*>(message);
  std::string_view token = to_string_view(connect->tokens[0].get());
  uint32_t code = connect_token_check_(token, session->drive);
  std::vector<uint32_t> spec;
  if (code == MessageConnectResponse::SUCCESS && !read_token_paths(token, &spec)) {
    // Never the whole drive for a token meant to see less.
    logger->error("ws#{} {}: the token's paths cannot be read", session->id, session->drive);
    code = MessageConnectResponse::ERR_ACCESS_DENIED;
  }
  MessageConnectResponse response;
  message_fill(&response, Message::TYPE_CONNECT_RESPONSE);
  response.response_code = code;
  session->connected = code == MessageConnectResponse::SUCCESS;
  if (session->connected) {
    session->machine_id = connect->machine_id;
    session->subdrive_spec = std::move(spec);
  }
  if (session->spec() != nullptr) {
    logger->info("ws#{} {}: connect -> {} (sub-drive of {} paths)", session->id, session->drive, code,
                 session->spec()->entries.size);
  } else {
    logger->info("ws#{} {}: connect -> {}", session->id, session->drive, code);
  }
  // The response goes out before the head, so the client knows that it is connected when the head
  // arrives.
  send_message(session->ws, &response);
  if (session->connected) send_head(session);
}

// A session limited to paths gets a head made for those paths, so two sessions of one drive may be
// told different ids. After false, out holds no usable head.
bool DriveProtocol::session_head(Session* session, ObjectIdV1* out) {
  if (session->spec() == nullptr) {
    *out = drives_->head(session->drive);
    return true;
  }
  return drives_->subdrive_head(session->drive, session->spec(), out);
}

void DriveProtocol::send_head(Session* session) {
  MessageHead head;
  message_fill(&head, Message::TYPE_HEAD);
  // With no head to show nothing is sent, and the session stays connected.
  if (!session_head(session, &head.head)) return;
  send_message(session->ws, &head);
}

// True for a session of the whole drive whatever the id is; whether the object exists is found out
// when it is collected.
bool DriveProtocol::may_ask_for(Session* session, const ObjectIdV1& id) {
  return session->spec() == nullptr || drives_->subdrive_shows(session->drive, session->spec(), id);
}

void DriveProtocol::handle_push(Session* session, const Message* message) {
  {
    // Held for this test alone. The flag cannot change once the lock is gone, because it is
    // changed on this connection's own thread.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session->connected) {
      logger->error("ws#{}: message type {} before a successful connect, ignored", session->id,
                    Message::type_of(message));
      return;
    }
  }
  uint32_t tag = 0;
  // The entries refer to objects inside the received frame, which stays in place until serve reads
  // the next message.
  std::vector<DriveStore::IncomingObject> objects;
  if (Message::type_of(message) == Message::TYPE_OBJECT) {
    const auto* single = reinterpret_cast<const MessageObjectV1_5*>(message);
    tag = single->tag;
    objects.push_back({single->object_id, single->object.get()});
  } else {
    const auto* multi = reinterpret_cast<const MessageMultiObjectV1_5*>(message);
    tag = multi->tag;
    objects.reserve(multi->count);
    // The entries form a chain inside the message, followed until next is null.
    for (const auto* node = multi->first.get(); node != nullptr; node = node->next.get()) {
      const MessageMultiObjectV1_5::Entry* entry = node->entry.get();
      objects.push_back({entry->id, entry->object.get()});
    }
  }
  // Hashed and stored without mutex_: the store locks for itself.
  std::vector<size_t> refused;
  drives_->put_objects(session->drive, objects, &refused);

  std::lock_guard<std::mutex> lock(mutex_);
  // The tag holds more than the request id, hence the mask. Messages with the same request id
  // belong to one push, so an object refused in any of them spoils it all; a new id starts
  // unspoiled.
  uint32_t request_id = tag & MessageWithTag::REQUEST_ID_MASK;
  if (request_id != session->push_request_id) {
    session->push_request_id = request_id;
    session->push_spoiled = false;
  }
  for (size_t index : refused) {
    logger->error("ws#{}: object {} refused: its id is not its hash", session->id,
                  hex_lower(objects[index].claimed_id.bytes, 8));
    session->push_spoiled = true;
  }
}

void DriveProtocol::handle_set_head(Session* session, const ObjectIdV1& head) {
  // Stands when the push was spoiled: the drive store is then not even asked to move the head to a
  // commit whose objects were partly refused.
  SetHeadResult result = SetHeadResult::INVALID_OBJECTS;
  std::string why;
  if (!session->push_spoiled) {
    result = session->spec() == nullptr ? drives_->set_head(session->drive, head)
                                        : drives_->set_subdrive_head(session->drive, session->spec(), head, &why);
  }
  // A spoiled push spoils only the head that follows it.
  session->push_spoiled = false;
  logger->info("ws#{} {}: set head {} -> {}", session->id, session->drive, hex_lower(head.bytes, 8),
               static_cast<uint32_t>(result));
  if (result == SetHeadResult::OUTSIDE_PATHS) {
    logger->error("ws#{} {}: push outside the token's paths refused: {}", session->id, session->drive, why);
  } else if (!why.empty()) {
    logger->error("ws#{} {}: sub-drive head refused: {}", session->id, session->drive, why);
  }
  if (result == SetHeadResult::OK) {
    // The sender is among the sessions told, so the new head message is also its confirmation; no
    // separate OK is sent.
    broadcast_head(session->drive);
    return;
  }
  MessageSetHeadErr error;
  message_fill(&error, Message::TYPE_SET_HEAD_ERR);
  error.error_code = static_cast<uint32_t>(result);
  send_message(session->ws, &error);
}

// Packs the objects in their order into multi-object messages: one is filled until add refuses,
// sent, and a new one started with the object that did not fit. The last message carries the final
// mark even when it is empty, so an empty list is an answer too and the client knows when to stop
// waiting.
void DriveProtocol::send_answer(Session* session, uint32_t request_id, const ObjectList& objects) {
  // One buffer serves every message of the answer (each is sent before the
  // next is built), instead of fresh memory per megabyte message.
  std::vector<uint64_t> buffer((MessageMultiObjectV1_5::FIXED_SIZE + kMultiObjectCapacity) / 8 + kAnswerBufferSlackWords);
  Allocator allocator(buffer.data(), buffer.size() * sizeof(uint64_t));
  auto start = [&] {
    auto* message = MessageMultiObjectV1_5::create(&allocator, kMultiObjectCapacity);
    MessageWithTag::set_tag(reinterpret_cast<MessageWithTag*>(message), request_id, false);
    return message;
  };
  MessageMultiObjectV1_5* message = start();
  for (const ObjectRef& ref : objects) {
    if (MessageMultiObjectV1_5::add(message, ref.id, ref.object)) continue;
    // If the refusing message was empty already, a fresh one would refuse the object as well, so
    // it goes straight to the single form.
    if (message->count > 0) {
      send_message(session->ws, message);
      allocator.reset();
      message = start();
      if (MessageMultiObjectV1_5::add(message, ref.id, ref.object)) continue;
    }
    // Too large for any multi-object message: alone, as an object message.
    std::vector<uint64_t> words((sizeof(MessageObjectV1_5) + 4 + ref.size + 7) / 8, 0);
    auto* single = reinterpret_cast<MessageObjectV1_5*>(words.data());
    // The object starts 4 bytes behind the fixed part. The buffer, this size and the copy's
    // address all count that gap and have to change together.
    uint32_t size = static_cast<uint32_t>(sizeof(MessageObjectV1_5) + 4 + ref.size);
    Message::set_header(reinterpret_cast<Message*>(single), Message::TYPE_OBJECT, size);
    MessageWithTag::set_tag(reinterpret_cast<MessageWithTag*>(single), request_id, false);
    single->object_id = ref.id;
    auto* copy = reinterpret_cast<Object*>(reinterpret_cast<uint8_t*>(single) + sizeof(MessageObjectV1_5) + 4);
    std::memcpy(static_cast<void*>(copy), ref.object, ref.size);
    // Points at the copy and not at ref.object, because just this buffer is sent. The multi-object
    // message in progress is still empty and takes the objects that follow.
    single->object.set(copy);
    send_message(session->ws, single);
  }
  // Marks the end of the answer; the messages before it were tagged false.
  MessageWithTag::set_tag(reinterpret_cast<MessageWithTag*>(message), request_id, true);
  send_message(session->ws, message);
}

void DriveProtocol::handle_req_commits(Session* session, const Message* message) {
  const auto* request = reinterpret_cast<const MessageReqCommits*>(message);
  ConstArray<ObjectIdV1> have = request->have.get();
  ObjectList commits;
  // A head the session may not see is logged and then answered with an empty list, so the request
  // still gets its reply and the client is not left waiting.
  if (!may_ask_for(session, request->head)) {
    logger->error("ws#{}: commits of {} asked, which the token's paths do not show", session->id,
                  hex_lower(request->head.bytes, 8));
  } else if (!drives_->collect_commits(session->drive, request->head,
                                       std::vector<ObjectIdV1>(have.begin(), have.end()), &commits)) {
    logger->error("ws#{}: commits of unknown head {} asked", session->id, hex_lower(request->head.bytes, 8));
  }
  logger->info("ws#{}: req commits -> {} commits", session->id, commits.size());
  send_answer(session, request->tag & MessageWithTag::REQUEST_ID_MASK, commits);
}

void DriveProtocol::handle_req_objects(Session* session, const Message* message) {
  const auto* request = reinterpret_cast<const MessageReqObjectsV1_5*>(message);
  ConstArray<ObjectIdV1> want = request->want.get();
  ConstArray<ObjectIdV1> have = request->have.get();
  ObjectList objects;
  std::vector<ObjectIdV1> missing;
  uint32_t request_id = request->tag & MessageWithTag::REQUEST_ID_MASK;
  // What the token's paths do not show is answered as unknown.
  for (const ObjectIdV1& id : want) {
    if (!may_ask_for(session, id)) missing.push_back(id);
  }
  // The request succeeds or fails as a whole: one missing id is enough to send the error and no
  // objects. When ids are hidden by the token's paths nothing is collected, so the error then
  // lists those alone.
  if (missing.empty() &&
      drives_->collect_objects(session->drive, std::vector<ObjectIdV1>(want.begin(), want.end()),
                               std::vector<ObjectIdV1>(have.begin(), have.end()), &objects, &missing)) {
    logger->info("ws#{}: req objects -> {} objects", session->id, objects.size());
    send_answer(session, request_id, objects);
    return;
  }
  logger->error("ws#{}: req objects: {} wanted ids unknown", session->id, missing.size());
  // The ids follow the fixed part directly, so 3 missing ids add 3 * sizeof(ObjectIdV1) bytes.
  uint32_t size = static_cast<uint32_t>(sizeof(MessageReqObjectsErrorV1_5) + missing.size() * sizeof(ObjectIdV1));
  std::vector<uint64_t> words((size + 7) / 8, 0);
  auto* error = reinterpret_cast<MessageReqObjectsErrorV1_5*>(words.data());
  Message::set_header(reinterpret_cast<Message*>(error), Message::TYPE_REQ_OBJECTS_ERR, size);
  MessageWithTag::set_tag(reinterpret_cast<MessageWithTag*>(error), request_id, true);
  // error + 1 is the first byte behind the fixed part, where the room for the ids was reserved.
  auto* ids = reinterpret_cast<ObjectIdV1*>(error + 1);
  std::memcpy(static_cast<void*>(ids), missing.data(), missing.size() * sizeof(ObjectIdV1));
  error->want.set(ConstArray<ObjectIdV1>{missing.size(), ids});
  send_message(session->ws, error);
}

// Called with mutex_ held from the handlers and without it from apply_message_fault, so it must
// neither lock the mutex nor read the shared maps.
void DriveProtocol::send_blob_error(Session* session, const BlobId& id, uint8_t code) {
  MessageBlobError error;
  message_fill(&error, Message::TYPE_BLOB_ERR);
  error.blob_id = id;
  error.error_type = code;
  logger->info("ws#{}: blob {} error {}", session->id, blob_text(id), code);
  send_message(session->ws, &error);
}

// Joins the session to a draft. The machine that the draft id names becomes its owner, any other
// its follower, and just that machine can bring a draft into being, for which it must send a
// record. Returns true when the draft is ready to finish; the caller then runs finish_draft after
// unlocking.
bool DriveProtocol::handle_blob_open(Session* session, const Message* message) {
  const auto* open = reinterpret_cast<const MessageBlobOpen*>(message);
  BlobId id = read_blob_id(&open->blob_id);
  if (!BlobId::is_draft(id)) {
    send_blob_error(session, id, MessageBlobError::BLOB_IS_COMMITTED);
    return false;
  }
  Allocator allocator;
  const BlobDraft* sent = open->draft.get();
  // A message without a draft counts as one with an empty draft, so the reply below has something
  // to compare with.
  if (sent == nullptr) sent = BlobDraftBuilder(&allocator, false, {}).finish();
  // A draft id keeps its creator's machine id in the hash field, which is compared with the one
  // given at connect.
  bool by_creator = std::memcmp(id.hash.bytes, session->machine_id.bytes, sizeof id.hash.bytes) == 0;
  std::string key = draft_key(session->drive, id);
  auto found = drafts_.find(key);
  if (found == drafts_.end()) {
    if (!by_creator || open->draft.is_null()) {
      send_blob_error(session, id, MessageBlobError::NOT_FOUND);
      return false;
    }
    Draft draft;
    draft.drive = session->drive;
    draft.id = id;
    // Copied because the received record lives in the frame, which is gone with the next message.
    draft.record = copy_draft(sent);
    found = drafts_.emplace(key, std::move(draft)).first;
  }
  Draft& draft = found->second;
  // A new session of the same machine takes the draft over from an older one. It may have been
  // listed as a follower, and staying there would send it each update twice.
  if (by_creator) {
    draft.owner = session;
    draft.followers.erase(session);
  } else {
    draft.followers.insert(session);
  }
  logger->info("ws#{}: blob {} open by {}", session->id, blob_text(id), by_creator ? "owner" : "follower");
  // The reply is the difference between what the client sent and what the server holds. For a
  // draft created just now the two are equal.
  send_message(session->ws, MessageBlobUpdate::build(&allocator, id, sent, draft.get()));
  // A draft opened complete (its owner re-opening it after this server
  // lost it) gets no further update that could finish it.
  return by_creator && ready_to_finish(draft.get());
}

// Applies an owner's change to the draft and passes it on. A refused update leaves the record
// untouched and is answered with an error; the checks run from unknown draft over wrong owner and
// finished draft to frozen draft.
bool DriveProtocol::handle_blob_update(Session* session, const Message* message) {
  const auto* received = reinterpret_cast<const MessageBlobUpdate*>(message);
  BlobId id = read_blob_id(&received->blob_id);
  auto found = drafts_.find(draft_key(session->drive, id));
  if (found == drafts_.end()) {
    send_blob_error(session, id, MessageBlobError::NOT_OPEN);
    return false;
  }
  Draft& draft = found->second;
  if (draft.owner != session) {
    send_blob_error(session, id, MessageBlobError::NOT_OWNER);
    return false;
  }
  const BlobDraft* old = draft.get();
  const BlobUpdate* update = &received->update;
  // Only the server finishes a draft.
  if (BlobDraft::is_finished(old) || (update->flags & BlobDraft::FLAG_FINISHED)) {
    send_blob_error(session, id, MessageBlobError::INVALID_UPDATE);
    return false;
  }
  if ((BlobDraft::flags_of(old) & BlobDraft::FLAG_FROZEN) && !allowed_on_frozen(old, update, frozen_learns_chunk_ids_)) {
    send_blob_error(session, id, MessageBlobError::BLOB_IS_FROZEN);
    return false;
  }
  Allocator allocator;
  BlobDraft* next = BlobUpdate::apply_update(&allocator, old, update);
  // Must be built before the next line: old points into draft.record, which is replaced there.
  MessageBlobUpdate* acknowledgement = MessageBlobUpdate::build(&allocator, id, old, next);
  draft.record = copy_draft(next);
  send_message(session->ws, acknowledgement);
  // Followers get the same difference as the owner. Sending under mutex_ keeps these messages in
  // the order in which the updates were applied.
  for (Session* follower : draft.followers) send_message(follower->ws, acknowledgement);
  return ready_to_finish(draft.get());
}

// Turns a complete draft into a committed blob in three steps: it copies the record under mutex_,
// checks and assembles the chunks without it, and publishes the finished record under it again if
// the draft has not changed. Must be called with mutex_ free.
void DriveProtocol::finish_draft(Session* session, const std::string& key) {
  std::vector<uint64_t> snapshot;
  std::string drive;
  BlobId id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = drafts_.find(key);
    if (found == drafts_.end()) return;
    // A copy, since another thread may replace or erase the draft once the lock is gone.
    snapshot = found->second.record;
    drive = found->second.drive;
    id = found->second.id;
  }
  const auto* draft = reinterpret_cast<const BlobDraft*>(snapshot.data());
  uint64_t count = BlobDraft::num_chunks(draft);
  std::vector<std::string> names;
  for (uint64_t i = 0; i < count; ++i) {
    names.push_back(chunk_name(draft, i));
    // The uploaded marks came from the client, so the store is asked for each chunk before
    // anything is assembled.
    if (!blobs_->exists(drive, ObjectKind::CHUNK, names.back())) {
      logger->error("ws#{}: blob {} marks chunk {} uploaded but it is not stored", session->id, blob_text(id),
                    names.back());
      std::lock_guard<std::mutex> lock(mutex_);
      send_blob_error(session, id, MessageBlobError::INVALID_UPDATE);
      return;
    }
  }
  BlobId finished_id = BlobDraft::compute_finished_blob_id(draft);

  // The committed blob, assembled from the chunks; the store checks that
  // the content hashes to the finished id.
  if (draft->file_size > 0) {
    BlobName name;
    if (!parse_blob_name(blob_text(finished_id), &name)) return;
    size_t index = 0;
    std::unique_ptr<StoredObject> chunk;
    uint64_t offset = 0;
    // Joins the chunk files into one stream. A call returns bytes of a single chunk; when that is
    // used up the next is opened in the same call. With two chunks index goes from 0 to 1 to 2,
    // and at 2 the reader reports the end with 0.
    ByteReader reader = [&](char* out, size_t n) -> int64_t {
      while (index < names.size()) {
        if (!chunk) {
          chunk = std::make_unique<StoredObject>();
          if (!blobs_->open(drive, ObjectKind::CHUNK, names[index], chunk.get())) return -1;
          offset = 0;
        }
        if (offset < chunk->size()) {
          int64_t got = chunk->read_at(offset, out, std::min<uint64_t>(n, chunk->size() - offset));
          // 0 here means a chunk file shorter than its size. Passing it on would look like the end
          // of the blob, so it is turned into a failure.
          if (got <= 0) return -1;
          offset += static_cast<uint64_t>(got);
          return got;
        }
        chunk.reset();
        ++index;
      }
      return 0;
    };
    PutResult result = blobs_->put_blob(drive, name, reader);
    if (result != PutResult::OK) {
      logger->error("ws#{}: blob {} not assembled: {}", session->id, name.text, put_result_name(result));
      std::lock_guard<std::mutex> lock(mutex_);
      send_blob_error(session, id, MessageBlobError::SERVER_ERROR);
      return;
    }
  }

  std::lock_guard<std::mutex> lock(mutex_);
  auto found = drafts_.find(key);
  // A newer update came meanwhile; it decides again.
  if (found == drafts_.end() || found->second.record != snapshot) return;
  Allocator allocator;
  ConstArray<char> upload_name;
  // A web upload keeps its upload name in the finished record; for other drafts the name stays
  // empty.
  if (BlobDraft::is_web_upload(draft)) upload_name = static_cast<const BlobDraftWebUpload*>(draft)->upload_name.get();
  BlobDraftBuilder builder(&allocator, BlobDraft::is_web_upload(draft), upload_name);
  builder.set_file_size(draft->file_size);
  // The finished record is built anew from size, flags and blob id; the chunk ids are not carried
  // over.
  builder.set_flags(BlobDraft::FLAG_FROZEN | BlobDraft::FLAG_FINISHED);
  BlobId reported_id = finished_id;
  Session* owner = found->second.owner;
  if (owner != nullptr && owner->wrong_finished_id) {
    owner->wrong_finished_id = false;
    // Flipping all bits of a byte changes it whatever it was: 0x3C becomes 0xC3. The stored blob
    // keeps its right id; just the reported one is wrong.
    reported_id.hash.bytes[0] ^= 0xFF;
    logger->info("ws#{}: blob {} reported finished as {} instead (fault)", session->id, blob_text(id),
                 blob_text(reported_id));
  }
  builder.set_finished_blob_id(reported_id);
  BlobDraft* finished = builder.finish();
  // Built against the snapshot, which was just found equal to the record held, so the difference
  // fits what the clients have seen so far.
  MessageBlobUpdate* update = MessageBlobUpdate::build(&allocator, id, draft, finished);
  found->second.record = copy_draft(finished);
  logger->info("ws#{}: blob {} finished as {}", session->id, blob_text(id), blob_text(finished_id));
  // The owner may have disconnected meanwhile; the draft is finished all the same.
  if (found->second.owner != nullptr) send_message(found->second.owner->ws, update);
  for (Session* follower : found->second.followers) send_message(follower->ws, update);
}

// The owner's close removes the draft for everybody, while a follower's close ends just its own
// part. Followers are not told; if one closes later it gets NOT_OPEN. Chunks and blobs already
// stored remain.
void DriveProtocol::handle_blob_close(Session* session, const Message* message) {
  BlobId id = read_blob_id(&reinterpret_cast<const MessageBlobClose*>(message)->blob_id);
  auto found = drafts_.find(draft_key(session->drive, id));
  if (found == drafts_.end()) {
    send_blob_error(session, id, MessageBlobError::NOT_OPEN);
    return;
  }
  if (found->second.owner == session) {
    logger->info("ws#{}: blob {} closed by its owner", session->id, blob_text(id));
    drafts_.erase(found);
  } else if (found->second.followers.erase(session) == 0) {
    // erase returned 0: this session neither owned nor followed the draft.
    send_blob_error(session, id, MessageBlobError::NOT_OPEN);
  }
}

// Hands the request on to the draft's owner unchanged; the asking session hears back from here
// just in case of an error. A draft whose owner has disconnected counts as not found.
void DriveProtocol::handle_peer_chunk_request(Session* session, const Message* message) {
  const auto* request = reinterpret_cast<const MessagePeerChunkRequest*>(message);
  BlobId id = read_blob_id(&request->blob_id);
  auto found = drafts_.find(draft_key(session->drive, id));
  if (found == drafts_.end() || found->second.owner == nullptr) {
    send_blob_error(session, id, MessageBlobError::NOT_FOUND);
    return;
  }
  logger->info("ws#{}: chunk {} of blob {} asked of ws#{}", session->id, request->chunk_index, blob_text(id),
               found->second.owner->id);
  send_message(found->second.owner->ws, request);
}

// Needs mutex_ held. The head is worked out anew for each session, because sessions limited to
// paths see ids of their own.
void DriveProtocol::broadcast_head(const std::string& drive) {
  for (Session* session : sessions_[drive]) {
    if (session->connected) send_head(session);
  }
}

// Needs mutex_ held, and must run before the session object goes away, as sessions_ and drafts_
// hold plain pointers to it.
void DriveProtocol::forget_session(Session* session) {
  auto found = sessions_.find(session->drive);
  if (found != sessions_.end()) {
    found->second.erase(session);
    if (found->second.empty()) sessions_.erase(found);
  }
  for (auto& [key, draft] : drafts_) {
    // The draft itself stays: with no owner it takes no updates, until a session of the creating
    // machine opens it again and continues where it stopped.
    if (draft.owner == session) draft.owner = nullptr;
    draft.followers.erase(session);
  }
}

}  // namespace test_server

#include "vemrafs/mount/smb/server/smb_dispatch.h"

#include <algorithm>
#include <cstring>

#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/proto/smb2_frame.h"
#include "vemrafs/mount/smb/proto/smb2_read_write_codec.h"
#include "vemrafs/mount/smb/proto/smb2_setup_codec.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_credits.h"

namespace {

// Offsets of header fields written after the header is encoded.
constexpr uint64_t NEXT_COMMAND_OFFSET = 20;
// Where SessionFlags sits in a SESSION_SETUP response (after the
// StructureSize of its body).
constexpr uint64_t SESSION_FLAGS_OFFSET = 66;

constexpr uint8_t SMB2_PROTOCOL_ID[4] = {0xFE, 'S', 'M', 'B'};

// Room for a response's header and fixed body besides the data it carries.
constexpr uint64_t RESPONSE_FIXED_ROOM = 128;

bool starts_with_smb2_header(const uint8_t* bytes, uint64_t size) {
  return size >= SMB2_HEADER_SIZE && std::memcmp(bytes, SMB2_PROTOCOL_ID, 4) == 0 &&
         smb_load_u16(bytes + 4) == SMB2_HEADER_SIZE;
}

uint64_t padded_to_8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// The commands that skip the session and tree checks: they establish the
// session themselves, or (ECHO without a session) need none.
bool skips_checks(uint16_t command, uint64_t session) {
  return command == SMB2_NEGOTIATE || command == SMB2_SESSION_SETUP || command == SMB2_CANCEL ||
         (command == SMB2_ECHO && session == 0);
}

bool needs_tree(uint16_t command) {
  return command != SMB2_LOGOFF && command != SMB2_TREE_CONNECT && command != SMB2_ECHO;
}

// A CREATE that did not open anything; its status is what the related
// operations after it answer.
bool create_failed(uint32_t status) { return status != STATUS_SUCCESS && status != STATUS_PENDING; }

}  // namespace

bool smb_next_compound_message(SmbCompoundWalk* walk, Smb2PacketView* message, bool* followed, bool* bad_next) {
  *followed = false;
  *bad_next = false;
  if (walk->done || walk->offset >= walk->size) return false;
  const uint8_t* start = walk->frame + walk->offset;
  uint64_t remaining = walk->size - walk->offset;
  if (!starts_with_smb2_header(start, remaining)) {
    walk->done = true;
    return false;
  }
  uint32_t next = smb_load_u32(start + NEXT_COMMAND_OFFSET);
  if (next == 0) {
    *message = Smb2PacketView(start, remaining);
    walk->done = true;
    return true;
  }
  if (next < SMB2_HEADER_SIZE || next >= remaining) {
    // A malformed chain: what was cut so far is answered, the rest of the
    // frame is not read.
    *bad_next = true;
    walk->done = true;
    return false;
  }
  *message = Smb2PacketView(start, next);
  *followed = true;
  walk->offset += next;
  return true;
}

uint32_t smb_on_logoff(SmbConnection* conn, const Smb2PacketView&, Smb2Writer* out) {
  conn->commands->close_session(conn, conn->session_id);
  conn->state = SMB_CONN_NEGOTIATED;
  conn->session_id = 0;
  smb2_encode_small_response(out);
  return STATUS_SUCCESS;
}

uint32_t smb_on_tree_disconnect(SmbConnection* conn, const Smb2PacketView&, Smb2Writer* out) {
  uint32_t tree = conn->tree_id;
  conn->commands->close_opens_for_tree(conn, tree);
  conn->trees.erase(tree);
  conn->tree_vfs.erase(tree);
  conn->commands->release_tree_locks(conn, tree);
  conn->commands->end_notifies_for_tree(conn, tree);
  if (!conn->trees.empty()) conn->last_tree_id = *conn->trees.begin();
  smb2_encode_small_response(out);
  return STATUS_SUCCESS;
}

uint32_t smb_on_echo(SmbConnection*, const Smb2PacketView&, Smb2Writer* out) {
  smb2_encode_small_response(out);
  return STATUS_SUCCESS;
}

void SmbConnection::record_disposition(uint64_t message_id, uint8_t disposition) {
  if (disposition_count >= SMB_FRAME_DISPOSITIONS_MAX) return;
  dispositions[disposition_count++] = SmbMessageDisposition{message_id, disposition};
}

bool SmbConnection::handle_frame(const uint8_t* bytes, size_t n, std::vector<uint8_t>* out) {
  out->clear();
  if (state == SMB_CONN_CLOSING) return false;

  frame_arena.reset();
  frame_credit_room = credit_balance;
  frame_answer_bytes = 0;
  send_us = 0;
  related_file_id_set = false;
  related_tree_id_set = false;
  related_create_status = 0;
  first_message_related = false;
  disposition_count = 0;

  DynamicArray<ConstArray<uint8_t>> responses(&frame_arena);
  SmbCompoundWalk walk(bytes, n);
  Smb2PacketView message;
  bool followed = false;
  bool bad_next = false;
  bool first = true;
  while (smb_next_compound_message(&walk, &message, &followed, &bad_next)) {
    single_message = first && !followed;
    message_related = message.is_related();
    message_followed = followed;
    if (message_related && first) first_message_related = true;
    if (!message_related) {
      related_file_id_set = false;
      related_tree_id_set = false;
      related_create_status = 0;
      first_message_related = false;
    }
    first = false;

    ConstArray<uint8_t> response;
    if (!dispatch_message(message, &response)) return false;
    if (!response.empty()) {
      responses.push_back(response);
      frame_answer_bytes += padded_to_8(response.size);
    }
  }
  // Not even one SMB2 header: an SMB1 or an encrypted frame.
  if (first && !bad_next) return false;

  if (responses.size == 1) {
    out->assign(responses[0].begin(), responses[0].end());
    return true;
  }
  uint64_t total = 0;
  for (const ConstArray<uint8_t>& response : responses) total += padded_to_8(response.size);
  out->reserve(total);
  for (uint64_t i = 0; i < responses.size; ++i) {
    const ConstArray<uint8_t>& response = responses[i];
    uint64_t start = out->size();
    uint64_t padded = padded_to_8(response.size);
    out->insert(out->end(), response.begin(), response.end());
    out->resize(start + padded, 0);
    if (i + 1 < responses.size) smb_store_u32(out->data() + start + NEXT_COMMAND_OFFSET, static_cast<uint32_t>(padded));
  }
  return true;
}

bool SmbConnection::handle_message(const Smb2PacketView& message, std::vector<uint8_t>* out) {
  out->clear();
  if (state == SMB_CONN_CLOSING) return false;
  // A message handled alone (a parked request's retry) was paid for when
  // its frame came: it answers alone and spends no credits again.
  frame_credit_room = UINT32_MAX;
  frame_answer_bytes = 0;
  ConstArray<uint8_t> response;
  bool keep_going = dispatch_message(message, &response);
  out->assign(response.begin(), response.end());
  return keep_going;
}

uint32_t SmbConnection::refuse_for_cost(const Smb2PacketView& message) {
  uint32_t charge = message.credit_charge() == 0 ? 1 : message.credit_charge();
  if (charge > frame_credit_room) return STATUS_INVALID_PARAMETER;
  frame_credit_room -= charge;
  SmbRequestPayload payload = smb_request_payload(message.command(), message.body());
  // No answer carries more than 8 MiB of data (a larger buffer is answered
  // with that much): what the client may ask beyond it costs nothing.
  payload.answered = std::min<uint64_t>(payload.answered, SMB2_MAX_IO_LENGTH);
  // Dialect 2.0.2 has no multi-credit requests: its CreditCharge is
  // reserved.
  if (dialect != SMB2_DIALECT_202 &&
      charge < smb_credit_charge_needed(std::max(payload.sent, payload.answered))) {
    return STATUS_INVALID_PARAMETER;
  }
  if (frame_answer_bytes + SMB2_HEADER_SIZE + RESPONSE_FIXED_ROOM + payload.answered > SMB_FRAME_MAX_PAYLOAD) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return 0;
}

void SmbConnection::cancel(const Smb2PacketView& request) {
  uint64_t message_id = request.message_id();
  uint64_t async_id = smb_cancel_async_id(request);
  if (commands->cancel_lock(this, message_id, async_id)) {
    trace("cancel of lock mid", SMB2_CANCEL, message_id);
  } else if (commands->cancel_parked(this, message_id, async_id)) {
    // The parked request's own answer (STATUS_CANCELLED) is on its way.
  } else if (commands->cancel_notify(this, message_id, async_id)) {
    trace("cancel of notify mid", SMB2_CANCEL, message_id);
  } else {
    trace("cancel of unknown mid", SMB2_CANCEL, message_id);
  }
  record_disposition(message_id, SMB_DISPOSITION_CANCEL);
}

bool SmbConnection::dispatch_message(const Smb2PacketView& message, ConstArray<uint8_t>* response) {
  *response = {};
  uint16_t command = message.command();
  uint64_t message_id = message.message_id();

  // A CANCEL costs nothing, grants nothing and is never answered.
  if (command == SMB2_CANCEL) {
    cancel(message);
    return true;
  }

  auto* writer = new (frame_arena.alloc(sizeof(Smb2Writer))) Smb2Writer(&frame_arena);
  begin_message(writer);
  grant_credits(message);

  // Answers without running the handler: the status, the plain error body,
  // the header.
  auto answer_unrun = [&](uint32_t status) {
    smb2_encode_error_response(writer);
    encode_response_header(writer, message, status);
    record_disposition(message_id, SMB_DISPOSITION_ANSWERED);
    *response = *writer;
    return true;
  };

  if (uint32_t refused = refuse_for_cost(message)) {
    trace("refused for its cost", command, refused);
    return answer_unrun(refused);
  }

  uint32_t tree = message.tree_id();
  uint64_t session = message.session_id();
  if (message_related) {
    uint32_t inherited = 0;
    if (first_message_related) {
      inherited = STATUS_INVALID_PARAMETER;
    } else if (related_create_status != 0) {
      inherited = related_create_status;
    }
    if (inherited != 0) {
      trace("related op inherits", command, inherited);
      return answer_unrun(inherited);
    }
    if (related_tree_id_set) tree = related_tree_id;
    if (related_session_id_set) session = related_session_id;
  }

  if (shares != nullptr) vfs = live_vfs_for_tree(tree);
  tree_id = tree;

  uint32_t status = STATUS_SUCCESS;
  bool checked = false;
  bool session_passed = false;
  if (!skips_checks(command, session)) {
    if (state != SMB_CONN_AUTHENTICATED || session != session_id) {
      trace("unknown session id", command, session);
      status = STATUS_USER_SESSION_DELETED;
      checked = true;
    } else {
      session_passed = true;
      if (needs_tree(command) && trees.count(tree) == 0) {
        trace("unknown tree id", command, tree);
        status = STATUS_NETWORK_NAME_DELETED;
        checked = true;
      }
    }
  }

  if (!checked) {
    if (command < SMB2_COMMAND_COUNT) {
      if (command == SMB2_SESSION_SETUP) session_flags = 0;
      status = commands->handlers[command](this, message, writer);
    } else {
      status = STATUS_INVALID_PARAMETER;
    }
  }
  trace("reply", command, status);

  // What related operations later in the chain take over from this one.
  if (command == SMB2_CREATE && create_failed(status)) {
    related_create_status = status;
    if (vfs != nullptr) {
      related_tree_id = tree;
      related_tree_id_set = true;
    }
  } else if (command == SMB2_TREE_CONNECT && status == STATUS_SUCCESS) {
    related_tree_id = last_tree_id;
    related_tree_id_set = true;
  } else if (vfs != nullptr) {
    related_tree_id = tree;
    related_tree_id_set = true;
  }
  if (command == SMB2_SESSION_SETUP) {
    uint64_t carried = pending_session_id != 0 ? pending_session_id : session_id;
    if (carried != 0) {
      related_session_id = carried;
      related_session_id_set = true;
    }
  } else if (session_passed && status != STATUS_USER_SESSION_DELETED) {
    related_session_id = session;
    related_session_id_set = true;
  }

  if (state == SMB_CONN_CLOSING) return false;

  if (sent_direct) {
    sent_direct = false;
    own_error_body = false;
    record_disposition(message_id, SMB_DISPOSITION_SENT_DIRECT);
    return true;
  }

  if (status == STATUS_PENDING) {
    own_error_body = false;
    trace("park mid", command, message_id);
    router->note_parked(conn_id, command, message_id);
    record_disposition(message_id, SMB_DISPOSITION_PARKED);
    // The interim grants what the credit rule granted this request: the
    // final response grants nothing, so this is the request's whole grant.
    SmbIoContext context;
    context.conn = conn_id;
    context.message_id = message_id;
    context.session_id = session_id;
    context.async_id = last_async_id;
    context.credits = last_grant;
    context.command = command;
    begin_message(writer);
    smb2_encode_error_response(writer);
    smb_stamp_async_response(writer->message(), context, STATUS_PENDING, true);
    *response = *writer;
    return true;
  }

  if (!smb_status_keeps_body(status) && !own_error_body) {
    begin_message(writer);
    smb2_encode_error_response(writer);
  }
  own_error_body = false;

  encode_response_header(writer, message, status);
  if (command == SMB2_SESSION_SETUP && smb_status_keeps_body(status) && writer->size > SESSION_FLAGS_OFFSET + 1) {
    writer->patch_u16(SESSION_FLAGS_OFFSET, session_flags);
  }
  record_disposition(message_id, SMB_DISPOSITION_ANSWERED);
  *response = *writer;
  return true;
}

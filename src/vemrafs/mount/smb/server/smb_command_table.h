// The table through which the dispatcher reaches every SMB2 command's
// handler, and the clean-up and cancel steps that other parts of the server
// provide (opens, byte-range locks, change-notify watches, parked requests).
//
// One default table serves every connection; entries whose part of the
// server is not there yet are stubs: a handler stub answers
// STATUS_NOT_IMPLEMENTED, a clean-up stub does nothing, a cancel stub
// cancels nothing. Tests give a connection a table of their own.
//
// A handler runs on its connection's thread with the request's view and a
// writer that already holds the 64 reserved header bytes; it writes the
// response body behind them and returns the NTSTATUS of the answer:
//   - a success or warning status keeps the body it wrote;
//   - STATUS_PENDING means the handler made the request's io context
//     (SmbConnection::make_io_context) and handed it to work that answers
//     later through the asynchronous router; the dispatcher sends the
//     interim response;
//   - STATUS_SUCCESS with conn->sent_direct set means the response already
//     went out (a read sent from its sink, a request parked by the handler);
//   - any other status is answered with the plain error body unless the
//     handler set conn->own_error_body.
//
// Thread safety: the default table is immutable; tables are read by
// connection threads.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"

struct SmbConnection;

// Returns the NTSTATUS of the answer (see above).
using SmbCommandHandler = uint32_t (*)(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);

struct SmbCommandTable {
  // By command code. The dispatcher serves CANCEL itself and never calls
  // that entry; every other entry must be set.
  SmbCommandHandler handlers[SMB2_COMMAND_COUNT];

  // Clean-up. LOGOFF and a login that replaces its predecessor close a
  // session: its opens, its byte-range locks and its change-notify
  // watches.
  void (*close_session)(SmbConnection* conn, uint64_t session_id);
  // Ends the connection's opens with these file ids, together; every
  // clean-up that closes opens goes through it.
  void (*close_opens)(SmbConnection* conn, ConstArray<uint64_t> file_ids);
  // Releases the session's byte-range locks and delivers the lock grants
  // this frees.
  void (*release_session_locks)(SmbConnection* conn, uint64_t session_id);
  // TREE_DISCONNECT, in this order.
  void (*close_opens_for_tree)(SmbConnection* conn, uint32_t tree_id);
  void (*release_tree_locks)(SmbConnection* conn, uint32_t tree_id);
  void (*end_notifies_for_tree)(SmbConnection* conn, uint32_t tree_id);
  // Every change-notify watch of the connection, respectively of one
  // session, ends and its answer is delivered.
  void (*end_notifies)(SmbConnection* conn);
  void (*end_notifies_for_session)(SmbConnection* conn, uint64_t session_id);

  // CANCEL tries these in order until one finds the request: a waiting
  // byte-range lock, a request parked on the connection, a change-notify
  // watch. async_id is 0 when the CANCEL did not carry one (match by
  // message id). Each delivers the cancelled request's answer itself.
  bool (*cancel_lock)(SmbConnection* conn, uint64_t message_id, uint64_t async_id);
  bool (*cancel_parked)(SmbConnection* conn, uint64_t message_id, uint64_t async_id);
  bool (*cancel_notify)(SmbConnection* conn, uint64_t message_id, uint64_t async_id);
};

// The server's table: the handlers and steps that exist, stubs for the
// rest. LOGOFF, TREE_DISCONNECT and ECHO are the dispatcher's own
// (smb_dispatch.h).
const SmbCommandTable& smb_default_command_table();

// The stubs: STATUS_NOT_IMPLEMENTED with nothing written; nothing done;
// nothing found.
uint32_t smb_stub_not_implemented(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);
void smb_stub_session_step(SmbConnection* conn, uint64_t session_id);
void smb_stub_tree_step(SmbConnection* conn, uint32_t tree_id);
void smb_stub_connection_step(SmbConnection* conn);
bool smb_stub_cancel(SmbConnection* conn, uint64_t message_id, uint64_t async_id);

// The CHANGE_NOTIFY command and the connection's side of the change-notify
// table: the handler, CANCEL of a parked request, and the ends of a tree's,
// a session's and the connection's watches (the command table's steps).
// An open's own watches end with the open (smb_notify_report.h).
//
// A request that must wait for a change is answered at once with an
// interim response that the handler sends itself; the final answer follows
// through the asynchronous router when a change arrives, when it is
// cancelled or when its handle, tree, session or connection ends.
//
// Thread safety: everything here runs on the request's connection thread.
// The table locks itself; answers are sent after its lock is released.
#pragma once

#include <cstdint>

#include "vemrafs/mount/smb/proto/smb2_packet.h"

struct SmbConnection;

// OutputBufferLength above this is refused.
inline constexpr uint32_t SMB_NOTIFY_MAX_OUTPUT_LENGTH = 0x800000;

// The handler of command CHANGE_NOTIFY.
uint32_t smb_on_change_notify(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);

// CANCEL of a parked CHANGE_NOTIFY of the connection: answers it
// STATUS_CANCELLED. False when no parked request matches.
bool smb_cancel_notify(SmbConnection* conn, uint64_t message_id, uint64_t async_id);

// Ends watches, answering their parked requests STATUS_NOTIFY_CLEANUP:
// those of one tree (TREE_DISCONNECT), of one session (LOGOFF), or every
// one of the connection (its end).
void smb_end_notifies_for_tree(SmbConnection* conn, uint32_t tree_id);
void smb_end_notifies_for_session(SmbConnection* conn, uint64_t session_id);
void smb_end_notifies(SmbConnection* conn);

// Live tree watches of a connection, for its stall reports.
uint64_t smb_tree_watches_for(uint64_t conn_id);

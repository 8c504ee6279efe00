// The LOCK command and the connection's side of the byte-range lock table:
// the handler, the releases that ending an open, a tree, a session or the
// connection makes, CANCEL of a waiting lock, and the file and owner a
// request names for the table's checks (READ and WRITE use them).
//
// A lock that must wait is answered at once with an interim response that
// the handler sends itself; the final answer follows through the
// asynchronous router when the lock is granted, cancelled or its open
// ends.
//
// Thread safety: everything here runs on the request's connection thread,
// except smb_lock_remove_connection, which runs wherever a connection is
// torn down. The table locks itself; answers are sent after its lock is
// released.
#pragma once

#include <cstdint>

#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/server/smb_lock_table.h"

struct SmbConnection;
struct SmbOpenFile;

// The handler of command LOCK.
uint32_t smb_on_lock(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);

// The table's view of an open of the connection's current tree: the file
// {current share, the open's node} and the owner {connection, file id, the
// current request's tree, the connection's session}.
SmbLockFile smb_lock_file_of(const SmbConnection* conn, const SmbOpenFile& open);
SmbLockOwner smb_lock_owner_of(const SmbConnection* conn, uint64_t file_id);

// Releases, each delivering the grants and refusals it causes.
// Ending one open (the close of an open calls it).
void smb_release_open_locks(SmbConnection* conn, uint64_t file_id);
// TREE_DISCONNECT and closing a session.
void smb_release_tree_locks(SmbConnection* conn, uint32_t tree_id);
void smb_release_session_locks(SmbConnection* conn, uint64_t session_id);
// The end of a connection, after it left the router.
void smb_lock_remove_connection(uint64_t conn_id);

// CANCEL of a waiting lock of the connection: answers it STATUS_CANCELLED.
// False when no waiting lock matches.
bool smb_cancel_lock(SmbConnection* conn, uint64_t message_id, uint64_t async_id);

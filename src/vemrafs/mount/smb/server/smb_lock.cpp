/*
 * Serves SMB2 LOCK requests and connects a connection's life cycle to the process-wide
 * SmbLockTable. A request is checked, its open looked up, and its ranges handed to the table as a
 * file and an owner. Each call that can end a wait fills a local list of deliveries, which is sent
 * through the router once the table call has returned. A lock that must wait gets its interim
 * response first, and only then is the table told that its outcome may go out.
 */
#include "vemrafs/mount/smb/server/smb_lock.h"

#include <cstring>
#include <vector>

#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/proto/smb2_lease.h"
#include "vemrafs/mount/smb/proto/smb2_lock_codec.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"
#include "vemrafs/mount/smb/server/smb_oplock_break.h"

namespace {

// Describes the requesting open by value for the lease break. The lease key bytes are copied
// whether or not has_lease_key is set, so a reader must look at that flag before using them.
SmbBreakingOpen breaking_open(const SmbConnection* conn, uint64_t file_id, const SmbOpenFile& open) {
  SmbBreakingOpen breaking;
  breaking.conn_id = conn->conn_id;
  breaking.file_id = file_id;
  breaking.node = open.node;
  breaking.stream = open.stream;
  std::memcpy(breaking.lease_key, open.lease_key, sizeof(breaking.lease_key));
  breaking.has_lease_key = open.has_lease_key;
  return breaking;
}

// A lock that must wait: its interim goes out now, from here, so that the
// table can hold back an outcome that is ready before the interim is.
void send_lock_interim(SmbConnection* conn, const SmbIoContext& context) {
  conn->trace("park mid", SMB2_LOCK, context.message_id);
  conn->router->note_parked(conn->conn_id, SMB2_LOCK, context.message_id);
  std::vector<uint8_t> interim;
  smb_build_interim_response(&interim, context);
  conn->router->send_frame(conn->conn_id, interim.data(), interim.size());

  // Another connection may have freed the range between the table's lock() and this point. The
  // table then only recorded the outcome, and this call, made after the interim was sent, collects
  // it.
  std::vector<SmbLockDelivery> deliveries;
  SmbLockTable::instance().interim_sent(conn->conn_id, context.message_id, &deliveries);
  smb_deliver_lock_results(deliveries, conn->router);
  // smb_on_lock returns success with nothing written to its writer in this case, so the flag
  // records that the reply went out through send_frame.
  conn->sent_direct = true;
}

}  // namespace

// The vfs pointer is part of the identity: the same node number under another vfs object is a
// different file to the table.
SmbLockFile smb_lock_file_of(const SmbConnection* conn, const SmbOpenFile& open) {
  return SmbLockFile{conn->vfs, open.node};
}

// The tree and session ids are those of the current request. The table stores them with the lock,
// and the tree and session releases later match against them.
SmbLockOwner smb_lock_owner_of(const SmbConnection* conn, uint64_t file_id) {
  return SmbLockOwner{conn->conn_id, file_id, conn->tree_id, conn->session_id};
}

uint32_t smb_on_lock(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  if (conn->session_id == 0) return STATUS_USER_SESSION_DELETED;
  if (conn->trees.count(conn->tree_id) == 0) return STATUS_NETWORK_NAME_DELETED;
  if (conn->vfs == nullptr) return STATUS_NOT_SUPPORTED;
  Smb2LockRequest lock_request;
  if (!smb2_decode_lock(&conn->frame_arena, request, &lock_request)) return STATUS_INVALID_PARAMETER;

  uint64_t file_id = 0;
  SmbOpenFile* open =
      smb_find_open(conn, Smb2FileId{lock_request.file_id_persistent, lock_request.file_id_volatile}, &file_id);
  if (open == nullptr) return STATUS_FILE_CLOSED;
  // Must come before the read of elements[0] below.
  if (lock_request.count == 0) return STATUS_INVALID_PARAMETER;

  SmbLockFile file = smb_lock_file_of(conn, *open);
  SmbLockOwner owner = smb_lock_owner_of(conn, file_id);
  SmbLockTable& table = SmbLockTable::instance();

  // The first element alone picks the branch. A request that mixes lock and unlock elements is
  // caught by the table, which refuses the element that does not fit.
  if ((lock_request.elements[0].flags & SMB2_LOCKFLAG_UNLOCK) != 0) {
    std::vector<SmbLockDelivery> deliveries;
    uint32_t status = table.unlock(file, owner, lock_request.elements, &deliveries);
    // Sent before the status is looked at: an unlock that fails at its third element has already
    // given back the first two, and waiters may have been granted by that.
    smb_deliver_lock_results(deliveries, conn->router);
    if (status != STATUS_SUCCESS) return status;
    smb2_encode_small_response(out);
    return STATUS_SUCCESS;
  }

  // Whatever the outcome, other holders must stop caching reads and writes
  // of a file that is being locked.
  break_leases_for_handle(breaking_open(conn, file_id, *open), SMB2_LEASE_RW);

  SmbIoContext context = conn->make_io_context(request);
  uint32_t status = table.lock(file, owner, lock_request.elements, context);
  // Only a single element without FAIL_IMMEDIATELY can end up here. The success returned means
  // that the request was dealt with, not that the lock was granted.
  if (status == STATUS_PENDING) {
    send_lock_interim(conn, context);
    return STATUS_SUCCESS;
  }
  if (status != STATUS_SUCCESS) return status;
  smb2_encode_small_response(out);
  return STATUS_SUCCESS;
}

// The deliveries may belong to other connections, whose waiting locks are granted by what this
// open gives back.
void smb_release_open_locks(SmbConnection* conn, uint64_t file_id) {
  std::vector<SmbLockDelivery> deliveries;
  SmbLockTable::instance().release_open(conn->conn_id, file_id, &deliveries);
  smb_deliver_lock_results(deliveries, conn->router);
}

void smb_release_tree_locks(SmbConnection* conn, uint32_t tree_id) {
  std::vector<SmbLockDelivery> deliveries;
  SmbLockTable::instance().release_tree(conn->conn_id, tree_id, &deliveries);
  smb_deliver_lock_results(deliveries, conn->router);
}

void smb_release_session_locks(SmbConnection* conn, uint64_t session_id) {
  std::vector<SmbLockDelivery> deliveries;
  SmbLockTable::instance().release_session(conn->conn_id, session_id, &deliveries);
  smb_deliver_lock_results(deliveries, conn->router);
}

// Takes only the id, so the answers go through the default router instance instead of one reached
// from a connection.
void smb_lock_remove_connection(uint64_t conn_id) {
  std::vector<SmbLockDelivery> deliveries;
  SmbLockTable::instance().remove_connection(conn_id, &deliveries);
  smb_deliver_lock_results(deliveries);
}

// True means that a waiting lock was found. Its answer may still be held back until its interim
// response is out.
bool smb_cancel_lock(SmbConnection* conn, uint64_t message_id, uint64_t async_id) {
  std::vector<SmbLockDelivery> deliveries;
  bool found = SmbLockTable::instance().cancel(conn->conn_id, message_id, async_id, &deliveries);
  smb_deliver_lock_results(deliveries, conn->router);
  return found;
}

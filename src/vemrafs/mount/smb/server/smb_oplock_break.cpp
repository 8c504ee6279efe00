/*
 * Answers OPLOCK_BREAK requests and sends the notifications that prompt them. The body's structure
 * size picks the lease or the oplock path; each parses the acknowledgement, applies it to the
 * process-wide lease table, wakes the waiters the table hands back, and encodes the response. The
 * two senders build one frame per entry and pass it to the router. When a frame cannot be
 * delivered, they settle the break in the table themselves, because no acknowledgement would come
 * to release the requests waiting on it.
 */
#include "vemrafs/mount/smb/server/smb_oplock_break.h"

#include <algorithm>
#include <atomic>

#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_connection.h"

namespace {

// The opens CREATE recorded on the connection.
bool find_connection_open(SmbConnection* conn, uint64_t file_id, SmbOplockOpen* out) {
  // The ids are copied, but oplock_level points into the connection's own record, so the result
  // must not be kept once that open may leave the map.
  auto found = conn->opens.find(file_id);
  if (found == conn->opens.end()) return false;
  out->session_id = found->second.session_id;
  out->tree_id = found->second.tree_id;
  out->oplock_level = &found->second.oplock_level;
  return true;
}

std::atomic<SmbOplockOpenFinder> g_open_finder{find_connection_open};

constexpr uint64_t ALL_ONES = 0xFFFFFFFFFFFFFFFFull;

}  // namespace

void smb_set_oplock_open_finder(SmbOplockOpenFinder finder) {
  g_open_finder = finder != nullptr ? finder : find_connection_open;
}

uint32_t smb_on_oplock_break(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  ConstArray<uint8_t> body = request.body();
  // A body under 2 bytes has no structure size to read and falls through to the oplock path, whose
  // parser judges it.
  if (body.size >= 2 && smb_load_u16(body.data) == SMB2_LEASE_BREAK_ACK_SIZE) {
    return smb_on_lease_ack(conn, request, out);
  }
  return smb_on_oplock_ack(conn, request, out);
}

uint32_t smb_on_lease_ack(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  ConstArray<uint8_t> body = request.body();
  // Serves twice: as the table's key and, unchanged, as the key echoed in the response.
  uint8_t key_bytes[16];
  uint32_t state = 0;
  if (!lease_parse_break_ack(body.data, body.size, key_bytes, &state)) return STATUS_INVALID_PARAMETER;
  SmbLeaseAckBreak follow_up;
  std::vector<SmbLeaseWaiter> waiters;
  uint32_t status = SmbLeaseTable::instance().acknowledge(smb_lease_key(key_bytes), state, &follow_up, &waiters);
  if (status != STATUS_SUCCESS) return status;
  conn->trace("lease break ack", SMB2_OPLOCK_BREAK, state);
  smb_wake_lease_waiters(waiters);
  lease_encode_break_response(out, key_bytes, state);
  // A follow-up for this connection is held back behind the response.
  if (follow_up.pending) smb_break_lease_entries({follow_up.entry});
  return STATUS_SUCCESS;
}

uint32_t smb_on_oplock_ack(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  ConstArray<uint8_t> body = request.body();
  Smb2OplockBreak ack;
  if (!oplock_parse_break_ack(body.data, body.size, &ack)) return STATUS_INVALID_PARAMETER;

  uint64_t file_id = ack.file_id_volatile;
  // All ones in both halves stands for the FileId an earlier message of the same compound used, so
  // it resolves only in a related message with such an id recorded.
  if (ack.file_id_persistent == ALL_ONES && ack.file_id_volatile == ALL_ONES) {
    if (!conn->message_related || !conn->related_file_id_set) return STATUS_FILE_CLOSED;
    file_id = conn->related_file_id;
  } else if (ack.file_id_persistent != ack.file_id_volatile) {
    // Notifications carry one id in both halves, so 7 and 7 names open 7, while 7 and 8 names
    // nothing.
    return STATUS_FILE_CLOSED;
  }
  // Only the connection, session and tree that hold the open may answer
  // for it.
  SmbOplockOpen open;
  // Loaded once, so the null check and the call use the same function even if another finder is
  // installed in between.
  SmbOplockOpenFinder finder = g_open_finder;
  if (finder == nullptr || !finder(conn, file_id, &open)) return STATUS_FILE_CLOSED;
  if (open.tree_id != conn->tree_id || open.session_id != conn->session_id) return STATUS_FILE_CLOSED;
  // Recorded before the level is judged, so later related messages can use this id even when the
  // acknowledgement itself fails.
  conn->related_file_id = file_id;
  conn->related_file_id_set = true;

  if (ack.level == SMB2_OPLOCK_LEVEL_LEASE) {
    if (open.oplock_level != nullptr) *open.oplock_level = SMB2_OPLOCK_LEVEL_NONE;
    return STATUS_INVALID_PARAMETER;
  }
  uint8_t new_level = SMB2_OPLOCK_LEVEL_NONE;
  std::vector<SmbLeaseWaiter> waiters;
  uint32_t status = SmbLeaseTable::instance().oplock_acknowledge(conn->conn_id, file_id, ack.level, &new_level,
                                                                 &waiters);
  // Both steps come before the status check: waiters the table released must run whatever the
  // status, and the open's record follows new_level, which starts at none.
  smb_wake_lease_waiters(waiters);
  if (open.oplock_level != nullptr) *open.oplock_level = new_level;
  if (status != STATUS_SUCCESS) return status;
  conn->trace("oplock break ack", SMB2_OPLOCK_BREAK, ack.level);
  // Starting from the acknowledgement returns the FileId just as the client sent it, all ones
  // included; only the level is replaced.
  Smb2OplockBreak response = ack;
  response.level = new_level;
  oplock_encode_break_response(out, response);
  return STATUS_SUCCESS;
}

void smb_break_lease_entries(const std::vector<SmbLeaseEntry>& entries) {
  SmbAsyncRouter& router = SmbAsyncRouter::instance();
  for (const SmbLeaseEntry& entry : entries) {
    AllocatorFixed<256> scratch;
    DynamicArray<uint8_t> frame(&scratch);
    lease_build_break_notification(&frame, entry.lease, entry.notify_state);
    uint64_t conn = router.first_client_connection(entry.conn_id);
    // Once delivered, the break stays open until the client's acknowledgement arrives through
    // smb_on_lease_ack.
    if (router.send_break_frame(conn, frame.data, frame.size)) continue;
    // Nobody is left to acknowledge: the lease ends its break at none.
    std::vector<SmbLeaseWaiter> waiters;
    SmbLeaseTable::instance().acknowledge(smb_lease_key(entry.lease.key), SMB2_LEASE_NONE, nullptr, &waiters);
    smb_wake_lease_waiters(waiters);
  }
}

// Unlike a lease, an oplock belongs to a single connection, so the holder's conn_id is used
// directly, with no search for another connection of the same client.
void smb_break_oplock_holders(const std::vector<SmbOplockHolder>& holders) {
  SmbAsyncRouter& router = SmbAsyncRouter::instance();
  for (const SmbOplockHolder& holder : holders) {
    AllocatorFixed<256> scratch;
    DynamicArray<uint8_t> frame(&scratch);
    oplock_build_break_notification(&frame, Smb2OplockBreak{holder.break_to, holder.file_id, holder.file_id});
    if (router.send_break_frame(holder.conn_id, frame.data, frame.size)) continue;
    std::vector<SmbLeaseWaiter> waiters;
    SmbLeaseTable::instance().oplock_closed(holder.conn_id, holder.file_id, &waiters);
    smb_wake_lease_waiters(waiters);
  }
}

void break_leases_for_handle(const SmbBreakingOpen& open, uint32_t mask) {
  // Built even when the open has no key; has_lease_key, not the bytes, decides whether a lease is
  // spared.
  SmbLeaseKey key = smb_lease_key(open.lease_key);
  smb_break_leases_except(SmbLeaseStream{open.node, open.stream}, open.has_lease_key ? &key : nullptr, mask,
                          open.conn_id, open.file_id);
}

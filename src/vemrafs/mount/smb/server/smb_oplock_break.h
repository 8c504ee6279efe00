// Leases and oplocks on the wire: the OPLOCK_BREAK command, through which
// clients acknowledge lease and oplock breaks, and the senders that deliver
// break notifications to the connection that must give up caching.
//
// An oplock acknowledgement names an open by its FileId. It is honoured
// only on the connection, session and tree that hold that open; a FileId of
// another connection reads as closed, so one client cannot end or keep
// another client's oplock.
//
// Thread safety: the handler runs on its connection's thread. The senders
// run on whichever thread broke the caching (a connection thread, the main
// loop's sweep, a remote change); they are called without the lease
// table's lock and send through the process-wide router, whose
// per-connection sender keeps frames whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vemrafs/mount/smb/proto/smb2_lease.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/server/smb_lease_table.h"

struct SmbConnection;

// What the acknowledgement handler needs of the open a FileId names on a
// connection. By default the finder looks in the connection's own opens;
// tests install their own, and null restores the default.
struct SmbOplockOpen {
  uint64_t session_id = 0;
  uint32_t tree_id = 0;
  uint8_t* oplock_level = nullptr;  // the open's recorded level; the handler updates it
};
using SmbOplockOpenFinder = bool (*)(SmbConnection* conn, uint64_t file_id, SmbOplockOpen* out);
void smb_set_oplock_open_finder(SmbOplockOpenFinder finder);

// The OPLOCK_BREAK handler: a body of at least 2 bytes with structure size
// 36 is a lease acknowledgement, anything else an oplock acknowledgement.
uint32_t smb_on_oplock_break(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);
uint32_t smb_on_lease_ack(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);
uint32_t smb_on_oplock_ack(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);

// One notification per lease, to the first connection of the lease's
// client. One that cannot be delivered counts as acknowledged to none and
// its waiters are woken.
void smb_break_lease_entries(const std::vector<SmbLeaseEntry>& entries);
// One notification per holder, to its own connection. One that cannot be
// delivered removes the holder and wakes its waiters.
void smb_break_oplock_holders(const std::vector<SmbOplockHolder>& holders);

// The open about to change data, as the breaks see it.
struct SmbBreakingOpen {
  uint64_t conn_id = 0;
  uint64_t file_id = 0;
  uint64_t node = 0;
  std::string stream;  // empty: the main data stream
  uint8_t lease_key[16] = {};
  bool has_lease_key = false;
};
// Breaks the caching (mask of SMB2_LEASE_* bits) of every other lease and
// oplock on the open's stream; the open's own lease and oplock are spared
// (an own level II oplock is broken too).
void break_leases_for_handle(const SmbBreakingOpen& open, uint32_t mask);

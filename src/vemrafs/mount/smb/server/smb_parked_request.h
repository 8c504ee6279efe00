// Requests that wait for other clients to give up caching.
//
// A CREATE that conflicts with another client's cached open, or a rename
// that other opens stand in the way of, cannot be answered until those
// clients have acknowledged their lease or oplock breaks (or the breaks
// have timed out). The connection thread never sleeps on a break: it parks
// the request instead. Parking sends the interim STATUS_PENDING response at
// once (SET_INFO excepted: its client gets only the final answer), keeps a
// copy of the whole message in the connection and registers the request
// as a waiter on the files in the lease table. When a break on one of
// those files ends, the lease table wakes the connection thread through
// the router, and the thread handles every parked message again from the
// start, exactly like a newly received one. Its answer goes out as the
// final asynchronous response under the async id of the interim. A
// message is handled again at most SMB_PARK_MAX_ATTEMPTS times; a retry
// that would have to wait once more is refused, and its handler decides
// the answer (CREATE: STATUS_SHARING_VIOLATION for a conflict).
//
// Thread safety: everything here runs on the connection's own thread: the
// parked list, parking, the retries and CANCEL. Other threads only release
// waiters in the lease table and poke the connection's wake pipe.
#pragma once

#include <cstdint>
#include <vector>

#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/server/smb_async_router.h"
#include "vemrafs/mount/smb/server/smb_lease_table.h"

struct SmbConnection;

// How many times a parked message is handled again before a retry that
// must wait once more is refused.
inline constexpr uint32_t SMB_PARK_MAX_ATTEMPTS = 4;

// One parked message of a connection.
struct SmbParkedRequest {
  // The whole SMB2 message (header and body) as received.
  std::vector<uint8_t> message;
  // The request's identity, with the async id its interim announced.
  SmbIoContext ctx;
  // How many times the message has been handled again; 0 when first
  // parked.
  uint32_t attempts = 0;
};

// What smb_park_for_lease_break made of a request.
inline constexpr int SMB_PARKED = 0;
// Refused: another message follows it in its frame (a compound's earlier
// message cannot be answered out of turn).
inline constexpr int SMB_PARK_REFUSED_FOLLOWED = 1;
// Refused: a related compound operation, a retry whose attempts are spent,
// or no room for its waiters.
inline constexpr int SMB_PARK_REFUSED = 2;

// Parks the request being handled until a break on one of the nodes ends.
// On SMB_PARKED the handler returns STATUS_SUCCESS without writing a body
// (the connection's sent_direct is set, so the dispatcher sends nothing);
// on a refusal the handler answers as it sees fit.
int smb_park_for_lease_break(SmbConnection* conn, const Smb2PacketView& request, const std::vector<uint64_t>& nodes);
int smb_park_for_lease_break(SmbConnection* conn, const Smb2PacketView& request, uint64_t node);

// A break that a request parks behind may end between the moment its
// handler decided to wait and the moment the request became a waiter; no
// one would wake it then. Called right after a park: when no break is
// outstanding on any of the nodes (other than under except, null: none),
// the connection wakes itself so that the request is handled again at
// once.
void smb_wake_parked_if_clear(SmbConnection* conn, const std::vector<uint64_t>& nodes, const SmbLeaseKey* except);

// Whether the message being handled is the retry of a parked request. A
// retry does not ignore breaks that are already outstanding: they are what
// it waits for.
bool smb_parked_retry_running(const SmbConnection* conn);

// The handle barrier of a rename: other opens of the nodes must give up
// handle caching before the rename may go on.
struct SmbBarrierResult {
  // 0: go on; SMB_BARRIER_PARKED: the request was parked (answer
  // nothing); otherwise the NTSTATUS to answer.
  uint64_t result = 0;
  // Why the barrier refused; empty when it did not.
  const char* reason = "";
};
inline constexpr uint64_t SMB_BARRIER_PARKED = uint64_t{1} << 32;

// No nodes: go on. A node whose other holders have no handle caching to
// give up (other than under lease_key, null: none) refuses with
// refusal_status. Otherwise the holders' handle caching is broken and the
// request parked; its retry, finding the holders still there after they
// acknowledged, refuses with refusal_status. A park the connection cannot
// make answers STATUS_INTERNAL_ERROR (a compound's earlier message) or
// refusal_status.
SmbBarrierResult smb_rename_handle_barrier(SmbConnection* conn, const Smb2PacketView& request,
                                           const std::vector<uint64_t>& nodes, const uint8_t* lease_key,
                                           uint32_t refusal_status);

// Handles every parked request of the connection again, in the order they
// were parked; the connection thread calls it when its wake pipe is
// signalled. Requests that park again wait for the next wake-up.
void smb_retry_parked(SmbConnection* conn);
// Handles one parked request again and sends its final answer.
void smb_retry_parked_one(SmbConnection* conn, SmbParkedRequest* parked);

// CANCEL of a parked request, by async id when it is not 0, else by
// message id: the request is dropped, never retried, and answered
// STATUS_CANCELLED. False when no parked request matches.
bool smb_cancel_parked(SmbConnection* conn, uint64_t message_id, uint64_t async_id);

/*
 * Holds requests that must wait for a break and runs them again on the connection's thread.
 * Parking registers waiters in the lease table and stores a copy of the message in conn->parked; a
 * wake-up leads to smb_retry_parked, which feeds each copy back through conn->handle_message.
 * While that runs, conn->parked_running points to the request, so a handler that parks once more
 * keeps the same identity and attempt count, and conn->parked_again tells the retry to send
 * nothing. The rename barrier combines this parking with the handle-caching breaks it waits for.
 */
#include "vemrafs/mount/smb/server/smb_parked_request.h"

#include <cstring>
#include <utility>

#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_lease_table.h"

namespace {

constexpr uint8_t PARKED_PROTOCOL_ID[4] = {0xFE, 'S', 'M', 'B'};
constexpr uint64_t PARKED_NEXT_COMMAND_OFFSET = 20;
constexpr uint64_t STATUS_OFFSET = 8;

// Whether a kept message can still be handled as one SMB2 message; a
// NextCommand inside it cuts it there.
bool usable_message(std::vector<uint8_t>* message) {
  // The length is tested first so that the reads at offsets 4 and 20 stay inside the buffer.
  if (message->size() < SMB2_HEADER_SIZE) return false;
  if (std::memcmp(message->data(), PARKED_PROTOCOL_ID, 4) != 0) return false;
  if (smb_load_u16(message->data() + 4) != SMB2_HEADER_SIZE) return false;
  uint32_t next = smb_load_u32(message->data() + PARKED_NEXT_COMMAND_OFFSET);
  if (next == 0) return true;
  // With the 64-byte header, a 200-byte message whose NextCommand is 120 is cut to 120 bytes; 40
  // would end inside the header and 200 leaves nothing after it, so both are rejected.
  if (next < SMB2_HEADER_SIZE || next >= message->size()) return false;
  message->resize(next);
  return true;
}

// Each dispatch charges the request and grants credits. A retry's final
// answer grants none (the interim returned them), so the retry leaves the
// connection's credit accounting as it found it.
struct CreditState {
  uint32_t balance;
  uint16_t last_grant;
  uint64_t granted;
  uint64_t consumed;

  explicit CreditState(const SmbConnection& conn)
      : balance(conn.credit_balance),
        last_grant(conn.last_grant),
        granted(conn.credits_granted),
        consumed(conn.credits_consumed) {}
  void restore(SmbConnection* conn) const {
    conn->credit_balance = balance;
    conn->last_grant = last_grant;
    conn->credits_granted = granted;
    conn->credits_consumed = consumed;
  }
};

// A retried message is a single, unrelated message of a frame of its own.
void reset_message_state(SmbConnection* conn) {
  conn->related_file_id_set = false;
  conn->related_tree_id_set = false;
  conn->related_session_id_set = false;
  conn->related_create_status = 0;
  conn->first_message_related = false;
  conn->message_related = false;
  conn->message_followed = false;
  conn->single_message = true;
  conn->sent_direct = false;
  conn->own_error_body = false;
  conn->disposition_count = 0;
  conn->send_us = 0;
}

}  // namespace

void smb_wake_parked_if_clear(SmbConnection* conn, const std::vector<uint64_t>& nodes, const SmbLeaseKey* except) {
  for (uint64_t node : nodes) {
    // One node still breaking is enough to skip the wake: the request is a waiter there too, and
    // the end of that break wakes it.
    if (smb_break_outstanding_on_node(node, except)) return;
  }
  conn->router->wake(conn->conn_id);
}

bool smb_parked_retry_running(const SmbConnection* conn) { return conn->parked_running != nullptr; }

int smb_park_for_lease_break(SmbConnection* conn, const Smb2PacketView& request, const std::vector<uint64_t>& nodes) {
  if (request.next_command() != 0) return SMB_PARK_REFUSED_FOLLOWED;
  if (request.is_related()) return SMB_PARK_REFUSED;
  SmbLeaseTable& table = SmbLeaseTable::instance();

  if (SmbParkedRequest* running = conn->parked_running) {
    const SmbIoContext& ctx = running->ctx;
    // The count rises before each dispatch, so the fourth retry arrives here with 4 and is
    // refused, while the third, with 3, may still park.
    if (running->attempts >= SMB_PARK_MAX_ATTEMPTS) {
      conn->trace("park attempts spent", ctx.command, ctx.message_id);
      return SMB_PARK_REFUSED;
    }
    // Registration comes before any change to the connection, so a refusal leaves nothing to undo.
    if (!table.add_waiters(nodes, conn->conn_id, ctx)) return SMB_PARK_REFUSED;
    conn->trace("re-park mid", ctx.command, ctx.message_id);
    // Copied, not moved: the handler is still reading this message through a view of
    // running->message.
    conn->parked.push_back(*running);
    conn->parked_again = true;
    conn->sent_direct = true;
    return SMB_PARKED;
  }

  SmbIoContext ctx = conn->make_io_context(request);
  if (!table.add_waiters(nodes, conn->conn_id, ctx)) return SMB_PARK_REFUSED;
  SmbParkedRequest parked;
  // The view does not own its bytes, and the retry needs them after this call has returned.
  parked.message.assign(request.data, request.data + request.size);
  parked.ctx = ctx;
  conn->parked.push_back(std::move(parked));
  conn->trace("park mid", ctx.command, ctx.message_id);
  conn->router->note_parked(conn->conn_id, ctx.command, ctx.message_id);
  // A SET_INFO's client is not told that its request waits; it gets only
  // the final answer, still asynchronous.
  if (ctx.command != SMB2_SET_INFO) {
    // A wake-up that has already come in cannot overtake this frame, because retries run on this
    // same thread.
    std::vector<uint8_t> interim;
    smb_build_interim_response(&interim, ctx);
    conn->router->send_frame(conn->conn_id, interim.data(), interim.size());
  }
  conn->sent_direct = true;
  return SMB_PARKED;
}

int smb_park_for_lease_break(SmbConnection* conn, const Smb2PacketView& request, uint64_t node) {
  return smb_park_for_lease_break(conn, request, std::vector<uint64_t>{node});
}

SmbBarrierResult smb_rename_handle_barrier(SmbConnection* conn, const Smb2PacketView& request,
                                           const std::vector<uint64_t>& nodes, const uint8_t* lease_key,
                                           uint32_t refusal_status) {
  SmbBarrierResult result;
  if (nodes.empty()) return result;
  SmbLeaseKey key;
  const SmbLeaseKey* except = nullptr;
  if (lease_key != nullptr) {
    key = smb_lease_key(lease_key);
    except = &key;
  }
  // Every node is checked before anything is parked or broken, so a refusal over the second node
  // leaves the first node's holders undisturbed.
  for (uint64_t node : nodes) {
    if (!smb_handle_cached_on_node(node, except)) {
      result.result = refusal_status;
      result.reason = "holder has no handle lease to break";
      return result;
    }
  }
  bool outstanding = false;
  for (uint64_t node : nodes) outstanding = outstanding || smb_break_outstanding_on_node(node, except);
  // A retry that finds a break still running goes on to park again; with none left it has nothing
  // more to wait for.
  if (!outstanding && smb_parked_retry_running(conn)) {
    result.result = refusal_status;
    result.reason = "holder acknowledged the break without closing";
    return result;
  }

  // The request is registered as a waiter before the breaks go out, so an
  // acknowledgement that comes back at once still wakes it.
  int parked = smb_park_for_lease_break(conn, request, nodes);
  // Skipped when a break is already under way, as the request then waits for that one. It does not
  // depend on parked, so the breaks go out even if the park was refused.
  if (!outstanding) {
    for (uint64_t node : nodes) smb_break_leases_except_on_node(node, except, SMB2_LEASE_HANDLE_CACHING);
  }
  switch (parked) {
    case SMB_PARKED:
      // Bit 32 lies outside the 32-bit NTSTATUS range, so this value cannot be mistaken for a
      // status to answer.
      result.result = SMB_BARRIER_PARKED;
      smb_wake_parked_if_clear(conn, nodes, except);
      break;
    case SMB_PARK_REFUSED_FOLLOWED:
      result.result = STATUS_INTERNAL_ERROR;
      break;
    default:
      result.result = refusal_status;
      break;
  }
  return result;
}

void smb_retry_parked(SmbConnection* conn) {
  if (conn->parked.empty()) return;
  std::vector<SmbParkedRequest> taken;
  // Emptying the list first means that a request parking again lands in conn->parked, not in the
  // vector being walked, so it is not retried twice in one pass.
  taken.swap(conn->parked);
  for (SmbParkedRequest& parked : taken) smb_retry_parked_one(conn, &parked);
}

void smb_retry_parked_one(SmbConnection* conn, SmbParkedRequest* parked) {
  conn->frame_arena.reset();
  const SmbIoContext ctx = parked->ctx;
  if (!usable_message(&parked->message)) {
    conn->router->note_answered(ctx, STATUS_INVALID_PARAMETER);
    return;
  }
  reset_message_state(conn);
  parked->attempts++;
  conn->parked_running = parked;
  conn->parked_again = false;

  const CreditState credits(*conn);
  std::vector<uint8_t> out;
  bool handled = conn->handle_message(Smb2PacketView(parked->message.data(), parked->message.size()), &out);
  // Done before the parked_again test, so a retry that parks again leaves the credits untouched as
  // well.
  credits.restore(conn);
  // Must be cleared before the next request is handled, or parking that one would store this
  // message again in its place.
  conn->parked_running = nullptr;
  if (conn->parked_again) return;

  // A reply too short for a header has no status field; it is noted as 0 and, further down, not
  // sent.
  uint32_t status = out.size() >= SMB2_HEADER_SIZE ? smb_load_u32(out.data() + STATUS_OFFSET) : 0;
  conn->router->note_answered(ctx, status);
  if (!handled) {
    conn->state = SMB_CONN_CLOSING;
    return;
  }
  if (out.size() < SMB2_HEADER_SIZE) return;
  conn->trace("retry answered", ctx.command, status);
  smb_stamp_async_response(out.data(), ctx, status, false);
  conn->router->send_frame(conn->conn_id, out.data(), out.size());
}

bool smb_cancel_parked(SmbConnection* conn, uint64_t message_id, uint64_t async_id) {
  for (auto it = conn->parked.begin(); it != conn->parked.end(); ++it) {
    if (!smb_cancel_matches(it->ctx, message_id, async_id)) continue;
    // Copied because erase destroys the element, while the error reply still needs its identity.
    const SmbIoContext ctx = it->ctx;
    // The waiter is removed by message id even when the match was by async id. Returning right
    // after the erase keeps the invalidated iterator from being used.
    SmbLeaseTable::instance().remove_waiter(conn->conn_id, ctx.message_id);
    conn->parked.erase(it);
    conn->router->deliver_error(ctx, STATUS_CANCELLED);
    return true;
  }
  return false;
}

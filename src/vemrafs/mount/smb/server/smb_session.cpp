/*
 * Decides SESSION_SETUP requests by the session id in their header and the ids kept on the
 * connection. A request with id 0 leaves an offer in pending_session_id, and only a request naming
 * that offer turns it into session_id, so the legs must arrive in that order. Replies are built in
 * the frame arena, while the login name goes to the session arena. The close functions gather file
 * ids from the opens and hand the closing to the connection's command table.
 */
#include "vemrafs/mount/smb/server/smb_session.h"

#include "abstract/base/dynamic_array.h"
#include "vemrafs/mount/smb/proto/ntlmssp.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/proto/smb2_setup_codec.h"
#include "vemrafs/mount/smb/proto/spnego.h"
#include "vemrafs/mount/smb/server/smb_connection.h"

namespace {

uint64_t random_u64(SmbConnection* conn) {
  uint8_t bytes[8];
  conn->random_bytes(bytes, sizeof(bytes));
  return smb_load_u64(bytes);
}

// The first leg: the client's NTLMSSP NEGOTIATE answered with a CHALLENGE,
// and a session id offered for the second leg.
uint32_t answer_negotiate(SmbConnection* conn, const Smb2SessionSetupRequest& setup, const uint8_t* token,
                          uint64_t token_length, Smb2Writer* out) {
  uint32_t client_flags = 0;
  if (!ntlmssp_parse_negotiate(token, token_length, &client_flags)) return STATUS_INVALID_PARAMETER;

  uint8_t challenge[NTLMSSP_SERVER_CHALLENGE_SIZE];
  conn->random_bytes(challenge, sizeof(challenge));
  ConstArray<uint8_t> message =
      ntlmssp_build_challenge(&conn->frame_arena, client_flags, challenge, conn->config.ntlm_names, conn->now_filetime());
  ConstArray<uint8_t> blob =
      spnego_build_neg_token_resp(&conn->frame_arena, SPNEGO_ACCEPT_INCOMPLETE, message.data, message.size, true);

  // Zero would read as a first leg in smb_on_session_setup, and the live id could not be told from
  // the new one, so both are stepped over. If the live id is 2^64-1 and is drawn again, the
  // increment wraps to 0 and the loop goes on to 1.
  uint64_t offered = random_u64(conn);
  while (offered == 0 || offered == conn->session_id) ++offered;
  // A repeated first leg overwrites the earlier offer, which then no longer completes a login.
  conn->pending_session_id = offered;
  conn->previous_session_id = setup.previous_session_id;

  smb2_encode_session_setup_response(out, 0, blob.data, blob.size);
  // A login over a live session keeps the connection authenticated until the second leg decides.
  if (conn->state != SMB_CONN_AUTHENTICATED) conn->state = SMB_CONN_AUTHENTICATING;
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The second leg: any well-formed AUTHENTICATE makes the offered session
// the connection's, as a guest.
uint32_t accept_authenticate(SmbConnection* conn, const uint8_t* token, uint64_t token_length, Smb2Writer* out) {
  ConstArray<char> user;
  // Parsing comes before any change to the connection, so a malformed token leaves the pending id
  // open for another try.
  if (!ntlmssp_parse_authenticate(&conn->frame_arena, {token_length, token}, &user)) {
    return STATUS_INVALID_PARAMETER;
  }
  // Only the last login's name is kept, so that a client logging in again
  // and again does not grow the session arena.
  conn->session_arena.reset();
  conn->ntlm_user = conn->session_arena.copy_string(user);

  ConstArray<uint8_t> blob = spnego_build_accept_completed(&conn->frame_arena);
  smb2_encode_session_setup_response(out, SMB2_SESSION_FLAG_IS_GUEST, blob.data, blob.size);
  conn->session_flags = SMB2_SESSION_FLAG_IS_GUEST;

  // Both ids are read before they are overwritten. With live session 7, offer 9 and previous id 7,
  // the connection moves to 9 and then closes 7; a previous id of 5 closes nothing.
  uint64_t old_session = conn->session_id;
  uint64_t previous = conn->previous_session_id;
  conn->session_id = conn->pending_session_id;
  conn->pending_session_id = 0;
  conn->previous_session_id = 0;
  conn->state = SMB_CONN_AUTHENTICATED;
  if (previous != 0 && old_session != 0 && old_session == previous) conn->commands->close_session(conn, old_session);
  return STATUS_SUCCESS;
}

// The file ids of the connection's opens that pass the filter, in the
// frame arena.
template <typename Filter>
ConstArray<uint64_t> collect_opens(SmbConnection* conn, Filter filter) {
  // The ids are listed first, so that closing does not run inside the loop over the opens.
  DynamicArray<uint64_t> ids(&conn->frame_arena);
  for (const auto& [file_id, open] : conn->opens) {
    if (filter(open)) ids.push_back(file_id);
  }
  return {ids.size, ids.data};
}

}  // namespace

uint32_t smb_on_session_setup(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  Smb2SessionSetupRequest setup;
  if (!smb2_decode_session_setup(request, &setup)) return STATUS_INVALID_PARAMETER;
  const uint8_t* token = nullptr;
  uint64_t token_length = 0;
  if (!spnego_extract_mech_token(setup.security_buffer.data, setup.security_buffer.size, &token, &token_length)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (conn->state == SMB_CONN_NEW) return STATUS_INVALID_PARAMETER_MIX;

  uint64_t session = request.session_id();
  if (session == 0) return answer_negotiate(conn, setup, token, token_length, out);
  // After a completed login pending_session_id is 0, which cannot match here because id 0 has
  // already gone to the first leg.
  if (session != conn->pending_session_id) {
    // Re-authenticating the live session is not supported.
    if (conn->session_id != 0 && session == conn->session_id) return STATUS_INVALID_PARAMETER_MIX;
    return STATUS_USER_SESSION_DELETED;
  }
  return accept_authenticate(conn, token, token_length, out);
}

void smb_close_opens_for_session(SmbConnection* conn, uint64_t session_id) {
  ConstArray<uint64_t> ids = collect_opens(conn, [&](const SmbOpenFile& open) { return open.session_id == session_id; });
  conn->commands->close_opens(conn, ids);
}

void smb_close_all_opens(SmbConnection* conn) {
  ConstArray<uint64_t> ids = collect_opens(conn, [](const SmbOpenFile&) { return true; });
  conn->commands->close_opens(conn, ids);
}

void smb_close_session(SmbConnection* conn, uint64_t session_id) {
  smb_close_opens_for_session(conn, session_id);
  conn->commands->release_session_locks(conn, session_id);
  conn->commands->end_notifies_for_session(conn, session_id);
}

// SESSION_SETUP: the two-leg guest login through SPNEGO-wrapped NTLMSSP,
// and the clean-up of a session's opens, byte-range locks and
// change-notify watches.
//
// The first leg (header SessionId 0) answers the client's NTLMSSP
// NEGOTIATE with a CHALLENGE and offers a fresh session id; the second
// leg, which must name that id, completes with any well-formed
// AUTHENTICATE: no password is checked, every client becomes a guest
// (SessionFlags IS_GUEST) with full rights, and no signing or encryption
// key is derived. Who may connect at all is the listener's peer check.
//
// A connection holds one session at a time. A login on a connection that
// already has one replaces it when its second leg succeeds; the old
// session is closed then only when the client named it as
// PreviousSessionId. Re-authenticating the live session is refused.
//
// Thread safety: runs on the connection's thread.
#pragma once

#include <cstdint>

#include "vemrafs/mount/smb/proto/smb2_packet.h"

struct SmbConnection;

// Sets conn->session_flags for the dispatcher on a completed login.
uint32_t smb_on_session_setup(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);

// Closes the session's opens, releases its byte-range locks and ends its
// change-notify watches (the connection's command-table steps).
void smb_close_session(SmbConnection* conn, uint64_t session_id);
// Closes the connection's opens of one session, respectively all of them.
void smb_close_opens_for_session(SmbConnection* conn, uint64_t session_id);
void smb_close_all_opens(SmbConnection* conn);

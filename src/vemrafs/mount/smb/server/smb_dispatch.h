// How a received frame is cut into its compound messages, and the commands
// the dispatcher answers itself (LOGOFF, TREE_DISCONNECT, ECHO).
//
// A frame holds one SMB2 message or a chain of them: each header's
// NextCommand gives the distance to the next message, 0 ending the chain.
// The walk stops at a header that is not an SMB2 header, and at fewer than
// 64 bytes. A NextCommand that is below 64 or does not stay inside the
// frame ends the chain too; the message that carries it is still handed out
// (flagged) so that it can be answered with an error, but nothing past its
// header is read. NextCommand values need not be multiples of 8.
//
// Thread safety: no shared state; the handlers run on their connection's
// thread.
#pragma once

#include <cstdint>

#include "vemrafs/mount/smb/proto/smb2_packet.h"

struct SmbConnection;

struct SmbCompoundWalk {
  const uint8_t* frame = nullptr;
  uint64_t size = 0;
  uint64_t offset = 0;  // where the next message begins
  bool done = false;

  SmbCompoundWalk(const uint8_t* frame_in, uint64_t size_in) : frame(frame_in), size(size_in) {}
};

// The next message of the chain in *message, and whether it is followed by
// another (*followed). A message whose NextCommand points outside the
// frame or into its own header ends the walk unanswered: false, with
// *bad_next set. False when no message is left.
bool smb_next_compound_message(SmbCompoundWalk* walk, Smb2PacketView* message, bool* followed, bool* bad_next);

// LOGOFF: the session's opens, locks and watches end; the connection is
// back to negotiated and has no session.
uint32_t smb_on_logoff(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);
// TREE_DISCONNECT: the tree's opens, locks and watches end and the tree is
// forgotten; the last tree id becomes the smallest remaining one.
uint32_t smb_on_tree_disconnect(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);
// ECHO: the small response.
uint32_t smb_on_echo(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);

// The NEGOTIATE handler: the first request of every connection, which
// picks the dialect, announces the capabilities and sizes, and hands the
// client the SPNEGO hint of the guest login that follows.
//
// Dialects 3.0.2 (only when the configuration's max_dialect allows it),
// 3.0, 2.1 and 2.0.2 are spoken, in that order of preference; 3.1.1 never.
// Only DFS and large MTU are announced (DFS alone for 2.0.2): no leasing,
// multi-channel, persistent handles or encryption. Responses are never
// signed, so a client that requires signing, like one that offers no
// dialect the server speaks, is disconnected without an answer.
//
// Thread safety: runs on the connection's thread.
#pragma once

#include <cstdint>

#include "vemrafs/mount/smb/proto/smb2_packet.h"

struct SmbConnection;

// The capabilities announced for a dialect.
uint32_t smb_capabilities_for_dialect(uint16_t dialect);
// The dialect the server answers an offer of count dialects with, 0 when
// there is none it speaks up to max_dialect.
uint16_t smb_choose_dialect(const uint16_t* dialects, uint64_t count, uint16_t max_dialect);

// STATUS_NOT_SUPPORTED with the connection's state set to closing when the
// client requires signing or no dialect is common.
uint32_t smb_on_negotiate(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);

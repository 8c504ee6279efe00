// CLOSE: the client gives an open back. The open leaves the connection (and
// with it the process-wide open table) and its file-system handle is
// released; with SMB2_CLOSE_FLAG_POSTQUERY_ATTRIB the answer carries the
// file's facts as they are after the close.
//
// Thread safety: runs on the request's connection thread.
#pragma once

#include <cstdint>

#include "vemrafs/mount/smb/proto/smb2_packet.h"

struct SmbConnection;

inline constexpr uint16_t SMB2_CLOSE_FLAG_POSTQUERY_ATTRIB = 0x0001;
// The request's StructureSize and the response body's.
inline constexpr uint16_t SMB2_CLOSE_REQUEST_STRUCTURE_SIZE = 24;
inline constexpr uint16_t SMB2_CLOSE_RESPONSE_STRUCTURE_SIZE = 60;

// The handler of command CLOSE. A FileId that names no open of the tree
// answers STATUS_FILE_CLOSED.
uint32_t smb_on_close(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);

// IOCTL: the file-system and server controls the SMB2 server answers.
//
// A small fixed set is served: dialect validation, the compression state
// (always none), object ids, symbolic-link reparse points, resume keys and
// the server-side copy (FSCTL_SRV_COPYCHUNK and FSCTL_SRV_COPYCHUNK_WRITE)
// by which a client copies a file inside the share without moving its
// bytes over the connection. Every other control code is refused with
// STATUS_NOT_SUPPORTED, after the FileId has been resolved.
//
// A copy checks its limits, access and byte-range locks before the first
// chunk, then reads and writes chunk by chunk through the share's blocking
// operations; it stops at the first failing chunk and leaves what earlier
// chunks wrote. Its failures carry SRV_COPYCHUNK_RESPONSE with the error.
//
// Thread safety: the handler runs on the request's connection thread. The
// resume-key serial is a process-wide atomic counter; the lock and lease
// tables lock themselves.
#pragma once

#include <cstdint>

#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"

struct SmbConnection;

inline constexpr uint32_t FSCTL_VALIDATE_NEGOTIATE_INFO = 0x00140204;
inline constexpr uint32_t FSCTL_GET_COMPRESSION = 0x0009003C;
inline constexpr uint32_t FSCTL_SET_COMPRESSION = 0x0009C040;
inline constexpr uint32_t FSCTL_CREATE_OR_GET_OBJECT_ID = 0x000900C0;
inline constexpr uint32_t FSCTL_GET_REPARSE_POINT = 0x000900A8;
inline constexpr uint32_t FSCTL_SET_REPARSE_POINT = 0x000900A4;
inline constexpr uint32_t FSCTL_SRV_REQUEST_RESUME_KEY = 0x00140078;
inline constexpr uint32_t FSCTL_SRV_COPYCHUNK = 0x001440F2;
inline constexpr uint32_t FSCTL_SRV_COPYCHUNK_WRITE = 0x001480F2;

// The copy's limits: chunks per request, bytes per chunk, bytes per
// request. A violation answers them in SRV_COPYCHUNK_RESPONSE.
inline constexpr uint32_t SMB_COPYCHUNK_MAX_CHUNKS = 256;
inline constexpr uint32_t SMB_COPYCHUNK_MAX_CHUNK_SIZE = 0x100000;
inline constexpr uint32_t SMB_COPYCHUNK_MAX_TOTAL = 0x1000000;

uint32_t smb_on_ioctl(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);

// The connection's open whose resume key is the 24 given bytes, when it
// belongs to the session; its file id goes to *file_id. The first open in
// file-id order with the key decides: of another session, none is found.
// Opens of other connections are never searched.
SmbOpenFile* smb_find_open_by_resume_key(SmbConnection* conn, const uint8_t* key, uint64_t session_id,
                                         uint64_t* file_id);

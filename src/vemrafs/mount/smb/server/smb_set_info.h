// SET_INFO: a client changes what an open's file is or how the open
// behaves. Times and DOS attributes, the size, the delete disposition, the
// position and the mode of the open, renaming a file, a directory or a
// named stream; extended attributes, hard links and descriptors that
// would change permissions are refused, owner and group changes are
// accepted and dropped.
//
// Renames and delete dispositions first clear the way against other
// holders of the file: share-mode conflicts on the directories involved,
// handle caching that must be broken and given up, opens that stand in the
// way. Where a holder can give up its handle, the request is parked and
// handled again from the start once the breaks or closes happened; where
// none can, the rename is refused at once and the refusal is reported with
// the holder.
//
// A rename onto an existing name replaces it in one step of the file
// system, so a rename that fails leaves both files as they were.
//
// Thread safety: runs on the request's connection thread. The open, lease
// and parked-request tables lock themselves.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/proto/smb2_set_info_codec.h"

struct SmbConnection;
struct SmbOpenFile;

// File information classes SET_INFO acts on; every other class is
// answered STATUS_NOT_SUPPORTED.
inline constexpr uint8_t SMB_FILE_BASIC_INFORMATION = 4;
inline constexpr uint8_t SMB_FILE_RENAME_INFORMATION = 10;
inline constexpr uint8_t SMB_FILE_LINK_INFORMATION = 11;
inline constexpr uint8_t SMB_FILE_DISPOSITION_INFORMATION = 13;
inline constexpr uint8_t SMB_FILE_POSITION_INFORMATION = 14;
inline constexpr uint8_t SMB_FILE_FULL_EA_INFORMATION = 15;
inline constexpr uint8_t SMB_FILE_MODE_INFORMATION = 16;
inline constexpr uint8_t SMB_FILE_ALLOCATION_INFORMATION = 19;
inline constexpr uint8_t SMB_FILE_END_OF_FILE_INFORMATION = 20;

// LastWriteTime values of FileBasicInformation that are no time: -1 stops
// the automatic updates of the open's write time, -2 resumes them.
inline constexpr uint64_t SMB_TIME_FREEZE = 0xFFFFFFFFFFFFFFFFULL;
inline constexpr uint64_t SMB_TIME_THAW = 0xFFFFFFFFFFFFFFFEULL;

// The handler of command SET_INFO. STATUS_SUCCESS with conn->sent_direct
// set means the request was parked and is answered later.
uint32_t smb_on_set_info(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);

// Renames the stream of a stream open to new_name (":name" or
// ":name:$DATA"), replacing an empty stream of that name when replace is
// set.
uint32_t smb_rename_stream(SmbConnection* conn, SmbOpenFile* open, ConstArray<char> new_name, bool replace);

// The security information type: rights are checked, owner, group and
// SACL changes are accepted without being stored, and a DACL is never
// applied (STATUS_NOT_SUPPORTED).
uint32_t smb_set_security(SmbConnection* conn, const Smb2SetInfoRequest& request);

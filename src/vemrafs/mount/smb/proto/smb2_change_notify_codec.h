// The wire side of the SMB2 CHANGE_NOTIFY request. The answer is the shared
// buffer response (smb2_info_codec.h) around a FILE_NOTIFY_INFORMATION
// chain (fscc_lists.h); what a request watches is the notify table's
// business (server/smb_notify_table.h).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>

#include "vemrafs/mount/smb/proto/smb2_packet.h"

inline constexpr uint16_t SMB2_CHANGE_NOTIFY_REQUEST_STRUCTURE_SIZE = 32;
inline constexpr uint64_t SMB2_CHANGE_NOTIFY_REQUEST_SIZE = 32;
// Flags: report changes anywhere below the directory, not only in it.
inline constexpr uint16_t SMB2_WATCH_TREE = 0x0001;

struct Smb2ChangeNotifyRequest {
  uint16_t flags = 0;
  uint32_t output_buffer_length = 0;
  uint64_t file_id_persistent = 0;
  uint64_t file_id_volatile = 0;
  uint32_t completion_filter = 0;
};

// False for a body shorter than 32 bytes or a StructureSize other than 32.
// Reserved is not read.
bool smb2_decode_change_notify(const Smb2PacketView& request, Smb2ChangeNotifyRequest* out);

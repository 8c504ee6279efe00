// The QUERY_DIRECTORY request as the server reads it. The answer is the
// shared buffer response (smb2_info_codec.h) around the packed directory
// entries (fscc_lists.h).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"

// Request flags.
inline constexpr uint8_t SMB2_RESTART_SCANS = 0x01;
inline constexpr uint8_t SMB2_RETURN_SINGLE_ENTRY = 0x02;
inline constexpr uint8_t SMB2_INDEX_SPECIFIED = 0x04;
inline constexpr uint8_t SMB2_REOPEN = 0x10;

inline constexpr uint16_t SMB2_QUERY_DIRECTORY_REQUEST_STRUCTURE_SIZE = 33;

struct Smb2QueryDirectoryRequest {
  uint8_t info_class = 0;
  uint8_t flags = 0;        // SMB2_RESTART_SCANS and the others above
  uint32_t file_index = 0;  // read but never used: entries have no index
  uint64_t file_id_persistent = 0;
  uint64_t file_id_volatile = 0;
  // The search pattern in UTF-8, the private-use characters turned back
  // into the ASCII ones they stand for; empty when the field is empty.
  ConstArray<char> pattern;
  uint32_t output_buffer_length = 0;
};

// False for a message shorter than the header and 32 body bytes, a
// StructureSize other than 33, or a non-empty FileName that does not lie
// wholly inside the message after its header. The pattern lives in the
// allocator.
bool smb2_decode_query_directory(Allocator* allocator, const Smb2PacketView& request,
                                 Smb2QueryDirectoryRequest* out);

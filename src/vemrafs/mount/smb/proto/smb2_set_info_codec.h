// The wire side of the SMB2 SET_INFO command: decoding a request, with its
// input buffer checked against the message, and the two-byte response
// body. What the information classes mean is the handler's business
// (server/smb_set_info.h).
//
// Thread safety: pure functions; the view and the writer belong to the
// calling thread.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"

// InfoType.
inline constexpr uint8_t SMB2_INFO_FILE = 1;
inline constexpr uint8_t SMB2_INFO_FILESYSTEM = 2;
inline constexpr uint8_t SMB2_INFO_SECURITY = 3;
inline constexpr uint8_t SMB2_INFO_QUOTA = 4;

// The request's fixed part after the header, its StructureSize (one more:
// the first byte of the buffer counts) and the response's StructureSize.
inline constexpr uint64_t SMB2_SET_INFO_REQUEST_FIXED_SIZE = 32;
inline constexpr uint16_t SMB2_SET_INFO_REQUEST_STRUCTURE_SIZE = 33;
inline constexpr uint16_t SMB2_SET_INFO_RESPONSE_STRUCTURE_SIZE = 2;

struct Smb2SetInfoRequest {
  uint8_t info_type = 0;
  uint8_t info_class = 0;
  uint32_t additional_information = 0;
  uint64_t file_id_persistent = 0;
  uint64_t file_id_volatile = 0;
  // The input buffer, a view into the message; empty when BufferLength is 0.
  ConstArray<uint8_t> buffer;
};

// False when the message is shorter than its fixed part, announces another
// StructureSize, or has a non-empty buffer that starts inside the header or
// does not end inside the message.
bool smb2_decode_set_info(const Smb2PacketView& request, Smb2SetInfoRequest* out);

// The response body: StructureSize 2 and nothing else.
void smb2_encode_set_info_response(Smb2Writer* writer);

// The codecs of CLOSE and QUERY_INFO, and the buffer-response body that
// QUERY_INFO, QUERY_DIRECTORY and CHANGE_NOTIFY answers share.
//
// Decoders read the request message in place (offsets count from the
// start of its 64-byte header) and return false on a message too short
// for its fixed part, a wrong StructureSize or a buffer that leaves the
// message. Encoders append the response body to a writer positioned after
// the response header.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"

struct FsccFileInfo;

// Information types of QUERY_INFO and SET_INFO.
inline constexpr uint8_t SMB2_0_INFO_FILE = 1;
inline constexpr uint8_t SMB2_0_INFO_FILESYSTEM = 2;
inline constexpr uint8_t SMB2_0_INFO_SECURITY = 3;
inline constexpr uint8_t SMB2_0_INFO_QUOTA = 4;

inline constexpr uint16_t SMB2_CLOSE_FLAG_POSTQUERY_ATTRIB = 0x0001;
// The requests' StructureSize and the responses'.
inline constexpr uint16_t SMB2_CLOSE_REQUEST_STRUCTURE_SIZE = 24;
inline constexpr uint16_t SMB2_CLOSE_RESPONSE_STRUCTURE_SIZE = 60;
inline constexpr uint16_t SMB2_QUERY_INFO_REQUEST_STRUCTURE_SIZE = 41;
inline constexpr uint16_t SMB2_BUFFER_RESPONSE_STRUCTURE_SIZE = 9;

struct Smb2CloseRequest {
  uint16_t flags = 0;
  uint64_t file_id_persistent = 0;
  uint64_t file_id_volatile = 0;
};

struct Smb2QueryInfoRequest {
  uint8_t info_type = 0;
  uint8_t info_class = 0;
  uint32_t output_buffer_length = 0;
  uint32_t additional_information = 0;
  uint32_t flags = 0;
  uint64_t file_id_persistent = 0;
  uint64_t file_id_volatile = 0;
  // Points into the request; checked to lie inside it, otherwise unused.
  ConstArray<uint8_t> input;
};

bool smb2_decode_close(const Smb2PacketView& request, Smb2CloseRequest* out);

// StructureSize 60, the request's flags, then (with info) the four times,
// AllocationSize and EndofFile (both 0 for a directory; the allocation as
// the file system gave it, not rounded) and FileAttributes; without info
// those 52 bytes are zero.
void smb2_encode_close_response(Smb2Writer* writer, uint16_t flags, const FsccFileInfo* info);

bool smb2_decode_query_info(const Smb2PacketView& request, Smb2QueryInfoRequest* out);

// StructureSize 9, OutputBufferOffset, OutputBufferLength, then the data.
// Length 0 writes offset 0 and nothing after the 8 fixed bytes; otherwise
// the offset counts from the response's own header (writer->base), which
// is 72 for a response alone in its frame.
void smb2_encode_buffer_response(Smb2Writer* writer, const void* data, uint64_t length);

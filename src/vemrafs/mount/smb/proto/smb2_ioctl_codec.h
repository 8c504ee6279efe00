// The codec of the IOCTL command: the request, the response, and the
// server-side copy's request (SRV_COPYCHUNK_COPY) and result
// (SRV_COPYCHUNK_RESPONSE).
//
// Decoders read the request view's body behind the 64-byte header and
// return false on malformed input. Encoders append to a writer that already
// holds the 64 reserved header bytes.
//
// Thread safety: no shared state.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"

struct Smb2IoctlRequest {
  uint32_t ctl_code = 0;
  Smb2FileId file_id;
  // Points into the message; null and 0 when the request carries no input.
  const uint8_t* input = nullptr;
  uint64_t input_length = 0;
  uint32_t max_output = 0;
  uint32_t ioctl_flags = 0;  // read, not acted on
};

struct Smb2CopychunkChunk {
  uint64_t source_offset = 0;
  uint64_t target_offset = 0;
  uint32_t length = 0;
};

struct Smb2CopychunkRequest {
  uint8_t source_key[SMB_RESUME_KEY_SIZE] = {};
  uint32_t chunk_count = 0;
  // chunk_count entries in the decoder's allocator.
  const Smb2CopychunkChunk* chunks = nullptr;
};

// The size of SRV_COPYCHUNK_RESPONSE.
inline constexpr uint32_t SMB2_COPYCHUNK_RESPONSE_SIZE = 12;

// Body of at least 56 bytes saying 57; a non-empty input must lie behind
// the header and inside the message.
bool smb2_decode_ioctl(const Smb2PacketView& request, Smb2IoctlRequest* out);

// The 48-byte response body and the output behind it (at offset 112 from
// the header); output may be null when length is 0.
void smb2_encode_ioctl_response(Smb2Writer* writer, uint32_t ctl_code, const Smb2FileId& file_id,
                                const uint8_t* output, uint64_t length);

// At least 32 bytes: SourceKey, ChunkCount, Reserved, then ChunkCount
// entries of 24 bytes that the input must hold.
bool smb2_decode_copychunk(Allocator* allocator, const uint8_t* input, uint64_t length, Smb2CopychunkRequest* out);

// Appends the 12-byte SRV_COPYCHUNK_RESPONSE.
void copychunk_write_response(Smb2Writer* writer, uint32_t chunks_written, uint32_t chunk_bytes_written,
                              uint32_t total_bytes_written);

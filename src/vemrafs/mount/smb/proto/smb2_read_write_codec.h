// The codecs of the data commands READ, WRITE and FLUSH, and the encoders
// of the READ and WRITE responses (FLUSH answers with the 4-byte small
// response of smb2_packet.h).
//
// Decoders read the body behind the 64-byte header of the request view and
// return false on malformed input, the handler then answering
// STATUS_INVALID_PARAMETER. Only what the server acts on is kept: channels,
// remaining bytes, padding and the read and write flags change nothing.
// Encoders append a response body to a writer that already holds the 64
// reserved header bytes.
//
// Thread safety: no shared state.
#pragma once

#include <cstdint>

#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"

// The largest Length of one READ or WRITE (8 MiB); a larger one fails
// decoding.
inline constexpr uint32_t SMB2_MAX_IO_LENGTH = 0x00800000;

// The bytes of a READ response before its data.
inline constexpr uint64_t SMB2_READ_RESPONSE_FIXED_SIZE = 16;

struct Smb2ReadRequest {
  uint32_t length = 0;
  uint64_t offset = 0;
  Smb2FileId file_id;
  uint32_t minimum_count = 0;
};

// A WRITE. data points into the received message and is valid only while
// its frame is handled; null when length is 0.
struct Smb2WriteRequest {
  uint64_t offset = 0;
  Smb2FileId file_id;
  uint32_t flags = 0;
  const uint8_t* data = nullptr;
  uint64_t length = 0;
};

struct Smb2FlushRequest {
  Smb2FileId file_id;
};

// A READ response that has been begun: where its DataLength field sits in
// the writer, filled in once the data is behind it.
struct Smb2ReadResponse {
  uint64_t data_length_at = 0;
};

bool smb2_decode_read(const Smb2PacketView& request, Smb2ReadRequest* out);
// The data must lie wholly inside the message, behind the header.
bool smb2_decode_write(const Smb2PacketView& request, Smb2WriteRequest* out);
bool smb2_decode_flush(const Smb2PacketView& request, Smb2FlushRequest* out);

// Appends the 16-byte fixed part of a READ response: DataOffset points
// right behind it, DataLength is 0 until smb2_finish_read_response.
Smb2ReadResponse smb2_begin_read_response(Smb2Writer* writer, uint32_t data_remaining);
// Writes DataLength of a begun response.
void smb2_finish_read_response(Smb2Writer* writer, const Smb2ReadResponse& response, uint32_t length);
// A whole READ response: the fixed part, then a copy of the bytes.
void smb2_encode_read_response(Smb2Writer* writer, const uint8_t* bytes, uint32_t length, uint32_t data_remaining);
void smb2_encode_write_response(Smb2Writer* writer, uint32_t count);

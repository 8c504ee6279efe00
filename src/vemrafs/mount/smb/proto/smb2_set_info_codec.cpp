/*
 * Turns a SET_INFO request body into a struct whose buffer still points into the message, fills
 * that struct only after the last check has passed, and writes the reply body.
 */
#include "vemrafs/mount/smb/proto/smb2_set_info_codec.h"

bool smb2_decode_set_info(const Smb2PacketView& request, Smb2SetInfoRequest* out) {
  if (request.data == nullptr || request.size < SMB2_HEADER_SIZE + SMB2_SET_INFO_REQUEST_FIXED_SIZE) return false;
  // The reader covers just the fixed part, and the fields read below use it up exactly: 2 + 1 + 1
  // + 4 + 2 + 2 + 4 + 8 + 8 = 32 bytes.
  Smb2Reader reader(request.data + SMB2_HEADER_SIZE, SMB2_SET_INFO_REQUEST_FIXED_SIZE);
  if (reader.u16() != SMB2_SET_INFO_REQUEST_STRUCTURE_SIZE) return false;
  uint8_t info_type = reader.u8();
  uint8_t info_class = reader.u8();
  uint32_t buffer_length = reader.u32();
  uint16_t buffer_offset = reader.u16();
  reader.skip(2);  // Reserved
  uint32_t additional_information = reader.u32();
  uint64_t persistent = reader.u64();
  uint64_t volatile_id = reader.u64();
  if (!reader.ok()) return false;

  const uint8_t* buffer = nullptr;
  uint64_t length = 0;
  if (!resolve_buffer(request, buffer_offset, buffer_length, &buffer, &length)) return false;

  out->info_type = info_type;
  out->info_class = info_class;
  out->additional_information = additional_information;
  out->file_id_persistent = persistent;
  out->file_id_volatile = volatile_id;
  out->buffer = {length, buffer};
  return true;
}

void smb2_encode_set_info_response(Smb2Writer* writer) { writer->u16(SMB2_SET_INFO_RESPONSE_STRUCTURE_SIZE); }

/*
 * Turns the bodies of CLOSE and QUERY_INFO requests into plain structs and writes the matching
 * answers. Both decoders check the message size first, then walk the body in wire order, and judge
 * the reader's state and the StructureSize only after the last fixed field. A false return can
 * therefore leave out partly filled. The encoders depend on the order of their writes, since the
 * writer's position decides where each field lands.
 */
#include "vemrafs/mount/smb/proto/smb2_info_codec.h"

#include "vemrafs/mount/smb/smb_vfs.h"

namespace {

// Bytes of a request message that the fixed parts need: header and body.
constexpr uint64_t CLOSE_REQUEST_MIN = SMB2_HEADER_SIZE + 24;
// The request announces 41 but has 40 fixed bytes, so one without input passes this check at 64 +
// 40 = 104 bytes.
constexpr uint64_t QUERY_INFO_REQUEST_MIN = SMB2_HEADER_SIZE + 40;
// The four times, AllocationSize, EndofFile and FileAttributes.
constexpr uint64_t CLOSE_FACTS_SIZE = 52;
// StructureSize, OutputBufferOffset and OutputBufferLength.
constexpr uint64_t BUFFER_RESPONSE_FIXED = 8;

}  // namespace

bool smb2_decode_close(const Smb2PacketView& request, Smb2CloseRequest* out) {
  if (!request.has_header() || request.size < CLOSE_REQUEST_MIN) return false;
  Smb2Reader reader = request.body_reader();
  uint16_t structure_size = reader.u16();
  out->flags = reader.u16();
  reader.skip(4);  // Reserved
  out->file_id_persistent = reader.u64();
  out->file_id_volatile = reader.u64();
  return reader.ok() && structure_size == SMB2_CLOSE_REQUEST_STRUCTURE_SIZE;
}

void smb2_encode_close_response(Smb2Writer* writer, uint16_t flags, const FsccFileInfo* info) {
  writer->u16(SMB2_CLOSE_RESPONSE_STRUCTURE_SIZE);
  writer->u16(flags);
  writer->u32(0);  // Reserved
  if (info == nullptr) {
    writer->zero(CLOSE_FACTS_SIZE);
    return;
  }
  // Both branches must write the same amount: 4 * 8 for the times, 2 * 8 for the sizes and 4 for
  // the attributes make 52, and the 8 bytes above bring it to the announced 60.
  bool directory = info->directory != 0;
  writer->u64(info->creation_time);
  writer->u64(info->last_access_time);
  writer->u64(info->last_write_time);
  writer->u64(info->change_time);
  writer->u64(directory ? 0 : info->allocation_size);
  writer->u64(directory ? 0 : info->end_of_file);
  writer->u32(info->attributes);
}

bool smb2_decode_query_info(const Smb2PacketView& request, Smb2QueryInfoRequest* out) {
  if (!request.has_header() || request.size < QUERY_INFO_REQUEST_MIN) return false;
  Smb2Reader reader = request.body_reader();
  uint16_t structure_size = reader.u16();
  out->info_type = reader.u8();
  out->info_class = reader.u8();
  out->output_buffer_length = reader.u32();
  uint16_t input_offset = reader.u16();
  reader.skip(2);  // Reserved
  uint32_t input_length = reader.u32();
  out->additional_information = reader.u32();
  out->flags = reader.u32();
  out->file_id_persistent = reader.u64();
  out->file_id_volatile = reader.u64();
  if (!reader.ok() || structure_size != SMB2_QUERY_INFO_REQUEST_STRUCTURE_SIZE) return false;
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  // Offset and length come from the client, so input is set only once they are resolved.
  if (!resolve_buffer(request, input_offset, input_length, &data, &length)) return false;
  out->input = {length, data};
  return true;
}

void smb2_encode_buffer_response(Smb2Writer* writer, const void* data, uint64_t length) {
  // Taken before the first write, because the writer's offset moves with each one.
  uint64_t data_at = writer->offset_in_message() + BUFFER_RESPONSE_FIXED;
  writer->u16(SMB2_BUFFER_RESPONSE_STRUCTURE_SIZE);
  if (length == 0) {
    writer->u16(0);
    writer->u32(0);
    return;
  }
  writer->u16(static_cast<uint16_t>(data_at));
  writer->u32(static_cast<uint32_t>(length));
  writer->bytes(data, length);
}

/*
 * Decodes a directory listing request in two steps: the fixed fields are read through a reader,
 * then the search pattern is located by its offset and converted to UTF-8. The output is written
 * only after both succeed.
 */
#include "vemrafs/mount/smb/proto/smb2_query_directory_codec.h"

namespace {

// The fixed part of the request body, without the variable buffer's first
// byte that StructureSize counts.
constexpr uint64_t QUERY_DIRECTORY_FIXED_SIZE = 32;

}  // namespace

bool smb2_decode_query_directory(Allocator* allocator, const Smb2PacketView& request,
                                 Smb2QueryDirectoryRequest* out) {
  if (!request.has_header() || request.size < SMB2_HEADER_SIZE + QUERY_DIRECTORY_FIXED_SIZE) return false;
  Smb2Reader reader = request.body_reader();
  uint16_t structure_size = reader.u16();
  uint8_t info_class = reader.u8();
  uint8_t flags = reader.u8();
  uint32_t file_index = reader.u32();
  uint64_t persistent = reader.u64();
  uint64_t volatile_id = reader.u64();
  uint16_t name_offset = reader.u16();
  uint16_t name_length = reader.u16();
  uint32_t output_length = reader.u32();
  if (!reader.ok() || structure_size != SMB2_QUERY_DIRECTORY_REQUEST_STRUCTURE_SIZE) return false;

  ConstArray<char> pattern;
  // The offset counts from the message header, not from the reader's position, so the whole
  // request is passed. Coming after the fixed checks, it converts no text for a request they
  // refuse.
  if (!resolve_string(allocator, request, name_offset, name_length, &pattern, true)) return false;
  out->info_class = info_class;
  out->flags = flags;
  out->file_index = file_index;
  out->file_id_persistent = persistent;
  out->file_id_volatile = volatile_id;
  out->pattern = pattern;
  out->output_buffer_length = output_length;
  return true;
}

/*
 * Decodes IOCTL requests and the chunk list of a server-side copy, and writes the answers. The
 * input pointer and length that smb2_decode_ioctl yields have the form smb2_decode_copychunk
 * takes, and the copy result is a bare payload that can serve as the output of
 * smb2_encode_ioctl_response. Both decoders fill a local struct and assign it to out last, so a
 * failed decode leaves out as it was.
 */
#include "vemrafs/mount/smb/proto/smb2_ioctl_codec.h"

#include <cstring>

namespace {

// The request has 56 fixed bytes and says 57; the response has 48 and
// says 49. The response's buffer starts right behind its fixed part.
constexpr uint64_t IOCTL_REQUEST_FIXED_SIZE = 56;
constexpr uint16_t IOCTL_REQUEST_STRUCTURE_SIZE = 57;
constexpr uint16_t IOCTL_RESPONSE_STRUCTURE_SIZE = 49;
// Holds only while the output directly follows the 48 fixed bytes; a change to the encoder's
// fields must change it too.
constexpr uint32_t IOCTL_RESPONSE_BUFFER_OFFSET = 64 + 48;

// SRV_COPYCHUNK_COPY: the key, ChunkCount and Reserved, then 24 bytes per
// chunk.
constexpr uint64_t COPYCHUNK_FIXED_SIZE = 32;
constexpr uint64_t COPYCHUNK_ENTRY_SIZE = 24;

}  // namespace

bool smb2_decode_ioctl(const Smb2PacketView& request, Smb2IoctlRequest* out) {
  ConstArray<uint8_t> body = request.body();
  // The loads below rely on this check: the furthest ends at 48 + 4 = 52, inside the 56 bytes.
  if (body.size < IOCTL_REQUEST_FIXED_SIZE) return false;
  const uint8_t* b = body.data;
  if (smb_load_u16(b) != IOCTL_REQUEST_STRUCTURE_SIZE) return false;
  Smb2IoctlRequest ioctl;
  ioctl.ctl_code = smb_load_u32(b + 4);
  ioctl.file_id.persistent = smb_load_u64(b + 8);
  ioctl.file_id.volatile_id = smb_load_u64(b + 16);
  uint32_t input_offset = smb_load_u32(b + 24);
  uint32_t input_count = smb_load_u32(b + 28);
  ioctl.max_output = smb_load_u32(b + 44);
  ioctl.ioctl_flags = smb_load_u32(b + 48);
  // With a count of 0 the offset is ignored, whatever it says, and input stays null.
  if (input_count != 0) {
    // resolve_buffer keeps the input behind the header and inside the
    // message.
    if (!resolve_buffer(request, input_offset, input_count, &ioctl.input, &ioctl.input_length)) return false;
  }
  *out = ioctl;
  return true;
}

void smb2_encode_ioctl_response(Smb2Writer* writer, uint32_t ctl_code, const Smb2FileId& file_id,
                                const uint8_t* output, uint64_t length) {
  writer->u16(IOCTL_RESPONSE_STRUCTURE_SIZE);
  writer->u16(0);
  writer->u32(ctl_code);
  writer->u64(file_id.persistent);
  writer->u64(file_id.volatile_id);
  writer->u32(IOCTL_RESPONSE_BUFFER_OFFSET);  // InputOffset, written also without input
  writer->u32(0);                             // InputCount
  writer->u32(length != 0 ? IOCTL_RESPONSE_BUFFER_OFFSET : 0);
  writer->u32(static_cast<uint32_t>(length));
  writer->u32(0);  // Flags
  writer->u32(0);  // Reserved2
  writer->bytes(output, length);
}

bool smb2_decode_copychunk(Allocator* allocator, const uint8_t* input, uint64_t length, Smb2CopychunkRequest* out) {
  if (input == nullptr || length < COPYCHUNK_FIXED_SIZE) return false;
  Smb2CopychunkRequest copy;
  std::memcpy(copy.source_key, input, SMB_RESUME_KEY_SIZE);
  copy.chunk_count = smb_load_u32(input + 24);
  // Checked before allocating, so a count cannot claim more memory than the input backs. A length
  // of 80 leaves room for (80 - 32) / 24 = 2 chunks, and a count of 3 fails. Bytes behind the last
  // entry are tolerated.
  if (copy.chunk_count > (length - COPYCHUNK_FIXED_SIZE) / COPYCHUNK_ENTRY_SIZE) return false;
  if (copy.chunk_count != 0) {
    Array<Smb2CopychunkChunk> chunks = allocator->alloc_array<Smb2CopychunkChunk>(copy.chunk_count);
    for (uint32_t i = 0; i < copy.chunk_count; ++i) {
      // The loads cover 8 + 8 + 4 = 20 bytes; the last 4 of each entry are skipped.
      const uint8_t* entry = input + COPYCHUNK_FIXED_SIZE + i * COPYCHUNK_ENTRY_SIZE;
      chunks.data[i].source_offset = smb_load_u64(entry);
      chunks.data[i].target_offset = smb_load_u64(entry + 8);
      chunks.data[i].length = smb_load_u32(entry + 16);
    }
    copy.chunks = chunks.data;
  }
  *out = copy;
  return true;
}

void copychunk_write_response(Smb2Writer* writer, uint32_t chunks_written, uint32_t chunk_bytes_written,
                              uint32_t total_bytes_written) {
  writer->u32(chunks_written);
  writer->u32(chunk_bytes_written);
  writer->u32(total_bytes_written);
}

/*
 * Decodes READ, WRITE and FLUSH requests and writes the READ and WRITE response bodies. Each
 * decoder fills a local copy and assigns it to the output last, so a refused request leaves the
 * output as it was. A read response can be built in one call, or begun, filled by the caller and
 * then finished with the real length.
 */
#include "vemrafs/mount/smb/proto/smb2_read_write_codec.h"

namespace {

// READ and WRITE requests have 48 fixed bytes and say 49; FLUSH has and
// says 24. Both responses say 17.
constexpr uint64_t IO_REQUEST_FIXED_SIZE = 48;
constexpr uint16_t IO_REQUEST_STRUCTURE_SIZE = 49;
constexpr uint64_t FLUSH_REQUEST_FIXED_SIZE = 24;
constexpr uint16_t FLUSH_REQUEST_STRUCTURE_SIZE = 24;
constexpr uint16_t IO_RESPONSE_STRUCTURE_SIZE = 17;

// Where DataLength sits in a READ response body.
constexpr uint64_t READ_DATA_LENGTH_OFFSET = 4;

// The two reads are separate statements because their order is the wire order: persistent half
// first.
Smb2FileId read_file_id(Smb2Reader* reader) {
  Smb2FileId id;
  id.persistent = reader->u64();
  id.volatile_id = reader->u64();
  return id;
}

}  // namespace

bool smb2_decode_read(const Smb2PacketView& request, Smb2ReadRequest* out) {
  ConstArray<uint8_t> body = request.body();
  if (body.size < IO_REQUEST_FIXED_SIZE) return false;
  Smb2Reader reader(body);
  if (reader.u16() != IO_REQUEST_STRUCTURE_SIZE) return false;
  reader.skip(2);  // Padding, Flags
  Smb2ReadRequest read;
  read.length = reader.u32();
  read.offset = reader.u64();
  read.file_id = read_file_id(&reader);
  read.minimum_count = reader.u32();
  if (!reader.ok() || read.length > SMB2_MAX_IO_LENGTH) return false;
  *out = read;
  return true;
}

bool smb2_decode_write(const Smb2PacketView& request, Smb2WriteRequest* out) {
  ConstArray<uint8_t> body = request.body();
  if (body.size < IO_REQUEST_FIXED_SIZE) return false;
  Smb2Reader reader(body);
  if (reader.u16() != IO_REQUEST_STRUCTURE_SIZE) return false;
  uint16_t data_offset = reader.u16();
  Smb2WriteRequest write;
  write.length = reader.u32();
  write.offset = reader.u64();
  write.file_id = read_file_id(&reader);
  // These are 4, 4, 2 and 2 bytes. With the 32 bytes already read, the flags land at body offset
  // 44 and end the 48 fixed bytes.
  reader.skip(12);  // Channel, RemainingBytes, WriteChannelInfoOffset and Length
  write.flags = reader.u32();
  if (!reader.ok() || write.length > SMB2_MAX_IO_LENGTH) return false;
  // A write of 0 bytes is accepted whatever its data offset says.
  if (write.length != 0) {
    // resolve_buffer keeps the data behind the header and inside the
    // message.
    uint64_t resolved = 0;
    // The data is not copied: the pointer leads into the request's own buffer and is valid only as
    // long as that is.
    if (!resolve_buffer(request, data_offset, write.length, &write.data, &resolved)) return false;
  }
  *out = write;
  return true;
}

bool smb2_decode_flush(const Smb2PacketView& request, Smb2FlushRequest* out) {
  ConstArray<uint8_t> body = request.body();
  if (body.size < FLUSH_REQUEST_FIXED_SIZE) return false;
  Smb2Reader reader(body);
  if (reader.u16() != FLUSH_REQUEST_STRUCTURE_SIZE) return false;
  reader.skip(6);  // Reserved1, Reserved2
  Smb2FlushRequest flush;
  flush.file_id = read_file_id(&reader);
  if (!reader.ok()) return false;
  *out = flush;
  return true;
}

Smb2ReadResponse smb2_begin_read_response(Smb2Writer* writer, uint32_t data_remaining) {
  Smb2ReadResponse response;
  uint64_t start = writer->size;
  // An absolute position in the writer, as patch_u32 expects, and not an offset in the message; it
  // stays right when the buffer moves or other messages come before this one.
  response.data_length_at = start + READ_DATA_LENGTH_OFFSET;
  writer->u16(IO_RESPONSE_STRUCTURE_SIZE);
  writer->u8(0);   // DataOffset, once the fixed part is in place
  writer->u8(0);   // Reserved
  writer->u32(0);  // DataLength
  writer->u32(data_remaining);
  writer->u32(0);  // Reserved2
  // Counted from the message's header: a body starting right after the 64 header bytes gives 64 +
  // 16 = 80, which fits the single byte. The write goes through data afresh, since the appends may
  // have moved the buffer.
  writer->data[start + 2] = static_cast<uint8_t>(writer->offset_in_message());
  return response;
}

// The length is stored as given and not compared with what was appended, so the caller must pass
// the number of data bytes it wrote since the begin call.
void smb2_finish_read_response(Smb2Writer* writer, const Smb2ReadResponse& response, uint32_t length) {
  writer->patch_u32(response.data_length_at, length);
}

void smb2_encode_read_response(Smb2Writer* writer, const uint8_t* bytes, uint32_t length, uint32_t data_remaining) {
  Smb2ReadResponse response = smb2_begin_read_response(writer, data_remaining);
  writer->bytes(bytes, length);
  smb2_finish_read_response(writer, response, length);
}

void smb2_encode_write_response(Smb2Writer* writer, uint32_t count) {
  writer->u16(IO_RESPONSE_STRUCTURE_SIZE);
  writer->u16(0);  // Reserved
  writer->u32(count);
  writer->u32(0);  // Remaining
  writer->u16(0);  // WriteChannelInfoOffset
  writer->u16(0);  // WriteChannelInfoLength
}

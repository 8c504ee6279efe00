/*
 * Checks and unpacks the three requests that open a connection and writes the bodies of their
 * responses. Each decoder compares the body with its fixed size, then tests the StructureSize, and
 * only then follows a count or offset taken from the message. Dialects go into allocated memory,
 * while the security buffer stays a view into the request. The two responses with a blob get its
 * offset from blob_offset, which works from the writer's current position, so the fields must be
 * written in wire order.
 */
#include "vemrafs/mount/smb/proto/smb2_setup_codec.h"

#include <cstring>

#include "abstract/base/assert.h"

namespace {

constexpr uint16_t NEGOTIATE_REQUEST_STRUCTURE_SIZE = 36;
constexpr uint16_t SESSION_SETUP_REQUEST_STRUCTURE_SIZE = 25;
constexpr uint16_t TREE_CONNECT_REQUEST_STRUCTURE_SIZE = 9;

// 65 and 9 are one more than the fixed bytes their encoders write, 64 and 8. The tree connect
// response has no variable part, so its 16 is the exact size.
constexpr uint16_t NEGOTIATE_RESPONSE_STRUCTURE_SIZE = 65;
constexpr uint16_t SESSION_SETUP_RESPONSE_STRUCTURE_SIZE = 9;
constexpr uint16_t TREE_CONNECT_RESPONSE_STRUCTURE_SIZE = 16;

// The SecurityBufferOffset of a blob that starts fields_between bytes
// after the writer's end, counted from the message's header; 0 for an
// empty blob. Both fields are 16 bits wide.
uint16_t blob_offset(const Smb2Writer& writer, uint64_t fields_between, uint64_t blob_length) {
  VEMRAFS_ASSERT(blob_length <= 0xFFFF);
  if (blob_length == 0) return 0;
  // For a NEGOTIATE response the 64-byte header and 56 body bytes are already written, so the
  // position is 120; adding 8 gives 128, where the blob starts.
  uint64_t offset = writer.offset_in_message() + fields_between;
  VEMRAFS_ASSERT(offset <= 0xFFFF);
  return static_cast<uint16_t>(offset);
}

}  // namespace

bool smb2_decode_negotiate(Allocator* allocator, const Smb2PacketView& request, Smb2NegotiateRequest* out) {
  ConstArray<uint8_t> body = request.body();
  if (body.size < SMB2_NEGOTIATE_REQUEST_SIZE) return false;
  Smb2Reader reader(body);
  if (reader.u16() != NEGOTIATE_REQUEST_STRUCTURE_SIZE) return false;
  uint16_t count = reader.u16();
  if (count == 0) return false;
  // The count comes from the message, so it is checked before it sizes the allocation and the loop
  // below. Three dialects need 36 + 6 = 42 bytes.
  if (body.size < SMB2_NEGOTIATE_REQUEST_SIZE + 2 * uint64_t{count}) return false;
  out->dialect_count = count;
  out->security_mode = reader.u16();
  reader.skip(2);  // Reserved
  out->capabilities = reader.u32();
  std::memcpy(out->client_guid, reader.bytes(16), 16);
  // This skip ends the 36 fixed bytes, so the reader now stands on the first dialect.
  reader.skip(8);  // NegotiateContextOffset and Count, or ClientStartTime: not used
  uint16_t* dialects = allocator->alloc_type<uint16_t>(2 * uint64_t{count});
  for (uint16_t i = 0; i < count; ++i) dialects[i] = reader.u16();
  out->dialects = dialects;
  return reader.ok();
}

bool smb2_decode_session_setup(const Smb2PacketView& request, Smb2SessionSetupRequest* out) {
  ConstArray<uint8_t> body = request.body();
  if (body.size < SMB2_SESSION_SETUP_REQUEST_SIZE) return false;
  Smb2Reader reader(body);
  if (reader.u16() != SESSION_SETUP_REQUEST_STRUCTURE_SIZE) return false;
  out->flags = reader.u8();
  out->security_mode = reader.u8();
  out->capabilities = reader.u32();
  reader.skip(4);  // Channel
  uint16_t offset = reader.u16();
  uint16_t length = reader.u16();
  out->previous_session_id = reader.u64();
  if (!reader.ok()) return false;
  const uint8_t* buffer = nullptr;
  uint64_t buffer_length = 0;
  // The whole request is passed, not the body, because the offset counts from the header.
  if (!resolve_buffer(request, offset, length, &buffer, &buffer_length)) return false;
  out->security_buffer = {buffer_length, buffer};
  return true;
}

bool smb2_decode_tree_connect(Allocator* allocator, const Smb2PacketView& request, Smb2TreeConnectRequest* out) {
  ConstArray<uint8_t> body = request.body();
  if (body.size < SMB2_TREE_CONNECT_REQUEST_SIZE) return false;
  Smb2Reader reader(body);
  if (reader.u16() != TREE_CONNECT_REQUEST_STRUCTURE_SIZE) return false;
  reader.skip(2);  // Flags
  uint16_t offset = reader.u16();
  uint16_t length = reader.u16();
  if (!reader.ok()) return false;
  return resolve_string(allocator, request, offset, length, &out->path, true);
}

void smb2_encode_negotiate_response(Smb2Writer* writer, const Smb2NegotiateResponse& response) {
  uint64_t blob_length = response.security_blob.size;
  writer->u16(NEGOTIATE_RESPONSE_STRUCTURE_SIZE);
  writer->u16(response.security_mode);
  writer->u16(response.dialect_revision);
  writer->u16(0);  // NegotiateContextCount
  writer->bytes(response.server_guid, 16);
  writer->u32(response.capabilities);
  // Must not exceed SMB2_MAX_IO_LENGTH, which has the same value: a client using a larger
  // announced size would have its READ or WRITE fail decoding.
  writer->u32(SMB2_MAX_TRANSFER_SIZE);  // MaxTransactSize
  writer->u32(SMB2_MAX_TRANSFER_SIZE);  // MaxReadSize
  writer->u32(SMB2_MAX_TRANSFER_SIZE);  // MaxWriteSize
  writer->u64(response.system_time);
  writer->u64(response.server_start_time);
  // The blob follows the 4 bytes of its own fields and the 4 of
  // NegotiateContextOffset.
  writer->u16(blob_offset(*writer, 8, blob_length));
  // The cast loses nothing, since blob_offset has just asserted that the length fits 16 bits.
  writer->u16(static_cast<uint16_t>(blob_length));
  writer->u32(0);  // NegotiateContextOffset
  writer->bytes(response.security_blob.data, blob_length);
}

void smb2_encode_session_setup_response(Smb2Writer* writer, uint16_t session_flags, const uint8_t* blob,
                                        uint64_t blob_length) {
  writer->u16(SESSION_SETUP_RESPONSE_STRUCTURE_SIZE);
  writer->u16(session_flags);
  // The 4 bytes are this offset field and the length field after it. With 64 + 4 bytes written,
  // the blob starts at 72.
  writer->u16(blob_offset(*writer, 4, blob_length));
  writer->u16(static_cast<uint16_t>(blob_length));
  writer->bytes(blob, blob_length);
}

void smb2_encode_tree_connect_response(Smb2Writer* writer, uint8_t share_type, uint32_t share_flags,
                                       uint32_t capabilities, uint32_t maximal_access) {
  writer->u16(TREE_CONNECT_RESPONSE_STRUCTURE_SIZE);
  writer->u8(share_type);
  writer->u8(0);  // Reserved
  writer->u32(share_flags);
  writer->u32(capabilities);
  writer->u32(maximal_access);
}

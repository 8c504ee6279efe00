/*
 * Reads and builds SMB2 messages as raw bytes. A request is seen through a view, whose body feeds
 * a reader that remembers its first failure, while variable fields are found by offset from the
 * header through resolve_buffer. A reply takes its header fields from the request in
 * smb2_prepare_response, and its bytes either from smb2_build_response or from a writer that
 * grows, pads and patches in place.
 */
#include "vemrafs/mount/smb/proto/smb2_packet.h"

#include "abstract/base/assert.h"
#include "vemrafs/mount/smb/proto/smb_names.h"

void smb2_encode_header(uint8_t* out, const Smb2Header& header, bool server_to_client) {
  out[0] = 0xFE;
  out[1] = 'S';
  out[2] = 'M';
  out[3] = 'B';
  smb_store_u16(out + 4, static_cast<uint16_t>(SMB2_HEADER_SIZE));
  smb_store_u16(out + 6, header.credit_charge);
  smb_store_u32(out + 8, header.status);
  smb_store_u16(out + 12, header.command);
  smb_store_u16(out + 14, header.credits);
  uint32_t flags = header.flags | (server_to_client ? SMB2_FLAGS_SERVER_TO_REDIR : 0);
  smb_store_u32(out + 16, flags);
  smb_store_u32(out + 20, header.next_command);
  smb_store_u64(out + 24, header.message_id);
  // Bytes 32 to 39 hold either the async id or a zero word followed by the tree id, so an async
  // message carries no tree id.
  if (flags & SMB2_FLAGS_ASYNC_COMMAND) {
    smb_store_u64(out + 32, header.async_id);
  } else {
    smb_store_u32(out + 32, 0);
    smb_store_u32(out + 36, header.tree_id);
  }
  smb_store_u64(out + 40, header.session_id);
  std::memset(out + 48, 0, 16);
}

bool Smb2PacketView::is_smb2() const {
  return has_header() && data[0] == 0xFE && data[1] == 'S' && data[2] == 'M' && data[3] == 'B';
}

ConstArray<uint8_t> Smb2PacketView::body() const {
  if (!has_header()) return {};
  return {size - SMB2_HEADER_SIZE, data + SMB2_HEADER_SIZE};
}

Smb2Reader Smb2PacketView::body_reader() const { return Smb2Reader(body()); }

bool Smb2Reader::take(uint64_t n) {
  // Comparing with size - pos instead of adding n to pos keeps a huge n from wrapping. It relies
  // on pos never passing size, which seek also keeps. With size 10 and pos 8, a u32 fails and pos
  // stays 8.
  if (failed || n > size - pos) {
    failed = true;
    return false;
  }
  pos += n;
  return true;
}

// By the time the value is loaded, take has already moved pos past it, so these readers look back
// by the width they took.
uint8_t Smb2Reader::u8() { return take(1) ? data[pos - 1] : 0; }
uint16_t Smb2Reader::u16() { return take(2) ? smb_load_u16(data + pos - 2) : 0; }
uint32_t Smb2Reader::u32() { return take(4) ? smb_load_u32(data + pos - 4) : 0; }
uint64_t Smb2Reader::u64() { return take(8) ? smb_load_u64(data + pos - 8) : 0; }
void Smb2Reader::skip(uint64_t n) { take(n); }

void Smb2Reader::seek(uint64_t position) {
  if (failed || position > size) {
    failed = true;
    return;
  }
  pos = position;
}

const uint8_t* Smb2Reader::bytes(uint64_t n) {
  // A request for 0 bytes gives null without failing the reader, so a null result alone does not
  // mean the message was short; ok() tells the two apart.
  if (!take(n) || n == 0) return nullptr;
  return data + pos - n;
}

uint8_t* Smb2Writer::grow(uint64_t n) {
  if (n == 0) return nullptr;
  VEMRAFS_ASSERT_MSG(n < MAX_ELEMS && size < MAX_ELEMS - n, "size_wanted < MAX_ELEMS");
  reserve(size + n);
  // Taken only after reserve, which may move the buffer. For the same reason a pointer returned by
  // an earlier grow must not be used after a later append.
  uint8_t* out = data + size;
  size += n;
  return out;
}

void Smb2Writer::zero(uint64_t n) {
  if (n) std::memset(grow(n), 0, n);
}

void Smb2Writer::align8() {
  // With size - base at 13, over is 5 and 3 zero bytes follow; an aligned position gets none.
  uint64_t over = (size - base) & 7;
  if (over) zero(8 - over);
}

void Smb2Writer::bytes(const void* source, uint64_t n) {
  if (n) std::memcpy(grow(n), source, n);
}

void Smb2Writer::patch_u16(uint64_t at, uint16_t value) {
  VEMRAFS_ASSERT(at <= size && size - at >= 2);
  smb_store_u16(data + at, value);
}

void Smb2Writer::patch_u32(uint64_t at, uint32_t value) {
  VEMRAFS_ASSERT(at <= size && size - at >= 4);
  smb_store_u32(data + at, value);
}

void smb2_prepare_response(Smb2Header* header, const Smb2PacketView& request, uint32_t status) {
  header->command = request.command();
  header->message_id = request.message_id();
  header->session_id = request.session_id();
  header->tree_id = request.tree_id();
  header->credit_charge = request.credit_charge();
  header->status = status;
  // The grant is at least 1, so a client is not left without credits to send its next request.
  // Charge 0 and asked 0 grant 1; charge 2 and asked 10 grant 10.
  uint16_t charge = request.credit_charge() ? request.credit_charge() : 1;
  uint16_t asked = request.credit_request();
  header->credits = asked > charge ? asked : charge;
  // The async id fills the same header bytes as the tree id, so the tree id copied above is
  // meaningless here, and the encoder leaves it out once this flag is set.
  if (request.is_async()) {
    header->flags |= SMB2_FLAGS_ASYNC_COMMAND;
    header->async_id = request.async_id();
  }
}

uint64_t smb2_build_response(DynamicArray<uint8_t>* out, const Smb2Header& header, const void* body,
                             uint64_t length) {
  uint64_t old_size = out->size;
  out->resize(old_size + SMB2_HEADER_SIZE + length);
  smb2_encode_header(out->data + old_size, header, true);
  if (body && length) std::memcpy(out->data + old_size + SMB2_HEADER_SIZE, body, length);
  return SMB2_HEADER_SIZE + length;
}

bool resolve_buffer(const Smb2PacketView& request, uint64_t offset, uint64_t length, const uint8_t** out_data,
                    uint64_t* out_length) {
  if (length == 0) {
    *out_data = nullptr;
    *out_length = 0;
    return true;
  }
  // Bounding the offset first keeps the subtraction below from wrapping. In a 100-byte message,
  // offset 90 takes a length of 10 but not 11.
  if (!request.data || offset < SMB2_HEADER_SIZE || offset > request.size) return false;
  if (length > request.size - offset) return false;
  *out_data = request.data + offset;
  *out_length = length;
  return true;
}

bool resolve_string(Allocator* allocator, const Smb2PacketView& request, uint64_t offset, uint64_t length,
                    ConstArray<char>* out_text, bool private_chars) {
  const uint8_t* field = nullptr;
  uint64_t field_length = 0;
  if (!resolve_buffer(request, offset, length, &field, &field_length)) return false;
  if (field_length == 0) {
    *out_text = allocator->copy_string({});
    return true;
  }
  *out_text = smb_utf16le_to_utf8(allocator, {field_length, field}, private_chars);
  return true;
}

void smb2_encode_small_response(Smb2Writer* writer) {
  writer->u16(4);
  writer->u16(0);
}

void smb2_encode_error_response(Smb2Writer* writer) { smb2_encode_error_response_with_data(writer, nullptr, 0); }

void smb2_encode_error_response_with_data(Smb2Writer* writer, const void* data, uint32_t length) {
  writer->u16(9);
  writer->u8(0);  // ErrorContextCount
  writer->u8(0);  // Reserved
  writer->u32(length);
  // Structure size 9 counts the 8 fixed bytes and one byte of variable data, so that byte is
  // written even when there is no error data.
  if (length == 0) {
    writer->u8(0);
  } else if (data) {
    writer->bytes(data, length);
  }
}

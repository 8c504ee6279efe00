/*
 * Builds and walks tag-length-content elements. On the writing side der_tlv puts the tag, lets
 * der_put_len choose the shortest length form, then copies the content. On the reading side each
 * successful next call moves position past one element, while failed stays set after a malformed
 * one.
 */
#include "vemrafs/mount/smb/proto/der.h"

#include <cstring>

void der_put_len(DynamicArray<uint8_t>* out, uint64_t length) {
  VEMRAFS_ASSERT(length <= 0xFFFF);
  if (length < 0x80) {
    out->push_back(static_cast<uint8_t>(length));
  } else if (length <= 0xFF) {
    out->push_back(0x81);
    out->push_back(static_cast<uint8_t>(length));
  } else {
    out->push_back(0x82);
    out->push_back(static_cast<uint8_t>(length >> 8));
    out->push_back(static_cast<uint8_t>(length & 0xFF));
  }
}

ConstArray<uint8_t> der_tlv(Allocator* allocator, uint8_t tag, const uint8_t* content, uint64_t length) {
  VEMRAFS_ASSERT(allocator != nullptr);
  if (content == nullptr) length = 0;
  DynamicArray<uint8_t> out(allocator);
  // The 3 is the longest length field, so appending never outgrows the reservation.
  out.reserve(1 + 3 + length);
  out.push_back(tag);
  der_put_len(&out, length);
  if (length) out.append({length, content});
  return out;
}

bool DerReader::next(uint8_t* tag, const uint8_t** content, uint64_t* length) {
  if (failed) return false;
  if (position >= size) return false;
  uint64_t left = size - position;
  if (left < 2) {
    failed = true;
    return false;
  }
  const uint8_t* at = data + position;
  uint64_t header = 2;
  uint64_t content_length = at[1];
  if (content_length & 0x80) {
    uint64_t length_bytes = content_length & 0x7F;
    // 0x80 (indefinite) and three or more length bytes are refused.
    if (length_bytes != 1 && length_bytes != 2) {
      failed = true;
      return false;
    }
    if (length_bytes > left - 2) {
      failed = true;
      return false;
    }
    content_length = 0;
    for (uint64_t i = 0; i < length_bytes; ++i) content_length = (content_length << 8) | at[2 + i];
    header += length_bytes;
  }
  // Comparing with what is left, instead of adding to position, avoids overflow. Bytes 04 82 01 2C
  // give content_length 300 and header 4, so 304 bytes must remain.
  if (content_length > left - header) {
    failed = true;
    return false;
  }
  *tag = at[0];
  *content = at + header;
  *length = content_length;
  position += header + content_length;
  return true;
}

/*
 * Writes object ids as hex text and reads them back; the length is compared before decoding, so a
 * text of the wrong size leaves out untouched.
 */
#include "abstract/types/object_id.h"

#include "abstract/types/id_text.h"

namespace {
// Shorter than the 20 identity bytes, so different ids can share a short text.
constexpr uint64_t SHORT_TEXT_BYTES = 8;
}

ConstArray<char> ObjectIdV2::to_string(Allocator* allocator, const ObjectIdV2& id) {
  return id_text::hex_string(allocator, id.bytes, SIZE);
}

ConstArray<char> ObjectIdV2::to_string_short(Allocator* allocator, const ObjectIdV2& id) {
  return id_text::hex_string(allocator, id.bytes, SHORT_TEXT_BYTES);
}

bool ObjectIdV2::from_string(ObjectIdV2* out, ConstArray<char> text) {
  return text.size == 2 * SIZE && id_text::hex_read(out->bytes, text);
}

ConstArray<char> ObjectIdV1::to_string(Allocator* allocator, const ObjectIdV1& id) {
  return id_text::hex_string(allocator, id.bytes, SIZE);
}

ConstArray<char> ObjectIdV1::to_string_short(Allocator* allocator, const ObjectIdV1& id) {
  return id_text::hex_string(allocator, id.bytes, SHORT_TEXT_BYTES);
}

// Needs all 32 bytes, so the 40 digits of an ObjectIdV2 are refused.
bool ObjectIdV1::from_string(ObjectIdV1* out, ConstArray<char> text) {
  return text.size == 2 * SIZE && id_text::hex_read(out->bytes, text);
}

/*
 * Converts both hash sizes to and from hexadecimal text by handing their bytes to id_text, which
 * does the digit work and the allocation.
 */
#include "abstract/types/hash.h"

#include "abstract/types/id_text.h"

namespace {
constexpr uint64_t HASH_SHORT_TEXT_BYTES = 8;
}

ConstArray<char> Hash::to_string(Allocator* allocator, const Hash& hash) {
  return id_text::hex_string(allocator, hash.bytes, SIZE);
}

ConstArray<char> Hash::to_string_short(Allocator* allocator, const Hash& hash) {
  return id_text::hex_string(allocator, hash.bytes, HASH_SHORT_TEXT_BYTES);
}

bool Hash::from_string(Hash* out, ConstArray<char> text) {
  // The length test must come first: hex_read writes text.size / 2 bytes and does not know how
  // much room out has.
  return text.size == 2 * SIZE && id_text::hex_read(out->bytes, text);
}

ConstArray<char> Hash16::to_string(Allocator* allocator, const Hash16& hash) {
  return id_text::hex_string(allocator, hash.bytes, SIZE);
}

bool Hash16::from_string(Hash16* out, ConstArray<char> text) {
  return text.size == 2 * SIZE && id_text::hex_read(out->bytes, text);
}

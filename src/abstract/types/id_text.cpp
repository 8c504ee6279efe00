/*
 * Wraps the hex codec for identifier bytes, adding the odd-length check and the allocation of
 * terminated text.
 */
#include "abstract/types/id_text.h"

#include "abstract/utils/hex.h"

namespace id_text {

void hex_write(char* out, const uint8_t* bytes, size_t n) { hex_encode(out, bytes, static_cast<int>(n)); }

bool hex_read(uint8_t* out, ConstArray<char> text) {
  if (text.size % 2 != 0) return false;
  return hex_decode(out, text.data, static_cast<int>(text.size / 2));
}

ConstArray<char> hex_string(Allocator* allocator, const uint8_t* bytes, size_t n) {
  // For n = 32 this takes 65 bytes: 64 digits and the zero byte, with 64 returned as the count.
  auto* text = static_cast<char*>(allocator->alloc(2 * n + 1));
  hex_write(text, bytes, n);
  text[2 * n] = 0;
  return {2 * n, text};
}

}  // namespace id_text

#include "abstract/types/id_text.h"

namespace id_text {

namespace {

constexpr char DIGITS[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void hex_write(char* out, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = DIGITS[bytes[i] >> 4];
    out[2 * i + 1] = DIGITS[bytes[i] & 0x0F];
  }
}

bool hex_read(uint8_t* out, ConstArray<char> text) {
  if (text.size % 2 != 0) return false;
  for (uint64_t i = 0; i < text.size / 2; ++i) {
    int high = digit_value(text[2 * i]);
    int low = digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

ConstArray<char> hex_string(Allocator* allocator, const uint8_t* bytes, size_t n) {
  auto* text = static_cast<char*>(allocator->alloc(2 * n + 1));
  hex_write(text, bytes, n);
  text[2 * n] = 0;
  return {2 * n, text};
}

}  // namespace id_text

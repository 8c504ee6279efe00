/*
 * Turns bytes into hexadecimal text and back; decoding looks each character up in a 256-entry
 * table built at compile time, so it needs no range comparisons.
 */
#include "abstract/utils/hex.h"

namespace {

const char HEX_DIGITS[] = "0123456789abcdef";

constexpr uint8_t INVALID = 0xFF;

// Entries that are not digits hold 0xFF, which cannot be confused with a digit's value, since
// those end at 15.
struct NibbleTable {
  uint8_t value[256];
  constexpr NibbleTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = INVALID;
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 6; ++i) {
      value['a' + i] = static_cast<uint8_t>(10 + i);
      value['A' + i] = static_cast<uint8_t>(10 + i);
    }
  }
};

constexpr NibbleTable NIBBLES;

}  // namespace

void hex_encode(char* out, const uint8_t* bytes, int n) {
  for (int i = 0; i < n; ++i) {
    out[2 * i] = HEX_DIGITS[bytes[i] >> 4];
    out[2 * i + 1] = HEX_DIGITS[bytes[i] & 0x0F];
  }
}

bool hex_decode(uint8_t* out, const char* text, int n) {
  const auto* in = reinterpret_cast<const uint8_t*>(text);
  for (int i = 0; i < n; ++i) {
    uint8_t high = NIBBLES.value[in[2 * i]];
    if (high == INVALID) return false;
    uint8_t low = NIBBLES.value[in[2 * i + 1]];
    if (low == INVALID) return false;
    // The characters '2' and 'e' give 2 << 4 | 14 = 0x2E.
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

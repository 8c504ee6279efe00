/*
 * Encodes bytes as base64url text and decodes such text through a reverse table. The table is
 * built at compile time from the encoder's alphabet, so the two directions agree. Callers size
 * their buffers with the length functions first; the decoder and its length function measure the
 * same leading run of characters.
 */
#include "abstract/utils/base64.h"

#include <cstdint>

namespace {

constexpr char basis_64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Six-bit value of each byte; END for every byte outside the alphabet.
constexpr uint8_t END = 64;

struct DecodeTable {
  uint8_t value[256];
  constexpr DecodeTable() : value() {
    // Everything is marked END first, then the 64 alphabet characters overwrite their entries.
    for (int i = 0; i < 256; ++i) value[i] = END;
    for (int i = 0; i < 64; ++i) value[static_cast<uint8_t>(basis_64[i])] = static_cast<uint8_t>(i);
  }
};

constexpr DecodeTable pr2six;

// The terminator is outside the alphabet, so the scan stops there at the latest.
int alphabet_prefix_length(const uint8_t* text) {
  int length = 0;
  while (pr2six.value[text[length]] != END) ++length;
  return length;
}

}  // namespace

// Rounds up to whole groups: 4 bytes give 2 groups, 8 characters and the terminator, so 9.
int Base64encode_len(int n) { return ((n + 2) / 3) * 4 + 1; }

int Base64encode(char* encoded, const void* data, int n) {
  const auto* in = static_cast<const uint8_t*>(data);
  char* out = encoded;
  int i = 0;
  for (; i + 2 < n; i += 3) {
    *out++ = basis_64[in[i] >> 2];
    *out++ = basis_64[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
    *out++ = basis_64[((in[i + 1] & 0x0F) << 2) | (in[i + 2] >> 6)];
    *out++ = basis_64[in[i + 2] & 0x3F];
  }
  // One byte left gives two characters and "==", two bytes give three characters and "=".
  if (i < n) {
    *out++ = basis_64[in[i] >> 2];
    if (i + 1 == n) {
      *out++ = basis_64[(in[i] & 0x03) << 4];
      *out++ = '=';
    } else {
      *out++ = basis_64[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
      *out++ = basis_64[(in[i + 1] & 0x0F) << 2];
    }
    *out++ = '=';
  }
  *out = '\0';
  return static_cast<int>(out - encoded);
}

int Base64decode_len(const char* encoded) {
  int v = alphabet_prefix_length(reinterpret_cast<const uint8_t*>(encoded));
  // An upper bound: 6 characters give 7, though decoding writes 4 bytes and the zero.
  return ((v + 3) / 4) * 3 + 1;
}

int Base64decode(void* decoded, const char* encoded) {
  const auto* in = reinterpret_cast<const uint8_t*>(encoded);
  auto* out = static_cast<uint8_t*>(decoded);
  int remaining = alphabet_prefix_length(in);
  const uint8_t* six = pr2six.value;
  // Stops with 1 to 4 characters left, so a full last group is also finished below: of 8
  // characters the loop takes 4.
  for (; remaining > 4; remaining -= 4, in += 4) {
    *out++ = static_cast<uint8_t>(six[in[0]] << 2 | six[in[1]] >> 4);
    *out++ = static_cast<uint8_t>(six[in[1]] << 4 | six[in[2]] >> 2);
    *out++ = static_cast<uint8_t>(six[in[2]] << 6 | six[in[3]]);
  }
  // The last group holds 1 to 4 characters; one character carries no full
  // byte.
  if (remaining > 1) *out++ = static_cast<uint8_t>(six[in[0]] << 2 | six[in[1]] >> 4);
  if (remaining > 2) *out++ = static_cast<uint8_t>(six[in[1]] << 4 | six[in[2]] >> 2);
  if (remaining > 3) *out++ = static_cast<uint8_t>(six[in[2]] << 6 | six[in[3]]);
  *out = 0;
  return static_cast<int>(out - static_cast<uint8_t*>(decoded));
}

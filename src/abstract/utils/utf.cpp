#include "abstract/utils/utf.h"

#include <cstdint>

namespace {

constexpr uint32_t MAX_CODE_POINT = 0x10FFFF;

bool is_continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Length of the sequence that the lead byte opens, 0 when it opens none.
int sequence_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  return 0;
}

const uint8_t LEAD_MASKS[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};

int encoded_length(uint32_t c) {
  if (c < 0x80) return 1;
  if (c <= 0x7FF) return 2;
  if (c <= 0xFFFF) return 3;
  return 4;
}

}  // namespace

bool convert_utf8_to_utf32(Allocator* allocator, ConstArray<char> utf8, ConstArray<int>* out) {
  Allocator::State before = allocator->save_state();
  auto* code_points = static_cast<int*>(allocator->alloc(utf8.size * sizeof(int)));
  const auto* in = reinterpret_cast<const uint8_t*>(utf8.data);
  uint64_t position = 0;
  uint64_t count = 0;
  while (position < utf8.size) {
    uint8_t lead = in[position];
    int length = sequence_length(lead);
    if (length == 0 || length > static_cast<int64_t>(utf8.size - position)) {
      allocator->reset_to_state(before);
      return false;
    }
    uint32_t c = lead & LEAD_MASKS[length];
    for (int i = 1; i < length; ++i) {
      uint8_t next = in[position + i];
      if (!is_continuation(next)) {
        allocator->reset_to_state(before);
        return false;
      }
      c = c << 6 | (next & 0x3F);
    }
    code_points[count++] = static_cast<int>(c);
    position += length;
  }
  *out = {count, code_points};
  return true;
}

bool convert_utf32_to_utf8(Allocator* allocator, ConstArray<int> utf32, ConstArray<char>* out) {
  // Measure first so that the output is allocated once at its exact size and
  // no temporary buffer proportional to the input is needed.
  uint64_t total = 0;
  for (int value : utf32) {
    auto c = static_cast<uint32_t>(value);
    if (c > MAX_CODE_POINT) return false;
    total += encoded_length(c);
  }
  auto* text = static_cast<char*>(allocator->alloc(total + 1));
  auto* bytes = reinterpret_cast<uint8_t*>(text);
  for (int value : utf32) {
    auto c = static_cast<uint32_t>(value);
    switch (encoded_length(c)) {
      case 1:
        *bytes++ = static_cast<uint8_t>(c);
        break;
      case 2:
        *bytes++ = static_cast<uint8_t>(0xC0 | c >> 6);
        *bytes++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
        break;
      case 3:
        *bytes++ = static_cast<uint8_t>(0xE0 | c >> 12);
        *bytes++ = static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F));
        *bytes++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
        break;
      default:
        *bytes++ = static_cast<uint8_t>(0xF0 | c >> 18);
        *bytes++ = static_cast<uint8_t>(0x80 | (c >> 12 & 0x3F));
        *bytes++ = static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F));
        *bytes++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
        break;
    }
  }
  *bytes = 0;
  *out = {total, text};
  return true;
}

uint64_t utf8_prefix_length(ConstArray<char> text, uint64_t max_bytes) {
  if (text.size <= max_bytes) return text.size;
  // Look back for the lead byte of the character the limit falls into; a
  // sequence has at most three continuation bytes.
  constexpr uint64_t MAX_CONTINUATION_BYTES = 3;
  for (uint64_t back = 0; back <= MAX_CONTINUATION_BYTES && back <= max_bytes; ++back) {
    const uint8_t byte = static_cast<uint8_t>(text.data[max_bytes - back]);
    if (is_continuation(byte)) continue;
    if (back == 0) return max_bytes;
    // The sequence of this lead byte reaches across the limit: cut before
    // it. Otherwise the continuation bytes are stray and cut where they fall.
    return uint64_t(sequence_length(byte)) > back ? max_bytes - back : max_bytes;
  }
  return max_bytes;
}

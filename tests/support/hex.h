// Hex helpers for tests: expected values are written as hex text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_hex {

// The text must be bare hex digits in either case; setting bit 0x20 turns 'F' into 'f'. "4F" gives
// 4 << 4 | 15 = 79. An odd last digit is dropped, and empty text gives no bytes.
inline std::vector<uint8_t> decode(std::string_view text) {
  std::vector<uint8_t> bytes;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(uint8_t(nibble(text[i]) << 4 | nibble(text[i + 1])));
  return bytes;
}

inline std::string encode(const void* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Encodes the object's bytes in memory order, so integers follow the machine's endianness.
template <typename T>
std::string encode(const T& value) {
  return encode(&value, sizeof(T));
}

}  // namespace test_hex

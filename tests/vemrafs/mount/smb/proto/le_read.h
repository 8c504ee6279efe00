// Little-endian reads from encoded bytes, for tests that check fields at
// their offsets. Reading past the end fails the test instead of the process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace le_read {

inline uint64_t value(const std::vector<uint8_t>& bytes, size_t at, size_t width) {
  if (at + width > bytes.size()) {
    ADD_FAILURE() << "read of " << width << " bytes at " << at << " past " << bytes.size();
    return 0;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{bytes[at + i]} << (8 * i);
  return v;
}
inline uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(value(b, at, 2)); }
inline uint32_t u32(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint32_t>(value(b, at, 4)); }
inline uint64_t u64(const std::vector<uint8_t>& b, size_t at) { return value(b, at, 8); }

// The ASCII text as UTF-16LE bytes.
inline std::vector<uint8_t> utf16(const std::string& ascii) {
  std::vector<uint8_t> out;
  for (char c : ascii) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

inline std::vector<uint8_t> slice(const std::vector<uint8_t>& b, size_t at, size_t n) {
  if (at + n > b.size()) {
    ADD_FAILURE() << "slice of " << n << " bytes at " << at << " past " << b.size();
    return {};
  }
  return {b.begin() + at, b.begin() + at + n};
}

}  // namespace le_read

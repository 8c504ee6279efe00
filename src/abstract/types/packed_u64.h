// A u64 field of a record element whose table is only 4-byte aligned (the
// {name, ino} pairs of inode records). Reading it as a plain uint64_t
// there would be a misaligned access; this type reads and writes it
// bytewise and behaves like the integer otherwise.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <cstring>

struct PackedU64 {
  uint8_t bytes[8];

  PackedU64() = default;
  PackedU64(uint64_t value) { *this = value; }  // NOLINT: converts like the integer it stores
  PackedU64& operator=(uint64_t value) {
    std::memcpy(bytes, &value, sizeof(value));
    return *this;
  }
  operator uint64_t() const {
    uint64_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
  }
};
static_assert(sizeof(PackedU64) == 8 && alignof(PackedU64) == 1);

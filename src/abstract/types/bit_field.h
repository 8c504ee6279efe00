// BitField: a counted run of bits inside a record: u32 bit count n, then
// ceil(n / 8) bytes, bit i in byte i / 8 under mask 1 << (i % 8). Bits of
// the last byte beyond n - 1 are zero, so two fields compare as bytes.
// RelBitField is a RelPointer to one.
//
// Thread safety: a view into a record; writers need the record exclusively.
#pragma once

#include <cstdint>
#include <cstring>

#include "abstract/base/assert.h"
#include "abstract/types/rel_pointer.h"

struct BitField {
  static constexpr uint8_t MASK[8] = {1, 2, 4, 8, 16, 32, 64, 128};

  uint32_t count;

  // A writable reference to one bit.
  struct BitReference {
    uint8_t* byte;
    uint8_t mask;
    operator bool() const { return (*byte & mask) != 0; }
    BitReference& operator=(bool value) {
      if (value) {
        *byte |= mask;
      } else {
        *byte &= static_cast<uint8_t>(~mask);
      }
      return *this;
    }
  };

  static constexpr uint64_t size_for(uint64_t bit_count) { return sizeof(uint32_t) + (bit_count + 7) / 8; }
  static uint64_t size_of(const BitField* field) { return size_for(field->count); }

  uint8_t* data() { return reinterpret_cast<uint8_t*>(this) + sizeof(uint32_t); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this) + sizeof(uint32_t); }

  // Zeroes size_for(n) bytes from this field and stores the count n.
  void clear(uint32_t bit_count) {
    std::memset(static_cast<void*>(this), 0, size_for(bit_count));
    count = bit_count;
  }

  // REQUIRES: index < count (assertion).
  BitReference operator[](uint64_t index) {
    VEMRAFS_ASSERT_MSG(index < this->count, "int(index) < this->count");
    return {data() + index / 8, MASK[index % 8]};
  }
  bool operator[](uint64_t index) const {
    VEMRAFS_ASSERT_MSG(index < this->count, "int(index) < this->count");
    return (data()[index / 8] & MASK[index % 8]) != 0;
  }

  // Same count and the same bytes.
  static bool equal(const BitField* a, const BitField* b) {
    return a->count == b->count && std::memcmp(a, b, size_of(a)) == 0;
  }
  // Whether no bit is set.
  static bool is_clear(const BitField* field) {
    for (uint64_t i = 0; i < (uint64_t{field->count} + 7) / 8; ++i) {
      if (field->data()[i] != 0) return false;
    }
    return true;
  }
  // As equal, where a field may be absent (null) and then reads as one
  // with no bit set.
  static bool equal_absent_as_clear(const BitField* a, const BitField* b) {
    if (a == nullptr && b == nullptr) return true;
    if (a == nullptr) return is_clear(b);
    if (b == nullptr) return is_clear(a);
    return equal(a, b);
  }
};

struct RelBitField {
  RelPointer<BitField> pointer;

  BitField::BitReference operator[](uint64_t index) { return (*pointer.get())[index]; }
  bool operator[](uint64_t index) const { return (*static_cast<const BitField*>(pointer.get()))[index]; }
};
static_assert(sizeof(RelBitField) == 4);

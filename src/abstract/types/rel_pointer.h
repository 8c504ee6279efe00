// Relative references: the building blocks of every stored and transmitted
// record.
//
// A record is one contiguous buffer with no machine pointers: a
// RelPointer<T> holds the signed 32-bit distance from the offset field
// itself to its target (0 = null); a RelArray<T> holds a u32 count and a
// RelPointer<T> to the first element, measured from that offset field (the
// array's second word). Because field and target move together, a record
// stays valid when it is copied, mapped or received elsewhere.
//
// Readers follow references only after the record's validator has bounded
// them (see record_validator.h); builders set them through the appends of
// record_builder.h.
//
// Thread safety: views over records; a built record is immutable and may
// be read from any thread.
#pragma once

#include <cstdint>
#include <cstdio>

#include "abstract/base/array.h"

template <typename T>
struct RelPointer {
  int32_t offset;

  // Null for offset 0, else field + offset.
  static T* from_offset(const void* field, int32_t offset) {
    if (offset == 0) return nullptr;
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(field) + static_cast<intptr_t>(offset));
  }
  // 0 for a null target. A distance outside [-2^31, 2^31) cannot be
  // stored: it is reported on standard output and yields 0, so the
  // reference reads as null and the record fails validation where the
  // reference is required.
  static int32_t to_offset(const void* field, const void* target) {
    if (target == nullptr) return 0;
    intptr_t difference = static_cast<intptr_t>(reinterpret_cast<uintptr_t>(target) -
                                                 reinterpret_cast<uintptr_t>(field));
    if (difference < INT32_MIN || difference > INT32_MAX) {
      std::printf("<<<< INVALID OFFSET >>>>\n    base   = %p\n    ptr    = %p\n    offset = %td\n", field, target,
                  static_cast<ptrdiff_t>(difference));
      return 0;
    }
    return static_cast<int32_t>(difference);
  }

  T* get() const { return from_offset(this, offset); }
  void set(const T* target) { offset = to_offset(this, target); }
  bool is_null() const { return offset == 0; }
};
static_assert(sizeof(RelPointer<int>) == 4);

template <typename T>
struct RelArray {
  uint32_t size;
  RelPointer<T> data;

  // The elements as a view; an empty array gives {0, null} and its stored
  // offset is never followed.
  ConstArray<T> get() const {
    if (size == 0) return {};
    return {size, data.get()};
  }
  Array<T> get() {
    if (size == 0) return {};
    return {size, data.get()};
  }
  // Stores the count and points at the elements (a null/empty view gives
  // {0, 0}).
  void set(ConstArray<T> elements) {
    size = static_cast<uint32_t>(elements.size);
    data.set(elements.size ? elements.data : nullptr);
  }
  void set(Array<T> elements) { set(ConstArray<T>(elements)); }

  const T& operator[](uint64_t index) const { return data.get()[index]; }
  T& operator[](uint64_t index) { return data.get()[index]; }
  const T* begin() const { return size ? data.get() : nullptr; }
  const T* end() const { return size ? data.get() + size : nullptr; }
  T* begin() { return size ? data.get() : nullptr; }
  T* end() { return size ? data.get() + size : nullptr; }
  const T& back() const { return data.get()[size - 1]; }

  // The same bytes as unsigned bytes (names and values).
  ConstArray<unsigned char> to_bytes() const {
    if (size == 0) return {};
    return {size * sizeof(T), reinterpret_cast<const unsigned char*>(data.get())};
  }
};
static_assert(sizeof(RelArray<char>) == 8);

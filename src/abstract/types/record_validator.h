// The bounds checks with which every record validator confines each
// reference to the buffer it was handed before anything follows it.
//
// All checks take the enclosing buffer {size, data} = [begin, end) and work
// on addresses as integers, so a wild offset can never be followed or
// overflow. Bounds are against the whole buffer, not the record's declared
// size.
//
// Thread safety: pure functions; they never write.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "abstract/types/rel_pointer.h"

// [p, p + size) lies inside the buffer.
inline bool check_bounds_range(ConstArray<unsigned char> buffer, const void* p, uint64_t size) {
  uintptr_t begin = reinterpret_cast<uintptr_t>(buffer.data);
  uintptr_t address = reinterpret_cast<uintptr_t>(p);
  if (address < begin) return false;
  uint64_t offset = address - begin;
  return offset <= buffer.size && size <= buffer.size - offset;
}

// The fixed size of T at p lies inside the buffer.
template <typename T>
bool check_bounds_fixed(ConstArray<unsigned char> buffer, const T* p) {
  return check_bounds_range(buffer, p, sizeof(T));
}

// The record's declared size (T::size_of) lies inside the buffer.
// REQUIRES: the size word of p was bounded (check_bounds_fixed).
template <typename T>
bool check_bounds_dynamic(ConstArray<unsigned char> buffer, const T* p) {
  return check_bounds_range(buffer, p, T::size_of(p));
}

// True for an empty array (its offset is never followed); else every
// element lies inside the buffer.
// REQUIRES: the array's own 8 bytes were bounded.
template <typename T>
bool check_bounds_array(ConstArray<unsigned char> buffer, const RelArray<T>& array) {
  if (array.size == 0) return true;
  return check_bounds_range(buffer, array.data.get(), uint64_t{array.size} * sizeof(T));
}

// True for a null pointer; else the fixed size of its target lies inside
// the buffer.
template <typename T>
bool check_relative_ptr_bounds(ConstArray<unsigned char> buffer, const RelPointer<T>& pointer) {
  if (pointer.is_null()) return true;
  return check_bounds_fixed(buffer, pointer.get());
}

// p lies a multiple of alignment bytes from the buffer's start. Builders
// place every structured part (tables, bit fields, embedded records) at a
// multiple of 4 or 8 from the record's start, so only a forged reference is
// misaligned, and reading a structure through it would be undefined
// behaviour. Byte runs (names, values, ids made of bytes) need no check.
inline bool check_alignment(ConstArray<unsigned char> buffer, const void* p, uint64_t alignment) {
  uintptr_t offset = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(buffer.data);
  return offset % alignment == 0;
}

// check_bounds_fixed and check_alignment for T.
template <typename T>
bool check_bounds_fixed_aligned(ConstArray<unsigned char> buffer, const T* p) {
  return check_bounds_fixed(buffer, p) && check_alignment(buffer, p, alignof(T));
}

// check_bounds_array and, for a non-empty array, check_alignment of its
// elements.
template <typename T>
bool check_bounds_array_aligned(ConstArray<unsigned char> buffer, const RelArray<T>& array) {
  if (array.size == 0) return true;
  return check_bounds_array(buffer, array) && check_alignment(buffer, array.data.get(), alignof(T));
}

// Bounds checks shared by the validators of the daemon's status records.
//
// Status answers and some events are flat, self-relative records (u32 size
// first unless a record says otherwise, arrays as a u32 count and an i32
// offset counted from the offset field). They cross process boundaries, so
// a reader runs the record's `is_valid` before touching anything inside.
// The validators check bounds only, never contents: each reference must
// land inside the buffer that was received; arrays are not held to the
// record's declared size and may overlap.
//
// Each status record type T that these helpers work on has a u32 size
// reachable through T::size_of(record) and a static
// T::is_valid(const T*, ConstArray<unsigned char> buffer).
//
// Thread safety: pure functions; they never write.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "abstract/types/record_validator.h"
#include "abstract/types/rel_pointer.h"

namespace status_record {

// The fixed part of T, then the declared size from the record's start, lie
// inside the buffer. A declared size below the fixed size is accepted.
template <typename T>
bool check_fixed_and_size(ConstArray<unsigned char> buffer, const T* record) {
  return check_bounds_fixed(buffer, record) && check_bounds_dynamic(buffer, record);
}

// An empty array passes without its offset being looked at; a non-empty
// one with a null offset fails, as does one whose elements leave the
// buffer.
// REQUIRES: the array's own 8 bytes lie inside the buffer.
template <typename E>
bool check_array(ConstArray<unsigned char> buffer, const RelArray<E>& array) {
  if (array.size == 0) return true;
  if (array.data.is_null()) return false;
  return check_bounds_array(buffer, array);
}

// An array of relative pointers (each counted from its own element) to
// records of type T: the table itself must pass `check_array`, then each
// element, in order, must be non-null and name a record that passes
// T::is_valid.
// REQUIRES: the array's own 8 bytes lie inside the buffer.
template <typename T>
bool check_pointer_array(ConstArray<unsigned char> buffer, const RelArray<RelPointer<T>>& array) {
  if (!check_array(buffer, array)) return false;
  for (const RelPointer<T>& element : array) {
    if (element.is_null()) return false;
    if (!T::is_valid(element.get(), buffer)) return false;
  }
  return true;
}

}  // namespace status_record

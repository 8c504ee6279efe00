// Plain values read from any byte offset of a record. Records received from
// peers or read from files need not start on an aligned address, and a
// cast to the value's type there is undefined behaviour.
//
// Thread safety: pure functions.
#pragma once

#include <cstring>
#include <type_traits>

template <typename T>
T load_unaligned(const void* bytes) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

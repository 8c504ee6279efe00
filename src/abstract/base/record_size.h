// The size of a variable-size record, as its type states it.
//
// A record type provides either a static T::size_of(const T*) (as BitField
// does) or a free size_of(const T*) found by argument-dependent lookup (as
// the records with a size word do). Containers and the event bus copy such
// records by that size.
//
// Thread safety: pure functions over immutable records.
#pragma once

#include <cstdint>

template <typename T>
concept SizedRecord = requires(const T* record) { T::size_of(record); } ||
                      requires(const T* record) { size_of(record); };

template <SizedRecord T>
uint64_t record_size_of(const T* record) {
  if constexpr (requires { T::size_of(record); }) {
    return T::size_of(record);
  } else {
    return size_of(record);
  }
}

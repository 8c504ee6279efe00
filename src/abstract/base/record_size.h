// The size of a variable-size record, as its type states it.
//
// Record types state their own total size through a static
// T::size_of(const T*) (the records' size word, BitField's bit count).
// Containers and the event bus copy such records by that size.
//
// Thread safety: pure functions over immutable records.
#pragma once

#include <cstdint>

template <typename T>
concept SizedRecord = requires(const T* record) {
  { T::size_of(record) };
};

template <SizedRecord T>
uint64_t record_size_of(const T* record) {
  return T::size_of(record);
}

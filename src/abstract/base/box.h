// An owning copy, on the system heap, of one variable-size record.
//
// The record type states its own size (see record_size.h). store reuses
// the block unless it is too small or more than ten times too large, so a
// box that is refilled with records of similar size does not reallocate.
//
// Thread safety: none; a Box is owned by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "abstract/base/assert.h"
#include "abstract/base/record_size.h"

template <SizedRecord T>
struct Box {
  T* value = nullptr;
  uint64_t capacity = 0;  // bytes of the block

  Box() = default;
  ~Box() { reset(); }
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;
  Box(Box&& other) noexcept : value(other.value), capacity(other.capacity) {
    other.value = nullptr;
    other.capacity = 0;
  }
  Box& operator=(Box&& other) noexcept {
    if (this != &other) {
      reset();
      std::swap(value, other.value);
      std::swap(capacity, other.capacity);
    }
    return *this;
  }

  // A box holding a copy of record; an empty box for null.
  static Box create(const T* record) {
    Box box;
    if (!record) return box;
    uint64_t n = record_size_of(record);
    void* value_copy = std::malloc(n);
    VEMRAFS_ASSERT(value_copy);
    std::memcpy(value_copy, static_cast<const void*>(record), n);
    box.value = static_cast<T*>(value_copy);
    box.capacity = n;
    return box;
  }

  // Replaces the content by a copy of record; null empties the box.
  void store(const T* record) {
    if (!record) {
      reset();
      return;
    }
    uint64_t n = record_size_of(record);
    if (capacity < n || 10 * n < capacity) {
      void* resized = std::realloc(value, n);
      VEMRAFS_ASSERT(resized);
      value = static_cast<T*>(resized);
      capacity = n;
    }
    std::memcpy(static_cast<void*>(value), static_cast<const void*>(record), n);
  }

  void reset() {
    std::free(value);
    value = nullptr;
    capacity = 0;
  }

  T* get() const { return value; }
  T* operator->() const { return value; }
  bool operator==(std::nullptr_t) const { return value == nullptr; }
};

// Non-owning views over arrays and the plain two-field record.
//
// ConstArray<char> is the string view used everywhere. Views own nothing and
// never check bounds on element access.
//
// Thread safety: plain values; the viewed storage decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "abstract/base/assert.h"

template <typename A, typename B>
struct Pair {
  A first;
  B second;
};

template <typename T>
struct ConstArray {
  uint64_t size = 0;
  const T* data = nullptr;

  constexpr ConstArray() = default;
  constexpr ConstArray(uint64_t size_in, const T* data_in) : size(size_in), data(data_in) {}

  const T* begin() const { return data; }
  const T* end() const { return data + size; }
  const T& operator[](uint64_t index) const { return data[index]; }
  const T& front() const { return data[0]; }
  const T& back() const { return data[size - 1]; }
  bool empty() const { return size == 0; }

  // The tail from index; an index beyond size gives an empty view.
  ConstArray slice(uint64_t index) const {
    if (index > size) return {};
    return {size - index, data + index};
  }
  ConstArray slice(uint64_t index, uint64_t count) const {
    VEMRAFS_ASSERT_MSG((index + count) <= this->size, "(index + size) <= this->size");
    return {count, data + index};
  }
  ConstArray<uint8_t> to_bytes() const {
    return {size * sizeof(T), reinterpret_cast<const uint8_t*>(data)};
  }
};

template <typename T>
struct Array {
  uint64_t size = 0;
  T* data = nullptr;

  constexpr Array() = default;
  constexpr Array(uint64_t size_in, T* data_in) : size(size_in), data(data_in) {}

  operator ConstArray<T>() const { return {size, data}; }

  T* begin() const { return data; }
  T* end() const { return data + size; }
  T& operator[](uint64_t index) const { return data[index]; }
  T& front() const { return data[0]; }
  T& back() const { return data[size - 1]; }
  bool empty() const { return size == 0; }

  Array slice(uint64_t index) const {
    if (index > size) return {};
    return {size - index, data + index};
  }
  Array slice(uint64_t index, uint64_t count) const {
    VEMRAFS_ASSERT_MSG((index + count) <= this->size, "(index + size) <= this->size");
    return {count, data + index};
  }
  ConstArray<uint8_t> to_bytes() const {
    return {size * sizeof(T), reinterpret_cast<const uint8_t*>(data)};
  }
  // Moves the following elements down by one; the view shrinks, the storage
  // does not.
  void erase(T* position) {
    std::memmove(static_cast<void*>(position), position + 1,
                 (end() - position - 1) * sizeof(T));
    --size;
  }
};

// A text view over a string literal or other zero-terminated text.
inline ConstArray<char> str(const char* text) { return {std::strlen(text), text}; }
inline ConstArray<char> str(std::string_view text) { return {text.size(), text.data()}; }
inline std::string_view to_string_view(ConstArray<char> text) {
  return {text.data, static_cast<size_t>(text.size)};
}
// An owned copy of a text view.
inline std::string to_std_string(ConstArray<char> text) { return std::string(to_string_view(text)); }

inline bool operator==(ConstArray<char> a, ConstArray<char> b) {
  return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
}

inline bool bytes_equal(ConstArray<uint8_t> a, ConstArray<uint8_t> b) {
  return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
}

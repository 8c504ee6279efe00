// Growable arrays whose storage lives in a caller's Allocator, and sorted
// arrays used as maps and sets.
//
// The array object is a plain value: copying it copies the view, not the
// elements. Capacity doubles from 8; a growing array that is its
// allocator's most recent block grows in place. Elements are moved as raw
// bytes, so element types must be relocatable by copying their bytes. No
// element destructors run.
//
// The Fixed variants carry an allocator over an inline buffer, so small
// collections live on the stack; they must not be moved or copied while in
// use.
//
// Thread safety: none; one thread at a time or under the owner's lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "abstract/base/allocator.h"

template <typename T>
struct DynamicArray {
  static constexpr uint64_t MAX_ELEMS = (uint64_t{1} << 60) / sizeof(T);

  Allocator* allocator = nullptr;
  T* data = nullptr;
  uint64_t size = 0;
  uint64_t capacity = 0;

  DynamicArray() = default;
  explicit DynamicArray(Allocator* allocator_in) : allocator(allocator_in) {}

  void reserve(uint64_t size_wanted) {
    if (capacity >= size_wanted) return;
    VEMRAFS_ASSERT(size_wanted < MAX_ELEMS);
    uint64_t new_capacity = capacity == 0 ? 8 : capacity * 2;
    while (new_capacity < size_wanted) new_capacity *= 2;
    VEMRAFS_ASSERT(this->allocator != nullptr);
    data = static_cast<T*>(allocator->realloc(data, new_capacity * sizeof(T)));
    capacity = new_capacity;
  }

  // value may be an element of this array: growing may move or free the
  // storage, so such a value is copied out first.
  T* push_back(const T& value) {
    if (holds(&value)) {
      T copy = value;
      return push_back(std::move(copy));
    }
    reserve(size + 1);
    T* slot = new (static_cast<void*>(data + size)) T(value);
    ++size;
    return slot;
  }
  T* push_back(T&& value) {
    if (holds(&value)) {
      T moved = std::move(value);
      reserve(size + 1);
      T* slot = new (static_cast<void*>(data + size)) T(std::move(moved));
      ++size;
      return slot;
    }
    reserve(size + 1);
    T* slot = new (static_cast<void*>(data + size)) T(std::move(value));
    ++size;
    return slot;
  }
  void append(ConstArray<T> values) {
    reserve(size + values.size);
    if (values.size) std::memcpy(static_cast<void*>(data + size), values.data, values.size * sizeof(T));
    size += values.size;
  }

  // A position at or past the end appends.
  T* insert(uint64_t position, const T& value) {
    if (position >= size) return push_back(value);
    T copy = value;  // value may live inside this array
    reserve(size + 1);
    std::memmove(static_cast<void*>(data + position + 1), data + position, (size - position) * sizeof(T));
    T* slot = new (static_cast<void*>(data + position)) T(std::move(copy));
    ++size;
    return slot;
  }

  void erase(uint64_t position) {
    std::memmove(static_cast<void*>(data + position), data + position + 1, (size - position - 1) * sizeof(T));
    --size;
  }
  void erase(T* position) { erase(static_cast<uint64_t>(position - data)); }

  // Growing value-initialises the new elements; shrinking keeps the storage.
  void resize(uint64_t n) {
    if (n > size) {
      reserve(n);
      for (uint64_t i = size; i < n; ++i) new (static_cast<void*>(data + i)) T();
    }
    size = n;
  }

  void clear() { size = 0; }
  // Forgets the storage; the allocator still owns it.
  void reset() {
    data = nullptr;
    size = 0;
    capacity = 0;
  }
  void reverse() {
    for (uint64_t i = 0, j = size; i + 1 < j; ++i, --j) std::swap(data[i], data[j - 1]);
  }
  T* pop_back() { return &data[--size]; }

  Array<T> get() const { return {size, data}; }
  operator ConstArray<T>() const { return {size, data}; }
  operator Array<T>() const { return {size, data}; }

  // True when p points at one of the elements.
  bool holds(const T* p) const {
    auto address = reinterpret_cast<uintptr_t>(p);
    auto begin_address = reinterpret_cast<uintptr_t>(data);
    return address >= begin_address && address < begin_address + size * sizeof(T);
  }

  T& at(uint64_t index) const { return data[index]; }
  T& operator[](uint64_t index) const { return data[index]; }
  T& front() const { return data[0]; }
  T& back() const { return data[size - 1]; }
  T* begin() const { return data; }
  T* end() const { return data + size; }
  bool empty() const { return size == 0; }
};

// Inline storage for at least max(N, 8) elements, then heap blocks of the
// inline allocator, freed by the destructor.
template <typename T, uint64_t N>
struct DynamicArrayFixed : DynamicArray<T> {
  static constexpr uint64_t INLINE_COUNT = N < 8 ? 8 : N;
  AllocatorFixed<INLINE_COUNT * sizeof(T)> inline_allocator;

  DynamicArrayFixed() : DynamicArray<T>(nullptr) { this->allocator = &inline_allocator; }
  DynamicArrayFixed(const DynamicArrayFixed&) = delete;
  DynamicArrayFixed& operator=(const DynamicArrayFixed&) = delete;
};

// Sorted unique keys with Compare as the only ordering: keys a and b are
// equal when neither is less. set inserts or replaces.
template <typename K, typename V, typename Compare>
struct DynamicArrayMap {
  using Entry = Pair<K, V>;
  DynamicArray<Entry> array;

  DynamicArrayMap() = default;
  explicit DynamicArrayMap(Allocator* allocator) : array(allocator) {}

  uint64_t lower_bound_index(const K& key) const {
    uint64_t low = 0, high = array.size;
    while (low < high) {
      uint64_t mid = low + (high - low) / 2;
      if (Compare{}(array.data[mid].first, key)) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return low;
  }
  Entry* lower_bound(const K& key) const { return array.data + lower_bound_index(key); }
  Entry* find(const K& key) const {
    uint64_t i = lower_bound_index(key);
    if (i < array.size && !Compare{}(key, array.data[i].first)) return array.data + i;
    return end();
  }
  V* get(const K& key) const {
    Entry* entry = find(key);
    return entry == end() ? nullptr : &entry->second;
  }
  Entry* set(const K& key, const V& value) {
    uint64_t i = lower_bound_index(key);
    if (i == array.size) return array.push_back(Entry{key, value});
    if (Compare{}(key, array.data[i].first)) return array.insert(i, Entry{key, value});
    array.data[i] = Entry{key, value};
    return array.data + i;
  }
  void remove(const K& key) {
    Entry* entry = find(key);
    if (entry != end()) array.erase(entry);
  }
  bool has(const K& key) const { return find(key) != end(); }

  Entry* begin() const { return array.begin(); }
  Entry* end() const { return array.end(); }
  uint64_t size() const { return array.size; }
  bool empty() const { return array.size == 0; }
  void clear() { array.clear(); }
};

template <typename T, typename Compare>
struct DynamicArraySet {
  DynamicArray<T> array;

  DynamicArraySet() = default;
  explicit DynamicArraySet(Allocator* allocator) : array(allocator) {}

  uint64_t lower_bound_index(const T& value) const {
    uint64_t low = 0, high = array.size;
    while (low < high) {
      uint64_t mid = low + (high - low) / 2;
      if (Compare{}(array.data[mid], value)) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return low;
  }
  T* lower_bound(const T& value) const { return array.data + lower_bound_index(value); }
  T* find(const T& value) const {
    uint64_t i = lower_bound_index(value);
    if (i < array.size && !Compare{}(value, array.data[i])) return array.data + i;
    return end();
  }
  T* set(const T& value) {
    uint64_t i = lower_bound_index(value);
    if (i == array.size) return array.push_back(value);
    if (Compare{}(value, array.data[i])) return array.insert(i, value);
    array.data[i] = value;
    return array.data + i;
  }
  void remove(const T& value) {
    T* found = find(value);
    if (found != end()) array.erase(found);
  }
  bool has(const T& value) const { return find(value) != end(); }

  T* begin() const { return array.begin(); }
  T* end() const { return array.end(); }
  uint64_t size() const { return array.size; }
  bool empty() const { return array.size == 0; }
  void clear() { array.clear(); }
};

template <typename K, typename V, typename Compare, uint64_t N>
struct DynamicArrayMapFixed : DynamicArrayMap<K, V, Compare> {
  static constexpr uint64_t INLINE_COUNT = N < 8 ? 8 : N;
  AllocatorFixed<INLINE_COUNT * sizeof(Pair<K, V>)> inline_allocator;

  DynamicArrayMapFixed() { this->array.allocator = &inline_allocator; }
  DynamicArrayMapFixed(const DynamicArrayMapFixed&) = delete;
  DynamicArrayMapFixed& operator=(const DynamicArrayMapFixed&) = delete;
};

template <typename T, typename Compare, uint64_t N>
struct DynamicArraySetFixed : DynamicArraySet<T, Compare> {
  static constexpr uint64_t INLINE_COUNT = N < 8 ? 8 : N;
  AllocatorFixed<INLINE_COUNT * sizeof(T)> inline_allocator;

  DynamicArraySetFixed() { this->array.allocator = &inline_allocator; }
  DynamicArraySetFixed(const DynamicArraySetFixed&) = delete;
  DynamicArraySetFixed& operator=(const DynamicArraySetFixed&) = delete;
};

// Orders texts bytewise, shorter first on a common prefix.
struct StringCompare {
  bool operator()(ConstArray<char> a, ConstArray<char> b) const {
    uint64_t n = a.size < b.size ? a.size : b.size;
    int c = n ? std::memcmp(a.data, b.data, n) : 0;
    return c < 0 || (c == 0 && a.size < b.size);
  }
};

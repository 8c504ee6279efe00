// Segmented arrays whose elements never move once handed out.
//
// Xar<T, N> keeps its elements in up to 62 chunks taken from a caller's
// Allocator as they are first needed: chunks 0 and 1 hold 2^N elements,
// chunk k >= 2 holds 2^(k+N-1). Element addresses stay valid while the
// array grows, which is what lets entity pools and the profiler's
// thread-state pool hand out plain pointers. Nothing is returned to the
// allocator.
//
// XarFreelist<T, N> adds reuse: released elements form a stack through their
// own first 8 bytes and are handed out again last released first.
//
// Thread safety: none; the owners hold their own mutex around them.
#pragma once

#include <cstdint>
#include <cstring>

#include "abstract/base/allocator.h"

template <typename T, int N>
struct Xar {
  static constexpr int MAX_CHUNKS = 62;
  static_assert(alignof(T) <= 8, "allocator blocks are 8-byte aligned");

  // Where element i lives.
  struct Meta {
    uint64_t chunk;
    uint64_t offset;
    uint64_t chunk_size;  // elements in that chunk
  };

  Allocator* allocator = nullptr;
  T* chunks[MAX_CHUNKS] = {};
  uint64_t count = 0;

  Xar() = default;
  explicit Xar(Allocator* allocator_in) : allocator(allocator_in) {}
  Xar(const Xar&) = delete;
  Xar& operator=(const Xar&) = delete;

  static Meta meta_get(uint64_t index) {
    constexpr uint64_t first_size = uint64_t{1} << N;
    if (index < 2 * first_size) return {index >> N, index & (first_size - 1), first_size};
    int high_bit = 63 - __builtin_clzll(index);
    uint64_t chunk_start = uint64_t{1} << high_bit;
    return {static_cast<uint64_t>(high_bit - (N - 1)), index - chunk_start, chunk_start};
  }

  // A new element at index count; its bytes are uninitialised.
  T* alloc_back() {
    Meta meta = meta_get(count);
    if (!chunks[meta.chunk]) {
      chunks[meta.chunk] = static_cast<T*>(allocator->alloc(meta.chunk_size * sizeof(T)));
    }
    ++count;
    return chunks[meta.chunk] + meta.offset;
  }

  // REQUIRES: index < count.
  T& operator[](uint64_t index) const {
    Meta meta = meta_get(index);
    return chunks[meta.chunk][meta.offset];
  }
};

template <typename T, int N>
struct XarFreelist {
  static_assert(sizeof(T) >= 8, "a released element holds the free-list link");

  Xar<T, N> xar;
  T* free_head = nullptr;

  XarFreelist() = default;
  explicit XarFreelist(Allocator* allocator) : xar(allocator) {}

  // The most recently released element, else a new one. Its bytes are not
  // cleared: the caller rewrites the element.
  Pair<T*, uint64_t> alloc_with_index() {
    if (free_head) {
      T* element = free_head;
      uint64_t index = index_of(element);
      std::memcpy(&free_head, static_cast<const void*>(element), sizeof(T*));
      return {element, index};
    }
    uint64_t index = xar.count;
    return {xar.alloc_back(), index};
  }

  // REQUIRES: index was handed out and is not released yet.
  void release(uint64_t index) {
    T* element = &xar[index];
    std::memcpy(static_cast<void*>(element), &free_head, sizeof(T*));
    free_head = element;
  }

  // The index of the element at p; all bits set when p lies in no chunk.
  uint64_t index_of(const T* p) const {
    auto address = reinterpret_cast<uintptr_t>(p);
    uint64_t elements_before = 0;
    for (int k = 0; k < Xar<T, N>::MAX_CHUNKS && xar.chunks[k]; ++k) {
      uint64_t chunk_size = k == 0 ? uint64_t{1} << N : uint64_t{1} << (k + N - 1);
      auto start = reinterpret_cast<uintptr_t>(xar.chunks[k]);
      if (address >= start && address < start + chunk_size * sizeof(T)) {
        return elements_before + (address - start) / sizeof(T);
      }
      elements_before += chunk_size;
    }
    return ~uint64_t{0};
  }

  T& operator[](uint64_t index) const { return xar[index]; }
};

// The appends with which every record builder grows its record.
//
// A record is one allocator block: the fixed part first, then every
// variable part appended at its stated alignment. Each append may move the
// record (Allocator::realloc), so *record is updated and the builder must
// re-derive the address of the field that will hold the reference after
// every append. The order and alignment of the appends is part of each
// format: equal content appended in the same order gives identical bytes.
//
// A record never outgrows its size word (24 bits for the records with a
// header word and for messages, 31 for a packed patch, 32 for the rest):
// an append that would is refused, with null, and the record keeps its
// size and every byte it had. A wrapped size would tell the next append
// to shrink the record under the parts already written. Every builder
// whose record can grow without bound reports the refusal to its caller.
//
// R is a record type with static size_of(const R*) and set_size_of(R*, n);
// set_size_of keeps only the bits the size word has room for.
//
// Thread safety: a builder and its allocator belong to one thread.
#pragma once

#include <cstdint>
#include <cstring>

#include "abstract/base/allocator.h"

// Appends n bytes to *record at the given alignment and returns their
// place (not cleared); the padding before them is zeroed and the record's
// size becomes the end of the new bytes. n = 0 appends nothing and returns
// null. Null also when the new end does not fit the record's size word:
// the record then stays as it was, where it was.
template <typename R>
void* alloc_into(Allocator* allocator, R** record, uint64_t n, uint64_t alignment) {
  if (n == 0) return nullptr;
  uint64_t size = R::size_of(*record);
  uint64_t start = (size + alignment - 1) / alignment * alignment;
  uint64_t end = start + n;
  if (end < start || end > UINT32_MAX) return nullptr;
  // Whether the size word has room is what it reads back, before anything
  // grows: each record type knows its own width, and its set_size_of keeps
  // the bits beside the size.
  R::set_size_of(*record, static_cast<uint32_t>(end));
  const bool fits = R::size_of(*record) == end;
  R::set_size_of(*record, static_cast<uint32_t>(size));
  if (!fits) return nullptr;
  auto* bytes = static_cast<uint8_t*>(allocator->realloc(*record, end));
  *record = reinterpret_cast<R*>(bytes);
  std::memset(bytes + size, 0, start - size);
  R::set_size_of(*record, static_cast<uint32_t>(end));
  return bytes + start;
}

// True when the append that gave place refused: n bytes were asked for and
// none were given (alloc_into and copy_into answer null then).
inline bool append_refused(const void* place, uint64_t n) { return n != 0 && place == nullptr; }

template <typename T, typename R>
T* alloc_type_into(Allocator* allocator, R** record, uint64_t alignment) {
  return static_cast<T*>(alloc_into(allocator, record, sizeof(T), alignment));
}

// count elements; an empty view for count 0.
template <typename T, typename R>
Array<T> alloc_array_into(Allocator* allocator, R** record, uint64_t count, uint64_t alignment) {
  return {count, static_cast<T*>(alloc_into(allocator, record, count * sizeof(T), alignment))};
}

// Appends a copy of n bytes; nothing and null for n = 0.
template <typename R>
void* copy_into(Allocator* allocator, R** record, const void* source, uint64_t n, uint64_t alignment) {
  void* target = alloc_into(allocator, record, n, alignment);
  if (target) std::memcpy(target, source, n);
  return target;
}

// Appends a copy of the elements; an empty source gives {0, null}, so the
// RelArray set from it becomes {0, 0}.
template <typename T, typename R>
Array<T> copy_array_into(Allocator* allocator, R** record, ConstArray<T> source, uint64_t alignment) {
  auto* target = static_cast<T*>(copy_into(allocator, record, source.data, source.size * sizeof(T), alignment));
  return {target ? source.size : 0, target};
}

// The one append that the builders of the status lists share: a table of
// self-relative pointers followed by copies of the records it names.
//
// A list record (MountStates, NetworkState, BasicNetworkState,
// HttpStatsState) holds each of its lists as a RelArray<RelPointer<T>> in its
// fixed part. Setting a list appends, at the record's current end, the
// pointer table (4-byte aligned) and then a whole copy of every source
// record, and points each slot at its copy. The copies keep their own inner
// references because those are relative.
//
// A copy starts at the next 4-byte boundary, or at the next 8-byte one
// when its type holds 64-bit fields: readers (the validators first) read
// a copied record in place through its struct, which is undefined for a
// misaligned one and stops a sanitizer build. Readers follow the offsets,
// so the extra padding changes nothing for them.
//
// Thread safety: a builder and its allocator belong to one thread.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/types/record_builder.h"
#include "abstract/types/rel_pointer.h"

namespace status_record {

// Sets the list `field` of *record to copies of sources, in order, each
// at a multiple of alignment (4 or 8). size_of gives the byte size of one
// source record; a source of size 0 is not copied and its slot stays 0. An
// empty source list leaves {0, 0} and appends nothing. *record may move
// (see record_builder.h).
// REQUIRES: the list was not set before.
template <typename R, typename T, typename SizeOf>
void set_pointer_array(Allocator* allocator, R** record, RelArray<RelPointer<T>> R::*field,
                       ConstArray<const T*> sources, uint64_t alignment, SizeOf size_of) {
  if (sources.size == 0) {
    ((*record)->*field).set(ConstArray<RelPointer<T>>{});
    return;
  }
  Array<RelPointer<T>> slots = alloc_array_into<RelPointer<T>>(allocator, record, sources.size, 4);
  for (RelPointer<T>& slot : slots) slot.offset = 0;
  ((*record)->*field).set(slots);
  // The table moves with the record: keep its place as a distance.
  const uint64_t table_at = reinterpret_cast<uint8_t*>(slots.data) - reinterpret_cast<uint8_t*>(*record);
  for (uint64_t i = 0; i < sources.size; ++i) {
    uint64_t size = size_of(sources.data[i]);
    const void* copy = copy_into(allocator, record, sources.data[i], size, alignment);
    auto* table = reinterpret_cast<RelPointer<T>*>(reinterpret_cast<uint8_t*>(*record) + table_at);
    table[i].set(static_cast<const T*>(copy));
  }
}

// The same for a complete record type whose size is its first u32.
template <typename R, typename T>
void set_pointer_array(Allocator* allocator, R** record, RelArray<RelPointer<T>> R::*field,
                       ConstArray<const T*> sources) {
  constexpr uint64_t alignment = alignof(T) > 4 ? 8 : 4;
  set_pointer_array(allocator, record, field, sources, alignment,
                    [](const T* source) { return T::size_of(source); });
}

}  // namespace status_record
